// Video sessions: the hub's viewer relayed to go2rtc's own WebRTC over its "/api/ws" socket.
#include "remote/relay.h"

#include "core/log.h"
#include "core/net.h"
#include "core/urlcodec.h"
#include "remote/hub.h"

namespace krv {

using namespace std::chrono_literals;

namespace {

constexpr auto kGo2rtcDial = 5s;
constexpr auto kGo2rtcWrite = 10s;
// Signalling messages are small (an SDP of at most 16 KiB); a fixed send buffer keeps what a
// go2rtc that stops reading can hold in the kernel small, and lets the write deadline find it.
constexpr int kGo2rtcSendBuffer = 64 * 1024;

bool forwardedToHub(const std::string& type) {
  return type == "webrtc/answer" || type == "webrtc/candidate" || type == "error";
}

}  // namespace

std::string go2rtcSignalURL(const std::string& addr, const std::string& stream) {
  return "ws://" + hostHeaderOf(addr) + "/api/ws?src=" + queryEscape(stream);
}

void hubConn::onOpen(const hubEnv& e) {
  auto name = b.h.localKey(e.cameraID);
  std::optional<bool> hasSub;
  if (name) hasSub = b.h.cameraHasSub(*name);
  if (!name || !hasSub) return refuse(e.sid, "not_found");
  std::string stream;
  bool main = false;
  if (e.quality == "sub") {
    stream = *hasSub ? *name + "_sub" : *name;
  } else if (e.quality == "main") {
    stream = *name;
    main = true;
  } else {
    return refuse(e.sid, "bad_request");
  }
  auto s = std::make_shared<bridgeSess>();
  s->sid = e.sid;
  s->stream = stream;
  s->main = main;
  std::string why;
  {
    std::lock_guard lk(mu);
    // A sid already in use, by a video or a data session, is not opened twice: "msg" and "close"
    // could not tell the two sessions apart.
    if (sess.contains(e.sid) || dsess.contains(e.sid)) return;
    if (sess.size() >= kVideoSessions) {
      why = "limit";
    } else if (main && nMain >= b.maxMain) {
      why = "main_limit";
    } else {
      sess.emplace(e.sid, s);
      b.views_.fetch_add(1);
      if (main) ++nMain;
    }
  }
  if (!why.empty()) return refuse(e.sid, why);
  if (!spawn([this, s, stream](const Context&) { openStream(s, stream); })) endOwn(s, {}, false);
}

void hubConn::openStream(const std::shared_ptr<bridgeSess>& s, const std::string& stream) {
  auto cur = b.h.go2rtcCur();
  if (!cur) {
    if (!ending()) endOwn(s, "go2rtc_down", true);
    return;
  }
  wsDialOpts o;
  o.url = go2rtcSignalURL(cur->addr, stream);
  if (isUnixSocketAddr(cur->addr)) o.unixSocket = cur->addr;
  o.headers = {{"Authorization", cur->auth}};
  o.handshake = kGo2rtcDial;
  o.readLimit = kGo2rtcReadLimit;
  o.sendBuffer = kGo2rtcSendBuffer;
  auto [dctx, dcancel] = Context::withTimeout(ctx, kGo2rtcDial);
  auto l = wsLink::dial(dctx, o);
  dcancel();
  if (!l) {
    if (!ending()) {
      logf("сигналинг: сессия {}: go2rtc не открыл поток", s->sid);
      endOwn(s, "go2rtc_down", true);
    }
    return;
  }
  std::shared_ptr<wsLink> g2 = std::move(*l);
  {
    std::lock_guard wl(s->wmu);
    bool still;
    {
      std::lock_guard lk(mu);
      auto it = sess.find(s->sid);
      still = it != sess.end() && it->second == s;
    }
    if (!still) {
      s->closed = true;
      return;  // the stream is freed here, on the task that owns it
    }
    s->g2 = g2;
  }
  hubEnv opened;
  opened.t = "opened";
  opened.sid = s->sid;
  if (!send(opened)) {
    endOwn(s, {}, false);
    return;
  }
  pumpFromGo2rtc(s, g2);
}

void hubConn::pumpFromGo2rtc(const std::shared_ptr<bridgeSess>& s, const std::shared_ptr<wsLink>& g2) {
  for (;;) {
    auto m = g2->read(Context::background());
    if (!m) break;
    if (!m->text) continue;
    auto msg = decodeSignalMsg(m->data);
    if (!msg || !forwardedToHub(msg->type)) continue;
    hubEnv e;
    e.t = "msg";
    e.sid = s->sid;
    e.m = std::move(*msg);
    // A failed hub write is not retried; the session stays until the hub connection ends.
    if (!send(e)) return;
  }
  endOwn(s, "go2rtc_closed", true);
}

void hubConn::onVideoMsg(const std::shared_ptr<bridgeSess>& s, const hubMsg& m) {
  Status st;
  {
    std::lock_guard wl(s->wmu);
    if (!s->g2 || s->closed) return;  // before "opened": lost, as the viewer side expects
    st = s->g2->write(encodeSignalMsg(m), kGo2rtcWrite);
  }
  if (!st) endOwn(s, "go2rtc_closed", true);
}

void hubConn::endVideo(const std::shared_ptr<bridgeSess>& s) {
  std::shared_ptr<wsLink> g2;
  {
    std::lock_guard lk(s->wmu);
    s->closed = true;
    g2 = std::move(s->g2);
  }
  // Only shut down: the pump, still reading, owns the stream and frees it.
  if (g2) g2->shutdown();
}

bool hubConn::endOwn(const std::shared_ptr<bridgeSess>& s, std::string_view reason, bool notify) {
  {
    std::lock_guard lk(mu);
    auto it = sess.find(s->sid);
    if (it == sess.end() || it->second != s) return false;
    sess.erase(it);
    b.views_.fetch_sub(1);
    if (s->main) --nMain;
  }
  endVideo(s);
  if (notify) refuse(s->sid, reason);
  return true;
}

void hubConn::endStream(std::string_view stream, std::string_view reason) {
  std::vector<std::shared_ptr<bridgeSess>> hit;
  {
    std::lock_guard lk(mu);
    for (const auto& [sid, s] : sess)
      if (s->stream == stream) hit.push_back(s);
  }
  for (const auto& s : hit) {
    // Ended here at once; the viewer is told on a task of the connection, since a hub write may
    // wait for its deadline and the caller is a camera request.
    if (!endOwn(s, {}, false)) continue;
    // False once the connection has ended: the viewer is gone with it.
    (void)spawn([this, sid = s->sid, why = std::string(reason)](const Context&) { refuse(sid, why); });
  }
}

}  // namespace krv
