// The detection settings as clip storage's stored folder list: clip storage links no detection
// code, so the clip manager hands it this adapter over detection.json's raw "clip_storage"
// member. Every call goes straight to the settings, which serialise it under their own lock;
// safe from any thread while the settings live.
#pragma once

#include <memory>

#include "clipstore/clip_storage_cfg.h"
#include "detection/detect_settings.h"

namespace krv {

class detectClipSettings final : public clipSettingsStore {
 public:
  explicit detectClipSettings(std::shared_ptr<detectSettings> s) : s_(std::move(s)) {}

  std::string raw() const override { return s_->clipStorageRaw(); }
  Status update(const std::function<Result<std::string>(std::string_view)>& fn) override {
    return s_->updateClipStorage(fn);
  }
  bool readOnly(const Error& e) const override { return e.is(errDetectReadOnly); }
  std::optional<Error> readOnlyNow() const override {
    if (!s_->isReadOnly()) return std::nullopt;
    return Error(errDetectReadOnly);
  }
  int64_t clipsMaxBytes() const override { return s_->clipsConfig().maxBytes; }

 private:
  std::shared_ptr<detectSettings> s_;
};

}  // namespace krv
