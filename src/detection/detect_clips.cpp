#include "detection/detect_clips.h"

namespace krv {

namespace {

class idleClipManager final : public clipManager {
 public:
  idleClipManager(std::shared_ptr<detectSettings> s, std::function<std::vector<camRecord>()> cams, std::string dir)
      : settings_(std::move(s)), cameras_(std::move(cams)), dir_(std::move(dir)) {}

  void start(const Context&) override {}
  void stop() override {}
  void reconcile(const std::string&) override {}
  std::vector<std::string> recorderNames() const override { return {}; }
  int64_t recordersReady() const override { return 0; }
  int64_t reconnects() const override { return 0; }

  clipState state(const std::string& camera) const override {
    camSettings c = settings_->camera(camera);
    clipState st;
    if (!c.Clip) {
      st.status = "off";
    } else if (c.Mode == "off") {
      st = {"off", "DETECTION_OFF", ""};
    } else {
      // No recorder ever runs here: a camera within the first eight reads as connecting.
      st.status = rank(camera) < kClipCameras ? "connecting" : "limit";
    }
    if (st.reason.empty() && settings_->isReadOnly()) st.reason = "READ_ONLY";
    return st;
  }

  OrderedJson usage() const override {
    auto lim = settings_->clipsConfig();
    OrderedJson j;
    j["retain_days"] = lim.retainDays;
    j["max_bytes"] = lim.maxBytes;
    j["used_bytes"] = 0;
    j["count"] = 0;
    j["free_bytes"] = 0;
    j["limit_cameras"] = kClipCameras;
    j["dir"] = "";
    j["dir_path"] = dir_ + "/events/clips";
    j["dir_default"] = true;
    j["dir_state"] = "unknown";
    j["owner_reset"] = false;
    j["prepare"] = "host";
    j["roots"] = OrderedJson::array();
    return j;
  }

  std::shared_ptr<const clipInfo> viewClip(const std::string&, std::shared_ptr<const clipInfo> stored) const override {
    return stored;
  }
  std::shared_ptr<const clipInfo> onOpen(const detectEvent&) override { return nullptr; }
  void onClose(const std::string&, WallTime) override {}
  void abort(const std::string&) override {}
  void wake() override {}
  Result<clipDirCheckReply> checkDir(const std::string&) override { return fail(errClipsUnwired); }
  Status applyDir(const std::string&) override { return fail(errClipsUnwired); }

 private:
  // Place among the cameras whose clip is on and whose detection is not off, in list order.
  int rank(const std::string& camera) const {
    int n = 0;
    auto all = settings_->all();
    for (const auto& r : cameras_ ? cameras_() : std::vector<camRecord>{}) {
      if (r.name == camera) return n;
      auto it = all.find(r.name);
      if (it != all.end() && it->second.Clip && it->second.Mode != "off") ++n;
    }
    return n;
  }

  std::shared_ptr<detectSettings> settings_;
  std::function<std::vector<camRecord>()> cameras_;
  std::string dir_;
};

}  // namespace

std::shared_ptr<clipManager> newIdleClipManager(std::shared_ptr<detectSettings> settings,
                                                std::function<std::vector<camRecord>()> cameras,
                                                std::string dataDir) {
  return std::make_shared<idleClipManager>(std::move(settings), std::move(cameras), std::move(dataDir));
}

}  // namespace krv
