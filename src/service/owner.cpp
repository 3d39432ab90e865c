#include "service/owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "clipstore/clip_acl.h"
#include "core/files.h"
#include "core/json.h"

namespace krv {

namespace {

constexpr size_t kOwnerFileCap = 64 * 1024;
constexpr uid_t kNobody = 65534;
// systemd's DynamicUser= range: such accounts come and go with their unit.
constexpr uid_t kDynamicMin = 61184, kDynamicMax = 65519;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

ownerFileKey keyOf(const struct statx& s) {
  ownerFileKey k;
  k.dev = (uint64_t(s.stx_dev_major) << 32) | s.stx_dev_minor;
  k.ino = s.stx_ino;
  k.size = int64_t(s.stx_size);
  k.mtimeSec = s.stx_mtime.tv_sec;
  k.mtimeNsec = s.stx_mtime.tv_nsec;
  k.ctimeSec = s.stx_ctime.tv_sec;
  k.ctimeNsec = s.stx_ctime.tv_nsec;
  k.regular = S_ISREG(s.stx_mode);
  return k;
}

constexpr unsigned kKeyMask = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

}  // namespace

bool matchesSIDRe(std::string_view sid) {
  if (!sid.starts_with("S-1-")) return false;
  std::string_view rest = sid.substr(4);
  int parts = 0;
  while (true) {
    auto dash = rest.find('-');
    if (!allDigits(rest.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return parts >= 2;
}

bool matchesUserSIDRe(std::string_view sid) {
  constexpr std::string_view prefix = "S-1-22-1-";
  if (!sid.starts_with(prefix)) return false;
  std::string_view n = sid.substr(prefix.size());
  return n.size() <= 10 && allDigits(n);
}

uidRange parseLoginDefsUIDRange(std::string_view text) {
  uidRange r;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto word = [&line]() {
      auto b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return std::string_view();
      line = line.substr(b);
      auto e = line.find_first_of(" \t\r");
      auto w = line.substr(0, e);
      line = e == std::string_view::npos ? std::string_view() : line.substr(e);
      return w;
    };
    auto key = word();
    if (key.empty() || key.front() == '#') continue;
    auto val = word();
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
    if (val.empty() || ec != std::errc() || p != val.data() + val.size()) continue;
    if (key == "UID_MIN") r.min = v;
    if (key == "UID_MAX") r.max = v;
  }
  return r;
}

uidRange loginUIDRange() {
  static const uidRange r = [] {
    auto text = readFileCapped(kLoginDefsPath, 1 << 20);
    return text ? parseLoginDefsUIDRange(*text) : uidRange{};
  }();
  return r;
}

bool isUserAccountUID(uid_t uid, const uidRange& range) {
  if (uid < range.min || uid > range.max) return false;
  if (uid == kNobody) return false;
  return uid < kDynamicMin || uid > kDynamicMax;
}

bool isUserAccountSID(std::string_view sid) {
  if (!matchesUserSIDRe(sid)) return false;
  std::string_view n = sid.substr(9);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || v > 0xFFFFFFFEu) return false;  // (uid_t)-1 is no account
  return isUserAccountUID(uid_t(v), loginUIDRange());
}

Result<std::string> lookupAccountSID(std::string_view sid) {
  auto uid = uidOfSID(sid);
  if (!uid) return fail(errAccountUnknown);
  long cap = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(cap > 0 ? size_t(cap) : 4096);
  while (true) {
    passwd pw{};
    passwd* out = nullptr;
    int rc = ::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::withCause(std::string(errAccountUnknown.text), Error::os(rc, "getpwuid_r")));
    if (!out || !out->pw_name || !*out->pw_name) return fail(errAccountUnknown);
    return std::string(out->pw_name);
  }
}

Result<ownerFileKey> statOwnerFile(const std::string& path) {
  struct statx s {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kKeyMask, &s) != 0)
    return fail(Error::lastOS("statx", path));
  return keyOf(s);
}

Result<ownerFileRead> readOwnerFileNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A link at the name: O_NOFOLLOW answers ELOOP; it is no regular file either.
    if (errno == ELOOP) return fail(errOwnerNotRegular);
    return fail(Error::lastOS("open", path));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct statx s {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kKeyMask, &s) != 0)
    return fail(Error::lastOS("statx", path));
  ownerFileRead r;
  r.key = keyOf(s);
  if (!r.key.regular) return fail(errOwnerNotRegular);
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastOS("read", path));
    }
    if (n == 0) break;
    if (r.data.size() + size_t(n) > kOwnerFileCap) return fail(Error::os(EFBIG, "read " + path));
    r.data.append(chunk, size_t(n));
  }
  return r;
}

std::string ownerFileBytes(std::string_view sid) {
  std::string out = R"({"sid":")";
  out += sid;
  out += R"(","version":1})";
  return out;
}

std::optional<std::string> parseOwnerFile(std::string_view data) {
  auto j = parseJson(data);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("version");
  if (it == j->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() == 0) return std::nullopt;
  } else if (it->is_number_integer()) {
    if (it->get<int64_t>() <= 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto sid = member<std::string>(*j, "sid");
  if (!sid || !matchesSIDRe(*sid)) return std::nullopt;
  return sid;
}

ownerStore::ownerStore(std::string path) : path_(std::move(path)) {}

void ownerStore::refreshLocked() {
  auto k = statFile(path_);
  if (!k) {
    sid_.clear();
    broken_ = !k.error().isErrno(ENOENT);
    present_ = false;
    return;
  }
  if (!k->regular) {
    // Never read through a link or from a device; the entry must go before anyone owns the host.
    sid_.clear();
    broken_ = true;
    present_ = false;
    return;
  }
  if (present_ && *k == key_) return;
  key_ = *k;
  present_ = true;
  sid_.clear();
  broken_ = false;
  auto r = readOwnerFile(path_);
  if (!r) {
    broken_ = true;
    present_ = false;
    return;
  }
  // The key of the file actually read: if it was swapped between the status query and the open,
  // the next call compares against what was parsed here.
  key_ = r->key;
  auto sid = parseOwnerFile(r->data);
  if (!sid) {
    broken_ = true;
    return;
  }
  sid_ = std::move(*sid);
}

std::string ownerStore::Owner() {
  std::lock_guard lk(mu_);
  refreshLocked();
  return sid_;
}

bool ownerStore::IsOwner(std::string_view sid) {
  if (sid.empty()) return false;
  return Owner() == sid;
}

bool ownerStore::Broken() {
  std::lock_guard lk(mu_);
  refreshLocked();
  return broken_;
}

Result<std::string> ownerStore::PinIfNone(const std::string& sid) {
  if (!isUserAccountSID(sid)) return fail(errOwnerNotUser);
  std::lock_guard lk(mu_);
  refreshLocked();
  if (broken_) return fail(errOwnerBroken);
  if (!sid_.empty()) return sid_;
  if (auto st = writeFileAtomic(path_, ownerFileBytes(sid)); !st)
    return fail(Error::wrap(errOwnerNotPinned.text, st.error()).setId(errOwnerNotPinned));
  present_ = false;
  refreshLocked();
  if (sid_.empty()) return fail(errOwnerNotReadBack);
  return sid_;
}

ownerStore::description ownerStore::Describe() { return DescribeOwner(Owner()); }

ownerStore::description ownerStore::DescribeOwner(const std::string& sid) {
  if (sid.empty()) return {};
  // The lookup reads the user database (and may ask other services); the name of the same owner
  // is kept while that database's file stays the same.
  const std::optional<fileStamp> key = stampOf(passwdPath);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(nameMu_);
    if (key && nameKey_ && *key == *nameKey_ && nameSID_ == sid && now - nameAt_ < nameMaxAge) return name_;
  }
  auto name = lookupAccount ? lookupAccount(sid) : Result<std::string>(fail(errAccountUnknown));
  description d = !name || name->empty() ? description{sid, true} : description{*name, false};
  std::lock_guard lk(nameMu_);
  nameSID_ = sid;
  nameKey_ = key;
  nameAt_ = now;
  name_ = d;
  return d;
}

Status resetOwner(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kOwnerFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::lastOS("unlink", path));
  return {};
}

}  // namespace krv
