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
  # For the tests of the installed files: the manual page's lint, the
  # systemd units' verification and a real log rotation.
  command -v mandoc >/dev/null 2>&1 || need+=(mandoc)
  command -v systemd-analyze >/dev/null 2>&1 || need+=(systemd)
  command -v logrotate >/dev/null 2>&1 || [ -x /usr/sbin/logrotate ] || need+=(logrotate)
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
