// The camera API: GET/POST "/api/cameras", PATCH/DELETE "/api/cameras/{name}".
//
// The handlers work on the camera table (camstore.h) and tell the rest of the core about
// changes through `camApiHooks` (detection reconcile, cloud sync nudge, usage events), so this
// module depends on nothing above it. Each request runs on its own task; the table lock `mu` is
// held only for look-ups, the name reservation and the swap, the registration lock `addMu` only
// around go2rtc calls, and neither across camera probes, which can take many seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cameras/apierror.h"
#include "cameras/camstore.h"
#include "core/http.h"
#include "core/json.h"

namespace krv {

struct camApiHooks {
  // Detection re-reads one camera (absent in development mode).
  std::function<void(const std::string& name)> reconcile;
  // Asks the cloud camera sync to push soon; never waits.
  std::function<void()> kickSync;
  // One usage event (step, outcome, detail, count; count < 0 means none).
  std::function<void(std::string_view step, std::string_view outcome, std::string_view detail, int count)> record;
  // Ends the live views of one go2rtc stream, local and remote: go2rtc's DELETE only unlists a
  // stream, and its producer (with the camera connection behind it) lives on while views read
  // it. `gone`: the camera was deleted; otherwise the stream has a new source. Called without
  // any lock of the table.
  std::function<void(const std::string& stream, bool gone)> endViews;
};

struct camApi {
  camTable& t;
  camApiHooks hooks;

  void listCameras(HttpRequest& req, HttpResponse& res);
  // 201 with the camera's view; when cameras of the same IP were already in the table, the reply
  // adds "same_address" (their names) and "notice" (a sentence naming them).
  void addCamera(HttpRequest& req, HttpResponse& res);
  void patchCamera(HttpRequest& req, HttpResponse& res);
  void deleteCamera(HttpRequest& req, HttpResponse& res);

 private:
  void usage(std::string_view step, std::string_view outcome, std::string_view detail = {}, int count = -1) const;
  // The last steps of an add or an edit, once the camera is in the table: go2rtc's streams follow
  // the table (from the process of `streamsEpoch`, when the change touched them), detection
  // re-reads the camera, `line` goes to the log, the file is written and the cloud sync nudged.
  // Returns persistCams' result.
  int publishChange(const std::string& name, std::optional<uint64_t> streamsEpoch, const std::string& line);
  void endViews(const std::string& stream, bool gone) const;
};

// The camera as the API shows it: members in the order name, label, ip, port, path, has_sub,
// sub_path, then "video_codec" and "audio_codec" (the main stream's, in go2rtc's words: "H264",
// "H265"; "AAC", "PCMA") when they were found. Credentials never appear.
OrderedJson cameraView(const camera& c);

// Label cleaning: trim, drop control characters (C0, DEL, C1), invalid UTF-8 becomes U+FFFD,
// at most 64 code points.
std::string cleanLabel(std::string_view s);

// The canonical dotted form of a private or loopback IPv4 address (a v4-mapped IPv6 form
// counts); else the refusal code "not_ipv4" or "not_private".
struct canonResult {
  std::string ip;
  std::string code;  // empty when accepted
};
canonResult canonIPv4(std::string_view s);

// "cancelled" when the request's client has gone away, else the outcome.
std::string probeOutcome(const HttpRequest& req, std::string_view outcome);

// The usage outcome of a refusal by the stream checks, by its code.
std::string_view refusalOutcome(std::string_view code);

}  // namespace krv
