// Fuzz entry point: a sealed state file as the stores open it. With the first byte even the rest
// is the file as found; with it odd the rest is sealed under the process's key, one byte of the
// file is then changed or the file cut short (where, from the second byte), and the result opened.
// A file as sealed opens to its plaintext and only under its label; any change or cut makes it
// foreign or undecryptable, never a different plaintext, and never a temporary failure (which
// would keep a damaged file and retry it for ever).
#include <cstdlib>
#include <string>

#include "core/sealed.h"
#include "core/secretstore_linux.h"
#include "fuzz_dir.h"

namespace {

bool damaged(const krv::Result<std::string>& r) {
  return !r && (r.error().is(krv::errUndecryptable) || r.error().is(krv::errSecretFile));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The key of this run, made by the first seal in a folder of the run's own, outside the data
  // folder that is emptied for every input.
  static const std::string keyDir = [] {
    std::string tmpl = krv::joinPath(std::filesystem::temp_directory_path().string(), "krv-fuzz-key-XXXXXX");
    if (!::mkdtemp(tmpl.data())) std::abort();
    static const std::string made = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    krv::setSealKeyPath(krv::joinPath(tmpl, "seal/key"));
    return tmpl;
  }();
  const std::string& dir = krv::fuzz::freshDataDir();
  std::string path = krv::joinPath(dir, "cameras.json");
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (!(data[0] & 1)) {
    if (!krv::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) std::abort();
    auto r = krv::openSealedFile(path, krv::kCamerasLabel);
    if (!r && r.error().message().empty()) std::abort();
    return 0;
  }
  if (!krv::sealToFile(path, rest, krv::kCamerasLabel)) std::abort();
  auto opened = krv::openSealedFile(path, krv::kCamerasLabel);
  if (!opened || *opened != rest) std::abort();
  if (!damaged(krv::openSealedFile(path, krv::kAccountLabel))) std::abort();

  std::string file = krv::readFile(path).value();
  const size_t at = data[1] % file.size();
  if (data[0] & 2)
    file.resize(at);
  else
    file[at] = static_cast<char>(file[at] ^ (1 + (data[0] >> 2)));
  if (!krv::writeFileAtomic(path, file)) std::abort();
  if (!damaged(krv::openSealedFile(path, krv::kCamerasLabel))) std::abort();
  return 0;
}
