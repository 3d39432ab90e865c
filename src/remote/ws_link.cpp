#include "remote/ws_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/task.h"

namespace krv {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Where the handshake's reply ends its header, or npos.
size_t headerEnd(const std::string& s) {
  auto p = s.find("\r\n\r\n");
  return p == std::string::npos ? p : p + 4;
}

// The status of a reply whose header is complete: "HTTP/1.x NNN ...".
int statusOf(const std::string& s) {
  if (s.size() < 12 || !s.starts_with("HTTP/1.")) return 0;
  int v = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A thin layer under the WebSocket that sees the bytes of the upgrade reply. Beast's handshake
// keeps neither the status nor the body of a refusal it cannot read whole (an endless body, one
// past its limits); this layer keeps the header and the first body bytes, and ends the read
// itself once a refusal has shown its status and 1024 body bytes, so an endless body costs no
// more than that. After the upgrade it only passes bytes through.
template <class Next>
class refusalTap {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... A>
  explicit refusalTap(A&&... a) : next_(std::forward<A>(a)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  bool tapping = true;
  std::string seen;  // the reply's bytes while tapping
  int fd = -1;       // the socket, for the teardown

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, size_t)>(
        [this, b](auto handler) {
          next_.async_read_some(b, [this, b, h = std::move(handler)](beast::error_code ec, size_t n) mutable {
            if (tapping && n > 0) observe(b, n, ec);
            std::move(h)(ec, n);
          });
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return next_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  void observe(const Buffers& b, size_t n, beast::error_code& ec) {
    if (seen.size() < 16384 + kRefusalBodyMax) seen += beast::buffers_to_string(beast::buffers_prefix(n, b));
    size_t end = headerEnd(seen);
    if (end == std::string::npos) return;
    if (statusOf(seen) == 101) {
      tapping = false;
      return;
    }
    if (seen.size() - end >= kRefusalBodyMax) ec = net::error::connection_aborted;
  }

  Next next_;
};

// The WebSocket's close never waits on the peer here: the socket is shut down and the stream
// freed by its owner, which keeps the descriptor valid for shutdown(2) until then.
template <class Next, class Handler>
void async_teardown(beast::role_type, refusalTap<Next>& s, Handler&& h) {
  if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
  net::post(s.get_executor(), [h = std::forward<Handler>(h)]() mutable { std::move(h)(beast::error_code()); });
}
template <class Next>
void teardown(beast::role_type, refusalTap<Next>& s, beast::error_code& ec) {
  if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
  ec = {};
}

struct urlParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string hostHeader;
};

std::optional<urlParts> parseWsURL(std::string_view url) {
  urlParts u;
  if (url.starts_with("wss://")) {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  size_t slash = url.find('/');
  std::string_view auth = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (auth.empty()) return std::nullopt;
  u.hostHeader = std::string(auth);
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    auto rest = auth.substr(close + 1);
    if (rest.starts_with(':')) u.port = std::string(rest.substr(1));
  } else {
    size_t colon = auth.rfind(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(auth.substr(colon + 1));
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool isIPLiteral(const std::string& h) {
  beast::error_code ec;
  net::ip::make_address(h, ec);
  return !ec;
}

// One link over the stream type S (plain or TLS under the tap).
template <class S>
class linkImpl final : public wsLink {
 public:
  using wsType = websocket::stream<refusalTap<S>>;

  // `keep` holds what the stream borrows (the TLS context); `a` follows the executor into the
  // stream's constructor.
  template <class... A>
  linkImpl(size_t queueCap, std::shared_ptr<void> keep, A&&... a)
      : strand_(net::make_strand(ioc_)), keep_(std::move(keep)), ws_(strand_, std::forward<A>(a)...), cap_(queueCap) {}

  ~linkImpl() override {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    if (dupFd_ >= 0) ::close(dupFd_);
  }

  net::io_context& ioc() { return ioc_; }
  auto& strand() { return strand_; }
  wsType& ws() { return ws_; }

  // The link's network thread; errNoThread when it cannot be made.
  Status startIO() {
    auto t = krv::startThread([this] { ioc_.run(); });
    if (!t) return fail(t.error());
    thread_ = std::move(*t);
    return {};
  }

  // Keeps a second descriptor of the socket, so that shutdown(2) from any thread always meets
  // this socket even after Beast has closed its own.
  void keepFd(int fd) {
    dupFd_ = ::dup(fd);
    ws_.next_layer().fd = dupFd_;
  }

  void setIdle(Duration d) {
    idle_ = d;
    if (d.count() > 0)
      ws_.control_callback([this](websocket::frame_type, beast::string_view) { armIdle(); });
  }

  // Moves the read deadline to now + idle; on the strand. A deadline that passes shuts the socket.
  void armIdle() {
    if (idle_.count() <= 0) return;
    idleTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_));
    idleTimer_.async_wait([this](beast::error_code ec) {
      if (!ec) shutdown();
    });
  }

  // Starts reading ahead; on the strand.
  void readNext() {
    armIdle();
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      std::lock_guard lk(mu_);
      if (ec) {
        ended_ = true;
        endErr_ = ec;
        if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
        cv_.notify_all();
        return;
      }
      armIdle();
      q_.push_back(wsMessage{ws_.got_text(), beast::buffers_to_string(buf_.data())});
      buf_.consume(buf_.size());
      cv_.notify_all();
      if (q_.size() < cap_)
        readNext();
      else
        paused_ = true;
    });
  }

  Result<wsMessage> read(const Context& ctx) override {
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || ended_ || ctx.done(); });
    if (!q_.empty()) {
      wsMessage m = std::move(q_.front());
      q_.pop_front();
      if (paused_ && !ended_) {
        paused_ = false;
        net::post(strand_, [this] { readNext(); });
      }
      return m;
    }
    if (ended_) return fail(Error::withCause(std::string(errWsClosed.text), Error(endErr_.message())).setId(errWsClosed));
    return fail(ctx.err());
  }

  Status write(std::string_view text, Duration deadline) override {
    std::lock_guard wl(writeMu_);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto data = std::make_shared<std::string>(text);
    net::post(strand_, [this, done, data] {
      ws_.text(true);
      ws_.async_write(net::buffer(*data), [done, data](beast::error_code ec, size_t) { done->set_value(ec); });
    });
    if (fut.wait_for(deadline) != std::future_status::ready) {
      // A write that cannot finish in time leaves the stream unusable: end the link.
      shutdown();
      fut.wait();
      return fail(errDeadline);
    }
    if (auto ec = fut.get()) return fail(Error::withCause(std::string(errWsClosed.text), Error(ec.message())).setId(errWsClosed));
    return {};
  }

  void shutdown() override {
    if (dupFd_ >= 0) ::shutdown(dupFd_, SHUT_RDWR);
  }

  int closeCode() const override {
    std::lock_guard lk(mu_);
    return closeCode_;
  }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer idleTimer_{strand_};
  Duration idle_{0};
  std::shared_ptr<void> keep_;
  wsType ws_;
  beast::flat_buffer buf_;
  size_t cap_;
  std::jthread thread_;
  int dupFd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wsMessage> q_;
  bool paused_ = false;
  bool ended_ = false;
  beast::error_code endErr_;
  int closeCode_ = 0;

  std::mutex writeMu_;
};

// The state one dial shares with its completion handlers.
struct dialState {
  std::promise<beast::error_code> done;
  bool finished = false;
  bool timedOut = false;
  void finish(beast::error_code ec) {
    if (finished) return;
    finished = true;
    done.set_value(ec);
  }
};

template <class S>
void configure(linkImpl<S>& l, const wsDialOpts& o) {
  auto& ws = l.ws();
  websocket::stream_base::timeout t;
  t.handshake_timeout = websocket::stream_base::none();
  // Beast's idle limit without its own pings runs from the upgrade, not from the last frame
  // received: the link keeps its own read deadline instead (armIdle).
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  l.setIdle(o.idle);
  ws.set_option(t);
  ws.read_message_max(o.readLimit);
  auto headers = o.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}

// Runs the dial's steps on the link's strand and waits for them; the time-out and ctx shut the
// socket down, which ends whatever step is pending.
template <class S, class Steps>
Status runDial(const Context& ctx, linkImpl<S>& l, Duration limit, Steps steps) {
  auto st = std::make_shared<dialState>();
  auto fut = st->done.get_future();
  auto timer = std::make_shared<net::steady_timer>(l.strand());
  auto sock = &beast::get_lowest_layer(l.ws()).socket();
  auto abort = [&l, st, sock](bool timeout) {
    net::post(l.strand(), [st, sock, timeout] {
      if (st->finished) return;
      if (timeout) st->timedOut = true;
      beast::error_code ec;
      if (sock->is_open()) sock->shutdown(tcp::socket::shutdown_both, ec);
      sock->cancel(ec);
    });
  };
  net::post(l.strand(), [st, timer, steps, limit, abort]() mutable {
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    timer->async_wait([abort](beast::error_code ec) {
      if (!ec) abort(true);
    });
    steps([st, timer](beast::error_code ec) {
      timer->cancel();
      st->finish(ec);
    });
  });
  auto reg = ctx.onCancel([abort] { abort(false); });
  auto ec = fut.get();
  reg.reset();
  if (ctx.done()) return fail(ctx.err());
  if (st->timedOut) return fail(errDeadline);
  if (ec) return fail(Error(ec.message()));
  return {};
}

// The refusal the tap saw, if the reply's header came whole and was not 101.
std::optional<wsRefusal> refusalOf(const std::string& seen) {
  size_t end = headerEnd(seen);
  if (end == std::string::npos) return std::nullopt;
  int status = statusOf(seen);
  if (status == 0 || status == 101) return std::nullopt;
  wsRefusal r;
  r.status = status;
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(boost::none);
  beast::error_code ec;
  size_t used = 0;
  while (used < seen.size()) {
    size_t n = p.put(net::buffer(seen.data() + used, seen.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (p.is_header_done()) r.body = p.get().body();
  if (r.body.size() > kRefusalBodyMax) r.body.resize(kRefusalBodyMax);
  return r;
}

// `open` connects the link's lowest socket and calls its completion with the result; it may
// throw when Asio cannot make a thread it needs (the resolver's).
template <class S, class Open, class Connect>
Result<std::unique_ptr<wsLink>> dialOver(const Context& ctx, const wsDialOpts& o, const urlParts& u,
                                         std::unique_ptr<linkImpl<S>> l, Open open, Connect connectAndSecure) {
  configure(*l, o);
  // The limit is named in the text: a dial without a thread is no fault of the hub's.
  if (auto st = l->startIO(); !st) return fail(Error::wrap(errWsDial.text, st.error()).setId(errWsDial));
  auto* lp = l.get();
  const int sendBuffer = o.sendBuffer;
  auto noThread = std::make_shared<std::optional<Error>>();
  auto steps = [lp, u, open, connectAndSecure, sendBuffer, noThread](std::function<void(beast::error_code)> done) {
    auto connected = [lp, u, done, connectAndSecure, sendBuffer](beast::error_code ec) {
      if (ec) return done(ec);
      auto& sock = beast::get_lowest_layer(lp->ws()).socket();
      if (sendBuffer > 0) sock.set_option(net::socket_base::send_buffer_size(sendBuffer), ec);
      lp->keepFd(sock.native_handle());
      connectAndSecure(*lp, [lp, u, done](beast::error_code ec) {
        if (ec) return done(ec);
        lp->ws().async_handshake(u.hostHeader, u.target, [done](beast::error_code ec) { done(ec); });
      });
    };
    try {
      open(*lp, std::function<void(beast::error_code)>(connected));
    } catch (const boost::system::system_error& e) {
      *noThread = noThreadError(e.code().value());
      done(e.code());
    } catch (const std::bad_alloc&) {
      *noThread = noThreadError(ENOMEM);
      done(make_error_code(boost::system::errc::not_enough_memory));
    }
  };
  auto st = runDial(ctx, *l, o.handshake, steps);
  // The reply's bytes are read on the strand, which is idle now that the dial has finished.
  lp->ws().next_layer().tapping = false;
  if (!st) {
    if (ctx.done()) return fail(ctx.err());
    if (*noThread) return fail(Error::wrap(errWsDial.text, **noThread).setId(errWsDial));
    if (auto r = refusalOf(lp->ws().next_layer().seen)) {
      auto d = std::make_shared<wsRefusal>(*r);
      return fail(Error::withDetail(fmt::format("WebSocket: ответ {}", r->status), d));
    }
    return fail(Error::withCause(std::string(errWsDial.text), st.error()).setId(errWsDial));
  }
  lp->ws().next_layer().seen.clear();
  net::post(lp->strand(), [lp] { lp->readNext(); });
  return std::unique_ptr<wsLink>(std::move(l));
}

// Resolves the URL's host and connects to the first address that answers. Asio resolves on a
// thread of its own, started with the first resolve; it throws when that thread cannot be made.
template <class S>
auto openTCP(const urlParts& u) {
  return [u](linkImpl<S>& l, std::function<void(beast::error_code)> connected) {
    auto resolver = std::make_shared<tcp::resolver>(l.strand());
    resolver->async_resolve(u.host, u.port, [&l, resolver, connected](beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) return connected(ec);
      net::async_connect(beast::get_lowest_layer(l.ws()).socket(), rs,
                         [connected](beast::error_code ec, const tcp::endpoint&) { connected(ec); });
    });
  };
}

using unixStream = beast::basic_stream<net::local::stream_protocol>;

}  // namespace

Result<std::unique_ptr<wsLink>> wsLink::dial(const Context& ctx, const wsDialOpts& o) {
  auto u = parseWsURL(o.url);
  if (!u || (!o.unixSocket.empty() && (u->tls || o.unixSocket.size() >= sizeof(sockaddr_un::sun_path))))
    return fail(Error::withCause(std::string(errWsDial.text), Error("неверный адрес")).setId(errWsDial));
  auto plain = [](auto& link, std::function<void(beast::error_code)> next) { next({}); };
  if (!o.unixSocket.empty()) {
    auto l = std::make_unique<linkImpl<unixStream>>(o.queueCap, nullptr);
    auto open = [path = o.unixSocket](linkImpl<unixStream>& link, std::function<void(beast::error_code)> connected) {
      beast::get_lowest_layer(link.ws())
          .socket()
          .async_connect(net::local::stream_protocol::endpoint(path), [connected](beast::error_code ec) { connected(ec); });
    };
    return dialOver(ctx, o, *u, std::move(l), open, plain);
  }
  if (!u->tls) {
    auto l = std::make_unique<linkImpl<beast::tcp_stream>>(o.queueCap, nullptr);
    return dialOver(ctx, o, *u, std::move(l), openTCP<beast::tcp_stream>(*u), plain);
  }
  using S = beast::ssl_stream<beast::tcp_stream>;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  tls->set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
  tls->set_verify_mode(ssl::verify_peer);
  auto l = std::make_unique<linkImpl<S>>(o.queueCap, tls, *tls);
  SSL* h = l->ws().next_layer().next_layer().native_handle();
  // Beast checks no certificate name: SNI and the name (or address) check are set here.
  if (isIPLiteral(u->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), u->host.c_str());
  } else {
    SSL_set_tlsext_host_name(h, u->host.c_str());
    SSL_set1_host(h, u->host.c_str());
  }
  return dialOver(ctx, o, *u, std::move(l), openTCP<S>(*u), [](linkImpl<S>& link, std::function<void(beast::error_code)> next) {
    link.ws().next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                        [next](beast::error_code ec) { next(ec); });
  });
}

}  // namespace krv
