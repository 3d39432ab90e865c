// wsLink: one client WebSocket (ws:// or wss://) on Boost.Beast, used for the hub connection and
// for each go2rtc stream socket.
//
// Threads: every operation on the stream runs on the link's own network thread (its strand),
// Beast's automatic pong replies included. That thread reads ahead into a bounded queue and stops
// reading while the queue is full; `read` takes from the queue on the caller's thread. `write`
// posts a text message to the network thread and waits for it with a deadline; it must never be
// called on the network thread. `shutdown` only calls shutdown(2), so it is safe from any thread
// and from a cancel callback; the destructor stops the network thread and frees the stream.
//
// TLS: OpenSSL with the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured), SNI and
// a host-name check set here: Beast itself checks nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace krv {

inline const ErrorId errWsClosed{"соединение WebSocket закрыто", "WS_CLOSED"};
inline const ErrorId errWsDial{"соединение WebSocket не установлено", "WS_DIAL"};

// A refused upgrade: the HTTP status and at most 1024 bytes of the body.
struct wsRefusal : ErrorDetail {
  int status = 0;
  std::string body;
};
inline constexpr size_t kRefusalBodyMax = 1024;

struct wsDialOpts {
  std::string url;  // ws://host[:port]/path[?query] or wss://…
  // When set (ws:// only), the link is dialled over this Unix socket; the URL then gives only the
  // Host header and the target.
  std::string unixSocket;
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshake = std::chrono::seconds(15);  // TCP, TLS and upgrade together
  Duration idle{0};                               // read idle limit; 0 = none
  size_t readLimit = 32768;                       // bytes per message
  size_t queueCap = 16;                           // messages read ahead
  int sendBuffer = 0;                             // SO_SNDBUF; 0 = the system's own sizing
};

struct wsMessage {
  bool text = true;
  std::string data;
};

class wsLink {
 public:
  // The upgraded link. A refusal carries wsRefusal; no HTTP answer at all gives errWsDial.
  static Result<std::unique_ptr<wsLink>> dial(const Context& ctx, const wsDialOpts& o);

  virtual ~wsLink() = default;
  // The next message, in order; an error once the link has ended (errWsClosed wraps the cause).
  virtual Result<wsMessage> read(const Context& ctx) = 0;
  // One text message, done within the deadline; a failed or late write ends the link.
  virtual Status write(std::string_view text, Duration deadline) = 0;
  // shutdown(2) of the socket: pending and later reads end. Any thread; never blocks.
  virtual void shutdown() = 0;
  // The close code the peer sent, 0 when none came.
  virtual int closeCode() const = 0;
};

}  // namespace krv
