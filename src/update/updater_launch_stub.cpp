// Stand-ins of the installer launch seams until the launch module is part of the build: the
// installer is opened without following links and hashed, its path read back from /proc, and the
// launch itself fails, so an apply ends in "error" with UPDATE_LAUNCH_FAILED, never a fake
// "launching". Removed when the launch module defines these three.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "update/updater.h"

namespace krv {

namespace {

Result<heldInstaller> plainOpenHeld(const std::string& path) {
  auto h = hashFile(path);
  if (!h) return fail(h.error());
  heldInstaller out;
  out.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (out.fd < 0) return fail(Error::lastOS(path));
  out.size = h->first;
  out.sha256 = h->second;
  return out;
}

Result<std::string> procHeldPath(const heldInstaller& h) {
  char buf[PATH_MAX];
  auto link = "/proc/self/fd/" + std::to_string(h.fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return fail(Error::lastOS("readlink"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::function<Result<heldInstaller>(const std::string& path)> openHeldFn = plainOpenHeld;
std::function<Result<std::string>(const heldInstaller& h)> heldPathFn = procHeldPath;
installerLaunch launchInstallerFn = [](const heldInstaller&, const std::string&, bool) -> Status {
  return failf("запуск установщика не входит в эту сборку");
};

}  // namespace krv
