// Fuzz entry point: the camera file's document, as it reads once unsealed. Whatever decodes
// re-encodes to a document that decodes to the same records, so a save never changes a camera.
#include <cstdlib>
#include <string>

#include "cameras/camstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto f = krv::decodeCamFile(doc);
  if (!f) return 0;
  for (const auto& r : f->cameras) (void)(krv::valid(r) && krv::validSub(r));
  auto back = krv::decodeCamFile(krv::encodeCamFile(f->cameras));
  if (!back || back->version != 1 || back->cameras != f->cameras) std::abort();
  return 0;
}
