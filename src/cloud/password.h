// Password sign-in and registration: the secret body of the two routes, the failure record of
// every password and enrollment route, and the translation of cloud refusals into local codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/secretbuf.h"

namespace krv {

// The body of both routes. The password is decoded straight into its own zeroing buffer.
struct credentialsRequest {
  std::string email;
  secretBuf password;
  std::string lang;
  void wipe() { password.wipe(); }
};

// Decodes one JSON object into `out` (unknown members skipped, trailing non-space data an
// error). A password string without escapes and of valid UTF-8 is copied as it stands;
// otherwise escapes are resolved and invalid UTF-8 becomes U+FFFD; null gives an empty password.
// On failure any password bytes already decoded are zeroed.
bool decodeCredentials(std::string_view raw, credentialsRequest& out);

// A failure of an account route.
struct apiFail {
  int status = 502;
  std::string code, msg, field;
  int64_t retryAfter = 0;
  std::optional<OrderedJson> view;  // when present, the reply body is this view
  void write(HttpResponse& res) const;
};

// A refusal or failure of a cloud call, as the local answer.
apiFail cloudFail(const Error& e);
// The usage outcome for a failure's code.
std::string funnelOutcomeForAuthFail(const std::optional<apiFail>& f);
// The sign-in checks on a trimmed e-mail and the password.
std::optional<apiFail> checkCredentials(std::string_view email, std::string_view password);
// The registration language: trimmed, lower-cased, one of six, else empty.
std::string registerLang(std::string_view lang);

}  // namespace krv
