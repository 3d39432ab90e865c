// Fuzz entry point: install.json as found in the data folder. The host always comes out with a
// version-4 UUID; a newer format is never rewritten, and any other file is left holding an id
// that the next start reads back unchanged.
#include <cstdlib>
#include <string>

#include "core/datadir.h"
#include "fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& dir = krv::fuzz::dataDirWith("install.json", text);
  auto id = krv::loadInstallID(dir);
  if (!id || !krv::isUUIDv4(id->id)) std::abort();
  if (id->newer) {
    if (krv::readFile(krv::joinPath(dir, "install.json")).value_or("") != text) std::abort();
    return 0;
  }
  auto again = krv::loadInstallID(dir);
  if (!again || again->newer || again->id != id->id) std::abort();
  return 0;
}
