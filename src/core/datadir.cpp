#include "core/datadir.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/json.h"

namespace krv {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config.
Result<std::string> userConfigDir() {
  std::string x = envOr("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string home = envOr("HOME");
  if (!home.empty()) return joinPath(home, ".config");
  return fail(Error::text("не заданы $LOCALAPPDATA, $XDG_CONFIG_HOME и $HOME"));
}

// The parent of the per-user folders: $LOCALAPPDATA when set, else the configuration folder.
Result<std::string> userBaseDir() {
  std::string l = envOr("LOCALAPPDATA");
  if (!l.empty()) return l;
  return userConfigDir();
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR, "mkdir " + path));
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir", path));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR, "mkdir " + path));
  return {};
}

// A JSON number literal exactly as the JSON grammar writes it.
bool isJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') ++i;
  else while (digit(i)) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A fresh string rather than an assignment to `out`: GCC 12 reports a false -Wrestrict on
  // assigning a literal to a string that may hold data (its bug 105329).
  if (out.empty()) return std::string(".");
  return out;
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return fail(Error::lastOS("getcwd"));
    buf.resize(buf.size() * 2);
  }
  return cleanPath(joinPath(buf.data(), path));
}

Result<std::string> dataDirPath(std::string_view flag) {
  auto prefix = [](const Error& e) { return fail(Error::wrap("каталог данных не определён", e)); };
  if (!flag.empty()) {
    auto p = absPath(flag);
    if (!p) return prefix(p.error());
    return p;
  }
  auto base = userBaseDir();
  if (!base) return prefix(base.error());
  auto p = absPath(joinPath(*base, "korvane-host"));
  if (!p) return prefix(p.error());
  return p;
}

Result<std::string> resolveDataDir(std::string_view flag) {
  auto p = dataDirPath(flag);
  if (!p) return p;
  if (auto s = mkdirAll(*p, 0700); !s) return fail(Error::wrap("каталог данных", s.error()));
  return p;
}

Result<std::string> agentStateDir() {
  auto prefix = [](const Error& e) { return fail(Error::wrap("каталог состояния агента не определён", e)); };
  auto base = userBaseDir();
  if (!base) return prefix(base.error());
  auto p = absPath(joinPath(*base, "Korvane"));
  if (!p) return prefix(p.error());
  return p;
}

std::string serviceDataDir() {
  std::string pd = envOr("ProgramData");
  if (!pd.empty()) {
    if (auto p = absPath(joinPath(pd, "Korvane"))) return *p;
  }
  return "/var/lib/Korvane";
}

std::optional<double> peekVersion(std::string_view doc) {
  auto j = parseJson(doc);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("version");
  if (it == j->end()) return std::nullopt;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (!isJSONNumber(s)) return std::nullopt;
    errno = 0;
    v = std::strtod(s.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

Result<std::string> newUUIDv4() {
  unsigned char b[16];
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastOS("генератор случайных чисел"));
    }
    got += size_t(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

bool isUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

Result<installIdentity> loadInstallID(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, "install.json");
  auto prefix = [](const Error& e) { return fail(Error::wrap("install.json", e)); };
  // A file over the cap cannot be an install file: it counts as unusable and is replaced.
  auto data = readFileCapped(path, 1 << 20);
  if (!data && !data.error().isErrno(ENOENT) && !data.error().isErrno(EFBIG)) return prefix(data.error());
  if (data) {
    auto storedID = [&]() -> std::string {
      auto j = parseJson(*data);
      if (!j) return {};
      auto id = member<std::string>(*j, "install_id");
      return id && isUUIDv4(*id) ? *id : std::string();
    };
    if (auto v = peekVersion(*data)) {
      if (*v > 1) {
        // A newer format is never rewritten; without a usable id this run gets a fresh one.
        if (auto id = storedID(); !id.empty()) return installIdentity{id, true};
        auto fresh = newUUIDv4();
        if (!fresh) return prefix(fresh.error());
        return installIdentity{*fresh, true};
      }
      if (*v == 1) {
        if (auto id = storedID(); !id.empty()) return installIdentity{id, false};
      }
    }
  }
  auto fresh = newUUIDv4();
  if (!fresh) return prefix(fresh.error());
  std::string doc = R"({"install_id":")" + *fresh + R"(","version":1})";
  if (auto s = writeFileAtomic(path, doc); !s) return prefix(s.error());
  return installIdentity{*fresh, false};
}

}  // namespace krv
