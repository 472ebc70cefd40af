// SPDX-License-Identifier: Apache-2.0
// The least a status check can cost, for the whole-process benchmarks: open
// the pid file, take a shared lock on it, read the pid, send it signal 0 and
// print the line. Static, like the launcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_SH) != 0) return 1;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  if (n <= 0) return 1;
  text[n] = '\0';
  long pid = std::strtol(text, nullptr, 10);
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return 3;
  static const char kLine[] = "Running\n";
  return write(STDOUT_FILENO, kLine, sizeof kLine - 1) == sizeof kLine - 1 ? 0 : 1;
}
