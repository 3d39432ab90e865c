#include "server/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/net.h"
#include "core/reply.h"
#include "server/guard.h"
#include "server/session.h"

namespace krv {

namespace {

constexpr size_t kRelayBuf = 64 * 1024;
constexpr int kBurst = 4;  // chunks one lane moves between two polls
constexpr size_t kMaxHead = 64 * 1024;

// Counts one proxied WebSocket session for as long as it lives.
struct viewCount {
  std::atomic<int64_t>* n;
  explicit viewCount(std::atomic<int64_t>* c) : n(c) {
    if (n) n->fetch_add(1);
  }
  ~viewCount() {
    if (n) n->fetch_sub(1);
  }
};

struct fdHolder {
  int fd = -1;
  fdHolder() = default;
  explicit fdHolder(int f) : fd(f) {}
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<int> dial(const std::string& addr, int timeoutMs) {
  auto fd = dialStream(addr, {.until = Clock::now() + std::chrono::milliseconds(timeoutMs)});
  if (!fd) return std::nullopt;
  return *fd;
}

bool hopByHop(std::string_view name) {
  static constexpr std::string_view hop[] = {"Connection", "Keep-Alive",         "Proxy-Connection", "Proxy-Authenticate",
                                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto h : hop)
    if (equalsAsciiCaseless(name, h)) return true;
  return false;
}

// Header names listed in the Connection header are hop-by-hop too.
std::vector<std::string> connectionTokens(const HttpRequest& req) {
  std::vector<std::string> out;
  for (auto [it, end] = req.headers.equal_range("Connection"); it != end; ++it) {
    std::string_view v = it->second;
    size_t i = 0;
    while (i < v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view t = v.substr(i, j - i);
      t = trimSpace(t, httpSpace);
      if (!t.empty()) out.emplace_back(t);
      i = j + 1;
    }
  }
  return out;
}

bool isUpgrade(const HttpRequest& req) {
  auto up = req.header("Upgrade");
  if (!up || up->empty()) return false;
  for (auto& t : connectionTokens(req))
    if (equalsAsciiCaseless(t, "upgrade")) return true;
  return false;
}

// The Cookie header without the hosts' session cookies: go2rtc has no use for them, and a session
// id must not reach another program. Other cookies pass in their order; empty when none is left.
std::string withoutSessionCookies(std::string_view header) {
  std::string out;
  size_t i = 0;
  while (i <= header.size()) {
    size_t j = header.find(';', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view c = trimSpace(header.substr(i, j - i), httpSpace);
    i = j + 1;
    if (c.empty()) continue;
    std::string_view name = trimSpace(c.substr(0, c.find('=')), httpSpace);
    if (name.starts_with(kSessionCookiePrefix)) continue;
    if (!out.empty()) out += "; ";
    out += c;
  }
  return out;
}

std::string requestHead(const HttpRequest& req, const std::string& sub, const proxyTarget& t, bool upgrade) {
  std::string h = fmt::format("{} {}{}{} HTTP/1.1\r\nHost: {}\r\n", req.method, sub, req.rawQuery.empty() ? "" : "?",
                              req.rawQuery, hostHeaderOf(t.addr));
  auto tokens = connectionTokens(req);
  for (auto& [name, value] : req.headers) {
    if (equalsAsciiCaseless(name, "Host") || equalsAsciiCaseless(name, "Origin") ||
        equalsAsciiCaseless(name, "Authorization") || equalsAsciiCaseless(name, "Content-Length") || hopByHop(name))
      continue;
    if (std::any_of(tokens.begin(), tokens.end(),
                    [&name = name](const std::string& tk) { return equalsAsciiCaseless(tk, name); }))
      continue;
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    if (equalsAsciiCaseless(name, "Cookie")) {
      std::string rest = withoutSessionCookies(value);
      if (!rest.empty()) h += name + ": " + rest + "\r\n";
      continue;
    }
    h += name + ": " + value + "\r\n";
  }
  h += "Authorization: " + t.auth + "\r\n";
  if (upgrade)
    h += "Connection: Upgrade\r\nUpgrade: " + req.header("Upgrade").value_or("websocket") + "\r\n";
  else
    h += "Connection: close\r\n";
  if (!req.body.empty()) h += fmt::format("Content-Length: {}\r\n", req.body.size());
  h += "\r\n";
  return h;
}

std::string_view reason(int status) {
  switch (status) {
    case 404: return "Not Found";
    case 502: return "Bad Gateway";
    default: return "Error";
  }
}

// A whole reply written by hand on a taken-over connection.
std::string serialise(const HttpResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  for (auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
  out += r.body;
  return out;
}

// The timeout bounds each wait for room, not the whole write: a slow client that keeps taking
// bytes is not cut off.
bool writeAllFor(int fd, std::string_view data, int timeoutMs) {
  return sendAll(fd, data, {.idle = std::chrono::milliseconds(timeoutMs)}).has_value();
}

void write502(int fd, const std::vector<std::pair<std::string, std::string>>& guardHeaders) {
  HttpResponse r;
  r.headers = guardHeaders;
  writeErr(r, 502, kGo2rtcUnreachableText);
  writeAllFor(fd, serialise(r), 2000);
}

}  // namespace

std::optional<std::pair<int, std::string>> proxyReplyHead(std::string_view head,
                                                          const std::vector<std::pair<std::string, std::string>>& guard) {
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/x.y", a space, exactly three digits, then the end or a space before the reason.
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ') || status.find_first_of("\r\n") != std::string_view::npos)
    return std::nullopt;
  auto digits = parseUint<unsigned>(status.substr(9, 3));
  if (!digits || *digits < 100 || *digits > 599) return std::nullopt;
  const int code = static_cast<int>(*digits);
  std::string out(status);
  out += "\r\n";
  std::vector<std::string> names;
  size_t pos = eol + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    // A lone CR or LF would end the line early for the client: such a line is not passed on.
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) continue;
    auto c = line.find(':');
    if (c == std::string_view::npos) continue;
    std::string_view name = line.substr(0, c);
    if (code != 101 && (equalsAsciiCaseless(name, "Connection") || equalsAsciiCaseless(name, "Keep-Alive") ||
                        equalsAsciiCaseless(name, "Proxy-Connection")))
      continue;
    names.emplace_back(name);
    out += line;
    out += "\r\n";
  }
  for (auto& [n, v] : guard)
    if (std::none_of(names.begin(), names.end(), [&n = n](const std::string& x) { return equalsAsciiCaseless(x, n); }))
      out += n + ": " + v + "\r\n";
  if (code != 101) out += "Connection: close\r\n";
  out += "\r\n";
  return std::pair{code, out};
}

namespace {

// One direction of the copy: a fixed buffer, filled only once it has been written out.
struct lane {
  int from, to;
  std::array<char, kRelayBuf> buf;
  size_t len = 0, off = 0;
  bool eof = false;
  bool pending() const { return off < len; }
};

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Moves what poll() found ready: reads when nothing is held and writes what was read at once,
// since the socket has room nearly always and a poll only to learn that would cost a system call
// per chunk. A read that filled the buffer leaves more behind as a rule, so up to kBurst chunks
// move before the next poll. False on an error of either side.
bool pump(lane& l) {
  for (int i = 0; i < kBurst; ++i) {
    ssize_t got = 0;
    if (!l.pending() && !l.eof) {
      got = ::recv(l.from, l.buf.data(), l.buf.size(), 0);
      if (got > 0) {
        l.len = static_cast<size_t>(got);
        l.off = 0;
      } else if (got == 0) {
        l.eof = true;
      } else if (!wouldBlock()) {
        return false;
      }
    }
    if (l.pending()) {
      ssize_t n = ::send(l.to, l.buf.data() + l.off, l.len - l.off, MSG_NOSIGNAL);
      if (n > 0)
        l.off += static_cast<size_t>(n);
      else if (n < 0 && !wouldBlock())
        return false;
    }
    if (l.pending() || l.eof || got < static_cast<ssize_t>(l.buf.size())) break;
  }
  return true;
}

// Copies until either side closes, an error, or the wake fd fires (cancellation).
void relay(int client, int up, bool both, std::string toUp, std::string toClient, int wakeFd) {
  auto a = std::make_unique<lane>();  // client -> go2rtc
  auto b = std::make_unique<lane>();  // go2rtc -> client
  a->from = client, a->to = up;
  b->from = up, b->to = client;
  if (!writeAllFor(up, toUp, 5000) || !writeAllFor(client, toClient, 5000)) return;
  std::vector<lane*> lanes = both ? std::vector<lane*>{a.get(), b.get()} : std::vector<lane*>{b.get()};
  for (;;) {
    pollfd fds[3] = {{client, 0, 0}, {up, 0, 0}, {wakeFd, POLLIN, 0}};
    auto slot = [&](int fd) -> pollfd& { return fd == client ? fds[0] : fds[1]; };
    for (lane* l : lanes) {
      if (l->pending())
        slot(l->to).events |= POLLOUT;
      else if (!l->eof)
        slot(l->from).events |= POLLIN;
    }
    int r = ::poll(fds, 3, 1000);
    if (r < 0 && errno != EINTR) return;
    if (fds[2].revents) return;
    for (lane* l : lanes) {
      short seen = l->pending() ? slot(l->to).revents & (POLLOUT | POLLERR | POLLHUP)
                                : slot(l->from).revents & (POLLIN | POLLERR | POLLHUP);
      if (seen && !pump(*l)) return;
      // Either side closing ends the session, once what it sent has been passed on.
      if (l->eof && !l->pending()) return;
    }
  }
}

// `wake`, when not -1, is the view's registered eventfd, which also ends the exchange when the
// view's stream is ended; otherwise the exchange makes its own.
void exchange(int client, int up, std::string head, std::string body, std::string pending, const Context& ctx,
              std::vector<std::pair<std::string, std::string>> guard, bool upgrade, int headTimeoutMs,
              std::function<bool()> down, int wake) {
  int flags = ::fcntl(client, F_GETFL);
  ::fcntl(client, F_SETFL, flags | O_NONBLOCK);
  fdHolder wakeHold;
  if (wake < 0) wake = wakeHold.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = ctx.onCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);  // a full eventfd is already raised
  });
  if (down && down()) return write502(client, guard);
  if (!writeAllFor(up, head + body, headTimeoutMs)) return write502(client, guard);
  // go2rtc's reply head.
  std::string in;
  size_t he = std::string::npos;
  auto until = Clock::now() + std::chrono::milliseconds(headTimeoutMs);
  char tmp[8192];
  while ((he = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead || ctx.done()) return write502(client, guard);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return write502(client, guard);
    pollfd p[2] = {{up, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    if (p[1].revents) return;
    ssize_t n = ::recv(up, tmp, sizeof tmp, 0);
    if (n > 0)
      in.append(tmp, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      return write502(client, guard);
  }
  auto rh = proxyReplyHead(std::string_view(in).substr(0, he + 4), guard);
  if (!rh) return write502(client, guard);
  bool both = upgrade && rh->first == 101;
  relay(client, up, both, std::move(pending), rh->second + in.substr(he + 4), wake);
}

void proxyRequest(const proxyHooks& H, HttpRequest& req, HttpResponse& res) {
  std::string sub = req.path.starts_with("/go2rtc") ? req.path.substr(7) : req.path;
  auto srcs = req.queryAll("src");
  std::string src = srcs.empty() ? std::string() : srcs.front();
  std::string detail = src.ends_with("_sub") ? "sub" : "main";
  bool hasOrigin = !req.header("Origin").value_or("").empty();
  auto record = [&](const char* outcome) {
    if (H.recordView) H.recordView(outcome, detail);
  };
  proxyTarget t = H.current ? H.current() : proxyTarget{};
  bool down = t.addr.empty() || (t.down && t.down());
  if (down) {
    if (sub == "/api/ws" && hasOrigin) record("go2rtc_down");
    writePlain(res, 404, "404 page not found");
    return;
  }
  std::shared_ptr<viewCount> view;
  std::shared_ptr<viewRegistry::entry> listed;
  if (sub == "/api/ws") {
    if (!hasOrigin) {
      writePlain(res, 403, "forbidden origin");
      return;
    }
    // One src only: admission and go2rtc must read the same stream name.
    if (srcs.size() != 1 || !H.srcAllowed || !H.srcAllowed(src)) {
      writePlain(res, 404, "404 page not found");
      return;
    }
    record("ok");
    view = std::make_shared<viewCount>(H.localViews);
    // Listed before go2rtc is asked, so a change of the stream after this point ends the view.
    if (H.views) {
      auto e = H.views->add(src);
      if (!e) {
        writeErr(res, 503, "просмотр не открыт: " + e.error().message());
        return;
      }
      listed = std::move(*e);
    }
  } else if (sub != "/video-rtc.js" && sub != "/video-stream.js") {
    writePlain(res, 404, "404 page not found");
    return;
  }
  if (t.down && t.down()) {
    writeErr(res, 502, kGo2rtcUnreachableText);
    return;
  }
  auto up = dial(t.addr, H.connectTimeoutMs);
  if (!up) {
    writeErr(res, 502, kGo2rtcUnreachableText);
    return;
  }
  bool upgrade = sub == "/api/ws" && isUpgrade(req);
  auto upHold = std::make_shared<fdHolder>(*up);
  std::string head = requestHead(req, sub, t, upgrade);
  auto guard = res.allHeaders();
  int headTimeout = H.headTimeoutMs;
  res.upgrade = [upHold, view, listed, head = std::move(head), body = req.body, guard = std::move(guard), upgrade,
                 headTimeout, down = t.down, keep = t.keep](int fd, std::string pending, const Context& ctx) {
    fdHolder client{fd};
    exchange(fd, upHold->fd, head, body, std::move(pending), ctx, guard, upgrade, headTimeout, down,
             listed ? listed->fd() : -1);
  };
}

}  // namespace

HttpHandler go2rtcProxy(proxyHooks hooks) {
  auto h = std::make_shared<const proxyHooks>(std::move(hooks));
  return [h](HttpRequest& req, HttpResponse& res) { proxyRequest(*h, req, res); };
}

}  // namespace krv
