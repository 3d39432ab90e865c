// Helpers shared by the detection tests: a temporary data directory and file shortcuts.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/tmp_dir.h"

namespace detect_test {

// The shared temporary folder under the name these tests use.
class TempDir {
 public:
  const std::string& path() const { return dir_.path; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  krvtest::tmpDir dir_{"det"};
};

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace detect_test
