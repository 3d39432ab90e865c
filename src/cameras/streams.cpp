#include "cameras/streams.h"

#include <vector>

#include "core/log.h"

namespace krv {

registerResult registerCamStreams(const go2rtcProc& p, const std::string& name, const std::string& mainURL,
                                  const std::string& subURL) {
  registerResult r;
  r.main = p.call("PATCH", "/api/streams", {{"name", name}, {"src", mainURL}});
  if (!r.main || subURL.empty()) return r;
  if (auto st = p.call("PATCH", "/api/streams", {{"name", name + "_sub"}, {"src", subURL}}); !st) {
    logf("камеры: sub-поток {} не зарегистрирован", name);
    return r;
  }
  r.subOK = true;
  return r;
}

int registerStreams(camTable& t, const Context& ctx, const go2rtcProc& p) {
  std::vector<cameraPtr> all;
  {
    std::lock_guard lk(t.mu);
    for (auto& [_, c] : t.cams) all.push_back(c);
  }
  int failed = 0;
  for (auto& c : all) {
    if (ctx.done()) break;
    auto r = registerCamStreams(p, c->name, c->rtspURL, c->hasSub ? c->subRtspURL : std::string());
    if (!r.main) ++failed;
  }
  return failed;
}

void syncStreams(camTable& t, uint64_t epoch, const std::string& name) {
  std::lock_guard reg(t.addMu);
  auto p = t.curProc();
  if (p->epoch == epoch || p->err) return;
  cameraPtr c = t.find(name);
  ignoreError(p->call("DELETE", "/api/streams", {{"src", name}}), "a stream not held is gone already");
  ignoreError(p->call("DELETE", "/api/streams", {{"src", name + "_sub"}}), "a stream not held is gone already");
  if (c)
    if (auto r = registerCamStreams(*p, c->name, c->rtspURL, c->hasSub ? c->subRtspURL : std::string()); !r.main)
      logf("камеры: поток {} не зарегистрирован в go2rtc: {}", c->name, r.main.error());
}

}  // namespace krv
