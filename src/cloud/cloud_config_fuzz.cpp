// Fuzz entry point: cloud-config.json as kept in the data folder. A file that reads gives a
// configuration the host writes back to the same configuration.
#include <cstdlib>
#include <string>

#include "cloud/account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = krv::decodeCloudConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  if (!c->minAppVersion.empty() && !krv::parseSemver(c->minAppVersion)) std::abort();
  auto back = krv::decodeCloudConfig(krv::encodeCloudConfig(*c));
  if (!back || *back != *c) std::abort();
  return 0;
}
