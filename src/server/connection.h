// The state of one connection and of one request in progress, shared by the server's accept
// task, its event loops and its request threads.
//
// Internal to src/server: the connection loop's files use it, no other module does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "server/peer_uid.h"
#include "server/request_reader.h"
#include "server/server.h"
#include "server/socket_io.h"

namespace krv {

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
  // Read and not yet parsed.
  std::string buf;
  // Nodes of the header map of requests the connection's loop answered, for the fields of the
  // next one: their strings keep their room, so a request on a kept connection takes none of
  // them from the heap. At most kSpareFields, each with small strings.
  static constexpr size_t kSpareFields = 16, kSpareFieldBytes = 256;
  std::vector<HeaderMap::node_type> spareFields;
  // The parser of the request in progress, and the room of its target; it fills both that room
  // and nodes of spareFields, so it is declared after them and ends before them (held by the
  // static_assert below).
  std::string target;
  std::optional<requestReader> parser;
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
  // A request on the connection carried a valid session: set by its owner, read by the accept
  // task, whose shares of the cap never take such a connection's place.
  std::atomic<bool> session{false};
  // The peer's end, and its account once the accept task has looked it up (only at the cap;
  // under the server's mu_, by the accept task alone).
  wire::tcpEnd peer;
  bool uidLooked = false;
  uint32_t uid = kNoUid;
  static constexpr uint32_t kNoUid = ~0u;  // not found: an account of its own

  // The parser holds references to `target` and to nodes of `spareFields`: members end in the
  // reverse order of their declaration, so it must come after both. (Checked in a member
  // function, where the struct is complete.)
  static constexpr void memberOrder() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(conn, parser) > offsetof(conn, target) && offsetof(conn, parser) > offsetof(conn, spareFields),
                  "conn::parser refers to target and spareFields: declare it after them");
#pragma GCC diagnostic pop
  }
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
