// A stand-in installer for the launch tests, started as a real process.
//
// It writes a record to $FAKE_INSTALLER_OUT (through a temporary and a rename, so a reader sees
// all of it or nothing): one "arg <text>" line per argv element, "sha256 <hex>" of the bytes it
// runs from (/proc/self/exe, which for a memfd start is the memfd), "sid <n>" and "ppid <n>",
// and "fd <n> <target>" for each open descriptor. Before writing it takes an exclusive lock on
// $KRV_TEST_SETUP_LOCK (when set, created 0644) and keeps it for $FAKE_INSTALLER_HOLD_MS, as
// the real installer holds its lock while it runs. Exit code $FAKE_INSTALLER_EXIT (default 0).
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string selfSha() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(c, buf, static_cast<size_t>(in.gcount()));
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  EVP_MD_CTX_free(c);
  std::string s;
  char h[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, "%02x", d[i]);
    s += h;
  }
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  std::ostringstream rec;
  for (int i = 0; i < argc; ++i) rec << "arg " << argv[i] << "\n";
  rec << "sha256 " << selfSha() << "\n";
  rec << "sid " << ::getsid(0) << "\n" << "ppid " << ::getppid() << "\n";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(e.path(), ec);
    rec << "fd " << e.path().filename().string() << " " << t.string() << "\n";
  }
  int lock = -1;
  if (std::string lp = env("KRV_TEST_SETUP_LOCK"); !lp.empty()) {
    lock = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 && ::flock(lock, LOCK_EX) == 0) rec << "locked\n";
  }
  std::string out = env("FAKE_INSTALLER_OUT");
  if (!out.empty()) {
    std::string tmp = out + ".tmp";
    std::ofstream(tmp) << rec.str();
    std::rename(tmp.c_str(), out.c_str());
  }
  if (std::string ms = env("FAKE_INSTALLER_HOLD_MS"); !ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
  return std::atoi(env("FAKE_INSTALLER_EXIT").c_str());
}
