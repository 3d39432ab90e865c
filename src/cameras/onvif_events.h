// A camera's own motion detection as motion signals (`onvifEventSource`, the detection source
// "camera": a pull-point subscription kept alive with pulls, renewals and an unsubscribe on the
// way out), the camera's JPEG snapshot address over ONVIF (`onvifSnapshotURI`), and the rule by
// which every address a camera hands back is accepted (`cameraURLCheck`): it must name the
// camera's own IP.
//
// A source runs entirely on the task its runner starts; it meets the runner only through the
// signal queue and the report callback of its sourceEnv (core/motion.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/camstore.h"
#include "cameras/onvif.h"
#include "core/context.h"
#include "core/error.h"
#include "core/motion.h"

namespace krv {

inline const ErrorId errOnvifResubscribe{"ONVIF: нужна новая подписка"};
inline const ErrorId errNoSnapshotProfile{"ONVIF: нет профилей или адреса снимка"};

inline constexpr Duration onvifEventTimeout = std::chrono::seconds(10);
inline constexpr Duration onvifSnapURITimeout = std::chrono::seconds(3);

// The address to use, or nullopt when refused: a URL with a host equal (as an address) to the
// camera's IP, no user information, scheme "http" (or "https" when allowed), a port 1..65535
// when named; the fragment is dropped.
std::optional<std::string> cameraURLCheck(std::string_view cameraIP, std::string_view address, bool allowHTTPS);

// An ONVIF session bound to one camera.
struct onvifCam {
  std::string ip;
  std::string base;  // "http://" ip ":" ONVIF port
  onvifClient c;

  // callHdr with the 1 MiB rule; callWSA adds the WS-Addressing header (to = the address).
  Result<std::string> call(const Context& ctx, std::string_view url, std::string_view body);
  Result<std::string> callWSA(const Context& ctx, std::string_view url, std::string_view action, std::string_view body);
  // A service address ("Events" or "Media" with its namespace): found, empty (the camera
  // answered without a usable one), or the error of a camera that never answered.
  Result<std::string> serviceXAddr(const Context& ctx, std::string_view category, std::string_view ns);
  std::string acceptXAddr(std::string_view addr) const;
  Result<std::string> snapshotURIFrom(const Context& ctx, std::string_view mediaURL);
};

// NO_ONVIF as a detectError when the record's IP has no ONVIF port.
Result<onvifCam> dialOnvif(const Context& ctx, Duration timeout, const camRecord& rec);

// The text of the first `child` element anywhere under the first `parent` element, trimmed.
std::string xmlFindUnder(std::string_view body, std::string_view parent, std::string_view child);
bool isMotionTopic(std::string_view topic);
bool hasMotionTopic(std::string_view body);
// The motion states of a PullMessages reply in document order; an error when it does not parse.
Result<std::vector<bool>> parseMotionMessages(std::string_view body);

// A checked snapshot address, errAuth, a detectError, the context's error or a transport error.
Result<std::string> onvifSnapshotURI(const Context& ctx, const camRecord& rec);

class onvifEventSource final : public motionSource {
 public:
  onvifEventSource(camRecord rec, sourceEnv env) : rec_(std::move(rec)), env_(std::move(env)) {}
  Status run(const Context& ctx, signalQueue& q) override;

 private:
  struct sessionResult {
    bool pulled = false;
    Error err;
  };
  sessionResult session(const Context& ctx, signalQueue& q);
  Status pullLoop(const Context& ctx, signalQueue& q, onvifCam& cam, const std::string& sub, bool& pulled);
  bool send(const Context& ctx, signalQueue& q, bool active);

  camRecord rec_;
  sourceEnv env_;
};

}  // namespace krv
