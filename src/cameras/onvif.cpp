#include "cameras/onvif.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "cameras/camurl.h"
#include "core/mask.h"
#include "core/task.h"
#include "cameras/rtsp.h"
#include "cameras/soap.h"
#include "core/log.h"
#include "core/text.h"

namespace krv {

Error makeOnvifStatusError(int code, std::string data) {
  auto d = std::make_shared<onvifStatusError>();
  d->code = code;
  d->data = std::move(data);
  return Error::withDetail(fmt::format("ONVIF: ответ {}", code), d);
}

HttpClient onvifHTTP(Duration timeout) {
  httpClientOpts o;
  o.connectTimeout = timeout;
  o.totalTimeout = timeout;
  o.bodyCap = onvifBodyCap;
  return HttpClient(o);
}

std::string httpBase(std::string_view ip, int port) { return "http://" + hostPort(ip, port); }

namespace {

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    // RAND_bytes does not fail on a working system; a token without fresh randomness would be
    // refused by the camera anyway, so fall back to the clock rather than give up.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(t >> (8 * (i % 8)));
  }
  return s;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool isAuthFail(int status, std::string_view body) {
  if (status == 401 || status == 403) return true;
  std::string b = asciiLower(body);
  if (b.find("fault") == std::string::npos) return false;
  for (std::string_view k : {"notauthorized", "not authorized", "authority", "authenticat"})
    if (b.find(k) != std::string::npos) return true;
  return false;
}

bool tokenFormUnsupported(std::string_view body) {
  std::string b = asciiLower(body);
  if (b.find("fault") == std::string::npos) return false;
  if (b.find("unsupportedsecuritytoken") != std::string::npos) return true;
  return b.find("passworddigest") != std::string::npos &&
         (b.find("unsupported") != std::string::npos || b.find("not supported") != std::string::npos);
}

onvifTime parseDateTime(std::string_view body) {
  onvifTime t;
  auto doc = parseCameraXML(body);
  if (!doc) return t;
  auto env = rootLocal(*doc, "Envelope");
  if (!env) return t;
  t.envelope = true;
  auto utc = pathLocal(env, {"Body", "GetSystemDateAndTimeResponse", "SystemDateAndTime", "UTCDateTime"});
  if (!utc) return t;
  auto num = [&](std::initializer_list<std::string_view> p) {
    auto n = pathLocal(utc, p);
    std::string s = trimmedText(n);
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
      if (v > 100000) return 0;
    }
    return v;
  };
  int year = num({"Date", "Year"});
  if (year == 0) return t;
  // Fields out of their ranges are no clock reading: a far year (or a day count that timegm
  // folds into one) would overflow the nanosecond time point.
  int month = num({"Date", "Month"}), day = num({"Date", "Day"});
  int hour = num({"Time", "Hour"}), minute = num({"Time", "Minute"}), second = num({"Time", "Second"});
  if (year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return t;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  t.utc = std::chrono::system_clock::from_time_t(timegm(&tm));
  return t;
}

std::optional<onvifRef> parseRtspRef(std::string_view uri) {
  auto u = parseCamURL(uri);
  if (!u || u->scheme != "rtsp") return std::nullopt;
  onvifRef r;
  r.port = 554;
  // A port no connection can use (0, past 65535) makes the reference unusable, not a dial to it.
  if (!u->port.empty()) {
    auto p = parsePortText(u->port);
    if (!p) return std::nullopt;
    r.port = *p;
  }
  std::string path = escapedPath(*u);
  if (!u->rawQuery.empty()) {
    path += '?';
    // A space or quote in a camera's query would break the request line and header quoting.
    for (char c : u->rawQuery) {
      if (c == ' ') path += "%20";
      else if (c == '"') path += "%22";
      else path += c;
    }
  }
  if (path.empty()) path = "/";
  if (path.front() != '/') path.insert(0, "/");
  r.path = std::move(path);
  return r;
}

std::optional<std::string> capabilitiesMediaURL(std::string_view body, std::string_view ip) {
  auto doc = parseCameraXML(body);
  if (!doc) return std::nullopt;
  auto env = rootLocal(*doc, "Envelope");
  if (!env) return std::nullopt;
  std::string x = trimmedText(pathLocal(env, {"Body", "GetCapabilitiesResponse", "Capabilities", "Media", "XAddr"}));
  auto u = parseCamURL(x);
  if (!u || u->scheme != "http" || u->host.empty()) return std::nullopt;
  int port = 80;
  if (!u->port.empty() && u->port.size() <= 5) port = static_cast<int>(parseUint<unsigned>(u->port).value_or(0));
  if (port < 1 || port > 65535) return std::nullopt;
  std::string path = escapedPath(*u);
  if (path.empty()) path = "/";  // "http://h?x" still asks for the root; the query never meets the port
  if (u->hasQuery) path += "?" + u->rawQuery;
  return httpBase(ip, port) + path;
}

std::vector<onvifProfile> parseProfiles(std::string_view body) {
  std::vector<onvifProfile> out;
  if (auto doc = parseCameraXML(body))
    if (auto env = rootLocal(*doc, "Envelope"))
      for (auto p : childrenLocal(pathLocal(env, {"Body", "GetProfilesResponse"}), "Profiles"))
        out.push_back({p.attribute("token").value(), trimmedText(pathLocal(p, {"VideoEncoderConfiguration", "Encoding"}))});
  return out;
}

std::string parseStreamUri(std::string_view body) {
  auto doc = parseCameraXML(body);
  if (!doc) return {};
  auto env = rootLocal(*doc, "Envelope");
  if (!env) return {};
  return trimmedText(pathLocal(env, {"Body", "GetStreamUriResponse", "MediaUri", "Uri"}));
}

// ---- the client ----

std::chrono::system_clock::time_point onvifClient::cameraNow() const {
  using sysDur = std::chrono::system_clock::duration;
  auto t = wallAt_ + offset + (clock_->boot() - bootAt_);
  return std::chrono::time_point_cast<sysDur>(t);
}

std::string onvifClient::envelopeWSA(std::string_view body, bool auth, const std::optional<wsa>& hdr) const {
  std::optional<usernameToken> tok;
  if (auth && !user.empty()) {
    tok.emplace();
    tok->user = user;
    tok->pass = pass;
    tok->plain = plain;
    tok->nonce = randomBytes(16);
    tok->created = wsseTime(cameraNow());
  }
  std::optional<wsaHeader> w;
  if (hdr) w = wsaHeader{hdr->to, hdr->action};
  return soapEnvelope(body, tok ? &*tok : nullptr, w ? &*w : nullptr);
}

Result<onvifClient::postReply> onvifClient::post(const Context& ctx, std::string_view url,
                                                 std::string_view envelope) {
  const std::string target = requestTarget(url);
  authTries tries(false);  // Digest only: the password never goes out as Basic
  for (;;) {
    httpReq rq;
    rq.method = "POST";
    rq.url = std::string(url);
    rq.headers.emplace_back("Content-Type", "application/soap+xml; charset=utf-8");
    if (!user.empty())
      if (auto h = http.header(user, pass, "POST", target); !h.empty()) rq.headers.emplace_back("Authorization", h);
    rq.body = std::string(envelope);
    auto r = hc.send(ctx, rq);
    if (!r) return fail(r.error());
    if (r->status == 401) {
      auto challenges = challengesOf(r->headers);
      for (const auto& v : challenges) digestAsked = digestAsked || offersDigest(v);
      if (!user.empty() && tries.answer(http, challenges)) continue;
      auto c = pickAuth(challenges);
      if (!user.empty() && c.scheme == authScheme::none && !c.unsupportedAlgorithm.empty()) {
        digestAlgo = c.unsupportedAlgorithm;
        logf("ONVIF: алгоритм Digest {} не поддерживается", digestAlgo);
      }
    }
    if (isRedirect(r->status) && r->header("Location")) return fail(errOnvifRedirect);
    return postReply{r->status, std::move(r->body), r->truncated};
  }
}

bool onvifClient::plainRetry(const postReply& r) {
  if (plain || user.empty() || digestAsked || !tokenFormUnsupported(r.body)) return false;
  plain = true;
  return true;
}

Error onvifClient::refusal() const { return digestAlgo.empty() ? Error(errAuth) : makeDigestAlgoFailure(digestAlgo); }

Result<std::string> onvifClient::callHdr(const Context& ctx, std::string_view url, std::string_view body,
                                         const std::optional<wsa>& hdr) {
  for (int attempt = 0;; ++attempt) {
    auto r = post(ctx, url, envelopeWSA(body, true, hdr));
    if (!r) return fail(r.error());
    if (attempt == 0 && plainRetry(*r)) continue;
    if (isAuthFail(r->status, r->body)) return fail(refusal());
    if (r->status == 200 && r->body.find("Fault>") == std::string::npos) return std::move(r->body);
    return fail(makeOnvifStatusError(r->status, std::move(r->body)));
  }
}

Result<std::string> onvifClient::profileURI(const Context& ctx, std::string_view mediaURL, std::string_view token) {
  std::string body = std::string(R"(<GetStreamUri xmlns=")") + std::string(nsMedia) +
                     R"("><StreamSetup><Stream xmlns=")" + std::string(nsSchema) +
                     R"(">RTP-Unicast</Stream><Transport xmlns=")" + std::string(nsSchema) +
                     R"("><Protocol>RTSP</Protocol></Transport></StreamSetup><ProfileToken>)" + xmlEsc(token) +
                     "</ProfileToken></GetStreamUri>";
  auto r = callHdr(ctx, mediaURL, body);
  if (!r) return fail(r.error());
  std::string uri = parseStreamUri(*r);
  if (uri.empty()) return fail(Error::text("ONVIF: пустой адрес потока"));
  return uri;
}

Result<std::vector<std::string>> onvifClient::streamURIs(const Context& ctx, std::string_view mediaURL, bool wantSub) {
  auto r = callHdr(ctx, mediaURL, std::string(R"(<GetProfiles xmlns=")") + std::string(nsMedia) + R"("/>)");
  if (!r) return fail(r.error());
  std::vector<onvifProfile> profiles = parseProfiles(*r);
  if (profiles.empty() || profiles[0].token.empty()) return fail(Error::text("ONVIF: нет профилей"));
  auto first = profileURI(ctx, mediaURL, profiles[0].token);
  if (!first) return fail(first.error());
  std::vector<std::string> out{std::move(*first)};
  if (wantSub && profiles.size() >= 2 && !profiles[1].token.empty()) {
    std::string enc;
    for (char c : profiles[1].encoding)
      if (c != '.') enc += c;
    if (asciiLower(enc) == "h264")
      if (auto second = profileURI(ctx, mediaURL, profiles[1].token)) out.push_back(std::move(*second));
  }
  return out;
}

// ---- detection ----

std::optional<onvifDetected> detectOnvif(const Context& parent, std::string_view ip) {
  // Named members rather than a structured binding: the tasks below capture the context, which
  // the clang of the fuzz build cannot do with a binding.
  auto timed = Context::withTimeout(parent, onvifDetectTimeout);
  const Context& ctx = timed.first;
  const CancelFunc& cancel = timed.second;
  struct report {
    int port;
    Duration offset;
    bool onvif;
  };
  struct queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<report> reports;  // room for one per port: no task waits to report
  };
  auto q = std::make_shared<queue>();
  q->reports.reserve(onvifPorts.size());
  const std::string body = std::string(R"(<GetSystemDateAndTime xmlns=")") + std::string(nsDevice) + R"("/>)";
  std::vector<std::jthread> tasks;
  tasks.reserve(onvifPorts.size());
  for (int port : onvifPorts) {
    auto probe = [q, ctx, port, url = httpBase(ip, port) + std::string(onvifDevicePath), body] {
      onvifClient c("", "", Duration{0}, onvifHTTP(onvifDetectTimeout));
      auto noted = std::chrono::system_clock::now();
      report rep{port, Duration{0}, false};
      if (auto r = c.post(ctx, url, c.envelopeWSA(body, false, std::nullopt))) {
        auto t = parseDateTime(r->body);
        rep.onvif = t.envelope;
        if (t.utc) rep.offset = std::chrono::duration_cast<Duration>(*t.utc - noted);
      }
      std::lock_guard lk(q->mu);
      q->reports.push_back(rep);
      q->cv.notify_all();
    };
    // A port no thread can be made for (a pids limit) is asked here, within the same time.
    if (auto t = startThread(probe)) tasks.push_back(std::move(*t));
    else probe();
  }
  std::optional<onvifDetected> found;
  {
    std::unique_lock lk(q->mu);
    size_t seen = 0;
    while (!found && seen < onvifPorts.size()) {
      q->cv.wait(lk, [&] { return q->reports.size() > seen; });
      for (; seen < q->reports.size(); ++seen)
        if (q->reports[seen].onvif) {
          found = onvifDetected{q->reports[seen].port, q->reports[seen].offset};
          break;
        }
    }
  }
  cancel();  // ends the requests still in flight; the joins below are then prompt
  tasks.clear();
  return found;
}

// ---- streams ----

Result<onvifStreamsResult> onvifStreams(const Context& ctx, std::string_view ip, std::string_view user,
                                        std::string_view pass, bool wantSub) {
  auto det = detectOnvif(ctx, ip);
  if (!det) return fail(errNoOnvif);
  onvifClient c(std::string(user), std::string(pass), det->offset, onvifHTTP(onvifCallTimeout));
  const std::string base = httpBase(ip, det->port);
  std::vector<std::string> candidates;

  std::string caps = std::string(R"(<GetCapabilities xmlns=")") + std::string(nsDevice) +
                     R"("><Category>Media</Category></GetCapabilities>)";
  auto cr = c.callHdr(ctx, base + std::string(onvifDevicePath), caps);
  if (!cr && cr.error().is(errAuth)) return fail(cr.error());
  if (cr)
    if (auto media = capabilitiesMediaURL(*cr, ip)) candidates.push_back(std::move(*media));
  candidates.push_back(base + "/onvif/media_service");
  candidates.push_back(base + std::string(onvifDevicePath));

  Error last = Error::text("ONVIF: медиа-сервис не найден");
  for (const auto& media : candidates) {
    auto uris = c.streamURIs(ctx, media, wantSub);
    if (!uris) {
      if (uris.error().is(errAuth)) return fail(uris.error());
      last = uris.error();
      if (ctx.done()) break;
      continue;
    }
    auto mainRef = parseRtspRef((*uris)[0]);
    if (!mainRef) {
      last = Error::text("ONVIF: камера вернула некорректный адрес потока");
      continue;
    }
    logf("ONVIF: порт {}, путь {}", det->port, maskSecret(mainRef->path, pass));
    onvifStreamsResult out{mainRef->path, mainRef->port, std::nullopt};
    if (uris->size() > 1)
      if (auto s = parseRtspRef((*uris)[1]); s && s->port == mainRef->port && s->path != mainRef->path) {
        logf("ONVIF: второй профиль, путь {}", maskSecret(s->path, pass));
        out.sub = *s;
      }
    return out;
  }
  return fail(last);
}

Result<resolvedStreams> resolveStreams(const Context& ctx, std::string_view ip, int port, std::string_view user,
                                       std::string_view pass, bool wantSub) {
  auto ov = onvifStreams(ctx, ip, user, pass, wantSub);
  // ONVIF asked for a Digest algorithm the host does not speak: when the path search then finds
  // no path either, that is what the owner is told, not a missing path.
  Error onvifAlgo;
  if (!ov && ov.error().is(errDigestAlgo)) {
    onvifAlgo = ov.error();
    logf("ONVIF: {}, перебор путей", onvifAlgo.message());
  } else if (!ov && ov.error().is(errAuth)) {
    // The RTSP user may differ from the ONVIF one: the path search's own refusals decide.
    logLine("ONVIF: логин/пароль не подошли, перебор путей");
  } else if (!ov) {
    logLine("ONVIF недоступен, перебор путей");
  } else {
    auto main = probePathSameConn(ctx, ip, ov->port, ov->path, user, pass);
    if (main.code == 200 && !main.err) {
      resolvedStreams r{ov->path, ov->port, true, "", false, std::move(main.sdp)};
      if (!wantSub) return r;
      if (ov->sub) {
        auto s = probePathSameConn(ctx, ip, ov->port, ov->sub->path, user, pass);
        if (s.code == 200 && !s.err) {
          r.subPath = ov->sub->path;
          r.hasSub = true;
          return r;
        }
      }
      if (auto s = findSub(ctx, ip, ov->port, user, pass, ov->path, true)) {
        r.subPath = *s;
        r.hasSub = true;
      }
      return r;
    }
    logLine("ONVIF: путь не открылся, перебор путей");
  }
  if (auto e = ctx.err()) return fail(e);
  std::string sdp;
  auto tpl = findStream(ctx, ip, port, user, pass, &sdp);
  if (!tpl) {
    const auto* f = tpl.error().as<camFailure>();
    bool noPath = f && f->outcome == "unreachable" && !tpl.error().cause();  // no path, not no connection
    if (onvifAlgo && noPath) return fail(onvifAlgo);
    return fail(tpl.error());
  }
  resolvedStreams r{*tpl, port, false, "", false, std::move(sdp)};
  if (wantSub)
    if (auto s = findSub(ctx, ip, port, user, pass, *tpl, false)) {
      r.subPath = *s;
      r.hasSub = true;
    }
  return r;
}

}  // namespace krv
