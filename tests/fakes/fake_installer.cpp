// A stand-in installer as an ELF program, for launch tests: the same behaviour as
// tests/fakes/update-server/installer.sh. It appends "<sha256 of /proc/self/exe> <args...>" to
// $KRV_FAKE_INSTALLER_LOG, holds an exclusive flock on $KRV_FAKE_SETUP_LOCK (else
// $XDG_RUNTIME_DIR/KorvaneSetup.lock) for $KRV_FAKE_INSTALLER_HOLD seconds and exits with
// $KRV_FAKE_INSTALLER_EXIT.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

std::string selfSha() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  ::close(fd);
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line = selfSha();
  line += " ";
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  line += "\n";
  if (FILE* f = std::fopen(env("KRV_FAKE_INSTALLER_LOG", "/dev/null").c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  std::string lock = env("KRV_FAKE_SETUP_LOCK", (env("XDG_RUNTIME_DIR", "/tmp") + "/KorvaneSetup.lock").c_str());
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ::sleep(static_cast<unsigned>(std::atoi(env("KRV_FAKE_INSTALLER_HOLD", "0").c_str())));
  if (fd >= 0) ::close(fd);
  return std::atoi(env("KRV_FAKE_INSTALLER_EXIT", "0").c_str());
}
