// A fresh folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace krvtest {

struct tmpDir {
  std::string path;
  explicit tmpDir(const char* tag = "desk") {
    std::string t = std::filesystem::temp_directory_path().string() + "/krv-" + tag + "-XXXXXX";
    if (::mkdtemp(t.data())) path = t;
  }
  ~tmpDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace krvtest
