// Fuzz entry point: detection.json as the host finds it in its data folder. Loading never
// fails; a file it keeps is written back so that it loads to the same settings, a second save
// writes the same bytes, and a read-only file is never touched.
#include <cstdlib>
#include <string>

#include "fuzz_dir.h"
#include "detection/detect_settings.h"

namespace {

bool sameSettings(const krv::detectSettings& a, const krv::detectSettings& b) {
  auto ca = a.clipsConfig(), cb = b.clipsConfig();
  return a.all() == b.all() && a.cloudUploadEnabled() == b.cloudUploadEnabled() && ca.retainDays == cb.retainDays &&
         ca.maxBytes == cb.maxBytes && a.clipStorageRaw() == b.clipStorageRaw();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& dir = krv::fuzz::dataDirWith("detection.json", text);
  auto s = krv::loadDetectSettings(dir);
  auto onDisk = krv::readFile(s->path());
  if (s->isReadOnly()) {
    if (!onDisk || *onDisk != text || s->setCloudUpload(!s->cloudUploadEnabled())) std::abort();
    return 0;
  }
  if (!s->setCloudUpload(s->cloudUploadEnabled())) std::abort();
  auto saved = krv::readFile(s->path());
  if (!saved) std::abort();
  auto again = krv::loadDetectSettings(dir);
  if (again->isReadOnly() || !sameSettings(*s, *again)) std::abort();
  if (!again->setCloudUpload(again->cloudUploadEnabled())) std::abort();
  if (krv::readFile(s->path()).value_or("") != *saved) std::abort();
  return 0;
}
