// SPDX-License-Identifier: Apache-2.0
#include "readiness/listening.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "sys/fd.h"

namespace launcher::process {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Tests how a process is found to listen on its ports, from three sources. FakeProc writes the
// socket tables and descriptor links of an invented process for ListenProbe to read. One test uses
// a real socket of the test process and the real /proc path. The last test feeds ParseDiagReply
// hand-built netlink bytes, whose headers may claim other lengths than the data has.
constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One socket line of /proc/net/tcp: port in hexadecimal, state, inode.
std::string ipv4Line(const char* port, const char* state, const char* inode) {
  // The columns must keep their order, since the inode is the tenth field. State 0A is a listening
  // socket and 01 a connected one.
  return std::string("   0: 0100007F:") + port + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// Differs from the IPv4 line only in its addresses of 32 hexadecimal digits; the fields keep their
// positions.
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
  // Both tables exist from the start with just their heading, so a test without sockets differs
  // from one without the process.
  FakeProc() {
    std::filesystem::create_directories(dir_ / "4242/net");
    std::filesystem::create_directories(dir_ / "4242/fd");
    Tables("", "");
  }
  // Sets both tables in one call, so passing "" for one leaves it with its heading and no sockets.
  void Tables(const std::string& tcp, const std::string& tcp6) {
    WriteFile(dir_ / "4242/net/tcp", kHeading + tcp);
    WriteFile(dir_ / "4242/net/tcp6", kHeading + tcp6);
  }
  void Holds(int fd, const std::string& target) {
    // The link's target need not exist: as in /proc, its text alone says what the descriptor is.
    std::filesystem::create_symlink(target, dir_ / ("4242/fd/" + std::to_string(fd)));
  }
  ListenProbe Probe(std::vector<uint16_t> ports) { return ListenProbe(4242, ports, dir_.Path()); }

 private:
  TempDir dir_{"listening"};
};

// A socket counts when three things agree: its table line has the wanted port, its state is
// listening, and its inode appears in one of the process's descriptor links.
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
      {"its own socket on the port is connected, not listening", ipv4Line("1F90", "01", "111"), "",
       false},
      {"its own socket listens on another port", ipv4Line("1F91", "0A", "111"), "", false},
      {"nothing", "", "", false},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Holds(3, "socket:[111]");
    proc.Holds(4, "/opt/app/lib/server.jar");
    proc.Holds(5, "socket:[333]");
    // The pipe has the same number as the other process's socket. If the number were compared
    // without the "socket:" kind, that case would wrongly be ready.
    proc.Holds(6, "pipe:[222]");
    proc.Tables(c.tcp, c.tcp6);
    EXPECT_EQ(proc.Probe({8080}).Ready(), c.ready) << c.name;
  }
}

// The two looks see different tables: the first has only 8080, the second only 8443. Ready is true
// at the second only because the same probe remembers 8080.
TEST(ListenProbeTest, EachPortMustListenAndAPortFoundStaysFound) {
  FakeProc proc;
  proc.Holds(3, "socket:[111]");
  proc.Holds(7, "socket:[112]");
  // Made while the tables are still empty, so the probe has to read them at each look and not once
  // at construction.
  ListenProbe probe = proc.Probe({8080, 8443});
  proc.Tables(ipv4Line("1F90", "0A", "111"), "");
  EXPECT_FALSE(probe.Ready());
  // 0x20FB is 8443; 8080's socket has gone meanwhile.
  proc.Tables("", ipv6Line("20FB", "0A", "112"));
  EXPECT_TRUE(probe.Ready());
}

// The directory has no 4242 entry at all; the probe answers false instead of failing.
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
  // The port is still zero here, so the kernel picks a free one and the test cannot collide with
  // another listener.
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Reads back the port that the kernel chose, in network byte order; the probe takes it in host
  // order.
  ASSERT_EQ(::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  ListenProbe probe(::getpid(), {ntohs(address.sin_port)});
  // A bound socket does not accept connections yet, so binding alone must not count.
  EXPECT_FALSE(probe.Ready());
  ASSERT_EQ(::listen(sock.Get(), 1), 0);
  EXPECT_TRUE(probe.Ready());
}

// One netlink message of a socket diagnostics reply, `length` as its
// header claims (the message itself as long as the data allows).
std::string diagMessage(uint16_t type, uint16_t port, uint8_t state, uint32_t inode,
                        uint32_t length) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_len = length;
  inet_diag_msg socket{};
  socket.idiag_state = state;
  // The port travels in network byte order, while the inode and uid stay in the host's.
  socket.id.idiag_sport = htons(port);
  socket.idiag_inode = inode;
  socket.idiag_uid = 1000;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(reinterpret_cast<const char*>(&socket), sizeof socket);
  return out;
}

// The netlink header of 16 bytes plus the 72 bytes of inet_diag_msg, 88 in all.
constexpr uint32_t kListenerLength = NLMSG_LENGTH(sizeof(inet_diag_msg));

std::string padded(std::string message) {
  // Rounds the size up to a multiple of 4 with zero bytes: 88 stays 88, and 89 would become 92.
  message.resize(NLMSG_ALIGN(message.size()), '\0');
  return message;
}

// Listeners read before a bad message are still handed over, so a failed reply can come with
// inodes. Fewer bytes left than a header, as in the case with 8 trailing bytes, end the walk
// without an error.
TEST(ParseDiagReplyTest, ReadsOnlyWhatLiesWithinTheData) {
  struct Case {
    const char* name;
    std::string data;
    DiagReply reply;
    std::vector<uint64_t> inodes;
  };
  std::string listener = diagMessage(SOCK_DIAG_BY_FAMILY, 8080, 10, 111, kListenerLength);
  // The last message's length is no multiple of 4 and ends the data: a
  // step by its padded length would pass the end.
  std::string unpadded = diagMessage(SOCK_DIAG_BY_FAMILY, 8080, 10, 222, kListenerLength + 1);
  unpadded.push_back('x');
  std::string done = diagMessage(NLMSG_DONE, 0, 0, 0, NLMSG_LENGTH(sizeof(int)));
  // The end message carries just an int, so the 88 bytes built are cut to 16 + 4 = 20.
  done.resize(NLMSG_LENGTH(sizeof(int)));
  const Case cases[] = {
      {"two listeners", listener + listener, DiagReply::kMore, {111, 111}},
      {"an unpadded last message", listener + unpadded, DiagReply::kMore, {111, 222}},
      {"the end of the dump", listener + done, DiagReply::kDone, {111}},
      {"a socket that does not listen",
       diagMessage(SOCK_DIAG_BY_FAMILY, 8080, 1, 333, kListenerLength),
       DiagReply::kMore,
       {}},
      {"a length past the data",
       listener + diagMessage(SOCK_DIAG_BY_FAMILY, 8080, 10, 444, kListenerLength + 8),
       DiagReply::kFailed,
       {111}},
      {"a length shorter than a header",
       diagMessage(SOCK_DIAG_BY_FAMILY, 8080, 10, 555, 4),
       DiagReply::kFailed,
       {}},
      {"an error",
       padded(diagMessage(NLMSG_ERROR, 0, 0, 0, kListenerLength)),
       DiagReply::kFailed,
       {}},
      {"a header cut short", listener + std::string(8, '\0'), DiagReply::kMore, {111}},
      {"nothing", "", DiagReply::kMore, {}},
  };
  for (const Case& c : cases) {
    // A buffer of the data's very size, so that a read past it is seen.
    std::vector<char> exact(c.data.begin(), c.data.end());
    // Filled in the order of the callbacks and compared as a sequence, so a listener that occurs
    // twice must be reported twice.
    std::vector<uint64_t> inodes;
    DiagReply reply =
        ParseDiagReply(std::string_view(exact.data(), exact.size()), [&](const Listener& l) {
          EXPECT_EQ(l.Port, 8080) << c.name;
          EXPECT_EQ(l.Uid, 1000u) << c.name;
          inodes.push_back(l.Inode);
        });
    EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(inodes, c.inodes) << c.name;
  }
}

}  // namespace
}  // namespace launcher::process
