#include "cameras/onvif_events.h"

#include <algorithm>
#include <array>
#include <vector>

#include "cameras/manualstream.h"
#include "cameras/rtsp.h"
#include "cameras/soap.h"
#include "core/ipaddr.h"
#include "core/safeurl.h"
#include "core/text.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 3> motionTopicSuffixes = {"CellMotionDetector/Motion", "VideoSource/MotionAlarm",
                                                                  "MotionDetector/Motion"};
constexpr std::string_view actPull = "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";
constexpr std::string_view actRenew = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest";
constexpr std::string_view actUnsubscribe = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";

constexpr Duration kPullGap = 25s, kRenewAfter = 45s, kQuickPull = 200ms, kQuickPause = 500ms, kPullFailPause = 1s;
constexpr Duration kUnsubscribeWait = 1s, kBackoffFirst = 5s, kBackoffMost = 300s;
constexpr int kPullFailures = 3;

bool isIPLiteral(std::string_view ip) { return sameIPAddress(ip, ip); }


// A refused call after the camera answered: NO_EVENTS, keeping the refusal.
Error eventsCallErr(const Error& e) {
  if (e.is(errAuth) || !e.as<onvifStatusError>()) return e;
  return makeDetectError("unsupported", "NO_EVENTS", e);
}

// Camera replies may nest elements as deep as their size allows, so the trees are walked with
// parent links, never with a call per level.

pugi::xml_node firstElementChild(const pugi::xml_node& n) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

pugi::xml_node nextElementSibling(const pugi::xml_node& n) {
  for (auto c = n.next_sibling(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

// The element after n in document order within root, entering n's own subtree only when `into`;
// null after the last one.
pugi::xml_node nextElement(pugi::xml_node n, const pugi::xml_node& root, bool into) {
  if (into)
    if (auto c = firstElementChild(n)) return c;
  for (; n && n != root; n = n.parent())
    if (auto s = nextElementSibling(n)) return s;
  return {};
}

pugi::xml_node firstDescendant(const pugi::xml_node& n, std::string_view name) {
  for (auto c = nextElement(n, n, true); c; c = nextElement(c, n, true))
    if (localName(c) == name) return c;
  return {};
}

// Whether a path of local names from a child of `set` down to one of its elements, joined by
// "/", is a motion topic.
bool motionTopicUnder(const pugi::xml_node& set) {
  std::string path;
  std::vector<size_t> cut;  // the path's length before each element on the way down
  for (auto n = firstElementChild(set); n;) {
    cut.push_back(path.size());
    if (!path.empty()) path += '/';
    path += localName(n);
    if (isMotionTopic(path)) return true;
    if (auto c = firstElementChild(n)) {
      n = c;
      continue;
    }
    // Up to the next sibling, dropping the part of the path of each element left behind.
    for (;;) {
      path.resize(cut.back());
      cut.pop_back();
      if (auto s = nextElementSibling(n)) {
        n = s;
        break;
      }
      n = n.parent();
      if (n == set) {
        n = {};
        break;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> cameraURLCheck(std::string_view cameraIP, std::string_view address, bool allowHTTPS) {
  auto u = parseURL(trimSpace(address));
  if (!u || !u->hasAuthority || u->hostname.empty() || u->hasUserinfo) return std::nullopt;
  if (u->scheme != "http" && !(allowHTTPS && u->scheme == "https")) return std::nullopt;
  if (!sameIPAddress(u->hostname, cameraIP)) return std::nullopt;
  std::string out = u->scheme + "://" + urlHostOf(u->hostname);
  if (!u->port.empty()) {
    if (!parsePortText(u->port)) return std::nullopt;
    out += ":" + u->port;
  } else if (u->host.ends_with(":")) {
    return std::nullopt;
  }
  out += u->rawPath;
  if (u->hasQuery) out += "?" + u->rawQuery;
  return out;
}

Result<onvifCam> dialOnvif(const Context& ctx, Duration timeout, const camRecord& rec) {
  if (!isIPLiteral(rec.ip)) return fail(makeDetectError("unsupported", "NO_ONVIF", Error(errNoOnvif)));
  auto det = detectOnvif(ctx, rec.ip);
  if (auto e = ctx.err()) return fail(e);
  if (!det) return fail(makeDetectError("unsupported", "NO_ONVIF", Error(errNoOnvif)));
  auto creds = streamEnds(rec.rtspURL);
  return onvifCam{rec.ip, httpBase(rec.ip, det->port), onvifClient(creds.user, creds.pass, det->offset, onvifHTTP(timeout))};
}

Result<std::string> onvifCam::call(const Context& ctx, std::string_view url, std::string_view body) {
  return callWSA(ctx, url, {}, body);
}

Result<std::string> onvifCam::callWSA(const Context& ctx, std::string_view url, std::string_view action,
                                      std::string_view body) {
  std::optional<onvifClient::wsa> hdr;
  if (!action.empty()) hdr = onvifClient::wsa{std::string(url), std::string(action)};
  for (int attempt = 0;; ++attempt) {
    auto r = c.post(ctx, url, c.envelopeWSA(body, true, hdr));
    if (!r) return fail(r.error());
    // limitedAnswer: an over-long reply counts as an answer that refused.
    if (r->truncated || r->body.size() >= onvifBodyCap)
      return fail(Error::wrap(fmt::format("ONVIF: ответ длиннее {} байт", onvifBodyCap),
                              makeOnvifStatusError(200, std::move(r->body))));
    if (attempt == 0 && c.plainRetry(*r)) continue;
    if (isAuthFail(r->status, r->body)) return fail(c.refusal());
    if (r->status == 200 && r->body.find("Fault>") == std::string::npos) return std::move(r->body);
    return fail(makeOnvifStatusError(r->status, std::move(r->body)));
  }
}

std::string onvifCam::acceptXAddr(std::string_view addr) const {
  auto u = parseURL(trimSpace(addr));
  if (!u || u->scheme != "http" || u->hostname.empty()) return {};
  std::string out = "http://" + urlHostOf(ip) + ":" + (u->port.empty() ? std::string("80") : u->port) + u->rawPath;
  if (u->hasQuery) out += "?" + u->rawQuery;
  auto ok = cameraURLCheck(ip, out, false);
  return ok ? *ok : std::string();
}

Result<std::string> onvifCam::serviceXAddr(const Context& ctx, std::string_view category, std::string_view ns) {
  bool answered = false;
  std::string device = base + std::string(onvifDevicePath);
  auto caps = call(ctx, device,
                   fmt::format(R"(<GetCapabilities xmlns="{}"><Category>{}</Category></GetCapabilities>)", nsDevice, category));
  if (!caps && caps.error().is(errAuth)) return fail(caps.error());
  if (caps) {
    answered = true;
    if (auto a = acceptXAddr(xmlFindUnder(*caps, category, "XAddr")); !a.empty()) return a;
  } else if (caps.error().as<onvifStatusError>()) {
    answered = true;
  }
  if (auto e = ctx.err()) return fail(e);
  auto svc = call(ctx, device,
                  fmt::format(R"(<GetServices xmlns="{}"><IncludeCapability>false</IncludeCapability></GetServices>)", nsDevice));
  if (!svc && svc.error().is(errAuth)) return fail(svc.error());
  if (svc) {
    answered = true;
    if (auto doc = parseCameraXML(*svc))
      if (auto env = rootLocal(*doc, "Envelope"))
        for (auto s : childrenLocal(pathLocal(env, {"Body", "GetServicesResponse"}), "Service"))
          if (trimmedText(childLocal(s, "Namespace")) == ns)
            if (auto a = acceptXAddr(trimmedText(childLocal(s, "XAddr"))); !a.empty()) return a;
  } else if (svc.error().as<onvifStatusError>()) {
    answered = true;
  }
  if (answered) return std::string();
  return fail(svc.error());
}

std::string xmlFindUnder(std::string_view body, std::string_view parent, std::string_view child) {
  auto doc = parseCameraXML(body);
  if (!doc) return {};
  // The search resumes after a parent without the child, past that parent's own subtree.
  for (auto n = nextElement(*doc, *doc, true); n;) {
    bool isParent = localName(n) == parent;
    if (isParent)
      if (auto f = firstDescendant(n, child)) return trimmedText(f);
    n = nextElement(n, *doc, !isParent);
  }
  return {};
}

bool isMotionTopic(std::string_view topic) {
  auto t = trimSpace(topic);
  return std::any_of(motionTopicSuffixes.begin(), motionTopicSuffixes.end(), [&](auto s) { return t.ends_with(s); });
}

bool hasMotionTopic(std::string_view body) {
  auto doc = parseCameraXML(body);
  if (!doc) return false;
  // A TopicSet inside another adds no topic: its paths are the ends of the outer set's paths.
  for (auto n = nextElement(*doc, *doc, true); n;) {
    bool isSet = localName(n) == "TopicSet";
    if (isSet && motionTopicUnder(n)) return true;
    n = nextElement(n, *doc, !isSet);
  }
  return false;
}

Result<std::vector<bool>> parseMotionMessages(std::string_view body) {
  auto doc = parseCameraXML(body);
  if (!doc) return fail(Error::text("ONVIF: ответ PullMessages не читается"));
  std::vector<bool> out;
  auto env = rootLocal(*doc, "Envelope");
  for (auto m : childrenLocal(pathLocal(env, {"Body", "PullMessagesResponse"}), "NotificationMessage")) {
    if (!isMotionTopic(trimmedText(childLocal(m, "Topic")))) continue;
    for (auto item : childrenLocal(pathLocal(m, {"Message", "Message", "Data"}), "SimpleItem")) {
      std::string name = asciiLower(item.attribute("Name").value());
      if (name != "ismotion" && name != "state") continue;
      std::string v = asciiLower(trimSpace(item.attribute("Value").value()));
      if (v == "true" || v == "1") out.push_back(true);
      else if (v == "false" || v == "0") out.push_back(false);
    }
  }
  return out;
}

Result<std::string> onvifCam::snapshotURIFrom(const Context& ctx, std::string_view mediaURL) {
  auto r = call(ctx, mediaURL, fmt::format(R"(<GetProfiles xmlns="{}"/>)", nsMedia));
  if (!r) return fail(r.error());
  std::vector<std::string> tokens;
  if (auto doc = parseCameraXML(*r))
    if (auto env = rootLocal(*doc, "Envelope"))
      for (auto p : childrenLocal(pathLocal(env, {"Body", "GetProfilesResponse"}), "Profiles"))
        if (std::string t = p.attribute("token").value(); !t.empty()) tokens.push_back(t);
  if (tokens.empty()) return fail(errNoSnapshotProfile);
  std::vector<std::string> order = tokens.size() >= 2 ? std::vector<std::string>{tokens[1], tokens[0]} : tokens;
  Error last(errNoSnapshotProfile);
  for (const auto& tok : order) {
    auto s = call(ctx, mediaURL,
                  fmt::format(R"(<GetSnapshotUri xmlns="{}"><ProfileToken>{}</ProfileToken></GetSnapshotUri>)", nsMedia,
                              xmlEsc(tok)));
    if (!s) {
      if (s.error().is(errAuth) || ctx.done()) return fail(ctx.done() ? ctx.err() : s.error());
      last = s.error();
      continue;
    }
    std::string uri;
    if (auto doc = parseCameraXML(*s))
      if (auto env = rootLocal(*doc, "Envelope"))
        uri = trimmedText(pathLocal(env, {"Body", "GetSnapshotUriResponse", "MediaUri", "Uri"}));
    if (!uri.empty()) return uri;
    last = Error(errNoSnapshotProfile);
  }
  return fail(last);
}

Result<std::string> onvifSnapshotURI(const Context& ctx, const camRecord& rec) {
  auto cam = dialOnvif(ctx, onvifSnapURITimeout, rec);
  if (!cam) return fail(cam.error());
  auto media = cam->serviceXAddr(ctx, "Media", nsMedia);
  if (!media) return fail(media.error());
  std::vector<std::string> candidates;
  if (!media->empty()) candidates.push_back(*media);
  candidates.push_back(cam->base + "/onvif/media_service");
  candidates.push_back(cam->base + std::string(onvifDevicePath));
  Error transport;
  for (const auto& c : candidates) {
    auto uri = cam->snapshotURIFrom(ctx, c);
    if (uri) {
      if (auto ok = cameraURLCheck(cam->ip, *uri, true)) return *ok;
      return fail(makeDetectError("unsupported", "UNSAFE_URI"));
    }
    if (uri.error().is(errAuth)) return fail(uri.error());
    if (auto e = ctx.err()) return fail(e);
    if (!uri.error().as<onvifStatusError>() && !uri.error().is(errNoSnapshotProfile)) transport = uri.error();
  }
  if (transport) return fail(transport);
  return fail(makeDetectError("unsupported", "NO_SNAPSHOT"));
}

// ---- the event source ----

bool onvifEventSource::send(const Context& ctx, signalQueue& q, bool active) {
  return q.send(ctx, motionSignal{env_.now(), active, 0, env_.boot()});
}

Status onvifEventSource::pullLoop(const Context& ctx, signalQueue& q, onvifCam& cam, const std::string& sub,
                                  bool& pulled) {
  Duration prevPull = env_.boot(), lastRenew = prevPull;
  int failures = 0;
  bool active = false;
  const std::string pullBody = fmt::format(
      R"(<PullMessages xmlns="{}"><Timeout>PT5S</Timeout><MessageLimit>16</MessageLimit></PullMessages>)", nsEvents);
  for (;;) {
    if (auto e = ctx.err()) return fail(e);
    Duration now = env_.boot();
    Duration workStart = env_.mono();
    if (now - prevPull > kPullGap) return fail(errOnvifResubscribe);
    prevPull = now;
    auto r = cam.callWSA(ctx, sub, actPull, pullBody);
    Result<std::vector<bool>> states = r ? parseMotionMessages(*r) : Result<std::vector<bool>>(fail(r.error()));
    if (!states) {
      if (auto e = ctx.err()) return fail(e);
      if (states.error().is(errAuth)) return fail(states.error());
      if (++failures >= kPullFailures) return fail(states.error());
      if (!env_.sleep(ctx, kPullFailPause)) return fail(ctx.err());
      continue;
    }
    if (!pulled) env_.report({"running", "", "camera", 0});
    pulled = true;
    for (bool s : *states) {
      active = s;
      if (!send(ctx, q, s)) return fail(ctx.err());
    }
    if (states->empty() && active && !send(ctx, q, true)) return fail(ctx.err());
    failures = 0;
    if (env_.boot() - lastRenew >= kRenewAfter) {
      auto rn = cam.callWSA(ctx, sub, actRenew,
                            fmt::format(R"(<Renew xmlns="{}"><TerminationTime>PT60S</TerminationTime></Renew>)", nsWsnt));
      if (!rn) {
        if (auto e = ctx.err()) return fail(e);
        if (rn.error().is(errAuth)) return fail(rn.error());
        return fail(errOnvifResubscribe);
      }
      lastRenew = env_.boot();
    }
    if (states->empty() && env_.mono() - workStart < kQuickPull && !env_.sleep(ctx, kQuickPause)) return fail(ctx.err());
  }
}

onvifEventSource::sessionResult onvifEventSource::session(const Context& ctx, signalQueue& q) {
  auto cam = dialOnvif(ctx, onvifEventTimeout, rec_);
  if (!cam) return {false, cam.error()};
  auto events = cam->serviceXAddr(ctx, "Events", nsEvents);
  if (!events) return {false, events.error()};
  if (events->empty()) return {false, makeDetectError("unsupported", "NO_EVENTS")};
  auto props = cam->call(ctx, *events, fmt::format(R"(<GetEventProperties xmlns="{}"/>)", nsEvents));
  if (!props) return {false, eventsCallErr(props.error())};
  if (!hasMotionTopic(*props)) return {false, makeDetectError("unsupported", "NO_EVENTS")};
  auto created = cam->call(ctx, *events,
                           fmt::format(R"(<CreatePullPointSubscription xmlns="{}"><InitialTerminationTime>PT60S</InitialTerminationTime></CreatePullPointSubscription>)",
                                       nsEvents));
  if (!created) return {false, eventsCallErr(created.error())};
  std::string addr;
  if (auto doc = parseCameraXML(*created))
    if (auto env = rootLocal(*doc, "Envelope"))
      addr = trimmedText(pathLocal(env, {"Body", "CreatePullPointSubscriptionResponse", "SubscriptionReference", "Address"}));
  if (addr.empty()) return {false, makeDetectError("unsupported", "NO_EVENTS")};
  auto sub = cameraURLCheck(cam->ip, addr, false);
  if (!sub) return {false, makeDetectError("unsupported", "UNSAFE_URI")};

  bool pulled = false;
  auto st = pullLoop(ctx, q, *cam, *sub, pulled);
  {
    // The subscription is given up even when the source's own context has ended.
    auto [uctx, ucancel] = Context::withTimeout(Context::background(), kUnsubscribeWait);
    ignoreError(cam->callWSA(uctx, *sub, actUnsubscribe, fmt::format(R"(<Unsubscribe xmlns="{}"/>)", nsWsnt)),
                "a camera ends a subscription nobody renews at its termination time");
    ucancel();
  }
  Error err = st ? Error() : st.error();
  if (!pulled && err && !err.is(errAuth) && err.as<onvifStatusError>() && !ctx.done())
    return {false, makeDetectError("unsupported", "NO_EVENTS", err)};
  return {pulled, err};
}

Status onvifEventSource::run(const Context& ctx, signalQueue& q) {
  Duration backoff = kBackoffFirst;
  bool flowed = false;
  for (;;) {
    auto r = session(ctx, q);
    if (auto e = ctx.err()) return fail(e);
    if (r.pulled) flowed = true;
    // Once events flowed, a refused call or a camera that no longer answers on any ONVIF port
    // (restarting, or the network not back after a suspend) is a failure to retry with the
    // back-off: ending here would leave a working camera without detection until the runner's
    // next pass, marked as having no ONVIF.
    if (const auto* d = asDetectError(r.err);
        d && !(flowed && (r.err.as<onvifStatusError>() || d->Reason == "NO_ONVIF")))
      return fail(r.err);
    // A refusal after pulls that worked is most likely the token's time, not the password: the
    // host's clock was stepped (a box without a real-time clock corrected after boot) and the
    // offset learned at the session's start is stale. The next session learns it anew
    // (GetSystemDateAndTime); only a refusal before it pulls counts as wrong credentials.
    if (r.err.is(errAuth) && r.pulled) continue;
    if (r.err.is(errAuth)) return fail(makeDetectError("auth_failed", "", Error(errAuth)));
    if (r.pulled) backoff = kBackoffFirst;
    if (r.err.is(errOnvifResubscribe)) continue;
    env_.report({"unreachable", "", "camera", 0});
    if (!env_.sleep(ctx, backoff)) return fail(ctx.err());
    backoff = std::min(backoff * 2, kBackoffMost);
  }
}

}  // namespace krv
