# SPDX-License-Identifier: Apache-2.0
# Installs the packages the build and the tests need, when they are missing
# and we are root. Sourced by test.sh (ensure_packages: everything) and
# demo.sh (ensure_demo_packages: the launcher's build and a JDK).
# The processors whose launcher test.sh also builds and tests under qemu:
# those of the toolchain files in cmake/toolchains/ but this machine's own.
cross_architectures() {
  local arch
  for arch in x86_64 aarch64 ppc64le riscv64; do
    [ "$arch" = "$(uname -m)" ] || echo "$arch"
  done
}

# The GNU triplet of Debian's cross compiler for a processor.
cross_triplet() {
  case $1 in
  ppc64le) echo powerpc64le-linux-gnu ;;
  *) echo "$1-linux-gnu" ;;
  esac
}

# What the launcher's own build needs, and javac and jar for the demo's
# server, into the array named by $1.
demo_needs() {
  local -n into=$1
  command -v cmake >/dev/null 2>&1 || into+=(cmake)
  command -v g++ >/dev/null 2>&1 || into+=(g++)
  command -v make >/dev/null 2>&1 || into+=(make)
  command -v javac >/dev/null 2>&1 || into+=(openjdk-17-jdk-headless)
}

ensure_demo_packages() {
  local need=()
  demo_needs need
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    return 0
  fi
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
}

ensure_packages() {
  local need=()
  demo_needs need
  command -v python3 >/dev/null 2>&1 || need+=(python3)
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  # The character database that the printable table's test sweeps against.
  [ -f /usr/share/unicode/UnicodeData.txt ] || need+=(unicode-data)
  # The fuzzing library of this machine's processor, in the name clang gives
  # it (powerpc64le for what uname calls ppc64le).
  local rt_arch
  rt_arch=$(uname -m)
  [ "$rt_arch" = ppc64le ] && rt_arch=powerpc64le
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-"$rt_arch".a >/dev/null 2>&1 ||
    need+=(libclang-rt-dev)
  # The cross stage of test.sh: a cross compiler for each processor it
  # tests beside this machine's (see cross_architectures), GoogleTest's
  # sources to build for them, and qemu-user to run them. Without them the
  # cross stage skips what it cannot do, so a failed install of these stops
  # nothing. qemu-user-static goes in without what it recommends, which
  # would register it with the machine's binfmt_misc; the tests register it
  # in a namespace of their own.
  local cross=() qemu=()
  local arch
  for arch in $(cross_architectures); do
    # Debian's package names write the triplet's "_" as "-".
    command -v "$(cross_triplet "$arch")-g++" >/dev/null 2>&1 ||
      cross+=("g++-$(cross_triplet "$arch" | tr _ -)")
    command -v "qemu-$arch-static" >/dev/null 2>&1 || qemu=(qemu-user-static)
  done
  [ -f /usr/src/googletest/CMakeLists.txt ] || cross+=(googletest)
  # For the tests of the installed files: the manual page's lint and its
  # rendering by both formatters, the systemd units' verification with their
  # manual page looked up, and a real log rotation.
  command -v mandoc >/dev/null 2>&1 || need+=(mandoc)
  command -v groff >/dev/null 2>&1 || need+=(groff-base)
  command -v man >/dev/null 2>&1 || need+=(man-db)
  command -v systemd-analyze >/dev/null 2>&1 || need+=(systemd)
  command -v logrotate >/dev/null 2>&1 || [ -x /usr/sbin/logrotate ] || need+=(logrotate)
  # The servers of the recipes in examples/: without them only their
  # end-to-end tests skip, so a failed install of these stops nothing.
  local servers=()
  [ -f /usr/share/java/tomcat10-catalina.jar ] || servers+=(libtomcat10-java)
  [ -f /usr/share/java/jetty9-server.jar ] || servers+=(libjetty9-java)
  [ -f /usr/share/java/servlet-api.jar ] || servers+=(libservlet-api-java)
  # The packaging example's build and its check: without them only its
  # test skips.
  local packaging=()
  command -v dpkg-buildpackage >/dev/null 2>&1 || packaging+=(dpkg-dev)
  command -v dh >/dev/null 2>&1 || packaging+=(debhelper)
  command -v lintian >/dev/null 2>&1 || packaging+=(lintian)
  [ ${#need[@]} -eq 0 ] && [ ${#servers[@]} -eq 0 ] && [ ${#cross[@]} -eq 0 ] &&
    [ ${#qemu[@]} -eq 0 ] && [ ${#packaging[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} ${servers[*]} ${cross[*]} ${qemu[*]} ${packaging[*]} (run as root to install them)" >&2
    return 0
  fi
  echo "installing: ${need[*]} ${servers[*]} ${cross[*]} ${qemu[*]} ${packaging[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#need[@]} -eq 0 ] || apt-get install -y -qq "${need[@]}" >/dev/null
  [ ${#cross[@]} -eq 0 ] || apt-get install -y -qq "${cross[@]}" >/dev/null ||
    echo "could not install ${cross[*]}: the cross stage skips what needs them" >&2
  [ ${#qemu[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${qemu[@]}" >/dev/null ||
    echo "could not install ${qemu[*]}: the cross stage skips" >&2
  [ ${#servers[@]} -eq 0 ] || apt-get install -y -qq "${servers[@]}" >/dev/null ||
    echo "could not install ${servers[*]}: the tests of examples/ skip" >&2
  [ ${#packaging[@]} -eq 0 ] || apt-get install -y -qq "${packaging[@]}" >/dev/null ||
    echo "could not install ${packaging[*]}: the test of the Debian package skips" >&2
}
