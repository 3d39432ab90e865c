// Where data sessions gather candidates and which STUN server they name.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "remote/data_net.h"

namespace krv {
namespace {

TEST(DataIfaceFilter, DenyWordsMatchAnywhereInAnyCase) {
  struct {
    const char* name;
    bool keep;
  } cases[] = {
      {"eth0", true}, {"wlp3s0", true}, {"veth0", true}, {"lo", true},
      {"vboxnet0", false}, {"VirtualBox Host-Only", false}, {"docker0", false}, {"br-docker7", false},
      {"vmnet8", false}, {"VMware Network Adapter", false}, {"vEthernet (WSL)", false}, {"Hyper-V Switch", false},
  };
  for (auto& c : cases) EXPECT_EQ(dataKeepIface(c.name), c.keep) << c.name;
  EXPECT_EQ(dataIfaceDeny.size(), 7u);
}

TEST(DataIfaceFilter, KeepsUpInterfacesAndLoopbackOnlyUnderTheSwitch) {
  std::vector<ifaceAddr> all = {
      {"lo", 1, AF_INET, "127.0.0.1", true, true, false},
      {"eth0", 2, AF_INET, "10.9.0.2", true, false, false},
      {"eth0", 2, AF_INET6, "fe80::1", true, false, true},
      {"eth1", 3, AF_INET, "10.9.1.2", false, false, false},
      {"vboxnet0", 4, AF_INET, "10.9.2.2", true, false, false},
  };
  auto kept = dataLocalAddrs(all, false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(candidateAddrText(kept[0]), "10.9.0.2");
  EXPECT_EQ(candidateAddrText(kept[1]), "fe80::1%eth0");
  auto withLo = dataLocalAddrs(all, true);
  ASSERT_EQ(withLo.size(), 3u);
  EXPECT_EQ(withLo[0].addr, "127.0.0.1");
}

TEST(DataStun, SettingToEngineServer) {
  struct {
    const char* url;
    const char* server;
    bool tls;
  } cases[] = {
      {"stun:stun.example.test:3479", "stun://stun.example.test:3479", false},
      {"stun:stun.example.test", "stun://stun.example.test:3478", false},
      {"stun:192.0.2.1:19302", "stun://192.0.2.1:19302", false},
      {"stun:[2001:db8::1]:3480", "stun://[2001:db8::1]:3480", false},
      {"stun:[2001:db8::1]", "stun://[2001:db8::1]:3478", false},
      {"stun:", "", false},
      {"", "", false},
      {"stuns:stun.example.test:5349", "", true},
      {"turn:relay.example.test", "", false},
      {"stun:host:99999", "", false},
      {"stun:host:0", "", false},
      {"stun:host:abc", "", false},
      {"stun:user@host", "", false},
      {"stun:[2001:db8::1", "", false},
  };
  for (auto& c : cases) {
    auto got = stunServerFor(c.url);
    EXPECT_EQ(got.server, c.server) << c.url;
    EXPECT_EQ(got.overTLS, c.tls) << c.url;
  }
}

}  // namespace
}  // namespace krv
