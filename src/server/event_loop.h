// An event loop of the server: an epoll set of the connections it holds, which wait for a
// request header or write a reply, and the deadlines of their waits. Connections come to it
// through `adopt` (from the accept task, or from a thread after a kept-alive reply) and leave it
// when handed to a thread or closed. A connection is registered in the set only while it is
// parked here, so an event never reaches a connection another thread serves.
//
// One thread per loop (`begin`); the destructor stops and joins it. `adopt`, `stop`, `join` and
// `parked` are safe from any thread; everything else runs on the loop's thread.
//
// Internal to src/server: the server owns its loops, no other module uses them.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "server/connection.h"
#include "server/server.h"

namespace krv {

class httpServer::eventLoop {
 public:
  explicit eventLoop(httpServer& srv);
  eventLoop(const eventLoop&) = delete;
  eventLoop& operator=(const eventLoop&) = delete;
  ~eventLoop();

  // Starts the loop's thread; an error when it could not be made.
  Status begin();
  // Connections parked here now (for tests).
  size_t parked() const { return parkedCount_.load(std::memory_order_relaxed); }
  // Takes the connection, which its new owner then no longer touches.
  void adopt(conn* c);
  // Wakes the loop to close its idle connections (the server stops), then to end once it holds
  // none, or at `until` at the latest, closing what is left.
  void stop(TimePoint until);
  void join();

 private:
  void wake();
  void run();
  // Parks the connections given to the loop, and takes a stop.
  void takeIncoming();
  // False when the connection could not be parked and is closed.
  bool park(conn& c);
  void unpark(conn& c);
  void close(conn& c);
  void setDeadline(conn& c, TimePoint d);
  // Ends the waits that ran out (a header not complete in time is answered 408, an idle
  // connection just closed) and finds the next deadline. Deadlines only move later between
  // scans, so `nextScan_` stays at or before the earliest one.
  void expire(TimePoint now);
  void onReadable(conn& c);
  // Serves every request whose header is complete in what was read, as long as the connection
  // stays here.
  void advance(conn& c);
  // The request whose header is complete; true when the connection is still here and idle or
  // starting its next request.
  bool serve(conn& c);
  void onWritable(conn& c);
  // A reply is out: the connection closes, or waits for its next request (whose bytes may be
  // here already).
  bool replied(conn& c);
  // Writes what the socket takes of the reply in progress.
  static wire::sendResult sendOut(conn& c);
  // The bytes of the reply in progress not yet written.
  static size_t unsent(const conn& c);
  // Keeps the nodes of an answered request's header map for the connection's next request.
  static void keepFields(conn& c, HeaderMap& fields);
  // Sets or clears O_NONBLOCK on the connection's socket; false when that failed.
  static bool setNonBlocking(conn& c, bool on);
  // Gives the request to a thread; always false (the connection has left the loop).
  bool handOff(conn& c, job j);
  // A parked connection waits for a header (its first, or the rest of one) or, between requests,
  // for the next, since `now`; false when the accept task has taken its place, and the
  // connection closes.
  static bool markWaiting(conn& c, TimePoint now);
  // A complete header: the connection is busy with its request, unless its place was taken first.
  static bool claimBusy(conn& c);

  httpServer& srv_;
  int ep_ = -1;
  int wake_ = -1;
  // Loop thread only.
  std::vector<conn*> parked_;
  std::atomic<size_t> parkedCount_{0};  // parked_'s size, read by other threads
  // When the last epoll_wait returned: the time of every deadline and wait the batch sets (the
  // clock is read once per batch, not per request).
  TimePoint now_ = Clock::now();
  TimePoint nextScan_ = TimePoint::max();
  std::optional<TimePoint> stopAt_;  // the loop's copy of stopRequest_
  // Under mu_: connections given to the loop, and its end.
  std::mutex mu_;
  std::vector<conn*> incoming_;
  std::optional<TimePoint> stopRequest_;
  std::jthread thread_;
};

}  // namespace krv
