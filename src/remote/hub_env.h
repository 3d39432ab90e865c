// The envelope of every text message between the host and the cloud's signalling hub, and the
// signalling payload it carries (the same `type`/`value` shape go2rtc speaks on its WebSocket).
//
// Pure code over the base: decoding never throws and never trusts a member's type; encoding
// leaves out every member that is empty, false or absent. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv {

// One signalling payload: "webrtc/offer", "webrtc/answer", "webrtc/candidate" or "error".
struct hubMsg {
  std::string type;
  std::string value;
  bool operator==(const hubMsg&) const = default;
};

struct hubEnv {
  std::string t;
  std::string sid;
  std::string cameraID;    // camera_id
  std::string quality;     // "main" or "sub"
  std::string appVersion;  // app_version
  bool go2rtcOK = false;   // go2rtc_ok
  std::optional<hubMsg> m;
  std::string reason;
  std::string kind;  // empty (video) or "data"
  bool clips = false;
  std::vector<std::string> cameras;
  std::vector<std::string> caps;
  bool operator==(const hubEnv&) const = default;
};

inline constexpr size_t kHubSidMax = 64;
inline constexpr size_t kHubReasonMax = 32;
inline constexpr size_t kHubOfferMax = 16384;
inline constexpr size_t kHubCandidateMax = 1024;

// The envelope as JSON text.
std::string encodeHubEnv(const hubEnv& e);
// nullopt for text that is no JSON object, has no string `t`, or has a member of the wrong type.
// A null member reads as absent.
std::optional<hubEnv> decodeHubEnv(std::string_view text);

// {"type":...,"value":...}, built from the two strings alone.
std::string encodeSignalMsg(const hubMsg& m);
// nullopt unless the text is a JSON object whose `type` and `value` are both strings.
std::optional<hubMsg> decodeSignalMsg(std::string_view text);

// The reason as sent: at most 32 bytes, cut before a partial UTF-8 sequence.
std::string cutReason(std::string_view reason);

}  // namespace krv
