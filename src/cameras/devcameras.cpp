#include "cameras/devcameras.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <span>

#include <openssl/sha.h>

#include "core/files.h"
#include "core/ipaddr.h"
#include "core/text.h"
#include "core/json.h"
#include "core/json_offsets.h"
#include "core/log.h"

namespace krv {

namespace {

const ErrorId errDevUnknownField{"файл dev-камер: неизвестное поле (проверьте имена полей по dev-cameras.example.json)"};

Error typeError(size_t at) { return Error(fmt::format("файл dev-камер не разобран: ошибка JSON на байте {}", at)); }

// One JSON value checked against its rules, then nothing but white space after it. The errors
// come in that order: syntax or end of input, then the first unknown member or wrong type, then
// data after the value.
Result<Json> decodeDevJSON(std::string_view bytes, jsonOffsetReader& p, std::span<const memberRule> rules) {
  Json j;
  if (!p.parse(j)) {
    if (p.kind == jsonOffsetReader::failKind::eof) return failf("файл dev-камер пуст или оборван");
    // Counted as the bytes read up to and including the offending one.
    return failf("файл dev-камер не разобран: ошибка JSON на байте {}", p.failAt + 1);
  }
  if (auto b = checkRules(j, rules, p)) return b->unknownMember ? fail(errDevUnknownField) : fail(typeError(b->at));
  if (p.trailing) return failf("файл dev-камер: данные после JSON-объекта");
  return j;
}

constexpr memberRule kCameraRules[] = {{"name", jtype::string}, {"ip", jtype::string},     {"port", jtype::integer},
                                       {"user", jtype::string}, {"pass", jtype::string},   {"enabled", jtype::boolean},
                                       {"retry", jtype::integer}};
constexpr memberRule kFileRules[] = {{"version", jtype::integer}, {"cameras", jtype::array, kCameraRules}};
constexpr memberRule kRejectedRules[] = {
    {"fp", jtype::string}, {"ip", jtype::string}, {"port", jtype::integer}, {"reason", jtype::string}};
constexpr memberRule kStateRules[] = {{"version", jtype::integer}, {"rejected", jtype::array, kRejectedRules}};

std::string_view dropBOM(std::string_view b) {
  if (b.size() >= 3 && (unsigned char)b[0] == 0xEF && (unsigned char)b[1] == 0xBB && (unsigned char)b[2] == 0xBF)
    b.remove_prefix(3);
  return b;
}

// Compact JSON as the fingerprint and the state file write it: "<", ">" and "&" escaped.
template <class J>
std::string compactJSON(const J& j) {
  std::string s = dumpJson(j), out;
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit((unsigned char)c)) return false;
  return true;
}

}  // namespace

canonAddr canonIP(std::string_view s) {
  std::string t(trimSpace(s));
  if (auto b = parseIPv4OrMapped(t)) return {formatIPv4(*b), true};
  return {t, false};
}

std::string devLabel(size_t index, const devCamera& c) {
  auto ip = canonIP(c.IP);
  return fmt::format("#{} ({}:{})", index, ip.valid ? ip.text : "некорректный ip", c.Port == 0 ? 554 : c.Port);
}

std::string devFingerprint(const devCamera& c) {
  Json arr = Json::array({canonIP(c.IP).text, c.Port == 0 ? 554 : c.Port, c.User, c.Pass, c.Retry});
  std::string text = compactJSON(arr);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) out += hex[b >> 4], out += hex[b & 15];
  return out;
}

Result<std::string> resolveDevCamerasPath(std::string_view flag) {
  if (flag.empty()) return std::string();
  if (flag == "default") {
    const char* lad = std::getenv("LOCALAPPDATA");
    if (!lad || !*lad) return failf("не задан $LOCALAPPDATA — укажите путь в --dev-cameras явно");
    return joinPath(joinPath(lad, "korvane-host"), "dev-cameras.json");
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(flag), ec);
  if (ec) return failf("не удалось получить абсолютный путь из --dev-cameras");
  return abs.lexically_normal().string();
}

Result<std::string> devGitRoot(const std::string& resolvedFile, const std::string& stopAt) {
  std::filesystem::path dir = std::filesystem::path(resolvedFile).parent_path();
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st{};
    auto git = (dir / ".git").string();
    if (::lstat(git.c_str(), &st) == 0) return dir.string();
    if (errno != ENOENT && errno != ENOTDIR) return fail(Error::lastOS("lstat", git));
    if (!stopAt.empty() && dir == std::filesystem::path(stopAt)) break;
    auto parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return std::string();
}

Result<std::vector<devCamera>> parseDevCameras(std::string_view bytes) {
  jsonOffsetReader p(dropBOM(bytes));
  auto j = decodeDevJSON(dropBOM(bytes), p, kFileRules);
  if (!j) return fail(j.error());
  if (member<long long>(*j, "version").value_or(0) != 1) return failf("файл dev-камер: version должна быть 1");
  const Json* list = j->contains("cameras") && (*j)["cameras"].is_array() ? &(*j)["cameras"] : nullptr;
  if (!list || list->empty() || list->size() > 32) return failf("файл dev-камер: cameras — от 1 до 32 записей");
  std::vector<devCamera> cams;
  std::vector<std::string> seen;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    devCamera c;
    c.Name = member<std::string>(e, "name").value_or("");
    c.IP = std::string(trimSpace(member<std::string>(e, "ip").value_or("")));
    long long port = member<long long>(e, "port").value_or(0);
    if (port < INT_MIN || port > INT_MAX) port = -1;
    c.Port = port == 0 ? 554 : int(port);
    c.User = member<std::string>(e, "user").value_or("");
    c.Pass = member<std::string>(e, "pass").value_or("");
    c.Enabled = member<bool>(e, "enabled").value_or(true);
    c.Retry = member<long long>(e, "retry").value_or(0);
    if (c.Retry < 0) return failf("файл dev-камер: запись #{}: retry должен быть ≥0", i);
    std::string key = canonIP(c.IP).text;
    for (size_t k = 0; k < seen.size(); ++k)
      if (seen[k] == key) return failf("файл dev-камер: записи #{} и #{} указывают на одну камеру", k, i);
    seen.push_back(key);
    cams.push_back(std::move(c));
  }
  return cams;
}

Result<devFile> readDevCameras(const std::string& path) {
  auto unavailable = [&] { return failf("файл dev-камер недоступен: {}", path); };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return failf("файл dev-камер не найден: {}; создайте его по README (раздел «Dev-камеры»)", path);
    return unavailable();
  }
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return unavailable();
  std::string resolved = real;
  if (::stat(resolved.c_str(), &st) != 0) return unavailable();
  if (!S_ISREG(st.st_mode)) return failf("файл dev-камер — не обычный файл: {}", resolved);
  if (size_t(st.st_size) > kDevFileMax) return failf("файл dev-камер больше 64 КиБ");
  auto root = devGitRoot(resolved);
  if (!root) return unavailable();
  if (!root->empty()) return failf("файл dev-камер внутри git-репозитория ({}) — перенесите его вне репозиториев", *root);
  auto bytes = readFileCapped(resolved, kDevFileMax);
  if (!bytes) {
    if (bytes.error().isErrno(EFBIG)) return failf("файл dev-камер больше 64 КиБ");
    return unavailable();
  }
  auto cams = parseDevCameras(*bytes);
  zero(*bytes);
  if (!cams) return fail(cams.error());
  return devFile{std::move(*cams), resolved};
}

std::string_view devReasonText(std::string_view word) {
  if (word == "auth") return "логин/пароль не подошли";
  if (word == "noanswer") return "камера не отвечала по RTSP";
  if (word == "interrupted") return "попытка прервана";
  return {};
}

Result<devState> loadDevState(const std::string& statePath, const std::vector<devCamera>& cams) {
  devState st;
  st.path = statePath;
  st.cams = cams;
  for (auto& c : cams) st.fps.push_back(devFingerprint(c));
  auto bytes = readFileCapped(statePath, kDevStateMax);
  if (!bytes) {
    if (bytes.error().isErrno(ENOENT)) return st;
    // Only the first 1 MiB is ever read: a longer file cannot be a state file of ours, and the
    // developer is asked to delete it rather than to wait for it to become readable.
    if (bytes.error().isErrno(EFBIG)) return fail(errDevStateParse);
    return fail(errDevStateRead);
  }
  jsonOffsetReader p(dropBOM(*bytes));
  auto j = decodeDevJSON(dropBOM(*bytes), p, kStateRules);
  if (!j) return fail(errDevStateParse);
  if (member<long long>(*j, "version").value_or(0) != 1) return fail(errDevStateParse);
  if (j->contains("rejected") && (*j)["rejected"].is_array()) {
    const Json& rej = (*j)["rejected"];
    for (size_t i = 0; i < rej.size(); ++i) {
      const Json& e = rej[i];
      auto fp = member<std::string>(e, "fp").value_or("");
      auto reason = member<std::string>(e, "reason").value_or("");
      if (!isHex64(fp) || devReasonText(reason).empty()) return fail(errDevStateParse);
      st.reasons[fp] = reason;
    }
  }
  return st;
}

Status devState::save() const {
  OrderedJson rejected = OrderedJson::array();
  std::vector<std::string> written;
  for (size_t i = 0; i < cams.size() && i < fps.size(); ++i) {
    auto it = reasons.find(fps[i]);
    if (it == reasons.end()) continue;
    if (std::find(written.begin(), written.end(), fps[i]) != written.end()) continue;
    written.push_back(fps[i]);
    auto ip = canonIP(cams[i].IP);
    OrderedJson e;
    e["fp"] = fps[i];
    e["ip"] = ip.valid ? ip.text : "некорректный ip";
    e["port"] = cams[i].Port == 0 ? 554 : cams[i].Port;
    e["reason"] = it->second;
    rejected.push_back(std::move(e));
  }
  OrderedJson doc;
  doc["version"] = 1;
  doc["rejected"] = std::move(rejected);
  return writeFileAtomicNamed(path, compactJSON(doc), ".dev-state-", errDevStateWrite);
}

}  // namespace krv

namespace krv {

namespace {
// Texts from a reply go into one log record: control characters (C0, DEL and the C1 controls
// U+0080..U+009F, which some viewers treat as line breaks) become spaces.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}
}  // namespace

devSummary loadDevCameras(const Context& ctx, const devLoaderEnv& env, const std::string& base,
                          const std::string& statePath, const std::vector<devCamera>& cams) {
  devSummary sum;
  auto done = [&] {
    logf("dev-камеры: готово — добавлено {}, отказ {} (из них логин/пароль {}), пропущено {}", sum.Added, sum.Failed,
         sum.AuthFailed, sum.Skipped);
    return sum;
  };
  if (env.go2rtcFailed && env.go2rtcFailed()) {
    logLine("dev-камеры: go2rtc недоступен, загрузка пропущена");
    return done();
  }
  auto loaded = loadDevState(statePath, cams);
  if (!loaded) {
    if (loaded.error().is(errDevStateRead))
      logLine("dev-камеры: state-файл не прочитан — загрузка пропущена; файл не удаляйте, повторите запуск позже");
    else
      logf("dev-камеры: state-файл не разобран — удалите {}", statePath);
    return done();
  }
  devState& st = *loaded;
  std::string cookie = fmt::format("krv_session_{}={}", env.port, env.mintSession ? env.mintSession() : "");
  auto attempt = env.attempt ? env.attempt : devAttempt;

  for (size_t i = 0; i < cams.size(); ++i) {
    const devCamera& c = cams[i];
    const std::string label = devLabel(i, c);
    const std::string& fp = st.fps[i];
    if (!c.Enabled || c.Pass == kDevPassPlaceholder) {
      logf("dev-камера {}: пропущена ({})", label, !c.Enabled ? "enabled: false" : "пароль не заполнен");
      ++sum.Skipped;
      continue;
    }
    if (auto it = st.reasons.find(fp); it != st.reasons.end()) {
      logf("dev-камера {}: пропущена — в прошлый запуск: {}; исправьте ip/port/user/pass записи или увеличьте её retry",
           label, devReasonText(it->second));
      ++sum.Skipped;
      continue;
    }
    if (ctx.done()) {
      logLine("dev-камеры: остановка процесса — загрузка прервана");
      break;
    }
    if (env.go2rtcUnhealthy && env.go2rtcUnhealthy(ctx)) {
      logLine("dev-камеры: go2rtc перестал отвечать — загрузка прервана");
      break;
    }
    st.reasons[fp] = "interrupted";
    if (!st.save()) {
      st.reasons.erase(fp);
      logf("dev-камера {}: пропущена — state-файл не записан", label);
      ++sum.Skipped;
      continue;
    }
    devResult r = attempt(ctx, base, cookie, c);
    if (r.transport) {
      logf("dev-камера {}: попытка прервана — повторных попыток не будет; увеличьте retry записи, если камера не "
           "заблокирована",
           label);
      logLine(ctx.done() ? "dev-камеры: остановка процесса — загрузка прервана"
                         : "dev-камеры: попытка не завершилась — загрузка прервана");
      ++sum.Failed;
      break;
    }
    if (r.code == 201) {
      st.reasons.erase(fp);
      logf("dev-камера {}: добавлена как {}", label, oneLine(r.name));
      ++sum.Added;
    } else if (r.code == 422 && r.msg == "камера отвечает, но логин/пароль не подошли") {
      st.reasons[fp] = "auth";
      logf("dev-камера {}: логин/пароль не подошли — повторных попыток не будет; исправьте ip/port/user/pass записи или "
           "увеличьте её retry",
           label);
      ++sum.Failed;
      ++sum.AuthFailed;
    } else if (r.code == 422 && r.msg.find("не отвечает по RTSP") != std::string::npos) {
      st.reasons[fp] = "noanswer";
      logf("dev-камера {}: камера не отвечает по RTSP — повторных попыток не будет; исправьте запись или увеличьте её "
           "retry",
           label);
      ++sum.Failed;
    } else {
      st.reasons.erase(fp);
      logf("dev-камера {}: {}", label, oneLine(r.msg));
      ++sum.Failed;
    }
    if (!st.save()) logLine("dev-камеры: предупреждение — state-файл не записан");
  }
  return done();
}

}  // namespace krv
