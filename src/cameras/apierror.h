// The camera API's refusal: an HTTP status, a machine code, a message and the request member at
// fault. Written as the JSON error reply {"code", "error", "field"} with URL passwords masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace krv {

struct apiError {
  int status = 400;
  std::string code;
  std::string msg;
  std::string field;  // empty when no single member is at fault

  void write(HttpResponse& res) const;
};

// The credentials of a camera must not hold control characters (C0 and DEL): they end up in
// request headers to the camera (Digest user name, Basic, ONVIF XML), where a CR or LF would
// start header lines of the user's choosing. 400 "invalid_input" with field "user" or "pass".
std::optional<apiError> checkCredentialChars(std::string_view user, std::string_view pass);

}  // namespace krv
