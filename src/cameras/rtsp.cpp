#include "cameras/rtsp.h"

#include <algorithm>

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

Error makeDigestAlgoFailure(std::string_view algorithm) {
  Error refused(errAuth);
  Error e = makeCamFailure(
      "auth_failed",
      fmt::format("камера отвечает, но алгоритм Digest {} не поддерживается (подходят MD5 и SHA-256)", algorithm),
      &refused);
  e.setId(errDigestAlgo);
  return e;
}

std::string camFailureOutcome(const Error& e) {
  if (auto f = e.as<camFailure>(); f && !f->outcome.empty()) return f->outcome;
  if (e.is(errAuth)) return "auth_failed";
  if (e.is(errNoAnswer)) return "no_rtsp_answer";
  return "unreachable";
}

// ---- addresses and requests ----

namespace {

std::string errText(const Error& e) { return e ? e.message() : std::string("<nil>"); }

// The probe's result of one reply: its status and error, and a 200's description.
probeResult answered(describeResult& r) {
  probeResult p{r.code, r.err};
  if (r.code == 200) p.sdp = std::move(r.sdp);
  return p;
}

// A 401 whose challenges gave no Authorization value for the credentials.
probeResult unanswered(const describeResult& r, std::string_view user) {
  probeResult p{401, {}};
  if (!user.empty()) p.digestAlgo = pickAuth(r.challenges).unsupportedAlgorithm;
  return p;
}

}  // namespace

std::string substitute(std::string_view tpl, std::string_view user, std::string_view pass) {
  return fillUserPass(tpl, queryEscape(user), queryEscape(pass));
}

std::string rtspURI(std::string_view ip, int port, std::string_view path) {
  return "rtsp://" + hostPort(ip, port) + std::string(path);
}

describeResult sendDescribe(TcpConn& c, rtspReader& rd, std::string_view uri, std::string_view authz, int cseq) {
  if (auto w = c.writeAll(describeRequest(uri, authz, cseq)); !w) {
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
  rtspReader rd(bytesOf(*c));
  return sendDescribe(*c, rd, uri, authz, 1);
}

// ---- probes ----

probeResult probePath(const Context& ctx, std::string_view ip, int port, std::string_view path,
                      std::string_view user, std::string_view pass) {
  std::string uri = rtspURI(ip, port, path);
  auto first = describe(ctx, ip, port, uri, "");
  if (first.err || first.code != 401) return answered(first);
  std::string authz = buildAuth(first.challenges, user, pass, uri);
  if (authz.empty()) return unanswered(first, user);
  if (!user.empty()) {
    auto second = describe(ctx, ip, port, uri, authz);
    if (auto again = staleAuthz(second, user, pass, uri); !again.empty()) second = describe(ctx, ip, port, uri, again);
    if (second.err || second.code != 0) return answered(second);
  }
  return {401, {}};
}

probeResult probePathSameConn(const Context& ctx, std::string_view ip, int port, std::string_view path,
                              std::string_view user, std::string_view pass) {
  auto c = TcpConn::dial(ctx, ip, port, probeTimeout);
  if (!c) return {0, c.error()};
  const TimePoint deadline = Clock::now() + 2 * probeTimeout;
  c->setDeadline(deadline);
  rtspReader rd(bytesOf(*c));
  std::string uri = rtspURI(ip, port, path);
  auto first = sendDescribe(*c, rd, uri, "", 1);
  if (first.err || first.code != 401) return answered(first);
  std::string authz = buildAuth(first.challenges, user, pass, uri);
  if (authz.empty()) return unanswered(first, user);
  if (user.empty()) return {401, {}};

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
      if (again.err || again.code != 0) return answered(again);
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
      return answered(second);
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
                               std::string_view pass, std::string* sdp) {
  auto ord = orderedPaths(ctx, ip, port);
  if (ord.err) return fail(noAnswerFailure(ip, port));
  if (auto e = ctx.err()) return fail(e);
  int refused = 0;
  // A refusal before any credentials went out, because the camera asked for a Digest algorithm
  // the host does not speak, is no wrong password: the search's refusal says so.
  std::string digestAlgo;
  auto refusal = [&] { return digestAlgo.empty() ? Error(errAuth) : makeDigestAlgoFailure(digestAlgo); };
  for (const auto& tpl : ord.paths) {
    auto r = probePathSameConn(ctx, ip, port, substitute(tpl, user, pass), user, pass);
    logProbe("проба", ip, port, tpl, r);
    if (r.err) {
      if (r.err.is(errNoAnswer)) return fail(noAnswerFailure(ip, port));
      if (refused == 0)
        return fail(makeCamFailure("unreachable",
                                   fmt::format("нет связи с {}:{} (проверьте IP и порт RTSP)", ip, port), &r.err));
      return fail(refusal());
    }
    if (r.code == 401 && !r.digestAlgo.empty() && digestAlgo.empty()) {
      digestAlgo = r.digestAlgo;
      logf("проба {}:{}: алгоритм Digest {} не поддерживается", ip, port, digestAlgo);
    }
    if (r.code == 200) {
      if (tpl == "/" && ord.live555) {
        auto m = probePathSameConn(ctx, ip, port, live555MainPath, user, pass);
        logProbe("проба", ip, port, live555MainPath, m);
        if (sdp) *sdp = std::move(m.code == 200 ? m.sdp : r.sdp);
        return m.code == 200 ? std::string(live555MainPath) : tpl;
      }
      if (sdp) *sdp = std::move(r.sdp);
      return tpl;
    }
    if (r.code == 401 && ++refused >= 4) return fail(refusal());
  }
  if (refused > 0) return fail(refusal());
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
