// The host's GStreamer engine, loaded when the first peer is asked for: korvane-webrtc.so beside
// the executable holds webrtc_gst.cpp, so that GStreamer, webrtcbin and libnice are mapped only
// into a process that runs a data session. The module is never unloaded (GLib's types and threads
// stay registered for the life of the process).
#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "core/log.h"
#include "core/self_exe.h"
#include "remote/webrtc_engine.h"

namespace krv {

namespace {

using entryFn = void (*)(gstEngineConfig&, std::shared_ptr<rtcEngine>&);

constexpr const char* kModule = "korvane-webrtc.so";

Result<entryFn> loadEntry() {
  auto dir = selfExeDir();
  if (!dir) return fail(dir.error());
  std::string path = *dir + "/" + kModule;
#ifdef KRV_WEBRTC_MODULE_DIR
  // Test binaries, and hosts that tests copy elsewhere, find the build's module.
  if (::access(path.c_str(), F_OK) != 0) path = std::string(KRV_WEBRTC_MODULE_DIR) + "/" + kModule;
#endif
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return fail(Error::withCause(fmt::format("webrtcbin недоступен: {}", why ? why : path), Error(errRtcEngine)));
  }
  auto entry = reinterpret_cast<entryFn>(::dlsym(h, "krvNewGstEngine"));
  if (!entry) return fail(Error::withCause(fmt::format("webrtcbin недоступен: {}: нет krvNewGstEngine", path), Error(errRtcEngine)));
  return entry;
}

// Stands for the engine until its first peer: then loads the module once and hands every peer
// to the engine it made. A failed load is kept and answered to every later peer.
class lazyGstEngine final : public rtcEngine {
 public:
  explicit lazyGstEngine(gstEngineConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::shared_ptr<rtcPeer>> newPeer() override {
    std::shared_ptr<rtcEngine> e;
    {
      std::lock_guard lk(mu_);
      if (!engine_ && !loadError_) {
        auto entry = loadEntry();
        if (!entry) {
          loadError_ = entry.error();
          logf("канал данных: {}", loadError_->message());
        } else {
          (*entry)(cfg_, engine_);
          if (!engine_) loadError_ = Error(errRtcEngine);
        }
      }
      if (loadError_) return fail(*loadError_);
      e = engine_;
    }
    return e->newPeer();
  }

 private:
  std::mutex mu_;
  gstEngineConfig cfg_;                  // guarded by mu_; moved into the engine at the load
  std::shared_ptr<rtcEngine> engine_;    // guarded by mu_
  std::optional<Error> loadError_;       // guarded by mu_
};

}  // namespace

std::shared_ptr<rtcEngine> newGstEngine(gstEngineConfig cfg) { return std::make_shared<lazyGstEngine>(std::move(cfg)); }

}  // namespace krv
