// The cloud event uploader: takes the events awaiting upload from the journal in batches (50,
// or 200 in daily-limit mode of which only updates of accepted events go), sends them in the
// cloud's wire form with the camera sync's cloud camera ids, records each answer in the
// journal, and paces itself after the answers: clock-skew marks per camera (5 minutes), a
// daily-limit mode (1 h), an hour's pause when the cloud does not take events, whole-batch
// refusals, rate limits (60 s to 1 h) and a doubling back-off (5 s to 300 s).
//
// One task (`run`) touches the pacing fields; `skMu` guards the skew marks, which the detection
// status reads from request threads. The journal filter calls `publicID` under the journal
// lock, which takes the sync's state lock: journal lock before `stMu`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <array>
#include <cstring>
#include <vector>

#include "core/json.h"
#include "detection/detect_store.h"
#include "detection/detect_upload.h"

namespace krv {

class accountMgr;
class cloudSync;

inline constexpr int64_t kUploadBatch = 50, kUploadDailyTake = 200;

// "2025-03-01T08:05:09.042Z": UTC, milliseconds truncated.
std::string uploadWireTime(WallTime t);
// One event in the cloud's form; all nine members always present.
OrderedJson wireEvent(const detectEvent& e, const std::string& cameraID);
// A result code as recorded: empty stays empty, anything not ^[A-Z0-9_]{1,32}$ is "UNKNOWN".
std::string sanitizeUploadCode(std::string_view code);

// The journal filter of one take: true (skip) for a camera without a cloud id. The journal
// calls it for every awaiting event under its lock, so each answer of `publicID` is kept in a
// small open-addressed table of the take (probing from a slot chosen by the name's first and
// last eight bytes): a camera is asked about once per take, the other calls cost a compare or
// two. Past 128 cameras in one take the rest are asked every time.
class cloudCameraFilter {
 public:
  explicit cloudCameraFilter(const std::function<std::optional<std::string>(std::string_view)>& publicID)
      : pub_(publicID) {}
  bool operator()(const std::string& camera) {
    for (size_t i = slotOf(camera), n = 0; n < slots_.size(); n++, i = (i + 1) % slots_.size()) {
      auto& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.name = camera;
        s.skip = !pub_(camera);
        return s.skip;
      }
      if (s.name == camera) return s.skip;
    }
    return !pub_(camera);  // more cameras than places: asked every time
  }

 private:
  static size_t slotOf(std::string_view c) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, c.data(), std::min<size_t>(c.size(), 8));
    if (c.size() > 8) std::memcpy(&b, c.data() + c.size() - 8, 8);
    uint64_t x = a * 0x9E3779B97F4A7C15ull ^ b * 0xC2B2AE3D27D4EB4Full ^ c.size();
    return size_t((x ^ x >> 29) * 0xBF58476D1CE4E5B9ull >> 57);
  }
  struct slot {
    bool used = false, skip = false;
    std::string name;
  };
  const std::function<std::optional<std::string>(std::string_view)>& pub_;
  std::array<slot, 128> slots_;
};

// The account side of the uploader; every member may be absent (absent reads as "not ready").
struct uploadLink {
  std::function<bool()> ready;    // the account manager and the camera sync exist
  std::function<bool()> blocked;  // the version gate
  // Host id (empty when not linked) and link generation.
  std::function<std::pair<std::string, uint64_t>()> identity;
  std::function<std::optional<std::string>(std::string_view)> publicID;
  // POST /host/events under the API prefix, bound to link generation `gen` (`doFor`).
  std::function<Status(const Context&, uint64_t gen, const Json* body, Json* out)> post;
};

// The core's account manager and camera sync as the uploader reaches them: filled once the
// cloud side is built. The uploader holds them by shared ownership, so a thread that outlived
// the detection manager's bounded stop never reads freed objects.
struct uploadCloud {
  std::atomic<std::shared_ptr<accountMgr>> acct;
  std::atomic<std::shared_ptr<cloudSync>> sync;
};
uploadLink uploadLinkOf(std::shared_ptr<uploadCloud> c);

class cloudUploader final : public eventUploader {
 public:
  struct seams {
    // Waits d, or until `wake` is notified; false when ctx ended.
    std::function<bool(const Context&, Duration, Wake&)> wait;
  };
  cloudUploader(uploaderEnv env, uploadLink link, seams s = {});

  void run(const Context& ctx) override;
  void kick() override { wake_.notify(); }
  bool clockSkew(const std::string& camera) const override;
  void markSkew(const std::string& camera, bool on);

  // One cycle; returns the delay until the next one.
  Duration cycle(const Context& ctx);

 private:
  Duration failed(const Context& ctx, const Error& err, const std::vector<detectEvent>& batch);
  Duration applyResults(const std::vector<detectEvent>& batch, const Json& reply);
  void record(const detectEvent& e, const std::string& cloud, const std::string& code);
  Duration mono() const { return env_.clock->mono(); }
  void logKey(const std::string& key, const std::string& line);

  uploaderEnv env_;
  uploadLink link_;
  seams s_;
  Wake wake_;

  // The task's own.
  Duration notBefore_{0}, dailyUntil_{0}, backoff_{0};

  mutable std::mutex skMu_;
  std::map<std::string, Duration> skew_;
};

}  // namespace krv
