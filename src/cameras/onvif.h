// The ONVIF client of one camera (SOAP 1.2 over HTTP with a WS-Security UsernameToken, the
// camera's clock offset measured first, and HTTP Digest when the camera asks for it), and stream
// resolution on top of it: the RTSP address of the camera's first (and second) media profile over
// ONVIF, checked with the RTSP prober, else the prober's path search. ONVIF refusing the
// credentials does not end resolution: many cameras keep their ONVIF users apart from their
// stream users, so the path search decides.
//
// The client only ever talks to the camera's own IP: service addresses a camera returns are
// re-pointed at that IP, keeping their port and path. HTTP goes through HttpClient with no
// proxy and no redirects (a redirect is an error here); replies are read up to 1 MiB.
//
// An onvifClient is used by one task at a time; `plain` and `digestAsked` are written without a
// lock.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/httpauth.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpclient.h"

namespace krv {

inline constexpr std::array<int, 5> onvifPorts = {80, 8000, 2020, 8080, 8899};
inline constexpr std::string_view onvifDevicePath = "/onvif/device_service";
inline constexpr size_t onvifBodyCap = 1 << 20;
inline constexpr Duration onvifDetectTimeout = std::chrono::milliseconds(1200);
inline constexpr Duration onvifCallTimeout = std::chrono::seconds(3);

inline const ErrorId errNoOnvif{"ONVIF недоступен"};
inline const ErrorId errOnvifRedirect{"ONVIF: камера ответила редиректом, не следуем"};

// A SOAP call that did not succeed: the HTTP status and the reply body.
struct onvifStatusError : ErrorDetail {
  int code = 0;
  std::string data;
};
Error makeOnvifStatusError(int code, std::string data);

struct onvifRef {
  std::string path;  // request path with query, beginning with "/"
  int port = 554;
};

struct resolvedStreams {
  std::string path;  // a template from the path search, or the camera-given path
  int port = 554;
  bool viaOnvif = false;
  std::string subPath;
  bool hasSub = false;
  std::string sdp = {};  // the main stream's description, from the probe that found it
};

// HTTP client settings of ONVIF calls: a whole-request time-out, no proxy, no redirects.
HttpClient onvifHTTP(Duration timeout);

class onvifClient {
 public:
  // The camera's time is taken as the local clock plus `offset` now, and from then on it runs
  // on the boot clock: a step of the local clock (NTP correcting a box without a real-time
  // clock) leaves the tokens' time right, and no pull is refused for it.
  onvifClient(std::string user, std::string pass, Duration offset, HttpClient hc,
              std::shared_ptr<const clockSeam> clock = systemClock())
      : user(std::move(user)),
        pass(std::move(pass)),
        offset(offset),
        hc(std::move(hc)),
        clock_(std::move(clock)),
        wallAt_(clock_->wall()),
        bootAt_(clock_->boot()) {}

  struct wsa {
    std::string to, action;
  };
  struct postReply {
    int status = 0;
    std::string body;
    bool truncated = false;
  };
  // The body of a successful call, errAuth, an onvifStatusError, or a transport error.
  // A refusal is made once more with the PasswordText form only as `plainRetry` allows.
  Result<std::string> callHdr(const Context& ctx, std::string_view url, std::string_view body,
                              const std::optional<wsa>& hdr = std::nullopt);
  // One POST; a 401 with an HTTP Digest challenge is answered (and a stale nonce once more), and
  // what was learnt goes with the client's later requests. A 401 that offers Digest at all, usable
  // or not, sets `digestAsked`; one that asks only in algorithms the host does not speak also
  // sets `digestAlgo`.
  Result<postReply> post(const Context& ctx, std::string_view url, std::string_view envelope);
  std::string envelopeWSA(std::string_view body, bool auth, const std::optional<wsa>& hdr) const;
  // One or two RTSP URIs (the second only with wantSub and an H.264 second profile).
  Result<std::vector<std::string>> streamURIs(const Context& ctx, std::string_view mediaURL, bool wantSub);
  Result<std::string> profileURI(const Context& ctx, std::string_view mediaURL, std::string_view token);

  // Whether the refused reply `r` to a call's first attempt is to be answered with the password
  // as text (and then sets `plain`): only when the camera said it does not take the digest form
  // (`tokenFormUnsupported`) and never asked for HTTP Digest. A digest token refused as wrong is
  // a wrong password, which the text form would only carry in clear over plain HTTP.
  bool plainRetry(const postReply& r);
  // The error of a refused call: errAuth, or the errDigestAlgo failure once the camera asked for
  // HTTP Digest in an algorithm the host does not speak (the password was never tried).
  Error refusal() const;

  std::string user, pass;
  Duration offset{0};  // camera UTC minus local clock
  bool plain = false;  // send PasswordText; set once by plainRetry and kept
  bool digestAsked = false;  // a 401 of this camera offered HTTP Digest; kept
  std::string digestAlgo;    // the algorithm of a Digest challenge that could not be answered
  HttpClient hc;
  httpAuth http;  // the camera's HTTP Digest challenge, once it asked for one

 private:
  std::chrono::system_clock::time_point cameraNow() const;

  std::shared_ptr<const clockSeam> clock_;
  WallTime wallAt_;
  Duration bootAt_;
};

struct onvifDetected {
  int port = 0;
  Duration offset{0};
};
// The ONVIF port that answered first (all five asked at once, 1.2 s in all).
std::optional<onvifDetected> detectOnvif(const Context& ctx, std::string_view ip);

struct onvifStreamsResult {
  std::string path;
  int port = 554;
  std::optional<onvifRef> sub;
};
Result<onvifStreamsResult> onvifStreams(const Context& ctx, std::string_view ip, std::string_view user,
                                        std::string_view pass, bool wantSub);

// Stream resolution for an add without a path. Errors: errAuth or a camFailure.
Result<resolvedStreams> resolveStreams(const Context& ctx, std::string_view ip, int port, std::string_view user,
                                       std::string_view pass, bool wantSub);

bool isAuthFail(int status, std::string_view body);
// A SOAP fault that refuses the UsernameToken's digest form itself rather than its password:
// WS-Security's UnsupportedSecurityToken, or a fault that names PasswordDigest unsupported.
bool tokenFormUnsupported(std::string_view body);
struct onvifTime {
  std::optional<std::chrono::system_clock::time_point> utc;  // none when the reply holds none
  bool envelope = false;
};
onvifTime parseDateTime(std::string_view body);
std::optional<onvifRef> parseRtspRef(std::string_view uri);

// Readers of the camera's SOAP answers: pure, and any bytes are safe to give them.
// The media service address named by a GetCapabilities answer, re-pointed at the camera's `ip`
// (keeping the answer's port and path); none when the answer names no usable http address.
std::optional<std::string> capabilitiesMediaURL(std::string_view body, std::string_view ip);
struct onvifProfile {
  std::string token, encoding;
};
// The profiles of a GetProfiles answer, in document order (none when it is not one).
std::vector<onvifProfile> parseProfiles(std::string_view body);
// The stream URI of a GetStreamUri answer, trimmed; empty when it holds none.
std::string parseStreamUri(std::string_view body);
// "http://" + ip (bracketed when it holds a colon) + ":" + port.
std::string httpBase(std::string_view ip, int port);

}  // namespace krv
