# SPDX-License-Identifier: Apache-2.0
# Shared steps of the example recipes: the command line, the launcher from a
# build or an installation, a free port on loopback, the server's jars and
# the hand-over of the writable state to a service user. Sourced by
# */make-tree.sh, which set RECIPE (the directory of the recipe) first.

usage() {
  cat >&2 <<USAGE
usage: $0 [-p PORT] [-u USER] LAUNCHER TREE
  LAUNCHER  a CMake build directory of the launcher (installed with
            cmake --install) or an installed launcher (a prefix holding
            bin/launcher and one or more bin/PLATFORM/launcher, such as
            bin/linux-amd64/launcher)
  TREE      the installation tree to make; it must not exist or be empty
  -p PORT   the HTTP port on 127.0.0.1 (default: one that is free now)
  -u USER   the service user who runs the server: var/ becomes theirs,
            everything else stays read-only to them (needs root)
USAGE
  exit 2
}

die() {
  echo "$0: $*" >&2
  exit 1
}

parse_args() {
  PORT=
  SERVICE_USER=
  while getopts p:u:h opt; do
    case $opt in
      p) PORT=$OPTARG ;;
      u) SERVICE_USER=$OPTARG ;;
      *) usage ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# -eq 2 ] || usage
  LAUNCHER_SRC=$1
  TREE=$2
  if [ -n "$PORT" ]; then
    case $PORT in
      '' | *[!0-9]* | 0*) die "invalid port: $PORT" ;;
    esac
    [ "$PORT" -le 65535 ] || die "invalid port: $PORT"
  fi
  if [ -n "$SERVICE_USER" ]; then
    [ "$(id -u)" -eq 0 ] || die "-u needs root: only root can hand var/ to another user"
    id -u -- "$SERVICE_USER" >/dev/null 2>&1 || die "no such user: $SERVICE_USER"
  fi
}

# A port on 127.0.0.1 that nothing listens on: a connection to it is refused.
free_port() {
  local tries=0 port
  while [ $tries -lt 200 ]; do
    # Below the kernel's usual range for outgoing connections (32768 on), so
    # that no client takes the port between this check and the server's start.
    port=$((20000 + RANDOM % 12768))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
    tries=$((tries + 1))
  done
  die "found no free port on 127.0.0.1"
}

# Makes TREE and, if the recipe fails, takes back what it made, so that a
# failed run leaves no half-made tree behind. An empty directory that was
# there before stays; a directory with anything in it is refused.
begin_tree() {
  local created=1
  if [ -e "$TREE" ]; then
    [ -d "$TREE" ] || die "$TREE exists and is not a directory"
    [ -z "$(ls -A -- "$TREE" 2>/dev/null || echo unreadable)" ] ||
      die "$TREE exists and is not empty; give a new directory"
    created=
  fi
  mkdir -p -- "$TREE" || die "cannot create $TREE"
  TREE=$(cd -- "$TREE" && pwd -P) || die "cannot enter $TREE"
  if [ -n "$created" ]; then
    trap 'status=$?; [ $status -eq 0 ] || rm -rf -- "$TREE"; exit $status' EXIT
  else
    trap 'status=$?; [ $status -eq 0 ] || find "$TREE" -mindepth 1 -delete; exit $status' EXIT
  fi
}

# The launcher as a packager ships it: cmake --install of a build, or the two
# files of an installed launcher.
install_launcher() {
  if [ -f "$LAUNCHER_SRC/cmake_install.cmake" ]; then
    command -v cmake >/dev/null 2>&1 || die "cmake is not installed"
    # cmake --install fills its templates inside the build directory.
    [ -w "$LAUNCHER_SRC" ] ||
      die "cmake --install writes into $LAUNCHER_SRC, which you may not write: give an installed launcher (cmake --install $LAUNCHER_SRC --prefix DIR, by its owner) instead"
    cmake --install "$LAUNCHER_SRC" --prefix "$TREE" >/dev/null ||
      die "cmake --install $LAUNCHER_SRC failed"
  elif [ -f "$LAUNCHER_SRC/bin/launcher" ] && has_platform_executables "$LAUNCHER_SRC/bin"; then
    mkdir -p "$TREE/bin"
    cp -p -- "$LAUNCHER_SRC/bin/launcher" "$TREE/bin/launcher"
    local exe platform
    for exe in "$LAUNCHER_SRC"/bin/*/launcher; do
      [ -f "$exe" ] && [ -x "$exe" ] || continue
      platform=${exe%/launcher}
      platform=${platform##*/}
      mkdir -p "$TREE/bin/$platform"
      cp -p -- "$exe" "$TREE/bin/$platform/launcher"
    done
  else
    die "$LAUNCHER_SRC is neither a launcher build (no cmake_install.cmake) nor an installed launcher (no bin/launcher beside a bin/PLATFORM/launcher)"
  fi
}

# Whether the directory holds an executable PLATFORM/launcher: an installed
# launcher has one for each platform it was built for.
has_platform_executables() {
  local exe
  for exe in "$1"/*/launcher; do
    [ -f "$exe" ] && [ -x "$exe" ] && return 0
  done
  return 1
}

# Copies the recipe's own files (configuration, web content) into the tree,
# filling in the port.
copy_files() {
  (cd "$RECIPE/tree" && find . -type d) | while read -r dir; do
    mkdir -p "$TREE/$dir"
  done
  (cd "$RECIPE/tree" && find . -type f) | while read -r file; do
    sed "s/@HTTP_PORT@/$PORT/g" "$RECIPE/tree/$file" >"$TREE/$file" || exit 1
  done || die "cannot copy the recipe's files"
}

# Copies the server's jars from the Java libraries of the distribution into
# lib/. Copies, not links: a jar's manifest Class-Path is resolved against
# the place the class path names, and a packaged tree must not change when
# the distribution's packages do.
# The steps every recipe begins with: its command line, an empty tree, the
# launcher in it and the recipe's own files.
begin_recipe() {
  parse_args "$@"
  [ -n "$PORT" ] || PORT=$(free_port)
  begin_tree
  install_launcher
  copy_files
}

copy_jars() {
  local package=$1 java_dir=${JAVA_LIBRARIES:-/usr/share/java} jar
  shift
  mkdir -p "$TREE/lib"
  for jar in "$@"; do
    [ -f "$java_dir/$jar" ] || die "$java_dir/$jar is missing: install the package $package"
    cp -L -- "$java_dir/$jar" "$TREE/lib/$jar"
  done
}

# The server and the launcher write only below var/: with a service user,
# that is all the user owns.
own_state() {
  mkdir -p "$TREE/var/run" "$TREE/var/log" "$@"
  if [ -n "$SERVICE_USER" ]; then
    chown -R -- "$SERVICE_USER:" "$TREE/var"
  fi
}

report() {
  cat <<REPORT
$1 tree in $TREE; once started it answers on http://127.0.0.1:$PORT/
  start:  $TREE/bin/launcher start
  status: $TREE/bin/launcher status
  stop:   $TREE/bin/launcher stop
REPORT
  if [ -n "$SERVICE_USER" ]; then
    echo "  run them as $SERVICE_USER, who owns $TREE/var and nothing else"
  fi
}
