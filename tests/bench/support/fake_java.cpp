// SPDX-License-Identifier: Apache-2.0
// A stand-in for java in the whole-process benchmarks, static so that its
// own cost is small and steady: with "-version" as its last argument it
// prints a version banner on standard error, and with any other arguments
// it exits at once, as a server that ends the moment it starts.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[argc - 1], "-version") == 0) {
    static const char kBanner[] =
        "openjdk version \"17.0.15\" 2025-04-15\n"
        "OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)\n"
        "OpenJDK 64-Bit Server VM (build 17.0.15+6-Debian-1deb12u1, mixed mode, sharing)\n";
    return write(STDERR_FILENO, kBanner, sizeof kBanner - 1) == sizeof kBanner - 1 ? 0 : 1;
  }
  return 0;
}
