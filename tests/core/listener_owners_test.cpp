// Who listens where: a table of /proc rows handed in, and one real listener of our own.
#include "core/listener_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace krv;

namespace {
const char* kHdr = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
std::string row4(const char* local, const char* st, unsigned long inode) {
  return std::string("   0: ") + local + " 00000000:0000 " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) + " 1 0 100 0 0 10 0\n";
}
}  // namespace

TEST(Listeners, MatchesExactAnyAndMappedRowsInTableOrder) {
  listenerOps ops = listenerOps::real();
  // 127.0.0.1:1984 (owner 11), 0.0.0.0:1984 (owner 12), 127.0.0.2:1984 (no match), an
  // established row on the port (no match), [::]:1984 (owner 13), [::ffff:127.0.0.1]:1984
  // (owner 14), [::1]:1984 (no match), and an invisible owner on 0.0.0.0:1984.
  std::string t4 = std::string(kHdr) + row4("0100007F:07C0", "0A", 1) + row4("00000000:07C0", "0A", 2) +
                   row4("0200007F:07C0", "0A", 3) + row4("0100007F:07C0", "01", 4) + row4("00000000:07C0", "0A", 9);
  std::string t6 = std::string(kHdr) + row4("00000000000000000000000000000000:07C0", "0A", 5) +
                   row4("0000000000000000FFFF00000100007F:07C0", "0A", 6) +
                   row4("00000000000000000000000001000000:07C0", "0A", 7);
  ops.readTable = [&](int fam) -> Result<std::string> { return fam == 6 ? t6 : t4; };
  ops.inodeOwners = [](unsigned long ino) -> std::vector<int> {
    switch (ino) {
      case 1: return {11};
      case 2: return {12};
      case 5: return {13};
      case 6: return {14};
      default: return {};
    }
  };
  auto pids = tcpListenerPIDs("127.0.0.1:1984", ops);
  ASSERT_TRUE(pids) << pids.error().message();
  EXPECT_EQ(*pids, (std::vector<int>{11, 12, 0, 13, 14}));
  auto mapped = tcpListenerPIDs("[::ffff:127.0.0.1]:1984", ops);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, *pids);
  auto none = tcpListenerPIDs("127.0.0.1:1985", ops);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Listeners, RefusesWhatIsNotIPv4AndPort) {
  for (const char* a : {"[::1]:1984", "localhost:1984", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1", "127.0.0.1:x",
                        "127.0.0.1:-1", ""}) {
    auto r = tcpListenerPIDs(a);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().message(), fmt::format("адрес \"{}\": нужен IPv4:порт", a));
  }
}

TEST(Listeners, UnreadableTableIsAnError) {
  listenerOps ops = listenerOps::real();
  ops.readTable = [](int) -> Result<std::string> { return fail(Error::os(EIO, "/proc/net/tcp")); };
  auto r = tcpListenerPIDs("127.0.0.1:1984", ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrno(EIO));
}

TEST(Listeners, FindsOurOwnRealListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto pids = tcpListenerPIDs(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
  ::close(fd);
  ASSERT_TRUE(pids) << pids.error().message();
  EXPECT_EQ(*pids, std::vector<int>{::getpid()});
}
