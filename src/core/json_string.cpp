#include "core/json_string.h"

#include "core/secretbuf.h"

namespace krv {

std::expected<size_t, jsonStringError> decodeJsonSecret(std::string_view s, size_t p, secretBuf& out) {
  size_t need = 0;
  auto end = decodeJsonString(s, p, [&](std::string_view piece) {
    need += piece.size();
    return true;
  });
  if (!end) return end;
  out = secretBuf(need);
  return decodeJsonString(s, p, [&](std::string_view piece) { return out.append(piece); });
}

}  // namespace krv
