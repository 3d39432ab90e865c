// Shared pieces of the launch, update-launch and update-wait tests: a temporary folder, file
// helpers, SHA-256, and the fake installer's record.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace krvtest {

namespace fs = std::filesystem;

// The shared temporary folder, with `d / "name"` for the path of an entry in it.
struct tempDir : tmpDir {
  tempDir() : tmpDir("upd") {}
  std::string operator/(const std::string& n) const { return file(n); }
};

inline std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeBytes(const std::string& p, const std::string& data, mode_t mode = 0644) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(p.c_str(), mode);
}

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* h = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += h[d[i] >> 4];
    s += h[d[i] & 15];
  }
  return s;
}

inline std::string fakeInstallerELF() { return std::string(KRV_BINARY_DIR) + "/tests/fakes/fake_installer"; }
inline std::string fakeInstallerScript() { return std::string(KRV_SOURCE_DIR) + "/tests/fakes/fake_installer.sh"; }
inline std::string fakePkexecDir() { return std::string(KRV_SOURCE_DIR) + "/tests/fakes/pkexec"; }

// The fake installer's record: its argv lines, and the other "key value" lines.
struct installerRecord {
  std::vector<std::string> args;
  std::multimap<std::string, std::string> kv;
  std::string get(const std::string& k) const {
    auto it = kv.find(k);
    return it == kv.end() ? "" : it->second;
  }
};

inline bool waitRecord(const std::string& path, installerRecord& r, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!eventually([&] { return fs::exists(path); }, limit)) return false;
  std::istringstream in(readAll(path));
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string k = line.substr(0, sp), v = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (k == "arg")
      r.args.push_back(v);
    else
      r.kv.emplace(k, v);
  }
  return true;
}

// Sets an environment variable for the scope and puts the old value back.
struct scopedEnv {
  std::string name;
  std::string old;
  bool had;
  scopedEnv(std::string n, const std::string& v) : name(std::move(n)) {
    const char* o = ::getenv(name.c_str());
    had = o != nullptr;
    if (had) old = o;
    ::setenv(name.c_str(), v.c_str(), 1);
  }
  ~scopedEnv() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

}  // namespace krvtest
