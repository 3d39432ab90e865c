#include "clipstore/clip_dir.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "clipstore/clip_handle.h"
#include "clipstore/clip_mount.h"
#include "core/datadir.h"
#include "core/text.h"

namespace krv {

Error clipDirErr(std::string code, std::string reason, std::string msg, const Error* cause) {
  auto d = std::make_shared<clipDirError>();
  d->Code = code;
  d->Reason = std::move(reason);
  d->Msg = msg;
  Error e = Error::withDetail(code + ": " + msg, d, cause);
  e.setCode(std::move(code));
  return e;
}

const clipDirError* clipDirErrorOf(const Error& e) { return e ? e.as<clipDirError>() : nullptr; }

namespace {

Error invalid(std::string msg) { return clipDirErr("CLIPS_DIR_INVALID", "", std::move(msg)); }
Error forbidden(std::string reason, std::string msg) {
  return clipDirErr("CLIPS_DIR_FORBIDDEN", std::move(reason), std::move(msg));
}

// Code points of valid UTF-8, or false on the first invalid sequence.
bool decodeUTF8(std::string_view s, std::vector<UChar32>* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    if (out) out->push_back(c);
  }
  return true;
}

size_t utf16Units(std::string_view s) {
  std::vector<UChar32> cps;
  decodeUTF8(s, &cps);
  size_t n = 0;
  for (UChar32 c : cps) n += U16_LENGTH(c);
  return n;
}

bool segEqual(std::string_view a, std::string_view b) { return a == b || clipFold(a) == clipFold(b); }

}  // namespace

std::string mapUTF8(std::string_view s, int32_t (*map)(int32_t)) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0) {
      uint8_t buf[4];
      int32_t k = 0;
      UBool err = false;
      U8_APPEND(buf, k, 4, map(c), err);
      if (!err) {
        out.append(reinterpret_cast<const char*>(buf), size_t(k));
        continue;
      }
    }
    out.append(s.substr(size_t(start), size_t(i - start)));  // kept as it stands
  }
  return out;
}

std::string clipFold(std::string_view s) {
  return mapUTF8(s, [](int32_t c) { return int32_t(u_foldCase(c, U_FOLD_CASE_DEFAULT)); });
}

bool clipReservedName(std::string_view seg) {
  std::string_view base = seg.substr(0, seg.find('.'));
  base = trimRightSpace(base, " ");
  std::string up(base);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  static const char* fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* f : fixed)
    if (up == f) return true;
  if (up.size() < 4 || (up.substr(0, 3) != "COM" && up.substr(0, 3) != "LPT")) return false;
  std::string_view rest = std::string_view(up).substr(3);
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

Result<std::string> parseClipDir(std::string_view raw) {
  if (raw.empty()) return fail(invalid("путь пуст"));
  if (!decodeUTF8(raw, nullptr)) return fail(invalid("путь не в UTF-8"));
  if (raw[0] != '/') return fail(invalid("ожидается полный путь вида /папка"));
  if (raw == "/") return std::string("/");
  std::string_view rest = raw.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return fail(invalid("пустой компонент пути"));
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t end = rest.find('/', pos);
    std::string_view seg = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (seg.empty()) return fail(invalid("пустой компонент пути"));
    if (seg == "." || seg == "..") return fail(invalid("компоненты . и .. не допускаются"));
    if (seg.back() == '.' || seg.back() == ' ') return fail(invalid("имя не может кончаться точкой или пробелом"));
    for (char c : seg)
      if (uint8_t(c) < 0x20 || std::string_view("<>\"|?*:\\").find(c) != std::string_view::npos)
        return fail(invalid("недопустимый символ в имени"));
    if (clipReservedName(seg)) return fail(invalid("зарезервированное имя устройства"));
    out += '/';
    out += seg;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (utf16Units(out) > 200) return fail(invalid("путь длиннее 200 знаков"));
  return out;
}

Result<std::string> canonClipDir(std::string_view raw) {
  auto p = parseClipDir(raw);
  if (!p) return p;
  // The full-path conversion is lexical on purpose (never realpath: links are judged on the
  // open descriptor, not resolved away here).
  std::string full = cleanPath(*p);
  if (full.empty() || full[0] != '/') return fail(invalid("путь не разобран"));
  if (!clipPathEqual(full, *p)) return fail(invalid("путь не канонический"));
  return p;
}

bool clipTrashPlace(std::string_view path) {
  auto segs = clipSegs(path);
  for (size_t i = 0; i < segs.size(); i++) {
    const std::string& g = segs[i];
    if (g == ".Trash") return true;
    if (g.size() > 7 && g.starts_with(".Trash-") &&
        g.find_first_not_of("0123456789", 7) == std::string::npos)
      return true;
    if (g == "Trash" && i >= 2 && segs[i - 1] == "share" && segs[i - 2] == ".local") return true;
  }
  return false;
}

bool clipPathWithin(std::string_view p, std::string_view prefix) {
  auto ps = clipSegs(p), fs = clipSegs(prefix);
  if (fs.empty() || fs.size() > ps.size()) return false;
  for (size_t i = 0; i < fs.size(); i++)
    if (!segEqual(ps[i], fs[i])) return false;
  return true;
}

bool clipPathEqual(std::string_view a, std::string_view b) {
  return clipSegs(a).size() == clipSegs(b).size() && clipPathWithin(a, b);
}

std::optional<std::string> clipDirNested(std::string_view candidate, const std::vector<std::string>& others) {
  for (const auto& o : others) {
    if (clipPathEqual(candidate, o)) continue;
    if (clipPathWithin(candidate, o) || clipPathWithin(o, candidate)) return o;
  }
  return std::nullopt;
}

std::optional<Error> clipForbidden::check(std::string_view place) const {
  auto segs = clipSegs(place);
  if (segs.empty()) return forbidden("system", "пустой путь");
  if (segs.size() == 1) return forbidden("volume_root", "корень тома");
  const std::string* mount = nullptr;  // the deepest mount point holding the place
  size_t mountSegs = 1;
  for (const auto& m : Mounts) {
    if (clipPathEqual(place, m)) return forbidden("volume_root", "корень тома");
    size_t n = clipSegs(m).size();
    if (clipPathWithin(place, m) && n >= mountSegs) mount = &m, mountSegs = n;
  }
  if (!DataDir.empty() && clipPathWithin(place, DataDir))
    return forbidden("data_dir", "каталог данных программы: используйте «По умолчанию»");
  for (const auto& t : Tree)
    if (clipPathWithin(place, t)) return forbidden("system", "системный каталог");
  (void)mount;
  if (segs.size() > mountSegs) {
    for (const auto& r : RootNames)
      if (segEqual(segs[mountSegs], r)) return forbidden("system", "системный каталог тома");
  }
  if (!ProfilesRoot.empty() && clipPathWithin(place, ProfilesRoot)) {
    size_t n = clipSegs(ProfilesRoot).size();
    if (segs.size() == n) return forbidden("profile", "каталог профилей");
    if (segs.size() == n + 1) {
      for (const auto& ok : ProfilesOK)
        if (segEqual(segs.back(), ok)) return std::nullopt;
      return forbidden("profile", "корень профиля пользователя");
    }
  }
  return std::nullopt;
}

Result<clipForbidden> clipForbiddenPlaces() {
  clipForbidden f;
  f.Tree = {"/usr", "/opt", "/var", "/etc", "/boot", "/root", "/srv", "/bin",
            "/sbin", "/lib", "/lib64", "/dev", "/proc", "/sys", "/run"};
  f.ProfilesRoot = "/home";
  f.DataDir = cleanPath(serviceDataDir());
  auto mounts = readMounts();
  if (!mounts) return fail(forbidden("places", "список запрещённых мест не построен"));
  for (const auto& m : *mounts)
    if (m.point != "/") f.Mounts.push_back(m.point);
  return f;
}

std::optional<Error> clipDriveTypeRule(int t) {
  switch (t) {
    case driveUnknown:
    case driveOptical:
    case driveRAM:
      return forbidden("drive_type", "оптический, RAM- или неопознанный диск");
    case driveNoRoot:
      return clipDirErr("CLIPS_DIR_NOT_FOUND", "", "такого тома нет");
    case driveRemote:
      return clipDirErr("CLIPS_DIR_NETWORK", "", "сетевой диск");
    default:
      return std::nullopt;
  }
}

std::optional<Error> decideClipVolume(int driveType, uint32_t fsFlags) {
  if (auto e = clipDriveTypeRule(driveType)) return e;
  if (!(fsFlags & kFSPersistentACLs))
    return clipDirErr("CLIPS_DIR_FILESYSTEM", "", "файловая система без прав доступа NTFS");
  return std::nullopt;
}

clipDirEnv clipDirEnv::system() {
  return {clipForbiddenPlaces, clipDriveTypeOf, diskFreeBytes, clipFolderMissing};
}

std::string clipJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<clipDirCheckResult> checkClipDir(std::string_view raw, const clipDirEnv& env) {
  auto canon = canonClipDir(raw);
  if (!canon) return fail(canon.error());
  auto f = env.forbidden();
  if (!f) return fail(f.error());
  if (auto e = f->check(*canon)) return fail(*e);
  if (auto e = clipDriveTypeRule(env.driveType(*canon))) return fail(*e);
  // A folder that is not there cannot be chosen: the check says so rather than promise a place.
  if (env.missing)
    if (auto e = env.missing(*canon)) return fail(*e);
  clipDirCheckResult r{*canon, clipJoin(*canon, kClipsSubdir), 0};
  if (env.freeBytes)
    if (auto fb = env.freeBytes(*canon)) r.FreeBytes = *fb;
  return r;
}

}  // namespace krv
