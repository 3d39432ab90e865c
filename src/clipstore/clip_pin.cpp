#include "clipstore/clip_pin.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clipstore/clip_acl.h"
#include "core/log.h"

namespace krv {

Error clipRootErr(std::string state, const Error& err, std::shared_ptr<clipPin> pin) {
  auto d = std::make_shared<clipRootErrDetail>();
  d->State = state;
  d->Pin = std::move(pin);
  return Error::withDetail("корень клипов " + state + ": " + err.message(), d, &err);
}

const clipRootErrDetail* clipRootErrOf(const Error& e) { return e ? e.as<clipRootErrDetail>() : nullptr; }

std::optional<Error> verifyClipPinSecurity(int fd, std::string_view by, std::string_view svc) {
  auto sd = readFolderSD(fd, svc);
  if (!sd) return clipDirErr("CLIPS_DIR_NO_ACCESS", "", "права подпапки не прочитаны: " + sd.error().message(), &sd.error());
  const std::string& o = sd->Owner;
  bool trusted = o == kSIDSystem || o == kSIDAdmins || o == svc || (!by.empty() && o == by);
  if (!trusted) return clipDirErr("CLIPS_DIR_OWNER", "", "владелец подпапки — " + o);
  auto [ok, why] = clipDaclOK(sd->ACEs, sd->Protected, svc, by);
  if (!ok) return clipDirErr("CLIPS_DIR_ACL", "", "права подпапки изменены: " + why);
  return std::nullopt;
}

namespace {

Error rejected() { return Error(errClipRejected); }

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                        nanoseconds(st.st_mtim.tv_nsec)));
}

// Breaking a lease signals the holder; SIGIO's default action ends the process, so leases
// signal with a real-time signal whose handler does nothing.
int leaseSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 5;
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

Status clearNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(Error::lastOS("fcntl"));
  return {};
}

}  // namespace

winPin::winPin(clipFD h, std::string by, std::string svc, clipPinInfo info, clipPinEnv env)
    : h_(std::move(h)), by_(std::move(by)), svc_(std::move(svc)), info_(std::move(info)), env_(std::move(env)) {
  if (!env_.now) env_.now = [] { return std::chrono::steady_clock::now(); };
  if (!env_.log) env_.log = [](std::string_view l) { logLine(l); };
  // Without a watch (inotify limits reached) Place still reads the path each time.
  if (int w = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); w >= 0) {
    watch_ = clipFD(w);
    std::string self = "/proc/self/fd/" + std::to_string(h_.get());
    if (::inotify_add_watch(w, self.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR) < 0)
      ignoreError(watch_.close(), "a fresh inotify descriptor: nothing was written through it");
  }
}

winPin::~winPin() = default;

// A regular file with one name, owned by the host's account: a clip-named file of another
// account (only root can put one there) is not the host's, so it is neither used nor deleted.
bool winPin::fileOK(const struct stat& st) const {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

void winPin::noteRejected(const std::string& name) {
  {
    std::lock_guard lk(rejMu_);
    auto now = env_.now();
    auto it = rejLog_.find(name);
    if (it != rejLog_.end() && now - it->second < kClipRejectLogEvery) return;
    rejLog_[name] = now;
  }
  env_.log("клип: файл в папке клипов отвергнут (не обычный файл, ссылка, несколько имён или чужой владелец): не используется, не удаляется");
}

Result<clipFD> winPin::pathOpen(std::string_view name, struct stat* st) {
  if (!clipNameAllowed(name)) return fail(rejected());
  std::string n(name);
  int fd = ::openat(h_.get(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS("open", n));
  clipFD f(fd);
  if (::fstat(fd, st) != 0) return fail(Error::lastOS("fstat", n));
  if (S_ISDIR(st->st_mode)) return fail(rejected());  // a folder with a clip name: refused, not logged
  if (!fileOK(*st)) {
    noteRejected(n);
    return fail(rejected());
  }
  return f;
}

Result<clipEnt> winPin::Stat(std::string_view name) {
  if (!clipNameAllowed(name)) return fail(rejected());
  std::string n(name);
  struct stat st{};
  if (::fstatat(h_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::lastOS("stat", n));
  if (S_ISDIR(st.st_mode)) return fail(rejected());
  if (!fileOK(st)) {
    noteRejected(n);
    return fail(rejected());
  }
  return clipEnt{clipEntName(n), int64_t(st.st_size), mtimeOf(st), false};
}

Result<std::vector<clipEnt>> winPin::List() {
  // A fresh descriptor per listing: no shared position, so listings need no lock.
  int lfd = ::openat(h_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lfd < 0) return fail(Error::lastOS("open ."));
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    ::close(lfd);
    return fail(Error::lastOS("fdopendir"));
  }
  std::vector<clipEnt> out;
  struct stat st{};
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n(e->d_name);
    if (!clipNameValid(n)) continue;  // nothing here allocates per name
    if (::fstatat(h_.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    if (!fileOK(st)) {
      if (!S_ISDIR(st.st_mode)) noteRejected(std::string(n));
      out.push_back(clipEnt{clipEntName(n), 0, {}, true});
      continue;
    }
    out.push_back(clipEnt{clipEntName(n), int64_t(st.st_size), mtimeOf(st), false});
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(Error::os(err, "readdir"));
  return out;
}

Result<std::unique_ptr<clipWritable>> winPin::Create(std::string_view name) {
  if (!clipNameAllowed(name)) return fail(rejected());
  // 0640: the chooser's inherited read entry survives the mask (0600 would mask it to nothing).
  auto f = clipfs::createAt(h_.get(), name, false, 0640);
  if (!f) return fail(f.error());
  return clipWritableFD(std::move(*f));
}

Result<clipFD> winPin::Open(std::string_view name) {
  struct stat before{};
  auto p = pathOpen(name, &before);
  if (!p) return fail(p.error());
  std::string n(name);
  int fd = ::openat(h_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(rejected());
    return fail(Error::lastOS("open", n));
  }
  clipFD f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat", n));
  if (!fileOK(st) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
    noteRejected(n);
    return fail(rejected());
  }
  if (auto s = clearNonblock(fd); !s) return fail(s.error());
  return f;
}

Result<clipRecovered> winPin::Recover(std::string_view name) {
  if (!env_.repair) return fail(Error::text("починка клипов не подключена"));
  struct stat before{};
  auto p = pathOpen(name, &before);
  if (!p) return fail(p.error());
  std::string n(name);
  int fd = ::openat(h_.get(), n.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(rejected());
    if (errno == EWOULDBLOCK) return fail(Error(errClipBusy));  // someone else holds a lease
    return fail(Error::lastOS("open", n));
  }
  clipFD f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat", n));
  if (!fileOK(st) || st.st_ino != before.st_ino) {
    noteRejected(n);
    return fail(rejected());
  }
  // Exclusive use: a write lease is only granted while no other descriptor has the file open.
  if (::fcntl(fd, F_SETSIG, leaseSignal()) != 0) return fail(Error::lastOS("F_SETSIG"));
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    if (errno == EAGAIN || errno == EBUSY) return fail(Error(errClipBusy));
    return fail(Error::lastOS("F_SETLEASE", n));
  }
  if (auto s = clearNonblock(fd); !s) return fail(s.error());
  auto r = env_.repair(fd);
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (auto c = f.close(); !c && r) return fail(c.error());
  return r;
}

Status winPin::Remove(std::string_view name) {
  struct stat st{};
  auto p = pathOpen(name, &st);
  if (!p) return fail(p.error());
  std::string n(name);
  if (::unlinkat(h_.get(), n.c_str(), 0) != 0) return fail(Error::lastOS("remove", n));
  // A clip told deleted stays deleted through a power cut.
  clipfs::syncFolder(h_.get());
  return {};
}

Status winPin::Rename(std::string_view from, std::string_view to) {
  if (!clipNameAllowed(to)) return fail(rejected());
  struct stat st{};
  auto p = pathOpen(from, &st);
  if (!p) return fail(p.error());
  std::string a(from), b(to);
  if (::renameat2(h_.get(), a.c_str(), h_.get(), b.c_str(), RENAME_NOREPLACE) != 0)
    return fail(Error::lastOS("rename", a));
  struct stat after{};
  if (::fstatat(h_.get(), b.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || after.st_ino != st.st_ino)
    return fail(rejected());
  // A clip told "ready" keeps its name through a power cut.
  clipfs::syncFolder(h_.get());
  return {};
}

Status winPin::FixAccess(std::string_view name) {
  struct stat st{};
  auto p = pathOpen(name, &st);
  if (!p) {
    if (p.error().is(errClipRejected) || p.error().isErrno(ENOENT)) return {};
    return fail(p.error());
  }
  if (sidOfUID(st.st_uid) != svc_) return {};  // files of other owners are left alone
  auto folder = readFolderSD(h_.get(), svc_);
  if (!folder) return fail(folder.error());
  if (!clipDaclOK(folder->ACEs, folder->Protected, svc_, by_).first) return fail(Error(errRootACL));
  // What the folder's default ACL gives a new 0640 file.
  std::string dproc = "/proc/self/fd/" + std::to_string(h_.get());
  std::string fproc = "/proc/self/fd/" + std::to_string(p->get());
  acl_t want = acl_get_file(dproc.c_str(), ACL_TYPE_DEFAULT);
  if (!want) return fail(Error::lastOS("acl_get_file"));
  acl_entry_t e;
  bool hasMask = false;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(want, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    hasMask = hasMask || tag == ACL_MASK;
  }
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(want, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    acl_permset_t ps;
    acl_get_permset(e, &ps);
    if (tag == ACL_USER_OBJ) acl_delete_perm(ps, ACL_EXECUTE);
    if (tag == ACL_OTHER) acl_clear_perms(ps);
    if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !hasMask)) acl_delete_perm(ps, ACL_WRITE), acl_delete_perm(ps, ACL_EXECUTE);
    acl_set_permset(e, ps);
  }
  acl_t got = acl_get_file(fproc.c_str(), ACL_TYPE_ACCESS);
  Status res{};
  if (!got) res = fail(Error::lastOS("acl_get_file"));
  else if (acl_cmp(want, got) != 0) {
    if (acl_set_file(fproc.c_str(), ACL_TYPE_ACCESS, want) != 0) res = fail(Error::lastOS("acl_set_file"));
    else env_.log("клип: права файла клипа приведены к унаследованным от папки");
  }
  if (got) acl_free(got);
  acl_free(want);
  return res;
}

void winPin::Close() {
  ignoreError(watch_.close(), "the pin is given up: nothing was written through it");
  ignoreError(h_.close(), "the pin is given up: nothing was written through it");
}

clipPinInfo winPin::Info() const {
  std::lock_guard lk(infoMu_);
  return info_;
}

std::optional<Error> winPin::Recheck() {
  auto e = verifyClipPinSecurity(h_.get(), by_, svc_);
  if (!e) return std::nullopt;
  const clipDirError* d = clipDirErrorOf(*e);
  std::string state = d && d->Code == "CLIPS_DIR_OWNER" ? "replaced" : d && d->Code == "CLIPS_DIR_ACL" ? "acl_changed" : "unavailable";
  return clipRootErr(state, *e);
}

// ---- opening pins ----

namespace {

clipPinInfo pinInfoOf(const clipHandleInfo& h) {
  clipPinInfo p;
  size_t slash = h.Final.rfind('/');
  p.Parent = slash == std::string::npos || slash == 0 ? "" : h.Final.substr(0, slash);
  p.Dir = h.Final;
  p.Vol = h.VolumeRoot;
  p.Vsn = h.VolumeSerial;
  p.Fid = h.FileID;
  return p;
}

Error plain(std::string t) { return Error::text(std::move(t)); }

// The state for a folder found by identity that the inspection refuses (never a verdict of
// "gone"): unreadable facts make it "unavailable", everything else "replaced".
std::string inspectState(const Error& e) {
  auto d = clipDirErrorOf(e);
  return d && d->Code == "CLIPS_DIR_NO_ACCESS" ? "unavailable" : "replaced";
}

Error trashErr(const std::string& path) { return clipRootErr("unavailable", plain("подпапка перенесена в корзину: " + path)); }

uint64_t volumeSerialOf(int fd, const mountEntry& m) {
  auto u = fdVolumeUUID(fd, m);
  return u ? clipVolumeSerial(*u) : 0;
}

uint64_t fidIno(const clipFileID& id) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | id[size_t(i)];
  return v;
}

uint32_t fidGen(const clipFileID& id) {
  uint32_t v = 0;
  for (int i = 11; i >= 8; i--) v = (v << 8) | id[size_t(i)];
  return v;
}

// The layouts of the directory handles this host rebuilds from an inode number and generation:
// ext2/3/4 (type 1: 32-bit inode, generation), btrfs (0x4d: 64-bit object id, subvolume id,
// generation) and xfs (0x81: 64-bit inode, generation).
struct handleLayout {
  int type;
  unsigned bytes, inoAt, inoLen, genAt;
};
constexpr handleLayout kHandleLayouts[] = {{1, 8, 0, 4, 4}, {0x4d, 20, 0, 8, 16}, {0x81, 12, 0, 8, 8}};

uint64_t getLE(const unsigned char* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void putLE(unsigned char* p, unsigned n, uint64_t v) {
  for (unsigned i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}

struct foundFolder {
  std::optional<std::string> path;  // where the folder with that identity is now
  bool absent = false;              // known to be nowhere on the volume
};

// By file handle: the mount root's own handle is the template, checked against the root's inode
// and generation before the folder's are put in. Result: the path, "stale" (no such folder:
// absent), or nothing (not permitted, or a layout this host does not know).
std::optional<foundFolder> byHandle(int mfd, const clipFileID& fid, const clipPinEnv& env) {
  struct {
    file_handle h;
    unsigned char bytes[MAX_HANDLE_SZ];
  } fh{};
  fh.h.handle_bytes = MAX_HANDLE_SZ;
  int mnt = 0;
  if (::name_to_handle_at(mfd, "", &fh.h, &mnt, AT_EMPTY_PATH) != 0) return std::nullopt;
  const handleLayout* l = nullptr;
  for (const auto& c : kHandleLayouts)
    if (c.type == fh.h.handle_type && c.bytes == fh.h.handle_bytes) l = &c;
  if (!l) return std::nullopt;
  auto rootID = fdFileID(mfd);
  if (!rootID || getLE(fh.h.f_handle + l->inoAt, l->inoLen) != fidIno(*rootID) ||
      uint32_t(getLE(fh.h.f_handle + l->genAt, 4)) != fidGen(*rootID))
    return std::nullopt;
  uint64_t ino = fidIno(fid);
  if (l->inoLen < 8 && ino >> (8 * l->inoLen)) return std::nullopt;
  putLE(fh.h.f_handle + l->inoAt, l->inoLen, ino);
  putLE(fh.h.f_handle + l->genAt, 4, fidGen(fid));
  auto open = env.openByHandle ? env.openByHandle : [](int m, file_handle* h, int fl) { return ::open_by_handle_at(m, h, fl); };
  // The kernel takes no O_PATH descriptor as the mount's.
  int rfd = ::openat(mfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return std::nullopt;
  clipFD readable(rfd);
  // Only a find is trusted: a stale handle may only mean a folder in another btrfs subvolume than
  // the template's, and a folder deleted while something holds it has no name; either way the
  // search decides whether the folder is nowhere on the volume.
  int fd = open(rfd, &fh.h, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  clipFD h(fd);
  auto fin = clipFinalName(fd);
  if (!fin) return std::nullopt;
  return foundFolder{*fin, false};
}

// A bounded breadth-first search of the volume, never through a link or into another mount.
foundFolder bySearch(int mfd, const std::string& mountPoint, const clipFileID& fid) {
  struct stat root{};
  if (::fstat(mfd, &root) != 0) return {};
  const uint64_t ino = fidIno(fid);
  const auto until = std::chrono::steady_clock::now() + kClipSearchTime;
  std::vector<std::pair<std::string, size_t>> queue{{"", 0}};
  bool complete = true;
  for (size_t at = 0; at < queue.size(); at++) {
    if (at >= kClipSearchDirs || std::chrono::steady_clock::now() > until) return {std::nullopt, false};
    auto [rel, depth] = queue[at];
    auto d = openBeneath(mfd, rel, O_RDONLY | O_DIRECTORY);
    if (!d) {
      complete = false;
      continue;
    }
    int dup = ::fcntl(d->get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!dir) {
      if (dup >= 0) ::close(dup);
      complete = false;
      continue;
    }
    for (;;) {
      if (std::chrono::steady_clock::now() > until) {
        ::closedir(dir);
        return {std::nullopt, false};
      }
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        if (errno) complete = false;
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
      struct stat st{};
      if (::fstatat(d->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        complete = false;  // not looked at: the folder may be there
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (st.st_dev != root.st_dev) {
        complete = false;  // another mount or btrfs subvolume, not searched: the folder may be there
        continue;
      }
      std::string child = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
      if (st.st_ino == ino) {
        auto c = openBeneath(mfd, child, O_RDONLY | O_DIRECTORY);
        auto id = c ? fdFileID(c->get()) : Result<clipFileID>(fail(c.error()));
        if (id && *id == fid) {
          ::closedir(dir);
          return {clipJoin(mountPoint, child), false};
        }
      }
      if (depth + 1 < kClipSearchDepth && queue.size() < kClipSearchDirs) queue.emplace_back(std::move(child), depth + 1);
      else complete = false;
    }
    ::closedir(dir);
  }
  return {std::nullopt, complete};
}

// The folder of that identity on the volume mounted at mfd: by handle where permitted, else searched.
foundFolder findClipFolder(int mfd, const std::string& point, const clipFileID& fid, const clipPinEnv& env) {
  if (auto h = byHandle(mfd, fid, env)) return *h;
  return bySearch(mfd, point, fid);
}

}  // namespace

std::optional<Error> winPin::Place() {
  std::lock_guard lk(placeMu_);
  if (watch_) {
    alignas(inotify_event) char buf[4096];
    for (int i = 0; i < 64; i++) {  // bounded: a watch of one folder has few events
      ssize_t n = ::read(watch_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) deleted_ = true;
        off += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
  }
  if (deleted_) return clipRootErr("unavailable", plain("подпапка удалена"));
  std::string dir = Info().Dir;
  char path[4096];
  std::string self = "/proc/self/fd/" + std::to_string(h_.get());
  ssize_t n = ::readlink(self.c_str(), path, sizeof path);
  if (n > 0 && size_t(n) < sizeof path && std::string_view(path, size_t(n)) == dir) return std::nullopt;
  auto f = clipForbiddenPlaces();
  if (!f) return clipRootErr("unavailable", f.error());
  auto ih = inspectClipHandle(h_.get(), "", true, *f);
  if (!ih) return clipRootErr(inspectState(ih.error()), ih.error());
  if (clipTrashPlace(ih->Final)) return trashErr(ih->Final);
  clipPinInfo now = pinInfoOf(*ih);
  std::lock_guard ik(infoMu_);
  if (now.Vsn != info_.Vsn || now.Fid != info_.Fid) return clipRootErr("replaced", plain("идентичность подпапки изменилась"));
  info_.Parent = now.Parent;
  info_.Dir = now.Dir;
  return std::nullopt;
}

Result<std::shared_ptr<clipPin>> openClipRootByPath(const std::string& canon, std::string_view by,
                                                    std::string_view svc, const clipPinEnv& env) {
  auto f = clipForbiddenPlaces();
  if (!f) return fail(f.error());
  if (auto e = f->check(canon)) return fail(*e);
  if (auto e = clipDriveTypeRule(clipDriveTypeOf(canon))) return fail(*e);
  std::string sub = clipJoin(canon, kClipsSubdir);
  // The folder first, then the subfolder from it: a missing folder and a missing subfolder
  // are different answers.
  auto parent = openClipPath(canon, O_PATH | O_DIRECTORY);
  if (!parent) {
    const Error& e = parent.error();
    if (clipDirErrorOf(e)) return fail(e);
    if (e.isErrno(ENOENT) || e.isErrno(ENOTDIR)) return fail(clipDirErr("CLIPS_DIR_NOT_FOUND", "", "папка не найдена"));
    if (e.isErrno(ENAMETOOLONG)) return fail(clipDirErr("CLIPS_DIR_INVALID", "", "недопустимое имя"));
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "подпапка не открыта: " + e.message(), &e));
  }
  auto h = openBeneath(parent->get(), kClipsSubdir, O_RDONLY | O_DIRECTORY);
  if (!h) {
    const Error& e = h.error();
    if (e.isErrno(ENOENT)) return fail(clipDirErr("CLIPS_DIR_NOT_PREPARED", "", "подпапка не создана"));
    struct stat st{};
    bool link = ::fstatat(parent->get(), std::string(kClipsSubdir).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    if (link || e.isErrno(ELOOP) || e.isErrno(EXDEV))
      return fail(clipDirErr("CLIPS_DIR_REPARSE", "", "папка — ссылка или точка монтирования"));
    if (e.isErrno(ENOTDIR)) return fail(clipDirErr("CLIPS_DIR_INVALID", "", "это не папка"));
    return fail(clipDirErr("CLIPS_DIR_NO_ACCESS", "", "подпапка не открыта: " + e.message(), &e));
  }
  auto info = inspectClipHandle(h->get(), sub, true, *f);
  if (!info) return fail(info.error());
  if (auto e = verifyClipPinSecurity(h->get(), by, svc)) return fail(*e);
  return std::shared_ptr<clipPin>(
      std::make_shared<winPin>(std::move(*h), std::string(by), std::string(svc), pinInfoOf(*info), env));
}

Result<std::shared_ptr<clipPin>> openClipRootByID(const clipRootRec& rec, std::string_view svc, const clipPinEnv& env) {
  if (!rec.Vol.starts_with("\\\\?\\Volume{") || !rec.Vol.ends_with("}\\") || rec.Vol.find('\0') != std::string::npos)
    return fail(clipRootErr("replaced", plain("том в clip_storage недопустим")));
  auto mounts = readMounts();
  if (!mounts) return fail(clipRootErr("unavailable", plain("том не найден: " + mounts.error().message())));
  // The mount of that volume: a whole file system (not a bind of a folder) with that UUID.
  clipFD mfd;
  const mountEntry* mount = nullptr;
  for (const auto& m : *mounts) {
    int t = driveTypeOfFS(m.fstype);
    if ((t != driveFixed && t != driveRemovable) || mountIsSubst(m)) continue;
    int fd = ::open(m.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    clipFD c(fd);
    auto id = fdMountID(fd);
    if (!id || *id != m.id) continue;
    auto u = fdVolumeUUID(fd, m);
    if (u && clipVolumeString(*u) == rec.Vol) {
      mfd = std::move(c);
      mount = &m;
      break;
    }
  }
  if (!mount) return fail(clipRootErr("unavailable", plain("том не найден: " + rec.Vol)));
  auto f = clipForbiddenPlaces();
  if (!f) return fail(clipRootErr("unavailable", f.error()));
  // Where the folder should be beneath the mount: its stored place, else (the volume mounted
  // elsewhere now) the stored path's trailing segments.
  std::vector<std::string> rels;
  auto segs = clipSegs(rec.Dir);
  bool stored = clipPathWithin(rec.Dir, mount->point);
  if (stored) {
    std::string r = rec.Dir.substr(mount->point.size() == 1 ? 1 : mount->point.size());
    while (!r.empty() && r[0] == '/') r.erase(0, 1);
    rels.push_back(r);
  } else {
    for (size_t k = 1; k < segs.size(); k++) {
      std::string r;
      for (size_t i = k; i < segs.size(); i++) r += (r.empty() ? "" : "/") + segs[i];
      rels.push_back(r);
    }
  }
  std::optional<Error> firstErr;
  auto note = [&](Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  // One place beneath the mount: `parentRel` holds the subfolder under `name`. A folder of
  // another identity there is a verdict only at the stored place.
  auto tryAt = [&](const std::string& parentRel, const std::string& name,
                   bool verdict) -> std::optional<Result<std::shared_ptr<clipPin>>> {
    auto parent = openBeneath(mfd.get(), parentRel, O_PATH | O_DIRECTORY);
    if (!parent) {
      if (parent.error().isErrno(EACCES)) note(clipRootErr("acl_changed", parent.error()));
      return std::nullopt;
    }
    auto h = openBeneath(parent->get(), name, O_RDONLY | O_DIRECTORY);
    if (!h) {
      const Error& e = h.error();
      if (e.isErrno(EACCES)) note(clipRootErr("acl_changed", e));
      else if (e.isErrno(ELOOP) || e.isErrno(EXDEV) || e.isErrno(ENOTDIR))
        note(clipRootErr("replaced", clipDirErr("CLIPS_DIR_REPARSE", "", "папка — ссылка или точка монтирования")));
      return std::nullopt;
    }
    std::string path = clipJoin(clipJoin(mount->point, parentRel), name);
    auto info = inspectClipHandle(h->get(), path, true, *f);
    if (!info) {
      note(clipRootErr(inspectState(info.error()), info.error()));
      return std::nullopt;
    }
    if (info->VolumeSerial != rec.Vsn || info->FileID != rec.Fid) {
      if (verdict) note(clipRootErr("replaced", plain("идентичность подпапки изменилась")));
      return std::nullopt;
    }
    if (clipTrashPlace(info->Final)) return fail(trashErr(info->Final));
    auto pin = std::make_shared<winPin>(std::move(*h), rec.By, std::string(svc), pinInfoOf(*info), env);
    if (auto e = pin->Recheck()) {
      auto d = clipRootErrOf(*e);
      if (d && d->State == "acl_changed") return fail(clipRootErr("acl_changed", *e->cause(), pin));
      pin->Close();
      return fail(*e);
    }
    return std::shared_ptr<clipPin>(pin);
  };
  for (const auto& rel : rels)
    if (auto r = tryAt(rel, std::string(kClipsSubdir), stored)) return std::move(*r);
  if (firstErr) return fail(*firstErr);

  // Not at its place: renamed or moved within the volume, or deleted. Found by identity, it is
  // opened again by its path like any other place.
  auto found = findClipFolder(mfd.get(), mount->point, rec.Fid, env);
  if (found.path) {
    std::string rel = found.path->substr(std::min(found.path->size(), mount->point.size()));
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    size_t slash = rel.rfind('/');
    std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (!name.empty() && clipPathWithin(*found.path, mount->point)) {
      if (auto r = tryAt(parentRel, name, true)) return std::move(*r);
    }
    if (firstErr) return fail(*firstErr);
    return fail(clipRootErr("unavailable", plain("подпапка найдена, но не открылась по пути: " + *found.path)));
  }
  // The volume is the stored one (its UUID, hence its serial): a folder known to be nowhere on
  // it is gone; one that could not be looked for everywhere is only unavailable.
  if (found.absent && volumeSerialOf(mfd.get(), *mount) == rec.Vsn)
    return fail(clipRootErr("gone", plain("подпапки больше нет на томе " + rec.Vol)));
  return fail(clipRootErr("unavailable", plain("подпапка не найдена на томе " + rec.Vol)));
}

}  // namespace krv
