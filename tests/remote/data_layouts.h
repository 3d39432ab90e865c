// The veth layout of the data-session browser tests and the benchmark: a host namespace and a
// viewer namespace joined by a veth (krvh0 10.231.0.1/24 in the host, krvv0 10.231.0.2/24 in
// the viewer's, its default route through the host), plus a link named "vboxnet0" on the host
// (10.231.9.1/24) whose address must never become a candidate. Both namespaces go with the
// object. Names carry the tag (the pid), so parallel runs do not collide.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../fakes/netns.h"

namespace krvtest {

inline constexpr const char* vethHostAddr = "10.231.0.1";
inline constexpr const char* vethDeniedAddr = "10.231.9.1";

class vethLayout {
 public:
  explicit vethLayout(const std::string& tag) : host_("krvdh" + tag), view_("krvdv" + tag) {
    if (!host_.ok() || !view_.ok()) {
      why_ = "ip netns add failed";
      return;
    }
    const std::string h = host_.name(), v = view_.name();
    ok_ = NamedNetns::run("ip link add krvh0 netns " + h + " type veth peer name krvv0 netns " + v) &&
          NamedNetns::run("ip -n " + h + " addr add 10.231.0.1/24 dev krvh0") &&
          NamedNetns::run("ip -n " + v + " addr add 10.231.0.2/24 dev krvv0") &&
          NamedNetns::run("ip -n " + h + " link set krvh0 up") &&
          NamedNetns::run("ip -n " + v + " link set krvv0 up") &&
          NamedNetns::run("ip -n " + v + " route add default via 10.231.0.1") &&
          NamedNetns::run("ip link add vboxnet0 netns " + h + " type veth peer name krvb0 netns " + v) &&
          NamedNetns::run("ip -n " + h + " addr add 10.231.9.1/24 dev vboxnet0") &&
          NamedNetns::run("ip -n " + h + " link set vboxnet0 up") &&
          NamedNetns::run("ip -n " + v + " link set krvb0 up");
    if (!ok_) {
      why_ = "veth setup failed";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // IPv6 duplicate address detection
  }
  vethLayout(const vethLayout&) = delete;
  vethLayout& operator=(const vethLayout&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const NamedNetns& host() const { return host_; }
  const NamedNetns& view() const { return view_; }
  // The prefix that runs a command in the viewer's namespace.
  std::vector<std::string> viewerPrefix() const { return {"ip", "netns", "exec", view_.name()}; }

 private:
  NamedNetns host_, view_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace krvtest
