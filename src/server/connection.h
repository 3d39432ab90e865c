// The state of one connection and of one request in progress, shared by the server's accept
// task, its event loops and its request threads.
//
// Internal to src/server: the connection loop's files use it, no other module does.
#pragma once

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/context.h"
#include "core/http.h"
#include "server/server.h"
#include "server/socket_io.h"

namespace krv {

// Memory for the header fields of the request in progress: taken in turn from a buffer the
// connection keeps, and all of it given back at once when the next request's parser starts it
// over. Fields past the buffer come from the heap. A request's header thus costs no allocation
// of its own in the common case (a few hundred bytes of fields).
//
// Under AddressSanitizer the buffer's free part is poisoned, so that a field used after its
// request is caught as it would be on the heap.
class fieldArena {
 public:
  fieldArena() noexcept { reset(); }
  fieldArena(const fieldArena&) = delete;
  fieldArena& operator=(const fieldArena&) = delete;
  ~fieldArena() { unpoison(buf_, sizeof buf_); }

  // `align` is a field's, at most alignof(std::max_align_t) (the heap's part has no more).
  void* take(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (align > alignof(std::max_align_t) || at > sizeof buf_ || n > sizeof buf_ - at) return ::operator new(n);
    used_ = at + n;
    unpoison(buf_ + at, n);
    return buf_ + at;
  }
  void give(void* p, size_t) noexcept {
    if (!holds(p)) ::operator delete(p);
  }
  // Only once nothing taken from the buffer is in use.
  void reset() noexcept {
    used_ = 0;
    poison(buf_, sizeof buf_);
  }

 private:
  bool holds(const void* p) const noexcept {
    auto* b = reinterpret_cast<const std::byte*>(p);
    return b >= buf_ && b < buf_ + sizeof buf_;
  }
#if defined(__SANITIZE_ADDRESS__)
  static void poison(const void* p, size_t n) noexcept { __asan_poison_memory_region(p, n); }
  static void unpoison(const void* p, size_t n) noexcept { __asan_unpoison_memory_region(p, n); }
#else
  static void poison(const void*, size_t) noexcept {}
  static void unpoison(const void*, size_t) noexcept {}
#endif
  alignas(std::max_align_t) std::byte buf_[2048];
  size_t used_ = 0;
};

template <class T>
struct fieldAllocator {
  using value_type = T;
  fieldArena* arena;
  explicit fieldAllocator(fieldArena* a) noexcept : arena(a) {}
  template <class U>
  fieldAllocator(const fieldAllocator<U>& o) noexcept : arena(o.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->take(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { arena->give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const fieldAllocator<U>& o) const noexcept {
    return arena == o.arena;
  }
};

using requestParser = boost::beast::http::request_parser<boost::beast::http::string_body, fieldAllocator<char>>;

// One connection. `upgraded` is guarded by the server's mu_; the rest belongs to whoever serves
// the connection now: its loop while it is parked there, the thread it is handed to otherwise.
// The hand-over (the loop's queue under its lock, or the thread's start) orders the two.
struct httpServer::conn {
  int fd = -1;
  bool upgraded = false;
  CancelFunc cancel;
  Context ctx;
  std::list<conn>::iterator self;
  std::unique_ptr<CancelRegistration> reg;
  std::string remote;
  uint64_t watchGen = 0;
  eventLoop* loop = nullptr;
  // Read and not yet parsed; the parser of the request in progress.
  std::string buf;
  std::optional<requestParser> parser;
  fieldArena fields;  // the parser's header fields
  // Nodes of the header map of requests the connection's loop answered, for the fields of the
  // next one: their strings keep their room, so a request on a kept connection takes none of
  // them from the heap. At most kSpareFields, each with small strings.
  static constexpr size_t kSpareFields = 16, kSpareFieldBytes = 256;
  std::vector<HeaderMap::node_type> spareFields;
  bool served = false;      // a request was answered (later headers are timed from their first byte)
  bool started = false;     // bytes of the request in progress have come
  bool handedOver = false;  // an upgrade took the socket
  bool bodyLeft = false;    // a request's body was left unread in the socket
  // Parked in a loop: when the header (started) or the idle wait ends, its slot in the loop.
  TimePoint deadline = TimePoint::max();
  size_t slot = 0;
  // A reply the loop is writing as the socket drains: the rest of its head and of its body
  // (a view into `ownedBody` or into static bytes, which `bodyOwner` may keep alive), and
  // whether the connection closes after it.
  bool writing = false;
  bool closeAfter = false;
  std::string outHead;
  std::string ownedBody;
  std::shared_ptr<const void> bodyOwner;
  std::string_view outBody;
  // Or the body's bytes in a file, sent from there; the loop then keeps the socket non-blocking
  // (`nonBlocking`) until it hands the connection to a thread, whose writes wait.
  wire::fileSpan outFile;
  bool nonBlocking = false;
  // What the connection waits for, shared with the accept task, which at the cap takes the
  // place of one that waits for a header (`makeRoom`): the loop moves it between busy, header and
  // idle while it owns the connection, the accept task from header or idle to evicted, which is
  // final. `waitSince`: when the wait began (the oldest wait gives its place first).
  enum : uint8_t { busy, header, idle, evicted };
  std::atomic<uint8_t> wait{busy};
  std::atomic<Clock::rep> waitSince{0};
};

// What the header of a request made of it: the request without its body, the response the
// screen began and the screen's verdict.
struct httpServer::job {
  // Made with the connection's context: a request never takes the root context's count.
  explicit job(const Context& ctx) : req{.ctx = ctx} {}
  HttpRequest req;
  HttpResponse res;
  headerVerdict verdict = headerVerdict::readBody;
  bool close = false, head = false, hasBody = false;
  bool answered = false;  // the handler ran on a loop; only the reply is left to write
};

}  // namespace krv
