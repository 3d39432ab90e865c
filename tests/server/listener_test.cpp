#include "server/listener.h"

#include <gtest/gtest.h>

namespace krv {
namespace {

TEST(ListenLoopback, RefusesNonLoopbackHostsWithTheFlagText) {
  struct tc {
    const char* addr;
    const char* text;
  } cases[] = {
      {"0.0.0.0:8080", "--addr: разрешён только loopback (127.0.0.1), получено \"0.0.0.0\""},
      {":8080", "--addr: разрешён только loopback (127.0.0.1), получено \"\""},
      {"example.org:8080", "--addr: разрешён только loopback (127.0.0.1), получено \"example.org\""},
      {"LOCALHOST:8080", "--addr: разрешён только loopback (127.0.0.1), получено \"LOCALHOST\""},
      {"[::]:8080", "--addr: разрешён только loopback (127.0.0.1), получено \"::\""},
  };
  for (const auto& c : cases) {
    auto l = listenLoopback(c.addr);
    ASSERT_FALSE(l) << c.addr;
    EXPECT_EQ(l.error().message(), c.text) << c.addr;
  }
  auto bad = listenLoopback("127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("--addr: ")) << bad.error().message();
}

TEST(ListenLoopback, LocalhostMeansIPv4LoopbackAndPortZeroPicksAPort) {
  auto l = listenLoopback("localhost:0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GT(l->port(), 0);
  EXPECT_EQ(l->hostPort(), "127.0.0.1:" + std::to_string(l->port()));

  auto busy = listenLoopback(l->hostPort());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().isErrno(EADDRINUSE)) << busy.error().message();
}

TEST(LoopbackHostPort, AcceptsOnlyIPLiterals) {
  EXPECT_TRUE(loopbackHostPort("127.0.0.1:1984"));
  EXPECT_TRUE(loopbackHostPort("127.3.2.1:1"));
  EXPECT_TRUE(loopbackHostPort("[::1]:1984"));
  EXPECT_FALSE(loopbackHostPort("localhost:1984"));
  EXPECT_FALSE(loopbackHostPort("10.0.0.1:1984"));
  EXPECT_FALSE(loopbackHostPort("127.0.0.1"));
}

}  // namespace
}  // namespace krv
