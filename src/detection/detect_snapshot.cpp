#include "detection/detect_snapshot.h"

#include <algorithm>
#include <memory>

#include "cameras/manualstream.h"
#include "cameras/onvif_events.h"
#include "cameras/rtsp.h"
#include "cameras/soap.h"
#include "core/ipaddr.h"
#include "core/safeurl.h"
#include "core/text.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kBackoffFirst = 5s, kBackoffMost = 300s;
constexpr Duration kMaxInterval = 5s, kMaxEffective = 10s;
constexpr int kUnreachableAfter = 3, kBadPictures = 5;

}  // namespace

Error makeSnapHTTPError(int code) {
  auto d = std::make_shared<snapHTTPError>();
  d->code = code;
  return Error::withDetail(fmt::format("снимок: ответ {}", code), std::move(d));
}

Error makeSnapRedirect(std::string loc) {
  auto d = std::make_shared<snapRedirect>();
  d->loc = std::move(loc);
  return Error::withDetail("снимок: редирект", std::move(d));
}

snapParams snapParamsFor(std::string_view s) {
  if (s == "low") return {40, 4, 2s};
  if (s == "high") return {18, 1, 1s};
  return {28, 2, 1s};
}

Duration nextSnapInterval(Duration cur, Duration base, Duration work) {
  if (cur < 2 * work) cur = cur * 3 / 2;
  else if (cur > 4 * work && base < cur) cur = cur * 2 / 3;
  cur = std::min(cur, kMaxInterval);
  return std::max(cur, base);
}

Duration effectiveSnapInterval(Duration cur, double slowdown) {
  Duration eff = cur;
  if (slowdown > 1) eff = Duration(static_cast<int64_t>(static_cast<double>(cur.count()) * slowdown));
  return std::min(eff, kMaxEffective);
}

bool frameGap(std::optional<Duration> prev, Duration now, Duration interval) {
  return prev && now - *prev > 3 * interval + 10s;
}

HttpClient newSnapshotHTTP(Duration timeout, const std::string& cameraIP) {
  httpClientOpts o;
  o.connectTimeout = 10s;
  o.totalTimeout = timeout;
  o.bodyCap = kSnapMaxBytes;
  o.pinIP = cameraIP;
  o.pinStrict = true;
  o.pinRefusal = std::string(kSnapNotCamera);
  o.insecureTLS = true;
  o.http11 = true;
  o.keepAlive = 30s;
  o.declaredCap = kSnapMaxBytes;
  o.errorBodyCap = kSnap401Drain;
  return HttpClient(std::move(o));
}

snapshotSource::snapshotSource(camRecord rec, sourceEnv env, HttpClient hc, snapURIFunc uriFn)
    : rec_(std::move(rec)), env_(std::move(env)), hc_(std::move(hc)), uriFn_(std::move(uriFn)) {}

Result<std::string> snapshotSource::getURI(const Context& ctx) {
  auto r = uriFn_ ? uriFn_(ctx, rec_) : onvifSnapshotURI(ctx, rec_);
  if (!r) return fail(r.error());
  auto ok = cameraURLCheck(rec_.ip, *r, true);
  if (!ok) return fail(makeDetectError("unsupported", "UNSAFE_URI"));
  return *ok;
}

Result<std::string> snapshotSource::fetchAt(const Context& ctx, const std::string& addr, std::string_view user,
                                            std::string_view pass) {
  auto u = parseURL(addr);
  if (!u || u->hostname.empty()) return fail(errSnapBadURL);
  const std::string uri = requestTarget(*u);
  authTries tries;
  for (;;) {
    httpReq rq;
    rq.url = addr;
    if (auto h = auth_.header(user, pass, "GET", uri); !h.empty()) rq.headers.emplace_back("Authorization", h);
    ++requests_;
    auto r = hc_.send(ctx, rq);
    if (!r) return fail(r.error());
    if (r->status >= 300 && r->status <= 399) return fail(makeSnapRedirect(r->header("Location").value_or("")));
    if (r->status == 401) {
      if (!user.empty() && tries.answer(auth_, challengesOf(r->headers))) continue;
      return fail(errAuth);
    }
    if (r->status == 403) return fail(errAuth);
    if (r->status != 200) return fail(makeSnapHTTPError(r->status));
    if (r->declaredOver || r->truncated || r->body.size() > kSnapMaxBytes)
      return fail(makeDetectError("unsupported", "SNAPSHOT_TOO_LARGE"));
    return std::move(r->body);
  }
}

std::optional<std::string> snapshotSource::httpsRedirectHost(const std::string&, const std::string& loc) const {
  // Only an absolute "https" address can be an acceptable target: a relative one keeps the
  // asked address's "http".
  auto u = parseURL(trimSpace(loc));
  if (!u || u->scheme != "https") return std::nullopt;
  if (!cameraURLCheck(rec_.ip, trimSpace(loc), true)) return std::nullopt;
  std::string host = urlHostOf(u->hostname);
  if (!u->port.empty()) host += ":" + u->port;
  return host;
}

Result<std::string> snapshotSource::fetch(const Context& ctx, const std::string& addr, std::string_view user,
                                          std::string_view pass) {
  auto u = parseURL(addr);
  if (!u || u->hostname.empty()) return fail(errSnapBadURL);
  std::string target = !httpsHost_.empty() && u->scheme == "http" ? "https://" + httpsHost_ + requestTarget(*u) : addr;
  auto r = fetchAt(ctx, target, user, pass);
  if (r || !r.error().as<snapRedirect>()) return r;
  if (target.starts_with("http://"))
    if (auto host = httpsRedirectHost(target, r.error().as<snapRedirect>()->loc)) {
      auto r2 = fetchAt(ctx, "https://" + *host + requestTarget(*u), user, pass);
      if (r2 || !r2.error().as<snapRedirect>()) {
        if (r2) httpsHost_ = *host;
        return r2;
      }
    }
  return fail(makeDetectError("unsupported", "UNSAFE_URI"));
}

Status snapshotSource::run(const Context& ctx, signalQueue& q) {
  struct closeOnReturn {
    HttpSession& s;
    ~closeOnReturn() { s.closeIdle(); }
  } closer{hc_};
  const std::shared_ptr<decodePool> pool = env_.Decode ? env_.Decode : sharedDecodePool();
  const auto creds = streamEnds(rec_.rtspURL);
  auto sensNow = [&] {
    std::string s = env_.Sensitivity ? env_.Sensitivity() : std::string();
    return s.empty() ? std::string("medium") : s;
  };
  auto det = std::make_unique<motionDetector>(sensNow());
  snapParams par = snapParamsFor(sensNow());
  Duration cur = par.base, eff = par.base, backoff = kBackoffFirst;
  int failures = 0, bad = 0;
  std::optional<Duration> lastGood;  // boot clock
  std::string addr;
  std::optional<sourceReport> last;
  auto report = [&](const sourceReport& r) {
    if (last && *last == r) return;
    last = r;
    env_.report(r);
  };
  // On failure: the error that ends the source, or none to go on after the back-off.
  auto onFailure = [&](const Error& e) -> std::optional<Error> {
    if (auto c = ctx.err()) return c;
    if (asDetectError(e)) return e;
    if (e.is(errAuth)) return makeDetectError("auth_failed", "", Error(errAuth));
    if (auto h = e.as<snapHTTPError>(); h && h->code == 404) addr.clear();
    if (++failures >= kUnreachableAfter) report({"unreachable", "", "snapshot", 0});
    if (!env_.sleep(ctx, backoff)) return ctx.err();
    backoff = std::min(backoff * 2, kBackoffMost);
    return std::nullopt;
  };

  for (;;) {
    if (auto e = ctx.err()) return fail(e);
    if (addr.empty()) {
      auto a = getURI(ctx);
      if (!a) {
        if (auto end = onFailure(a.error())) return fail(*end);
        continue;
      }
      addr = *a;
    }
    const std::string sens = sensNow();
    par = snapParamsFor(sens);
    det->setSensitivity(sens);
    const Duration turnStart = env_.mono();
    auto pic = fetch(ctx, addr, creds.user, creds.pass);
    cur = std::max(cur, par.base);
    if (!pic) {
      if (auto end = onFailure(pic.error())) return fail(*end);
      continue;
    }
    failures = 0;
    backoff = kBackoffFirst;
    jpegHeader hdr;
    bool headerOK = jpeg_.header(*pic, hdr);
    if (headerOK && (hdr.width < 1 || hdr.height < 1 || hdr.width > kJpegMaxSide || hdr.height > kJpegMaxSide))
      return fail(makeDetectError("unsupported", "SNAPSHOT_TOO_LARGE"));
    const WallTime at = env_.now();
    const Duration atBoot = env_.boot();
    if (frameGap(lastGood, atBoot, eff)) det->reset();
    bool decoded = false, usable = false;
    motionResult res;
    Duration took{0};
    if (headerOK) {
      auto st = pool->run(ctx, [&] {
        Duration t0 = env_.mono();
        decodedImage img;
        decoded = jpeg_.decodeLuma(*pic, img);
        if (decoded) usable = det->processImage(img, res);
        jpeg_.release();
        took = env_.mono() - t0;
      });
      if (!st) return st;
      if (decoded && env_.OnDecode) env_.OnDecode(std::max(took, Duration::zero()));
    }
    if (!usable) {
      if (++bad >= kBadPictures) return fail(makeDetectError("unsupported", "NO_SNAPSHOT"));
    } else {
      motionSignal sig{at, res.Motion, res.Score, atBoot};
      if (res.Warmup || res.Recalibrated) sig = {at, false, 0, atBoot};
      if (!q.send(ctx, sig)) return fail(ctx.err());
      bad = 0;
      lastGood = atBoot;
    }
    const Duration work = env_.mono() - turnStart;
    cur = nextSnapInterval(cur, par.base, work);
    eff = effectiveSnapInterval(cur, env_.Slowdown ? env_.Slowdown() : 1.0);
    report({"running", "", "snapshot", std::chrono::duration_cast<std::chrono::milliseconds>(eff).count()});
    if (!env_.sleep(ctx, std::max(eff - work, Duration::zero()))) return fail(ctx.err());
  }
}

}  // namespace krv
