#include "core/sealed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/files.h"
#include "core/secretstore_linux.h"

namespace krv {

keyStateTracker keyStateTrack;

namespace {
// A sealed file is a few KiB; anything far larger is not one of ours and must not be read whole.
constexpr size_t kSealedFileCap = 64u << 20;
// How many "-N" names the quarantine tries before giving up.
constexpr int kQuarantineTries = 1000;
}  // namespace

Error makeSecretTempError(const Error& cause, bool denied) {
  auto d = std::make_shared<secretTempError>();
  d->cause = cause;
  d->denied = denied;
  Error e = Error::withDetail(std::string(errSecretTemporary.text) + ": " + cause.message(), d, &cause);
  e.setId(errSecretTemporary);
  return e;
}

bool secretDenied(const Error& err) {
  auto* d = err.as<secretTempError>();
  return d && d->denied;
}

Error makeDpapiError(uint32_t code, const Error& err) {
  auto d = std::make_shared<dpapiError>();
  d->code = code;
  d->err = err;
  return Error::withDetail("расшифровка DPAPI: " + err.message(), d, &err);
}

bool keyStateTracker::hit(const std::string& path) {
  std::lock_guard lk(mu);
  TimePoint t = now();
  auto [it, fresh] = first.try_emplace(path, t);
  int c = ++n[path];
  return c >= 3 && t - it->second >= std::chrono::seconds(120);
}

void keyStateTracker::clear(const std::string& path) {
  std::lock_guard lk(mu);
  first.erase(path);
  n.erase(path);
}

bool classifyUnprotect(const std::string& path, const Error& err) {
  auto* c = err.as<dpapiCoder>();
  if (!c) return false;
  switch (c->dpapiCode()) {
    case kCodeInvalidData:
    case kCodeBadData:
      keyStateTrack.clear(path);
      return true;
    case kCodeBadKeyState:
      return keyStateTrack.hit(path);
    default:
      return false;
  }
}

Status sealToFile(const std::string& path, std::string_view plaintext, std::string_view label) {
  auto blob = protect(plaintext, label);
  if (!blob) return fail(blob.error());
  std::string data;
  data.reserve(kSealMagic.size() + blob->size());
  data.append(kSealMagic);
  data.append(*blob);
  return writeFileAtomic(path, data);
}

Result<std::string> openSealedFile(const std::string& path, std::string_view label, const unprotectFn& unprotectWith) {
  auto raw = readFileCapped(path, kSealedFileCap);
  if (!raw) {
    if (raw.error().isErrno(ENOENT)) return fail(raw.error());
    int e = raw.error().sysErrno();
    return fail(makeSecretTempError(raw.error(), e == EACCES || e == EPERM));
  }
  const std::string& data = *raw;
  if (data.empty()) return fail(errUndecryptable);
  if (data.size() < kSealMagic.size() || std::string_view(data).substr(0, kSealMagic.size()) != kSealMagic)
    return fail(errSecretFile);
  if (data.size() < kSealMagic.size() + kMinSealedBlob) return fail(errUndecryptable);
  const std::string_view blob = std::string_view(data).substr(kSealMagic.size());
  auto plain = unprotectWith ? unprotectWith(blob, label) : unprotect(blob, label);
  if (plain) {
    keyStateTrack.clear(path);
    return plain;
  }
  const Error& err = plain.error();
  if (err.is(errNoSecretStore)) return fail(err);
  if (classifyUnprotect(path, err)) return fail(errUndecryptable);
  return fail(makeSecretTempError(err, false));
}

quarantineResult quarantineUndecryptable(const std::string& path, const WallClock& quarantineNow) {
  const auto when = quarantineNow ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(quarantineNow())
                                  : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path + ".undecryptable-" + stamp;
  std::string name;
  for (int i = 1; i <= kQuarantineTries; ++i) {
    name = i == 1 ? base : base + "-" + std::to_string(i);
    struct stat st{};
    // Any entry of that name is taken, a link included; a look-up that fails for another reason
    // counts as taken too, so the search always ends within the bound.
    if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    // Never replace: an entry that appears between the look-up and the rename moves us on.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return {name, {}};
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // File systems without the no-replace flag: link refuses an existing name as well.
      if (::link(path.c_str(), name.c_str()) == 0) {
        ::unlink(path.c_str());
        return {name, {}};
      }
      if (errno == EEXIST) continue;
      err = errno;
    }
    return {name, fail(Error::os(err, "rename " + path + " " + name))};
  }
  return {name, fail(Error::os(EEXIST, "rename " + path + ": нет свободного имени"))};
}

bool secretStoreAvailable() {
  std::string probe = "probe";
  auto blob = protect(probe, kProbeLabel);
  if (!blob) return false;
  auto back = unprotect(*blob, kProbeLabel);
  if (!back) return false;
  zero(*back);
  return true;
}

}  // namespace krv
