// SPDX-License-Identifier: Apache-2.0
#include "readiness/listening.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"
#include "sys/fd.h"

namespace launcher::process {
namespace {

using testing::TempDir;
using testing::WriteFile;

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One socket line of /proc/net/tcp: port in hexadecimal, state, inode.
std::string ipv4Line(const char* port, const char* state, const char* inode) {
  return std::string("   0: 0100007F:") + port + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

std::string ipv6Line(const char* port, const char* state, const char* inode) {
  return std::string("   0: 00000000000000000000000000000000:") + port +
         " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// A /proc of one process, 4242, with the given tables and socket inodes
// held by its descriptors.
class FakeProc {
 public:
  FakeProc() {
    std::filesystem::create_directories(dir_ / "4242/net");
    std::filesystem::create_directories(dir_ / "4242/fd");
    Tables("", "");
  }
  void Tables(const std::string& tcp, const std::string& tcp6) {
    WriteFile(dir_ / "4242/net/tcp", kHeading + tcp);
    WriteFile(dir_ / "4242/net/tcp6", kHeading + tcp6);
  }
  void Holds(int fd, const std::string& target) {
    std::filesystem::create_symlink(target, dir_ / ("4242/fd/" + std::to_string(fd)));
  }
  ListenProbe Probe(std::vector<uint16_t> ports) { return ListenProbe(4242, ports, dir_.Path()); }

 private:
  TempDir dir_{"listening"};
};

TEST(ListenProbeTest, OnlyTheProcesssOwnListeningSocketCounts) {
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    bool ready;
  };
  // 0x1F90 is 8080. The process holds the sockets with inodes 111 and 333.
  const Case cases[] = {
      {"its own IPv4 socket listens", ipv4Line("1F90", "0A", "111"), "", true},
      {"its own IPv6 socket listens", "", ipv6Line("1F90", "0A", "333"), true},
      {"another process's socket listens", ipv4Line("1F90", "0A", "222"), "", false},
      {"its own socket on the port is connected, not listening",
       ipv4Line("1F90", "01", "111"), "", false},
      {"its own socket listens on another port", ipv4Line("1F91", "0A", "111"), "", false},
      {"nothing", "", "", false},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Holds(3, "socket:[111]");
    proc.Holds(4, "/opt/app/lib/server.jar");
    proc.Holds(5, "socket:[333]");
    proc.Holds(6, "pipe:[222]");
    proc.Tables(c.tcp, c.tcp6);
    EXPECT_EQ(proc.Probe({8080}).Ready(), c.ready) << c.name;
  }
}

TEST(ListenProbeTest, EachPortMustListenAndAPortFoundStaysFound) {
  FakeProc proc;
  proc.Holds(3, "socket:[111]");
  proc.Holds(7, "socket:[112]");
  ListenProbe probe = proc.Probe({8080, 8443});
  proc.Tables(ipv4Line("1F90", "0A", "111"), "");
  EXPECT_FALSE(probe.Ready());
  // 0x20FB is 8443; 8080's socket has gone meanwhile.
  proc.Tables("", ipv6Line("20FB", "0A", "112"));
  EXPECT_TRUE(probe.Ready());
}

TEST(ListenProbeTest, AProcessThatIsGoneIsNotReady) {
  TempDir empty("listening");
  EXPECT_FALSE(ListenProbe(4242, {8080}, empty.Path()).Ready());
}

TEST(ListenProbeTest, FindsASocketOfThisVeryProcess) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.Valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  ListenProbe probe(::getpid(), {ntohs(address.sin_port)});
  EXPECT_FALSE(probe.Ready());
  ASSERT_EQ(::listen(sock.Get(), 1), 0);
  EXPECT_TRUE(probe.Ready());
}

}  // namespace
}  // namespace launcher::process
