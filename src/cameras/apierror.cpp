#include "cameras/apierror.h"

#include "cameras/rtsp.h"
#include "core/reply.h"

namespace krv {

void apiError::write(HttpResponse& res) const { writeCodeErr(res, status, code, msg, field); }

std::optional<apiError> checkCredentialChars(std::string_view user, std::string_view pass) {
  if (!credentialCharsOK(user))
    return apiError{400, "invalid_input", "в логине недопустимы управляющие символы", "user"};
  if (!credentialCharsOK(pass))
    return apiError{400, "invalid_input", "в пароле недопустимы управляющие символы", "pass"};
  return std::nullopt;
}

}  // namespace krv
