// Network namespaces for tests that need fixed ports (ONVIF's 80, 8000, ...) or addresses of
// their own. `InFreshNetns` runs a function on a thread that first moves into a new, private
// network namespace with only "lo" up; sockets, threads and child processes made from that
// thread live in it, and it disappears when the last of them is gone. Nothing reaches the
// machine's real networks from there.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace krvtest {

inline bool bringUp(const char* ifname) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  ::close(fd);
  return ok;
}

// Runs fn in a fresh network namespace; returns false (fn not run) when one cannot be made.
inline bool InFreshNetns(const std::function<void()>& fn, std::string* why = nullptr) {
  bool ran = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!bringUp("lo")) {
      if (why) *why = "cannot bring lo up";
      return;
    }
    ran = true;
    fn();
  });
  t.join();
  return ran;
}

}  // namespace krvtest

#include <fcntl.h>

#include <cstdlib>
#include <vector>

namespace krvtest {

// Named namespaces made with iproute2, removed on destruction (also when a test fails).
// Names carry the pid, so parallel runs do not collide.
class NamedNetns {
 public:
  explicit NamedNetns(std::string name) : name_(std::move(name)) {
    ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up");
  }
  ~NamedNetns() {
    if (ok_) run("ip netns del " + name_);
  }
  NamedNetns(const NamedNetns&) = delete;
  NamedNetns& operator=(const NamedNetns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Moves the calling thread into the namespace.
  bool enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs fn on a thread inside the namespace and waits for it.
inline bool RunIn(const NamedNetns& ns, const std::function<void()>& fn) {
  bool ran = false;
  std::thread t([&] {
    if (!ns.enter()) return;
    ran = true;
    fn();
  });
  t.join();
  return ran;
}

}  // namespace krvtest
