// A stream typed by the user: a request path ("/...") or a whole "rtsp://" address, checked
// against the camera's IP, port and credentials, rebuilt into the address go2rtc is given, and
// probed once. Also the helpers that take a stored stream address apart and rebuild it when a
// camera's IP, port or credentials change.
//
// Everything is pure except the probes, which open connections of their own; callable from any
// request task.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cameras/apierror.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

struct manualStream {
  std::string rtspURL;  // full address with credentials (go2rtc, stored)
  std::string masked;   // the template with the password masked (shown and stored path)
  std::string reqPath;  // placeholders filled in (sent in DESCRIBE)
  std::string tpl;      // the request path as given, placeholders kept
  int port = 554;
  std::string user, pass;  // the credentials in force
  std::string sdp;         // after checkManual: the stream's description from its probe
};

// The checked value, or a plain error whose text tells the user what is wrong.
Result<manualStream> parseManualStream(std::string_view value, std::string_view ip, int port,
                                       std::string_view user, std::string_view pass);
// Parse (400 "bad_stream_path" with the field), then probe (422 with the field).
std::expected<manualStream, apiError> checkManual(const Context& ctx, std::string_view field, std::string_view value,
                                                  std::string_view ip, int port, std::string_view user,
                                                  std::string_view pass);
// One standard probe of a filled-in request path; none when it answers 200, and then `sdp`, when
// given, gets the stream's description.
std::optional<apiError> probeStream(const Context& ctx, std::string_view field, std::string_view ip, int port,
                                    std::string_view reqPath, std::string_view user, std::string_view pass,
                                    std::string* sdp = nullptr);

struct credentials {
  std::string user, pass;
  bool operator==(const credentials&) const = default;
};
// The user information written in an "rtsp://" value, if any.
std::optional<credentials> valueUserinfo(std::string_view value);
// The given credentials, unless both are empty: then those of the first value that has any.
credentials adoptUserinfo(std::string_view user, std::string_view pass, std::span<const std::string> values);

// USER/PASS filled in: path-escaped before the first "?", query-escaped after it.
std::string substituteInPlace(std::string_view tpl, std::string_view user, std::string_view pass);

struct streamParts {
  std::string user, pass;
  std::string tail;  // request path with query; empty unless the address begins with "rtsp://"
};
streamParts streamEnds(std::string_view addr);
int streamPort(std::string_view addr);
// "rtsp://" [userinfo "@"] host:port + path (the path as it goes on the wire).
std::string buildStreamURL(std::string_view ip, int port, std::string_view user, std::string_view pass,
                           std::string_view reqPath);
std::expected<std::string, apiError> rebuildStream(std::string_view oldAddr, std::string_view shownPath,
                                                   std::string_view ip, int port, std::string_view user,
                                                   std::string_view pass);

}  // namespace krv
