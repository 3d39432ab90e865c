// The snapshot motion source ("snapshot"): fetches a camera's JPEG snapshot at a paced interval,
// decodes its luma plane under the host-wide decode pool, runs the motion detector and sends one
// signal per good picture. The address comes from ONVIF (or a given function); requests carry
// Basic or Digest learned from the camera's 401s (a stale nonce answered once more); a first move from "http" to "https" on
// the camera's own IP is followed once and then kept. The interval follows the work a turn takes,
// the sensitivity and the manager's slowdown.
//
// A source runs on its own task; its only shared objects are the decode pool and the runner's
// queue. Every connection stays on the camera's own IP (newSnapshotHTTP).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/camstore.h"
#include "cameras/httpauth.h"
#include "core/httpclient.h"
#include "core/motion.h"
#include "detection/detect_jpeg.h"
#include "detection/detect_motion.h"

namespace krv {

inline constexpr size_t kSnapMaxBytes = 4194304;  // 4 MiB
inline constexpr size_t kSnap401Drain = 4096;
inline const ErrorId errSnapBadURL{"снимок: некорректный адрес"};
inline constexpr std::string_view kSnapNotCamera = "снимок: адрес не принадлежит камере";

struct snapHTTPError : ErrorDetail {
  int code = 0;
};
Error makeSnapHTTPError(int code);

struct snapRedirect : ErrorDetail {
  std::string loc;
};
Error makeSnapRedirect(std::string loc);

struct snapParams {
  int t = 28, c = 2;
  Duration base = std::chrono::seconds(1);
};
snapParams snapParamsFor(std::string_view sensitivity);

// The next current interval after a turn whose work took `work` (integer nanoseconds).
Duration nextSnapInterval(Duration cur, Duration base, Duration work);
// The interval with the slowdown factor, at most 10 s.
Duration effectiveSnapInterval(Duration cur, double slowdown);
// True when prev is set and now lies more than 3 × interval + 10 s after it (boot clock).
bool frameGap(std::optional<Duration> prev, Duration now, Duration interval);

// The camera-pinned client of snapshot requests.
HttpClient newSnapshotHTTP(Duration timeout, const std::string& cameraIP);

using snapURIFunc = std::function<Result<std::string>(const Context&, const camRecord&)>;

class snapshotSource final : public motionSource {
 public:
  snapshotSource(camRecord rec, sourceEnv env, HttpClient hc, snapURIFunc uriFn = {});
  Status run(const Context& ctx, signalQueue& q) override;

  Result<std::string> getURI(const Context& ctx);
  Result<std::string> fetch(const Context& ctx, const std::string& addr, std::string_view user, std::string_view pass);
  Result<std::string> fetchAt(const Context& ctx, const std::string& addr, std::string_view user, std::string_view pass);
  std::optional<std::string> httpsRedirectHost(const std::string& asked, const std::string& loc) const;

  const std::string& httpsHost() const { return httpsHost_; }
  // Requests sent (tests).
  int requests() const { return requests_; }

 private:
  camRecord rec_;
  sourceEnv env_;
  HttpSession hc_;  // keeps the camera's connection between pictures
  httpAuth auth_;  // learnt from the camera's 401s, kept between pictures
  std::string httpsHost_;
  snapURIFunc uriFn_;
  jpegDecoder jpeg_;
  int requests_ = 0;
};

}  // namespace krv
