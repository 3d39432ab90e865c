// The host's clip source for data sessions (`appClipSource`): clip summaries, clip files and
// previews from the clip manager, event cameras and stored clip metadata from the detection
// manager's event journal.
//
// The source holds only a way to reach the detection manager (the application's, which may be
// absent or replaced while the core runs) and asks for it on every call; with no detection
// manager, or a clip manager that is not running, every operation gives an empty result or
// errClipNotFound. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "remote/dc_proto.h"

namespace krv {

class detectManager;
class clipMgr;
class eventStore;

class appClipSource final : public clipSource {
 public:
  explicit appClipSource(std::function<std::shared_ptr<detectManager>()> detect) : detect_(std::move(detect)) {}
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>& ids) override;
  Result<dcClipFile> openClip(const std::string& id) override;
  Result<dcPreview> preview(const std::string& id) override;
  std::optional<std::string> eventCamera(const std::string& id) override;

 private:
  struct parts {
    std::shared_ptr<clipMgr> clips;  // null unless running
    std::shared_ptr<eventStore> store;
  };
  parts reach() const;
  const std::function<std::shared_ptr<detectManager>()> detect_;
};

// The clip source over the application's detection manager (`detect` returns it, or null).
std::shared_ptr<clipSource> newAppClipSource(std::function<std::shared_ptr<detectManager>()> detect);

}  // namespace krv
