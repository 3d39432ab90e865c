// Cancels the context of a running request when its peer closes the connection. A connection is
// registered once (edge-triggered EPOLLRDHUP), and each request marks itself active on it; a
// close seen while no request runs is remembered and ends the next request at once. Entries are
// keyed by a generation number, so an event fetched for a closed socket never reaches a later
// connection that got the same descriptor number.
//
// One per server, with one thread (`begin`), which the destructor stops and joins. Every method
// is safe from any thread; `mu_` guards the registrations, and a cancel runs under it.
//
// Internal to src/server: the server owns it, no other module uses it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace krv {

class peerWatch {
 public:
  peerWatch();
  peerWatch(const peerWatch&) = delete;
  peerWatch& operator=(const peerWatch&) = delete;
  ~peerWatch();

  // Starts the watching thread; an error when it could not be made.
  Status begin();
  // Registers a connection's socket; its generation, 0 when it could not be watched.
  uint64_t add(int fd);
  void remove(int fd, uint64_t gen);
  // The request running on the connection now: `c` is called when the peer goes (at once when
  // it has gone already).
  void setActive(uint64_t gen, CancelFunc c);
  void clearActive(uint64_t gen);

 private:
  struct entry {
    CancelFunc cur;
    bool gone = false;
  };
  void run();

  int ep_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  uint64_t gen_ = 0;
  std::map<uint64_t, entry> live_;
  std::jthread thread_;
};

}  // namespace krv
