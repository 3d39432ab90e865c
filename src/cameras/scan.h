// The LAN scan behind the add-camera screen: the computer's own private IPv4 networks, a
// WS-Discovery probe on each, and at the same time a TCP connect to the usual RTSP ports of
// every address of each /24. Paths and credentials are not probed here.
//
// One scan uses a WS-Discovery task per network and 64 connect workers; all end before
// scanNetwork returns. Scans share nothing and may run at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace krv {

struct localSubnet {
  std::array<unsigned char, 4> ifaceIP{};
  std::array<unsigned char, 3> base{};
  int ones = 24;
};

struct found {
  std::string ip;
  std::vector<int> ports;
  std::string source;  // "port" or "onvif"
};

struct scanResult {
  std::vector<found> cameras;
  std::string reason;  // "", "no_private_if", "wide_mask", "no_reply"
  int subnets = 0;
  OrderedJson toJSON() const;
};

// One address of a network interface as getifaddrs reports it.
struct scanIface {
  bool up = false;
  bool loopback = false;
  std::string addr;  // numeric text (IPv4, IPv6 or IPv4-mapped)
  std::string mask;  // numeric text, empty when the address carries no mask
};

struct scanOpts {
  std::vector<int> ports = {554, 8554};
  int workers = 64;
  std::chrono::milliseconds connectTimeout{400};
  std::chrono::milliseconds wsdWindow{3000};
  // The interface list; getifaddrs when not set.
  std::function<std::vector<scanIface>()> interfaces;
};

std::vector<scanIface> systemInterfaces();
std::vector<localSubnet> subnetsFromAddrs(const std::vector<scanIface>& addrs);
std::vector<localSubnet> localSubnets();

// Per IPv4 text, the ascending ports that accepted a connection.
std::map<std::string, std::vector<int>> scanPorts(const Context& ctx, const std::vector<localSubnet>& nets,
                                                  const scanOpts& o = {});
bool ipLess(std::string_view a, std::string_view b);
scanResult scanNetwork(const Context& ctx, const scanOpts& o = {});

}  // namespace krv
