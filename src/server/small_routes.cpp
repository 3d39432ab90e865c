#include "server/small_routes.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "core/reply.h"
#include "core/thread_slot.h"
#include "core/version.h"

namespace krv {

namespace {
constexpr std::string_view kBadParams = "некорректные параметры";
constexpr long long kSmallBody = 256;
}  // namespace

Json healthReply(const healthView& v) {
  Json j;
  j["status"] = "ok";
  j["version"] = std::string(kAppVersion);
  if (v.svc) {
    j["service"] = true;
    j["is_owner"] = v.svc->isOwner;
    j["owner_name"] = v.svc->ownerName;
    j["owner_unknown"] = v.svc->ownerUnknown;
    if (!v.svc->isOwner) {
      j["reset_owner_hint"] = "korvane-host service reset-owner";
      return j;
    }
    if (v.svc->webrtcBusy) {
      j["webrtc_busy"] = true;
      j["webrtc_port"] = v.svc->webrtcPort;
    }
  }
  j["go2rtc"] = v.go2rtcAlive;
  j["data_newer"] = v.dataNewer;
  if (v.dataTemp != 0) j["data_temporarily_unavailable"] = true;
  if (v.dataGone != 0) j["data_prev_unreadable"] = true;
  j["go2rtc_restarts"] = v.go2rtcRestarts;
  j["detect_running"] = v.detectRunning;
  j["clip_recorders"] = v.clipRecorders;
  j["clip_reconnects"] = v.clipReconnects;
  std::string err = v.go2rtcError;
  if (err.empty() && !v.go2rtcAlive) err = "go2rtc не отвечает";
  if (!err.empty()) j["go2rtcError"] = maskReplyText(err);
  if (!v.go2rtcAlive) j["go2rtc_state"] = v.go2rtcState.empty() ? std::string("not_answering") : v.go2rtcState;
  if (!v.go2rtcAlive && v.go2rtcRestartIn) j["go2rtc_restart_in"] = *v.go2rtcRestartIn;
  if (!v.camerasNotice.empty()) j["camerasNotice"] = maskReplyText(v.camerasNotice);
  // In the form of a browser's RTCConfiguration.iceServers, as go2rtc's own list.
  j["ice_servers"] = Json::array();
  if (!v.stunURL.empty()) j["ice_servers"].push_back(Json{{"urls", Json::array({std::string(v.stunURL)})}});
  return j;
}

HttpHandler healthRoute(std::function<healthView(const HttpRequest&)> gather) {
  struct reply {
    healthView view;
    HttpResponse res;  // status, headers and body as writeJSON makes them
    // Every header sent with it under the guard's table `base` (the one of the request that made
    // it): those of `base` its own headers leave, then its own (views into `res.headers`), sent
    // as the base of a reply under the same table, so that no header is copied per request.
    // Empty when one of its own is not a plain header; another table takes copies.
    std::span<const headerPair> base;
    std::vector<headerPair> sent;
  };
  // One cached reply per thread slot: the event loops ask on every request, and a cache they
  // shared would have them take one lock and count one reply between their cores each time. A
  // reply once published is never changed; each slot makes its own text when the view changes.
  // The reply a slot lets go of ends after its lock.
  auto c = std::make_shared<ThreadSlots<std::shared_ptr<const reply>>>();
  return [gather = std::move(gather), c](HttpRequest& req, HttpResponse& res) {
    healthView v = gather(req);
    std::shared_ptr<const reply> cur = c->with([](const std::shared_ptr<const reply>& last) { return last; });
    if (!cur || !(cur->view == v)) {
      auto fresh = std::make_shared<reply>();
      writeJSON(fresh->res, 200, healthReply(v));
      fresh->view = std::move(v);
      fresh->base = res.baseHeaders;
      const auto& own = fresh->res.headers;
      if (std::ranges::all_of(own, [](const auto& h) { return plainHeader({h.first, h.second}); })) {
        for (auto h : res.baseHeaders)
          if (!fresh->res.setsHeader(h.first)) fresh->sent.push_back(h);
        for (const auto& [k, val] : own) fresh->sent.emplace_back(k, val);
      }
      cur = std::move(fresh);
      std::shared_ptr<const reply> old = c->with([&](std::shared_ptr<const reply>& last) { return std::exchange(last, cur); });
    }
    res.status = cur->res.status;
    const bool sameBase = cur->base.data() == res.baseHeaders.data() && cur->base.size() == res.baseHeaders.size();
    if (!cur->sent.empty() && sameBase && res.headers.empty())
      res.baseHeaders = cur->sent;
    else
      for (const auto& [k, val] : cur->res.headers) res.setHeader(k, val);
    // The text and the headers are shared, not copied: the reply keeps the cached one alive
    // while it is sent, also after a newer view has replaced it here.
    res.staticBody = cur->res.body;
    res.staticOwner = std::move(cur);
  };
}

HttpHandler getConsentRoute(usageHooks hooks) {
  return [hooks](HttpRequest&, HttpResponse& res) {
    writeJSON(res, 200, Json{{"state", hooks.consentState ? hooks.consentState() : std::string("none")}});
  };
}

HttpHandler postConsentRoute(usageHooks hooks) {
  return [hooks](HttpRequest& req, HttpResponse& res) {
    std::string answer, source;
    if (!decodeStrict(res, req, kSmallBody, {{"answer", &answer}, {"source", &source}})) return;
    if ((answer != "granted" && answer != "denied") || (source != "screen" && source != "status"))
      return writeErr(res, 400, kBadParams);
    // Without a usage reporter there is no state to keep the answer in: the same reply as a
    // state file that cannot be written.
    Status st = hooks.setConsent ? hooks.setConsent(answer, source) : fail(Error("нет хранилища согласия"));
    if (!st) return writeCodeErr(res, 500, "consent_save_failed", "не удалось сохранить выбор");
    res.status = 204;
  };
}

HttpHandler streamViewRoute(usageHooks hooks) {
  return [hooks](HttpRequest& req, HttpResponse& res) {
    std::string outcome, detail;
    std::optional<int64_t> count;
    if (!decodeStrict(res, req, kSmallBody, {{"outcome", &outcome}, {"detail", &detail}, {"count", &count}})) return;
    bool okOutcome = outcome == "live" || outcome == "error" || outcome == "nosignal";
    bool okDetail = detail == "full" || detail == "tile";
    bool okCount = !count || (*count >= 0 && *count <= 1024);
    if (!okOutcome || !okDetail || !okCount) return writeErr(res, 400, kBadParams);
    if (hooks.record) hooks.record("camera_stream_view", outcome, detail, count);
    res.status = 204;
  };
}

HttpHandler uiEventRoute(usageHooks hooks) {
  return [hooks](HttpRequest& req, HttpResponse& res) {
    std::string step, outcome, detail;
    std::optional<int64_t> count;
    if (!decodeStrict(res, req, kSmallBody, {{"step", &step}, {"outcome", &outcome}, {"detail", &detail}, {"count", &count}}))
      return;
    // Without the reporter's table no interface event is known, so none is accepted.
    std::optional<usageHooks::uiEvent> ev;
    if (hooks.validUIFunnelEvent) ev = hooks.validUIFunnelEvent(step, outcome, detail, count);
    if (!ev) return writeErr(res, 400, kBadParams);
    if (hooks.recordUI) hooks.recordUI(step, outcome, ev->detail, ev->count);
    res.status = 204;
  };
}

}  // namespace krv
