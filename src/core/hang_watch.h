// The test build's watchdog: a hang names itself. Once a run mode arms it, a request whose
// handler has not returned after 30 s, or a stop that has not ended the process 10 s after it
// began, is a hang: one thread of the watchdog's own writes "watchdog: …" (what hangs and for how
// long) to standard error, has gdb print every thread's stack there (`gdb -batch -p <pid> -ex
// 'thread apply all bt'`), and aborts, so the suite that runs the host sees a crash with the
// stacks in its output instead of a time-out that says nothing of where.
//
// What is watched is the handler's call alone: a streamed body, a reply being written and an
// upgraded connection (the go2rtc proxy's relay) come after it and are not, so live streams and
// downloads that move are never taken for hangs; the server's own limits end the ones that stall.
//
// Outside the test build every function is empty and inline: the product carries nothing of it.
//
// Thread-safety: every function is safe from any thread. The watchdog's thread and state are
// never destroyed (the stop it watches runs up to the process's end, static destructors
// included), and while it reports it takes no lock but its own, so a hang in the log or anywhere
// else cannot keep it from reporting.
#pragma once

#include <chrono>
#include <string_view>

namespace krv::hangWatch {

// How long a request's handler and a stop may take before they count as hangs.
struct limits {
  std::chrono::milliseconds request = std::chrono::seconds(30);
  std::chrono::milliseconds stop = std::chrono::seconds(10);
};

#ifdef KRV_TEST_BUILD

// From here on requests and stops are watched (by the run mode that serves requests); before
// it, and in a process that never calls it (the unit tests), every watch does nothing. The
// first call's limits hold; a test of the watchdog gives shorter ones.
void arm(limits l = {});
// The stop began (`what`: its cause, for the report); the process must end within 10 s. Only the
// first call counts.
void stopBegan(std::string_view what);

// One request's handler in progress, from construction to destruction, on the stack of the
// thread that runs it. `method` and `path` name it in a report.
class request {
 public:
  request(std::string_view method, std::string_view path);
  ~request();
  request(const request&) = delete;
  request& operator=(const request&) = delete;

 private:
  friend struct watchState;
  request* prev_ = nullptr;
  request* next_ = nullptr;
  long long startNs_ = 0;
  bool linked_ = false;
  char label_[128] = {};
};

#else

inline void arm(limits = {}) {}
inline void stopBegan(std::string_view) {}
class request {
 public:
  request(std::string_view, std::string_view) {}
};

#endif

}  // namespace krv::hangWatch
