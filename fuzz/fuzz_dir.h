// A data folder of its own for fuzz targets that read state files the way the host does: made
// once per process under TMPDIR, emptied before each input, removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"

namespace krv::fuzz {

inline const std::string& dataDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "krv-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    static const std::string made = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return tmpl;
  }();
  return dir;
}

// The folder, emptied.
inline const std::string& freshDataDir() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dataDir(), ec)) std::filesystem::remove_all(e.path(), ec);
  return dataDir();
}

// The folder, emptied, holding `name` with exactly these bytes.
inline const std::string& dataDirWith(std::string_view name, std::string_view bytes) {
  const std::string& dir = freshDataDir();
  if (!writeFileAtomic(joinPath(dir, name), bytes)) std::abort();
  return dir;
}

}  // namespace krv::fuzz
