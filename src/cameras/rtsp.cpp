#include "cameras/rtsp.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "cameras/camurl.h"
#include "cameras/rtsp_paths.h"
#include "core/log.h"
#include "core/mask.h"

namespace krv {

// ---- failures ----

Error makeCamFailure(std::string outcome, std::string msg, const Error* cause) {
  auto d = std::make_shared<camFailure>();
  d->outcome = outcome;
  d->msg = msg;
  Error e = Error::withDetail(msg, d, cause);
  e.setCode(std::move(outcome));
  return e;
}

std::string camFailureOutcome(const Error& e) {
  if (auto f = e.as<camFailure>(); f && !f->outcome.empty()) return f->outcome;
  if (e.is(errAuth)) return "auth_failed";
  if (e.is(errNoAnswer)) return "no_rtsp_answer";
  return "unreachable";
}

// ---- small text helpers ----

namespace {

std::string_view trimSpTab(std::string_view s) { return trimSpace(s, httpSpace); }

std::string errText(const Error& e) { return e ? e.message() : std::string("<nil>"); }

}  // namespace

std::string substitute(std::string_view tpl, std::string_view user, std::string_view pass) {
  return fillUserPass(tpl, queryEscape(user), queryEscape(pass));
}

std::string rtspURI(std::string_view ip, int port, std::string_view path) {
  return "rtsp://" + hostPort(ip, port) + std::string(path);
}

// ---- the Authorization value of a DESCRIBE ----

std::string buildAuth(std::span<const std::string> challenges, std::string_view user, std::string_view pass,
                      std::string_view uri) {
  auto a = pickAuth(challenges);
  switch (a.scheme) {
    case authScheme::basic:
      return basicAuth(user, pass);
    case authScheme::digest:
      return digestHeader(a.params, user, pass, "DESCRIBE", uri, "00000001").value_or("");
    case authScheme::none:
      break;
  }
  return {};
}

// ---- reading replies ----

Status rtspReader::fill() {
  if (left_ == 0) return fail(errReplyEnd);
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == sizeof buf_) {  // compact: the line so far moves to the front
    std::memmove(buf_, buf_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  size_t room = std::min(sizeof buf_ - w_, left_);
  auto n = c_.read(buf_ + w_, room);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(errReplyEnd);
  w_ += *n;
  left_ -= *n;
  n_ += static_cast<int64_t>(*n);
  return {};
}

Result<std::string> rtspReader::readLine() {
  std::string line;
  for (;;) {
    const char* s = buf_ + r_;
    const void* nl = std::memchr(s, '\n', w_ - r_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - s + 1;
      line.append(s, len);
      r_ += len;
      return line;
    }
    line.append(s, w_ - r_);
    r_ = w_;
    if (auto f = fill(); !f) return fail(f.error());
  }
}

Status rtspReader::discard(size_t n) {
  while (n > 0) {
    if (r_ == w_)
      if (auto f = fill(); !f) return f;
    size_t k = std::min(n, w_ - r_);
    r_ += k;
    n -= k;
  }
  return {};
}

namespace {
// What a failed read means for the reply: the deadline is "no answer", anything else is an
// unusable reply (code 0, no error).
describeResult readFailure(const Error& e) {
  describeResult r;
  if (e.is(errIOTimeout)) r.err = Error(errNoAnswer);
  else if (!e.is(errReplyEnd) && (e.is(errCanceled) || e.is(errDeadline))) r.err = e;
  return r;
}

bool parseStatusLine(std::string_view line, int& code) {
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::string_view f[2];
  int nf = 0;
  for (size_t i = 0; i < line.size() && nf < 2;) {
    while (i < line.size() && isWS(line[i])) ++i;
    size_t s = i;
    while (i < line.size() && !isWS(line[i])) ++i;
    if (i > s) f[nf++] = line.substr(s, i - s);
  }
  if (nf < 2 || !f[0].starts_with("RTSP/") || f[1].size() != 3) return false;
  int v = 0;
  for (char c : f[1]) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 100 || v > 599) return false;
  code = v;
  return true;
}
}  // namespace

describeResult readResponse(rtspReader& rd) {
  auto status = rd.readLine();
  if (!status) return readFailure(status.error());
  int code = 0;
  if (!parseStatusLine(*status, code)) return {};
  describeResult res;
  bool haveLength = false;
  size_t length = 0;
  for (int lines = 0;;) {
    auto l = rd.readLine();
    if (!l) return readFailure(l.error());
    std::string_view line = *l;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (length > 0) (void)rd.discard(length);  // the SDP is of no use; a short or cut body is no failure
      res.code = code;
      return res;
    }
    if (++lines > rtspMaxHeaderLines) return {};
    size_t colon = line.find(':');
    bool proper = false;
    std::string_view name;
    if (colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
      name = line.substr(0, colon);
      name = trimRightSpace(name, httpSpace);
      proper = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return httpTokenChar(static_cast<unsigned char>(c));
      });
    }
    if (!proper) {
      // An offer of Digest that cannot be parsed still has to block Basic.
      if (offersDigest(line)) res.challenges.emplace_back("Digest");
      continue;
    }
    std::string_view value = trimSpTab(line.substr(colon + 1));
    if (equalsAsciiCaseless(name, "WWW-Authenticate")) {
      res.challenges.emplace_back(value);
    } else if (equalsAsciiCaseless(name, "Content-Length")) {
      if (haveLength) return {};
      haveLength = true;
      // A length past the byte budget is no fault of the reply: its status stands, and the body
      // is dropped as far as the budget goes (a 200 with a large SDP is still a found path).
      if (value.empty() || value.size() > 18) return {};
      size_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return {};
        v = v * 10 + static_cast<size_t>(c - '0');
      }
      length = v;
    }
  }
}

describeResult sendDescribe(TcpConn& c, rtspReader& rd, std::string_view uri, std::string_view authz, int cseq) {
  std::string req;
  req.reserve(128 + uri.size() + authz.size());
  req += "DESCRIBE ";
  req += uri;
  req += " RTSP/1.0\r\nCSeq: ";
  req += std::to_string(cseq);
  req += "\r\nUser-Agent: korvane-host\r\nAccept: application/sdp\r\n";
  if (!authz.empty()) {
    req += "Authorization: ";
    req += authz;
    req += "\r\n";
  }
  req += "\r\n";
  if (auto w = c.writeAll(req); !w) {
    describeResult r;
    r.err = w.error();
    return r;
  }
  return readResponse(rd);
}

describeResult describe(const Context& ctx, std::string_view ip, int port, std::string_view uri,
                        std::string_view authz) {
  auto c = TcpConn::dial(ctx, ip, port, probeTimeout);
  if (!c) {
    describeResult r;
    r.err = c.error();
    return r;
  }
  c->setDeadline(Clock::now() + probeTimeout);
  rtspReader rd(*c);
  return sendDescribe(*c, rd, uri, authz, 1);
}

// ---- probes ----

namespace {
// The Authorization value to send once more when an authorised request was refused only because
// its nonce had expired (a Digest challenge with stale=true); empty otherwise.
std::string staleAuthz(const describeResult& r, std::string_view user, std::string_view pass, std::string_view uri) {
  if (r.err || r.code != 401) return {};
  auto a = pickAuth(r.challenges);
  if (!a.stale()) return {};
  return digestHeader(a.params, user, pass, "DESCRIBE", uri, "00000001").value_or("");
}
}  // namespace

probeResult probePath(const Context& ctx, std::string_view ip, int port, std::string_view path,
                      std::string_view user, std::string_view pass) {
  std::string uri = rtspURI(ip, port, path);
  auto first = describe(ctx, ip, port, uri, "");
  if (first.err || first.code != 401) return {first.code, first.err};
  std::string authz = buildAuth(first.challenges, user, pass, uri);
  if (!user.empty() && !authz.empty()) {
    auto second = describe(ctx, ip, port, uri, authz);
    if (auto again = staleAuthz(second, user, pass, uri); !again.empty()) second = describe(ctx, ip, port, uri, again);
    if (second.err || second.code != 0) return {second.code, second.err};
  }
  return {401, {}};
}

probeResult probePathSameConn(const Context& ctx, std::string_view ip, int port, std::string_view path,
                              std::string_view user, std::string_view pass) {
  auto c = TcpConn::dial(ctx, ip, port, probeTimeout);
  if (!c) return {0, c.error()};
  const TimePoint deadline = Clock::now() + 2 * probeTimeout;
  c->setDeadline(deadline);
  rtspReader rd(*c);
  std::string uri = rtspURI(ip, port, path);
  auto first = sendDescribe(*c, rd, uri, "", 1);
  if (first.err || first.code != 401) return {first.code, first.err};
  std::string authz = buildAuth(first.challenges, user, pass, uri);
  if (user.empty() || authz.empty()) return {401, {}};

  // The authorised request (CSeq 2), and once more (CSeq 3) when its nonce had gone stale.
  for (int cseq = 2;; ++cseq) {
    bool canReuse = rd.buffered() == 0 && !rd.spent() && Clock::now() < deadline &&
                    c->idleUntil(std::min(Clock::now() + connAliveWait, deadline));
    c->setDeadline(deadline);
    if (!canReuse) {
      c->close();
      if (ctx.done()) return {0, ctx.err()};
      if (cseq == 2) return probePath(ctx, ip, port, path, user, pass);
      auto again = describe(ctx, ip, port, uri, authz);
      if (again.err || again.code != 0) return {again.code, again.err};
      return {401, {}};
    }
    int64_t before = rd.count();
    auto second = sendDescribe(*c, rd, uri, authz, cseq);
    if (second.code != 0 && !second.err) {
      if (cseq == 2)
        if (auto again = staleAuthz(second, user, pass, uri); !again.empty()) {
          authz = std::move(again);
          continue;
        }
      return {second.code, {}};
    }
    if (second.err.is(errNoAnswer) && rd.count() == before) return {0, second.err};
    if (second.err && (second.err.is(errCanceled) || second.err.is(errDeadline))) return {0, second.err};
    return {401, {}};
  }
}

// ---- searching paths ----

namespace {

struct orderedResult {
  std::vector<std::string> paths;
  bool live555 = false;
  Error err;
};

orderedResult orderedPaths(const Context& ctx, std::string_view ip, int port) {
  orderedResult out;
  auto root = describe(ctx, ip, port, rtspURI(ip, port, "/"), "");
  std::vector<std::string_view> first;
  if (root.err && root.err.is(errNoAnswer)) {
    out.err = root.err;
    return out;
  }
  if (!root.err) {
    for (const auto& v : root.challenges) {
      if (v.find(live555Mark) != std::string::npos) out.live555 = true;
      for (const auto& h : realmHints()) {
        bool hit = std::any_of(h.needles.begin(), h.needles.end(),
                               [&](std::string_view n) { return v.find(n) != std::string::npos; });
        if (hit) {
          first.assign(h.firstPaths.begin(), h.firstPaths.end());
          break;
        }
      }
    }
  }
  for (auto p : first) out.paths.emplace_back(p);
  for (auto p : rtspPaths())
    if (std::find(first.begin(), first.end(), p) == first.end()) out.paths.emplace_back(p);
  return out;
}

Error noAnswerFailure(std::string_view ip, int port) {
  Error cause(errNoAnswer);
  return makeCamFailure("no_rtsp_answer",
                        fmt::format("{}:{} принимает соединение, но не отвечает по RTSP (проверьте порт RTSP)", ip, port),
                        &cause);
}

void logProbe(std::string_view what, std::string_view ip, int port, std::string_view shown, const probeResult& r) {
  logf("{} {}:{} путь {} -> код {}, ошибка {}", what, ip, port, shown, r.code, errText(r.err));
}

}  // namespace

Result<std::string> findStream(const Context& ctx, std::string_view ip, int port, std::string_view user,
                               std::string_view pass) {
  auto ord = orderedPaths(ctx, ip, port);
  if (ord.err) return fail(noAnswerFailure(ip, port));
  if (auto e = ctx.err()) return fail(e);
  int refused = 0;
  for (const auto& tpl : ord.paths) {
    auto r = probePathSameConn(ctx, ip, port, substitute(tpl, user, pass), user, pass);
    logProbe("проба", ip, port, tpl, r);
    if (r.err) {
      if (r.err.is(errNoAnswer)) return fail(noAnswerFailure(ip, port));
      if (refused == 0)
        return fail(makeCamFailure("unreachable",
                                   fmt::format("нет связи с {}:{} (проверьте IP и порт RTSP)", ip, port), &r.err));
      return fail(errAuth);
    }
    if (r.code == 200) {
      if (tpl == "/" && ord.live555) {
        auto m = probePathSameConn(ctx, ip, port, live555MainPath, user, pass);
        logProbe("проба", ip, port, live555MainPath, m);
        return m.code == 200 ? std::string(live555MainPath) : tpl;
      }
      return tpl;
    }
    if (r.code == 401 && ++refused >= 4) return fail(errAuth);
  }
  if (refused > 0) return fail(errAuth);
  return fail(makeCamFailure(
      "unreachable",
      fmt::format("не удалось найти RTSP-путь на {}:{}: попробуйте другой порт или проверьте, что RTSP включён в камере",
                  ip, port)));
}

std::vector<std::string> subPathCandidates(std::string_view main) {
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    if (!c.empty() && c != main) out.push_back(std::move(c));
  };
  // ^(/Streaming/Channels/\d*)01$
  if (constexpr std::string_view pre = "/Streaming/Channels/"; main.starts_with(pre) && main.ends_with("01") &&
                                                                 main.size() >= pre.size() + 2) {
    std::string_view digits = main.substr(pre.size(), main.size() - pre.size() - 2);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      add(std::string(main.substr(0, main.size() - 2)) + "02");
  }
  // ^/h26[45]Preview_(\d+)_main$
  if (main.size() > 14 && main.starts_with("/h26") && (main[4] == '4' || main[4] == '5') &&
      main.substr(5).starts_with("Preview_") && main.ends_with("_main")) {
    std::string_view num = main.substr(13, main.size() - 13 - 5);
    if (!num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
      add("/h264Preview_" + std::string(num) + "_sub");
  }
  if (auto p = main.find("subtype=0"); p != std::string_view::npos)
    add(std::string(main.substr(0, p)) + "subtype=1" + std::string(main.substr(p + 9)));
  if (main == "/11") add("/12");
  if (auto p = main.find("stream=0"); p != std::string_view::npos)
    add(std::string(main.substr(0, p)) + "stream=1" + std::string(main.substr(p + 8)));
  return out;
}

std::optional<std::string> findSub(const Context& ctx, std::string_view ip, int port, std::string_view user,
                                   std::string_view pass, std::string_view mainPath, bool viaOnvif) {
  int refused = 0;
  for (const auto& cand : subPathCandidates(mainPath)) {
    std::string path = viaOnvif ? cand : substitute(cand, user, pass);
    auto r = probePathSameConn(ctx, ip, port, path, user, pass);
    logProbe("проба sub", ip, port, maskSecret(cand, pass), r);
    if (r.err) return std::nullopt;
    if (r.code == 200) return cand;
    if (r.code == 401 && ++refused >= 4) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace krv
