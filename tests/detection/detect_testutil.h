// Helpers shared by the detection tests: file shortcuts (their temporary folders are
// krvtest::tmpDir, which this header brings in).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/tmp_dir.h"

namespace detect_test {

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
