#include "update/update_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/datadir.h"
#include "core/files.h"
#include "core/semver.h"
#include "update/update_wait.h"

namespace krv {

namespace {

// A failure of one step: the exit code and the line's message.
struct ulFail {
  int code;
  std::string msg;
};

template <class T = void>
using ulResult = std::expected<T, ulFail>;

std::unexpected<ulFail> ulErr(int code, std::string_view msg) { return std::unexpected(ulFail{code, std::string(msg)}); }

constexpr std::string_view kRootBad = "корень данных службы недоступен, ссылка или точка монтирования";
constexpr std::string_view kUpdatesBad = "каталог обновлений недоступен, ссылка или точка монтирования";
constexpr std::string_view kUpdatesOutside = "каталог обновлений лежит не в корне данных";
constexpr std::string_view kFileBad = "файл обновления недоступен, символическая или жёсткая ссылка";
constexpr std::string_view kFileOutside = "файл обновления лежит не в каталоге обновлений";
constexpr std::string_view kNoTemp = "каталог Temp не определён";

class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  fdHolder(fdHolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fdHolder& operator=(fdHolder&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  ~fdHolder() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An entry opened from its held parent, with its real path.
struct ulEntry {
  fdHolder fd;
  std::string path;
};

// Opens `name` in `parent` without following a link, and refuses a link, a mount root, a file
// with two or more names, and anything that is not the expected kind. The kind is checked on an
// O_PATH descriptor, so nothing is opened for reading before it is known to be a plain file or
// folder: a FIFO cannot block and a device is never opened. A file is then reopened for reading
// through that same descriptor (the same inode, whatever happens to the name meanwhile). The real
// path comes from the descriptor.
std::optional<ulEntry> ulOpenEntry(int parent, const std::string& name, bool wantDir) {
  int pfd = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return std::nullopt;
  fdHolder h(pfd);
  struct statx sx{};
  if (::statx(pfd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
  bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (S_ISLNK(sx.stx_mode) || mountRoot) return std::nullopt;
  if (wantDir ? !S_ISDIR(sx.stx_mode) : !S_ISREG(sx.stx_mode)) return std::nullopt;
  if (!wantDir && sx.stx_nlink >= 2) return std::nullopt;
  auto p = fdPath(pfd);
  if (!p) return std::nullopt;
  if (!wantDir) {
    std::string self = "/proc/self/fd/" + std::to_string(pfd);
    int rfd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (rfd < 0) return std::nullopt;
    h = fdHolder(rfd);
  }
  return ulEntry{std::move(h), *p};
}

// A descriptor file opened as a file of the updates folder; reads at most `cap` bytes.
ulResult<std::string> ulReadFile(const ulEntry& dir, const std::string& name, size_t cap, std::string_view unreadable) {
  auto e = ulOpenEntry(dir.fd.get(), name, false);
  if (!e) return ulErr(4, kFileBad);
  if (e->path != joinPath(dir.path, name)) return ulErr(4, kFileOutside);
  std::string data;
  char buf[8192];
  while (data.size() < cap) {
    ssize_t n = ::read(e->fd.get(), buf, std::min(sizeof buf, cap - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ulErr(4, unreadable);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

struct savedDescriptor {
  ulEntry updates;
  std::string raw;
  std::string sig;
};

ulResult<savedDescriptor> readDescriptor(const updateLaunchDeps& d) {
  // The data folder's ancestors resolve as usual (a separate /var or a symlinked /var/lib is the
  // administrator's business); the folder itself and everything below are held and not followed.
  std::string dir = cleanPath(d.dataDir);
  if (dir.empty() || dir.front() != '/') return ulErr(4, kRootBad);
  fdHolder parent(::open(dirName(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return ulErr(4, kRootBad);
  auto root = ulOpenEntry(parent.get(), baseName(dir), true);
  if (!root) return ulErr(4, kRootBad);
  auto updates = ulOpenEntry(root->fd.get(), "updates", true);
  if (!updates) return ulErr(4, kUpdatesBad);
  if (updates->path != joinPath(root->path, "updates")) return ulErr(4, kUpdatesOutside);
  auto raw = ulReadFile(*updates, "latest.json", kDescMax + 1, "latest.json не прочитан");
  if (!raw) return std::unexpected(raw.error());
  auto sig = ulReadFile(*updates, "latest.json.sig", kDescSigMax + 1, "latest.json.sig не прочитан");
  if (!sig) return std::unexpected(sig.error());
  return savedDescriptor{std::move(*updates), std::move(*raw), std::move(*sig)};
}

ulResult<> checkCaller(const updateLaunchDeps& d) {
  if (!d.elevated()) return ulErr(3, "процесс не повышен");
  auto exe = d.exePath();
  if (!exe) return ulErr(3, "путь exe не определён");
  auto image = d.imagePath();
  if (!image) return ulErr(3, "образ службы не прочитан");
  std::string reg = d.registeredExe(*image);
  if (reg.empty()) return ulErr(3, "образ службы не korvane-host");
  // A case-sensitive file system: the paths compare exactly.
  if (cleanPath(*exe) != reg) return ulErr(3, "запуск не из каталога установки службы");
  return {};
}

ulResult<> checkRelease(const descriptor& desc, const std::string& name, const std::string& current) {
  if (!structuralURL(desc.art.url)) return ulErr(4, "адрес установщика в дескрипторе недопустим");
  if (installerNameOf(desc.art.url) != name) return ulErr(4, "имя установщика не совпало с дескриптором");
  auto cur = parseSemver(current);
  if (!cur) return ulErr(4, "версия установленного приложения не разобрана");
  auto ver = parseSemver(desc.version);
  if (!ver) return ulErr(4, "версия в дескрипторе не разобрана");
  if (compareSemver(*ver, *cur) <= 0) return ulErr(4, "версия в дескрипторе не выше установленной");
  return {};
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += h[p[i] >> 4];
    s += h[p[i] & 15];
  }
  return s;
}

// Removes the copy and its folder; failures are ignored.
void ulDiscard(int tempFd, const std::string& dirName, int dirFd, const std::string& name) {
  if (dirFd >= 0) ::unlinkat(dirFd, name.c_str(), 0);
  ::unlinkat(tempFd, dirName.c_str(), AT_REMOVEDIR);
}

// Copies at most size + 1 bytes of the installer into a new file of the copy folder while
// hashing them; the copy must then match the descriptor.
ulResult<> ulCopyVerified(int src, int dirFd, const std::string& name, const descArtifact& art) {
  int out = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return ulErr(5, "файл копии не создан");
  fdHolder o(out);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return ulErr(5, "копирование не удалось");
  uint64_t limit = static_cast<uint64_t>(art.size) + 1, total = 0;
  std::vector<char> buf(256 * 1024);
  while (total < limit) {
    ssize_t n = ::read(src, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ulErr(5, "копирование не удалось");
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return ulErr(5, "копирование не удалось");
      off += w;
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (::fchmod(out, 0700) != 0) return ulErr(5, "копирование не удалось");
  if (::close(o.release()) != 0) return ulErr(5, "файл копии не закрыт");
  if (total != static_cast<uint64_t>(art.size)) return ulErr(4, "размер установщика не совпал с дескриптором");
  unsigned char dg[EVP_MAX_MD_SIZE];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md.get(), dg, &dn);
  if (hexOf(dg, dn) != art.sha256) return ulErr(4, "SHA-256 установщика не совпал с дескриптором");
  return {};
}

ulResult<> copyAndStart(const updateLaunchDeps& d, int installer, const std::string& name, const descArtifact& art) {
  auto temp = d.tempDir();
  if (!temp) return ulErr(5, kNoTemp);
  fdHolder tfd(::open(temp->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (tfd.get() < 0) return ulErr(5, kNoTemp);
  // The installer may still read files of an earlier copy while it runs: leave them all alone.
  if (!d.setupRunning || !d.setupRunning()) ulCleanOldDirs(tfd.get());
  auto hex = d.newDirName();
  if (!hex) return ulErr(5, "имя каталога не создано");
  std::string dirName = std::string(kCopyDirPrefix) + *hex;
  if (::mkdirat(tfd.get(), dirName.c_str(), 0700) != 0) return ulErr(5, "каталог копии не создан");
  fdHolder dfd(::openat(tfd.get(), dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0 || ::fchown(dfd.get(), 0, 0) != 0 || ::fchmod(dfd.get(), 0700) != 0) {
    ulDiscard(tfd.get(), dirName, dfd.get(), name);
    return ulErr(5, "каталог копии не создан");
  }
  if (auto c = ulCopyVerified(installer, dfd.get(), name, art); !c) {
    ulDiscard(tfd.get(), dirName, dfd.get(), name);
    return c;
  }
  std::string copy = joinPath(joinPath(*temp, dirName), name);
  if (!d.start(detachedCmd{copy, {"/FROMUPDATE=1"}, -1})) {
    ulDiscard(tfd.get(), dirName, dfd.get(), name);
    return ulErr(5, "установщик не запущен");
  }
  return {};
}

ulResult<> runSteps(std::span<const std::string> args, const updateLaunchDeps& d) {
  if (args.size() != 1) return ulErr(2, "нужен ровно один аргумент: имя установщика");
  const std::string& name = args[0];
  if (!validInstallerName(name)) return ulErr(2, "недопустимое имя установщика");
  if (auto c = checkCaller(d); !c) return c;
  auto saved = readDescriptor(d);
  if (!saved) return std::unexpected(saved.error());
  auto desc = verifyDescriptor(saved->raw, saved->sig, d.keys);
  if (!desc) return ulErr(4, "дескриптор не прошёл проверку подписи и схемы");
  if (auto c = checkRelease(*desc, name, d.current); !c) return c;
  auto inst = ulOpenEntry(saved->updates.fd.get(), name, false);
  if (!inst) return ulErr(4, kFileBad);
  if (inst->path != joinPath(saved->updates.path, name)) return ulErr(4, kFileOutside);
  return copyAndStart(d, inst->fd.get(), name, desc->art);
}

bool copyDirName(std::string_view n) {
  if (n.size() != kCopyDirPrefix.size() + 16 || !n.starts_with(kCopyDirPrefix)) return false;
  for (char c : n.substr(kCopyDirPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<std::string> listDir(int fd) {
  std::vector<std::string> names;
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return names;
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

void ulCleanOldDirs(int tempFd) {
  for (const auto& n : listDir(tempFd)) {
    if (!copyDirName(n)) continue;
    fdHolder fd(::openat(tempFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct statx sx{};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) continue;
    bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (!S_ISDIR(sx.stx_mode) || mountRoot || sx.stx_uid != 0) continue;
    for (const auto& e : listDir(fd.get())) {
      struct stat st{};
      if (::fstatat(fd.get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(fd.get(), e.c_str(), 0);
    }
    ::unlinkat(tempFd, n.c_str(), AT_REMOVEDIR);
  }
}

int runUpdateLaunchWith(std::span<const std::string> args, const updateLaunchDeps& d) {
  auto r = runSteps(args, d);
  if (r) return 0;
  d.errw("update-launch: " + r.error().msg);
  return r.error().code;
}

Result<std::string> ulTempDir() {
  std::string base = "/var/lib";
  if (const char* pd = std::getenv("ProgramData"); pd && *pd) {
    auto a = absPath(pd);
    if (!a) return fail(a.error());
    base = *a;
  }
  std::string dir = joinPath(base, "korvane-update");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS(dir));
  fdHolder fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::lastOS(dir));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::lastOS(dir));
  if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) return failf("{}: не root-владелец или права не 0700", dir);
  struct statvfs vfs{};
  if (::fstatvfs(fd.get(), &vfs) != 0) return fail(Error::lastOS(dir));
  if (vfs.f_flag & ST_NOEXEC) return failf("{}: том смонтирован без права запуска", dir);
  return dir;
}

updateLaunchDeps linuxUpdateLaunchDeps() {
  updateLaunchDeps d;
  d.elevated = [] { return ::geteuid() == 0; };
  d.exePath = [] { return ownExecutable(); };
  d.imagePath = [] { return Result<std::vector<std::string>>(fail(Error::text("образ службы не прочитан"))); };
  d.registeredExe = [](std::span<const std::string>) { return std::string(); };
  d.dataDir = serviceDataDir();
  d.tempDir = ulTempDir;
  d.newDirName = []() -> Result<std::string> {
    unsigned char b[8];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return fail(Error::lastOS("getrandom"));
    return hexOf(b, sizeof b);
  };
  d.start = [](const detachedCmd& c) { return startDetached(c); };
  d.errw = [](std::string_view line) {
    std::string l(line);
    l += '\n';
    (void)!::write(STDERR_FILENO, l.data(), l.size());  // no standard error: nobody to tell
  };
  d.setupRunning = [] { return setupRunning(); };
  return d;
}

}  // namespace krv
