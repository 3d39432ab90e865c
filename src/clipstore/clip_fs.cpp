#include "clipstore/clip_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <cstring>

#include "clipstore/clip_dir.h"

namespace krv {

// Declared with the folder rules (clip_dir.h); defined here because the plain folder, which the
// fuzz targets build without the rest of clip storage, splits paths too.
std::vector<std::string> clipSegs(std::string_view p) {
  std::vector<std::string> out;
  if (p.starts_with('/')) out.emplace_back("/");
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    if (end > pos) out.emplace_back(p.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// ---- descriptors and writers ----

clipFD& clipFD::operator=(clipFD&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

clipFD::~clipFD() {
  if (fd_ >= 0) ::close(fd_);
}

Status clipFD::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::lastOS("close"));
  return {};
}

namespace {

std::string labelAttr(std::string_view name) { return "user.korvane." + std::string(name); }

class fdWritable final : public clipWritable {
 public:
  explicit fdWritable(clipFD fd) : fd_(std::move(fd)) {}
  Status write(const uint8_t* p, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::lastOS("write"));
      }
      p += w;
      n -= size_t(w);
      written_ += uint64_t(w);
    }
    startWriteback();
    return {};
  }
  Result<size_t> writeSome(std::span<const iovec> bufs) override {
    const int n = int(std::min<size_t>(bufs.size(), IOV_MAX));
    if (n == 0) return size_t(0);
    ssize_t w;
    do {
      w = ::writev(fd_.get(), bufs.data(), n);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return fail(Error::lastOS("write"));
    written_ += uint64_t(w);
    startWriteback();
    return size_t(w);
  }
  Status sync() override {
    if (::fdatasync(fd_.get()) != 0) return fail(Error::lastOS("fdatasync"));
    return {};
  }
  Status close() override { return fd_.close(); }
  void label(std::string_view name, std::string_view value) override {
    (void)::fsetxattr(fd_.get(), labelAttr(name).c_str(), value.data(), value.size(), 0);  // a label, not the clip
  }

 private:
  void startWriteback() {
    // Writeback of what is written is started every few MiB without waiting for it, so that
    // the disk works while the clip is still being written and the fdatasync before the
    // rename only waits for the last part. A hint only: the fdatasync reports real failures.
    if (written_ - started_ >= kWritebackStep) {
      (void)::sync_file_range(fd_.get(), off64_t(started_), off64_t(written_ - started_), SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
  }

  static constexpr uint64_t kWritebackStep = 4 << 20;
  clipFD fd_;
  uint64_t written_ = 0, started_ = 0;  // bytes written; bytes whose writeback was started
};

std::string nameStr(std::string_view n) { return std::string(n); }

Error rejected() { return Error(errClipRejected); }

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                        nanoseconds(st.st_mtim.tv_nsec)));
}

// Clip files are the host's own: a file of another account (only root can put one in a clip
// folder) is neither used nor deleted.
bool ownFile(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::unique_ptr<clipWritable> clipWritableFD(clipFD fd) { return std::make_unique<fdWritable>(std::move(fd)); }

// ---- names ----

bool clipIDValid(std::string_view s) {
  // 8-4-4-4-12, version digit 4, variant digit 8..b, lower-case hex only.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  char variant = s[19];
  return s[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool clipNameValid(std::string_view name) {
  if (name.size() < 40 || !clipIDValid(name.substr(0, 36))) return false;
  std::string_view rest = name.substr(36);
  return rest == ".mp4" || rest == ".mp4.part";
}

clipName clipNameParts(std::string_view name) {
  if (!clipNameValid(name)) return {};
  return {std::string(name.substr(0, 36)), name.size() > 40, true};
}

std::string clipAsideName(std::string_view partName, int n) {
  std::string s = std::string(partName) + ".aside";
  if (n > 1) s += "-" + std::to_string(n);
  return s;
}

bool clipAsideNameValid(std::string_view name) {
  constexpr std::string_view suf = ".aside";
  size_t at = name.rfind(suf);
  if (at == std::string_view::npos) return false;
  std::string_view part = name.substr(0, at), rest = name.substr(at + suf.size());
  if (!rest.empty() && !(rest.size() == 2 && rest[0] == '-' && rest[1] >= '2' && rest[1] <= '0' + kClipAsideMax))
    return false;
  return clipNameValid(part) && part.ends_with(".part");
}

bool clipNameAllowed(std::string_view name) {
  if (clipNameValid(name) || clipAsideNameValid(name)) return true;
  constexpr std::string_view pre = ".probe-", suf = ".tmp";
  return name.size() == pre.size() + 36 + suf.size() && name.starts_with(pre) && name.ends_with(suf) &&
         clipIDValid(name.substr(pre.size(), 36));
}

bool bareName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

bool clipBusy(const Error& e) {
  if (!e) return false;
  if (e.is(errClipBusy)) return true;
  int err = e.sysErrno();
  return err == EBUSY || err == ETXTBSY;
}

// ---- openat-style operations ----

namespace clipfs {

Result<clipFD> createAt(int dfd, std::string_view name, bool truncate, unsigned mode) {
  if (!bareName(name)) return fail(rejected());
  std::string n = nameStr(name);
  struct stat pre{};
  if (::fstatat(dfd, n.c_str(), &pre, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!truncate) return fail(Error::os(EEXIST, "create " + n));
    if (!S_ISREG(pre.st_mode) || pre.st_nlink != 1 || !ownFile(pre)) return fail(rejected());
  }
  // No O_TRUNC at open: a planted hard link must be refused before anything is cut. O_NONBLOCK
  // keeps a planted FIFO from blocking the open; it is cleared again for the regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? 0 : O_EXCL);
  int fd = ::openat(dfd, n.c_str(), flags, mode);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return fail(rejected());  // link, folder, FIFO
    return fail(Error::lastOS("create", n));
  }
  clipFD f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat", n));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(rejected());
  if (truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) return fail(Error::lastOS("truncate", n));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(Error::lastOS("fcntl", n));
  return f;
}

Result<clipEnt> statAt(int dfd, std::string_view name) {
  if (!bareName(name)) return fail(rejected());
  std::string n = nameStr(name);
  struct stat st{};
  if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::lastOS("stat", n));
  if (!S_ISREG(st.st_mode) || !ownFile(st)) return fail(rejected());
  return clipEnt{clipEntName(n), int64_t(st.st_size), mtimeOf(st), false};
}

void syncFolder(int dfd) {
  int fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the folder's next sync writes the entry
  ::close(fd);
}

Result<clipFD> openRegularAt(int dfd, std::string_view name, int accessFlags) {
  if (!bareName(name)) return fail(rejected());
  std::string n = nameStr(name);
  struct stat before{};
  if (::fstatat(dfd, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::lastOS("stat", n));
  if (!S_ISREG(before.st_mode)) return fail(rejected());
  int fd = ::openat(dfd, n.c_str(), accessFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(rejected());
    return fail(Error::lastOS("open", n));
  }
  clipFD f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownFile(st) || st.st_dev != before.st_dev ||
      st.st_ino != before.st_ino)
    return fail(rejected());
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(Error::lastOS("fcntl", n));
  return f;
}

}  // namespace clipfs

// ---- pathFS ----

namespace {

// Creates dir and its missing parents (owner-only); the trusted part above the folder.
Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR, "mkdir " + dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir", dir));
  return {};
}

// One folder below dfd, never through a link (ELOOP for a link at the name).
Result<clipFD> openSubdir(int dfd, const std::string& name, const std::string& what) {
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return clipFD(fd);
  int err = errno;
  // O_DIRECTORY reports a link as "not a folder": name it as the link it is.
  struct stat st{};
  if (err == ENOTDIR && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  return fail(Error::os(err, "open " + what));
}

}  // namespace

pathFS::pathFS(std::string dir, clipRepairFn repair, createFn create, std::string base)
    : dir_(std::move(dir)), repair_(std::move(repair)), create_(std::move(create)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base.size() >= dir_.size() || dir_.compare(0, base.size(), base) != 0 ||
      (base != "/" && dir_[base.size()] != '/')) {
    size_t slash = dir_.find_last_of('/');
    base = slash == std::string::npos ? "." : slash == 0 ? "/" : dir_.substr(0, slash);
  }
  base_ = base;
  rel_ = dir_.substr(std::min(dir_.size(), base_ == "." ? 0 : base_.size()));
  while (!rel_.empty() && rel_[0] == '/') rel_.erase(0, 1);
  segs_ = clipSegs(rel_);
}

namespace {

std::pair<uint64_t, uint64_t> idOf(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

}  // namespace

bool pathFS::stillHeld(const heldDir& h) const {
  struct stat st{};
  if (::stat(base_.c_str(), &st) != 0 || idOf(st) != h.ids[0]) return false;
  for (size_t i = 0; i < segs_.size(); i++) {
    if (::fstatat(h.fds[i].get(), segs_[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        idOf(st) != h.ids[i + 1])
      return false;
  }
  return true;
}

Result<std::shared_ptr<const pathFS::heldDir>> pathFS::openChain(bool create) const {
  if (create) {
    if (auto s = mkdirAll(base_); !s) return fail(s.error());
  }
  auto h = std::make_shared<heldDir>();
  h->fds.reserve(segs_.size() + 1);
  h->ids.reserve(segs_.size() + 1);
  auto hold = [&](clipFD fd) -> Status {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::lastOS("fstat", dir_));
    h->ids.push_back(idOf(st));
    h->fds.push_back(std::move(fd));
    return {};
  };
  int b = ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (b < 0) return fail(Error::lastOS("open", dir_));
  if (auto s = hold(clipFD(b)); !s) return fail(s.error());
  for (const auto& seg : segs_) {
    if (create && ::mkdirat(h->fds.back().get(), seg.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error::lastOS("mkdir", dir_));
    auto next = openSubdir(h->fds.back().get(), seg, dir_);
    if (!next) return fail(next.error());
    if (auto s = hold(std::move(*next)); !s) return fail(s.error());
  }
  return std::shared_ptr<const heldDir>(std::move(h));
}

Result<std::shared_ptr<const pathFS::heldDir>> pathFS::folder(bool create) const {
  std::shared_ptr<const heldDir> h;
  {
    std::lock_guard lk(heldMu_);
    h = held_;
  }
  // The check and the opens run without the lock; a user keeps its folders open through its
  // own reference while another replaces the held ones.
  if (h && stillHeld(*h)) return h;
  auto n = openChain(create);
  std::lock_guard lk(heldMu_);
  if (!n) {
    if (held_ == h) held_.reset();
    return fail(n.error());
  }
  held_ = *n;
  return *n;
}

std::optional<Error> pathFS::linked() const {
  auto d = folder(false);
  if (!d && d.error().isErrno(ELOOP)) return d.error();
  return std::nullopt;
}

// One holder's view of the checked folder (see `checked`).
class pathFS::view final : public clipFS {
 public:
  view(std::shared_ptr<pathFS> fs, std::shared_ptr<const heldDir> d) : fs_(std::move(fs)), d_(std::move(d)) {}
  Result<std::unique_ptr<clipWritable>> Create(std::string_view name) override { return fs_->Create(name); }
  Status FixAccess(std::string_view name) override { return fs_->FixAccess(name); }
  Result<std::vector<clipEnt>> List() override { return fs_->listIn(*d_); }
  Result<clipFD> Open(std::string_view name) override { return clipfs::openRegularAt(d_->fd(), name, O_RDONLY); }
  Result<clipFD> OpenFinished(std::string_view name, std::string_view part) override {
    return fs_->openFinishedIn(*d_, name, part);
  }
  Result<clipRecovered> Recover(std::string_view name) override { return fs_->Recover(name); }
  Status Remove(std::string_view name) override { return fs_->Remove(name); }
  Status Rename(std::string_view from, std::string_view to) override { return fs_->Rename(from, to); }
  Result<clipEnt> Stat(std::string_view name) override { return clipfs::statAt(d_->fd(), name); }

 private:
  const std::shared_ptr<pathFS> fs_;
  const std::shared_ptr<const heldDir> d_;
};

Result<std::shared_ptr<clipFS>> pathFS::checked(const std::shared_ptr<pathFS>& self) const {
  auto d = folder(false);
  if (d) return std::shared_ptr<clipFS>(std::make_shared<view>(self, std::move(*d)));
  if (d.error().isErrno(ELOOP)) return fail(d.error());
  // Not there yet (or not reachable now): each operation finds out for itself, as before.
  return std::shared_ptr<clipFS>(self);
}

Result<std::unique_ptr<clipWritable>> pathFS::Create(std::string_view name) {
  if (!bareName(name)) return fail(rejected());
  auto d = folder(true);
  if (!d) return fail(d.error());
  if (create_) return create_(dir_ + "/" + nameStr(name));
  auto f = clipfs::createAt((*d)->fd(), name, true, 0600);
  if (!f) return fail(f.error());
  return clipWritableFD(std::move(*f));
}

Result<std::vector<clipEnt>> pathFS::List() {
  auto d = folder(false);
  if (!d) return fail(d.error());
  return listIn(**d);
}

Result<std::vector<clipEnt>> pathFS::listIn(const heldDir& d) const {
  // A description of its own: the held one's position would be shared by every listing.
  int lfd = ::openat(d.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lfd < 0) return fail(Error::lastOS("open", dir_));
  DIR* dir = ::fdopendir(lfd);
  if (!dir) {
    ::close(lfd);
    return fail(Error::lastOS("opendir", dir_));
  }
  std::vector<clipEnt> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view n(e->d_name);
    if (!clipNameValid(n)) continue;
    auto st = clipfs::statAt(d.fd(), n);  // a file that vanished or is not regular is left out
    if (st) out.push_back(std::move(*st));
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::os(err, "read " + dir_));
  return out;
}

Result<clipEnt> pathFS::Stat(std::string_view name) {
  auto d = folder(false);
  if (!d) return fail(d.error());
  return clipfs::statAt((*d)->fd(), name);
}

Result<clipFD> pathFS::Open(std::string_view name) {
  auto d = folder(false);
  if (!d) return fail(d.error());
  return clipfs::openRegularAt((*d)->fd(), name, O_RDONLY);
}

Result<clipFD> pathFS::OpenFinished(std::string_view name, std::string_view part) {
  auto d = folder(false);
  if (!d) return fail(d.error());
  return openFinishedIn(**d, name, part);
}

Result<clipFD> pathFS::openFinishedIn(const heldDir& d, std::string_view name, std::string_view part) const {
  if (!bareName(part)) return fail(rejected());
  // What Stat would find: a regular file of the host's own.
  if (clipfs::statAt(d.fd(), part)) return fail(Error(errClipUnfinished));
  return clipfs::openRegularAt(d.fd(), name, O_RDONLY);
}

Result<clipRecovered> pathFS::Recover(std::string_view name) {
  if (!repair_) return fail(Error::text("починка клипов не подключена"));
  auto d = folder(false);
  if (!d) return fail(d.error());
  auto f = clipfs::openRegularAt((*d)->fd(), name, O_RDWR);
  if (!f) return fail(f.error());
  // The repair truncates: never a file that has another name somewhere else.
  struct stat st{};
  if (::fstat(f->get(), &st) != 0 || st.st_nlink != 1) return fail(rejected());
  auto r = repair_(f->get());
  if (auto c = f->close(); !c && r) return fail(c.error());
  return r;
}

Status pathFS::Remove(std::string_view name) {
  if (!bareName(name)) return fail(rejected());
  auto d = folder(false);
  if (!d) return fail(d.error());
  std::string n = nameStr(name);
  if (::unlinkat((*d)->fd(), n.c_str(), 0) != 0) return fail(Error::lastOS("remove", n));
  // A clip told deleted stays deleted through a power cut.
  clipfs::syncFolder((*d)->fd());
  return {};
}

Status pathFS::Rename(std::string_view from, std::string_view to) {
  if (!bareName(from) || !bareName(to)) return fail(rejected());
  auto d = folder(false);
  if (!d) return fail(d.error());
  std::string a = nameStr(from), b = nameStr(to);
  // The plain-path variant replaces an existing target.
  if (::renameat((*d)->fd(), a.c_str(), (*d)->fd(), b.c_str()) != 0) return fail(Error::lastOS("rename", a));
  // A clip told "ready" keeps its name through a power cut.
  clipfs::syncFolder((*d)->fd());
  return {};
}

Result<clipFD> clipFS::OpenFinished(std::string_view name, std::string_view part) {
  if (Stat(part)) return fail(Error(errClipUnfinished));
  return Open(name);
}

std::string clipLabel(int fd, std::string_view name) {
  constexpr size_t kMax = 4096;
  std::string v(kMax, '\0');
  ssize_t n = ::fgetxattr(fd, labelAttr(name).c_str(), v.data(), v.size());
  if (n <= 0) return {};
  v.resize(size_t(n));
  return v;
}

}  // namespace krv
