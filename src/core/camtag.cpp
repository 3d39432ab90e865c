#include "core/camtag.h"

#include <openssl/evp.h>

namespace krv {

std::string camTag(std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(name.data(), name.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 3) return "#??????";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "#";
  for (int i = 0; i < 3; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace krv
