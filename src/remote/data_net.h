// Where data sessions may gather ICE candidates, and which STUN server they ask.
//
// The engine gathers only on the addresses handed to it: up interfaces whose lower-cased name
// holds none of the `dataIfaceDeny` words, loopback only under a test switch. The interface
// list comes through a seam so that tests can offer names such as "vboxnet0" without making
// such links. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace krv {

// Interface names holding one of these words (after lower-casing) never carry a candidate:
// virtual machine, container and hypervisor adapters that a viewer cannot reach anyway.
inline constexpr std::array<std::string_view, 7> dataIfaceDeny{
    "vmware", "vmnet", "vethernet", "hyper-v", "virtualbox", "vbox", "docker"};

bool dataKeepIface(std::string_view name);

// One address of one interface as getifaddrs reports it.
struct ifaceAddr {
  std::string name;     // interface name
  unsigned index = 0;   // interface index (for IPv6 scopes and multicast membership)
  int family = 0;       // AF_INET or AF_INET6
  std::string addr;     // numeric address, without a scope
  bool up = false;
  bool loopback = false;
  bool linkLocal = false;  // IPv6 fe80::/10
};

// The machine's interface addresses (getifaddrs), IPv4 and IPv6 only.
std::vector<ifaceAddr> systemIfaceAddrs();

// The addresses data sessions may use, in the order listed: up, not denied, loopback only when
// allowLoopback is set. IPv6 link-local addresses carry their scope ("fe80::1%eth0").
std::vector<ifaceAddr> dataLocalAddrs(const std::vector<ifaceAddr>& all, bool allowLoopback);
std::string candidateAddrText(const ifaceAddr& a);

// The engine's STUN server for a `stun-url` setting: "stun:h:p" gives "stun://h:p", "stun:h"
// port 3478, "stun:", empty or an unusable value gives none. `overTLS` reports "stuns:", which
// the engine cannot speak: such a session gathers host candidates only.
struct stunChoice {
  std::string server;
  bool overTLS = false;
};
stunChoice stunServerFor(std::string_view stunURL);

}  // namespace krv
