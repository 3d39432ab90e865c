// A fresh folder for one test, under the system's temporary folder (TMPDIR), removed with
// everything in it when the object ends. Folders a test closed (chmod 0) are opened again first,
// so that the removal reaches every entry whoever runs the tests. When no folder can be made
// the constructor throws, which ends the test (never the binary) instead of letting it write
// into "/".
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace krvtest {

class tmpDir {
 public:
  explicit tmpDir(std::string_view tag = "test") : path(make(tag)) {}
  ~tmpDir() {
    std::error_code ec;
    reopen(path);
    std::filesystem::remove_all(path, ec);
  }
  tmpDir(const tmpDir&) = delete;
  tmpDir& operator=(const tmpDir&) = delete;

  std::string file(std::string_view name) const { return path + "/" + std::string(name); }

  const std::string path;

 private:
  static std::string make(std::string_view tag) {
    std::string t = (std::filesystem::temp_directory_path() / ("krv-" + std::string(tag) + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + t);
    return t;
  }
  // Gives the owner every right on each folder of the tree; links are not followed.
  static void reopen(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec))) return;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) reopen(it->path());
  }
};

}  // namespace krvtest
