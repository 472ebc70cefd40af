# Installs the packages the build and the tests need, when they are missing
# and we are root. Sourced by test.sh and demo.sh.
ensure_packages() {
  local need=()
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  command -v make >/dev/null 2>&1 || need+=(make)
  command -v python3 >/dev/null 2>&1 || need+=(python3)
  command -v javac >/dev/null 2>&1 || need+=(openjdk-17-jdk-headless)
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  # The character database that the printable table's test sweeps against.
  [ -f /usr/share/unicode/UnicodeData.txt ] || need+=(unicode-data)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    need+=(libclang-rt-dev)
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
  [ ${#need[@]} -eq 0 ] && [ ${#servers[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} ${servers[*]} (run as root to install them)" >&2
    return 0
  fi
  echo "installing: ${need[*]} ${servers[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#need[@]} -eq 0 ] || apt-get install -y -qq "${need[@]}" >/dev/null
  [ ${#servers[@]} -eq 0 ] || apt-get install -y -qq "${servers[@]}" >/dev/null ||
    echo "could not install ${servers[*]}: the tests of examples/ skip" >&2
}
