#include "cameras/camera_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#include "cameras/manualstream.h"
#include "cameras/onvif.h"
#include "cameras/rtsp.h"
#include "cameras/streams.h"
#include "core/log.h"
#include "core/mask.h"
#include "core/reply.h"
#include "core/ipaddr.h"
#include "core/text.h"

namespace krv {

namespace {

constexpr size_t kBodyMax = 65536;

const apiError kLocked{409, "DATA_UNAVAILABLE",
                       "Данные временно недоступны: список камер ещё не прочитан, повторите позже.", ""};
const apiError kReadOnly{409, "DATA_READ_ONLY",
                         "Данные созданы более новой версией Korvane, обновите приложение: изменять камеры нельзя.", ""};
const apiError kBadJSON{400, "invalid_input", "некорректный JSON", ""};
const apiError kBusy{409, "CAMERA_BUSY", "с камерой идёт другая операция, повторите позже", ""};
const apiError kNotFound{404, "CAMERA_NOT_FOUND", "камера не найдена", ""};

apiError badIP(std::string code) { return {400, std::move(code), "нужен IPv4-адрес камеры из локальной сети", "ip"}; }
apiError badPort() { return {400, "invalid_input", "некорректный порт", "port"}; }

// A request body: the first JSON value (anything after it is not read); it must be an object
// whose known members have their types (null counts as absent).
struct bodyRule {
  std::string_view name;
  enum { text, integer, boolean } type;
};

char32_t nextUTF8(std::string_view s, size_t& i);

// Each byte that is not part of valid UTF-8 becomes U+FFFD. Such bytes can only stand inside
// strings of a well-formed body; a stray one in a label must reach the label rules rather than
// refuse the whole request.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = nextUTF8(s, i);
    if (c == 0xFFFD && i == at + 1) appendUTF8(out, c);
    else out.append(s.substr(at, i - at));
  }
  return out;
}

std::optional<Json> decodeBody(const std::string& body, std::initializer_list<bodyRule> rules) {
  if (body.size() > kBodyMax) return std::nullopt;
  Json j;
  try {
    std::istringstream in(replaceInvalidUTF8(body));
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  for (auto& r : rules) {
    auto it = j.find(r.name);
    if (it == j.end() || it->is_null()) continue;
    bool ok = r.type == bodyRule::text      ? it->is_string()
              : r.type == bodyRule::boolean ? it->is_boolean()
                                            : (it->is_number_integer() &&
                                               (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(LLONG_MAX)));
    if (!ok) return std::nullopt;
  }
  return j;
}

std::optional<std::string> textMember(const Json& j, std::string_view k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<long long> intMember(const Json& j, std::string_view k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

bool validPort(long long p) { return p >= 1 && p <= 65535; }

std::string nameBase(const std::string& ip) {
  std::string base = "cam-" + ip;
  std::replace(base.begin() + 4, base.end(), '.', '-');
  return base;
}

// Decodes one code point at s[i]; an invalid sequence yields U+FFFD and consumes one byte.
char32_t nextUTF8(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  if (n < 0) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    if (!cont(i + k)) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 63);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000)) {
    ++i;
    return 0xFFFD;
  }
  i += size_t(n) + 1;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string hostPort(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

}  // namespace

std::string cleanLabel(std::string_view s) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < s.size();) cps.push_back(nextUTF8(s, i));
  size_t b = 0, e = cps.size();
  while (b < e && isUnicodeSpace(cps[b])) ++b;
  while (e > b && isUnicodeSpace(cps[e - 1])) --e;
  std::string out;
  size_t kept = 0;
  for (size_t i = b; i < e && kept < 64; ++i) {
    char32_t c = cps[i];
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    appendUTF8(out, c);
    ++kept;
  }
  return out;
}

canonResult canonIPv4(std::string_view s) {
  // inet_pton underneath, never inet_aton: "10.1" or "012.0.0.1" are not addresses here.
  auto b = parseIPv4OrMapped(trimSpace(s));
  if (!b) return {"", "not_ipv4"};
  auto& o = *b;
  bool priv = o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) || o[0] == 127;
  if (!priv) return {"", "not_private"};
  return {formatIPv4(o), ""};
}

std::string probeOutcome(const HttpRequest& req, std::string_view outcome) {
  return req.ctx.done() ? "cancelled" : std::string(outcome);
}

std::string_view refusalOutcome(std::string_view code) {
  if (code == "not_ipv4" || code == "not_private" || code == "invalid_input" || code == "pass_required" ||
      code == "bad_stream_path")
    return "invalid_input";
  if (code == "auth_failed") return "auth_failed";
  if (code == "no_rtsp_answer") return "no_rtsp_answer";
  return "unreachable";
}

OrderedJson cameraView(const camera& c) {
  OrderedJson j;
  j["name"] = c.name;
  j["label"] = c.label;
  j["ip"] = c.ip;
  j["port"] = c.port;
  j["path"] = c.path;
  j["has_sub"] = c.hasSub;
  j["sub_path"] = c.subPath;
  return j;
}

void camApi::usage(std::string_view step, std::string_view outcome, std::string_view detail, int count) const {
  if (hooks.record) hooks.record(step, outcome, detail, count);
}

void camApi::release(const std::string& name) {
  std::lock_guard lk(t.mu);
  t.pending.erase(name);
}

void camApi::listCameras(HttpRequest&, HttpResponse& res) {
  std::vector<cameraPtr> all;
  {
    std::lock_guard lk(t.mu);
    for (auto& [_, c] : t.cams) all.push_back(c);
  }
  std::sort(all.begin(), all.end(), [](const cameraPtr& a, const cameraPtr& b) { return a->name < b->name; });
  OrderedJson arr = OrderedJson::array();
  for (auto& c : all) arr.push_back(cameraView(*c));
  writeJSON(res, 200, arr);
}

void camApi::addCamera(HttpRequest& req, HttpResponse& res) {
  constexpr std::string_view step = "camera_add";
  auto refuse = [&](const apiError& e, std::string_view outcome, std::string_view detail) {
    usage(step, outcome, detail);
    e.write(res);
  };
  if (t.store && t.store->locked) return refuse(kLocked, "data_locked", "");
  if (t.store && t.store->readOnly) return refuse(kReadOnly, "data_locked", "");
  auto body = decodeBody(req.body, {{"ip", bodyRule::text},
                                    {"port", bodyRule::integer},
                                    {"user", bodyRule::text},
                                    {"pass", bodyRule::text},
                                    {"name", bodyRule::text},
                                    {"main", bodyRule::text},
                                    {"sub", bodyRule::text}});
  if (!body) return refuse(kBadJSON, "invalid_input", "");
  const std::string mainIn = textMember(*body, "main").value_or("");
  const std::string subIn = textMember(*body, "sub").value_or("");
  std::string detail = mainIn.empty() ? "rtsp_scan" : "manual";

  auto ipc = canonIPv4(textMember(*body, "ip").value_or(""));
  if (!ipc.code.empty()) return refuse(badIP(ipc.code), "invalid_input", detail);
  const std::string ip = ipc.ip;
  long long port = intMember(*body, "port").value_or(0);
  if (port == 0) port = 554;
  if (!validPort(port)) return refuse(badPort(), "invalid_input", detail);
  const std::string label = cleanLabel(textMember(*body, "name").value_or(""));
  std::string userIn = textMember(*body, "user").value_or(""), passIn = textMember(*body, "pass").value_or("");
  // Credentials go into request headers to the camera: no control characters.
  if (auto e = checkCredentialChars(userIn, passIn)) return refuse(*e, "invalid_input", detail);

  Error gerr = t.g ? t.g->lastErr() : Error(errGo2rtcNotRunning);
  if (gerr) return refuse(apiError{503, "go2rtc_down", gerr.message(), ""}, "go2rtc_down", detail);

  // Reserve the name: the base, else the base with -2, -3 ...
  std::string name;
  {
    std::lock_guard lk(t.mu);
    const std::string base = nameBase(ip);
    for (int n = 1; n < 100000; ++n) {
      std::string cand = n == 1 ? base : base + "-" + std::to_string(n);
      if (!t.cams.count(cand) && !t.pending.count(cand)) {
        name = cand;
        break;
      }
    }
    t.pending[name] = true;
  }
  bool inTable = false;
  struct unreserve {
    camApi* a;
    const std::string& n;
    bool& done;
    ~unreserve() {
      if (!done) a->release(n);
    }
  } guard{this, name, inTable};

  std::vector<std::string> values{mainIn, subIn};
  credentials cred = adoptUserinfo(userIn, passIn, values);
  if (auto e = checkCredentialChars(cred.user, cred.pass)) return refuse(*e, "invalid_input", detail);

  std::string mainURL, shown, tpl;
  resolvedStreams resolved;
  bool viaOnvif = false;
  if (!mainIn.empty()) {
    logf("проверка потока main: {}", hostPort(ip, int(port)));
    auto ms = checkManual(req.ctx, "main", mainIn, ip, int(port), cred.user, cred.pass);
    if (!ms) return refuse(ms.error(), probeOutcome(req, refusalOutcome(ms.error().code)), detail);
    port = ms->port;
    mainURL = ms->rtspURL;
    shown = ms->masked;
    tpl = ms->tpl;
  } else {
    logf("поиск RTSP-пути: {}", hostPort(ip, int(port)));
    auto rs = resolveStreams(req.ctx, ip, int(port), cred.user, cred.pass, subIn.empty());
    if (!rs) {
      logf("камера {}: {}", hostPort(ip, int(port)), maskURL(rs.error().message()));
      std::string code = camFailureOutcome(rs.error());
      return refuse(apiError{422, code, rs.error().message(), ""}, probeOutcome(req, code), detail);
    }
    resolved = *rs;
    viaOnvif = rs->viaOnvif;
    if (viaOnvif) detail = "onvif";
    port = rs->port;
  }
  const std::string baseURL = buildStreamURL(ip, int(port), cred.user, cred.pass, "");
  if (mainIn.empty()) {
    if (viaOnvif) {
      mainURL = baseURL + resolved.path;
      shown = maskSecret(resolved.path, cred.pass);
    } else {
      mainURL = baseURL + substitute(resolved.path, cred.user, cred.pass);
      shown = resolved.path;
    }
  }

  std::string subURL, subShown;
  if (!subIn.empty()) {
    logf("проверка потока sub: {}", hostPort(ip, int(port)));
    auto ss = checkManual(req.ctx, "sub", subIn, ip, int(port), cred.user, cred.pass);
    if (!ss) return refuse(ss.error(), probeOutcome(req, refusalOutcome(ss.error().code)), detail);
    subURL = ss->rtspURL;
    subShown = ss->masked;
  }

  // Register the main stream.
  std::shared_ptr<go2rtcProc> proc;
  {
    std::unique_lock reg(t.addMu);
    if (t.streamAliasClash(mainURL)) {
      reg.unlock();
      return refuse(apiError{422, "duplicate", "путь потока камеры совпадает с именем другой камеры", "main"},
                    "invalid_input", detail);
    }
    proc = t.curProc();
    if (auto st = proc->call("PATCH", "/api/streams", {{"name", name}, {"src", mainURL}}); !st) {
      reg.unlock();
      return refuse(apiError{502, "go2rtc_failed", st.error().message(), ""}, "go2rtc_failed", detail);
    }
  }
  bool hasSub = false;
  if (!subURL.empty()) {
    std::unique_lock reg(t.addMu);
    bool clash = t.streamAliasClash(subURL);
    Status st;
    if (clash) st = failf("путь потока sub совпадает с именем другой камеры");
    else st = proc->call("PATCH", "/api/streams", {{"name", name + "_sub"}, {"src", subURL}});
    if (!st) {
      (void)proc->call("DELETE", "/api/streams", {{"src", name}});
      reg.unlock();
      if (clash) return refuse(apiError{422, "duplicate", st.error().message(), "sub"}, "invalid_input", detail);
      return refuse(apiError{502, "go2rtc_failed", st.error().message(), "sub"}, "go2rtc_failed", detail);
    }
    hasSub = true;
  } else {
    std::optional<std::string> subPath;
    if (!mainIn.empty()) subPath = findSub(req.ctx, ip, int(port), cred.user, cred.pass, tpl, false);
    else if (resolved.hasSub && !resolved.subPath.empty()) subPath = resolved.subPath;
    if (subPath) {
      if (viaOnvif) {
        subURL = baseURL + *subPath;
        subShown = maskSecret(*subPath, cred.pass);
      } else {
        subURL = baseURL + substitute(*subPath, cred.user, cred.pass);
        subShown = mainIn.empty() ? *subPath : maskSecret(*subPath, cred.pass);
      }
      std::unique_lock reg(t.addMu);
      Status st;
      if (t.streamAliasClash(subURL)) st = failf("путь sub-потока совпадает с именем другой камеры");
      else st = proc->call("PATCH", "/api/streams", {{"name", name + "_sub"}, {"src", subURL}});
      reg.unlock();
      if (!st) {
        logf("камера {}: sub-поток не добавлен: {}", hostPort(ip, int(port)), maskURL(st.error().message()));
        subURL.clear();
        subShown.clear();
      } else {
        hasSub = true;
      }
    }
  }

  auto cam = std::make_shared<camera>();
  cam->name = name;
  cam->label = label;
  cam->ip = ip;
  cam->port = int(port);
  cam->path = shown;
  cam->rtspURL = mainURL;
  cam->hasSub = hasSub;
  cam->subPath = hasSub ? subShown : "";
  cam->subRtspURL = hasSub ? subURL : "";
  int count = 0;
  {
    std::lock_guard lk(t.mu);
    cam->order = t.nextOrder++;
    t.cams[name] = cam;
    t.pending.erase(name);
    inTable = true;
    count = int(std::min<size_t>(t.cams.size(), 1024));
  }
  syncStreams(t, proc->epoch, name);
  if (hooks.reconcile) hooks.reconcile(name);
  logf("камера добавлена: {}", hostPort(ip, int(port)));
  int saved = t.persistCams();
  if (hooks.kickSync) hooks.kickSync();
  usage(step, saved == 2 ? "save_failed" : "ok", detail, count);
  writeJSON(res, 201, cameraView(*cam));
}

namespace {
struct patchStream {
  std::string name;
  std::string field;
  std::string oldURL;
  std::string newURL;
  std::string shown;
  std::string reqPath;
  int port = 0;
  bool remove = false;
};
}  // namespace

void camApi::patchCamera(HttpRequest& req, HttpResponse& res) {
  constexpr std::string_view step = "camera_patch";
  auto refuse = [&](const apiError& e, std::string_view outcome) {
    if (!outcome.empty()) usage(step, outcome);
    e.write(res);
  };
  if (t.store && t.store->locked) return refuse(kLocked, "data_locked");
  if (t.store && t.store->readOnly) return refuse(kReadOnly, "data_locked");
  auto body = decodeBody(req.body, {{"label", bodyRule::text},
                                    {"ip", bodyRule::text},
                                    {"port", bodyRule::integer},
                                    {"user", bodyRule::text},
                                    {"pass", bodyRule::text},
                                    {"main", bodyRule::text},
                                    {"sub", bodyRule::text},
                                    {"remove_sub", bodyRule::boolean}});
  if (!body) return refuse(kBadJSON, "invalid_input");
  const std::string name = req.param("name");
  cameraPtr old;
  {
    std::lock_guard lk(t.mu);
    if (t.pending.count(name)) return refuse(kBusy, "");
    auto it = t.cams.find(name);
    if (it == t.cams.end()) return refuse(kNotFound, "");
    old = it->second;
    t.pending[name] = true;
  }
  struct unreserve {
    camApi* a;
    std::string n;
    ~unreserve() { a->release(n); }
  } guard{this, name};

  camera neu = *old;
  if (auto l = textMember(*body, "label")) neu.label = cleanLabel(*l);
  std::string ip = old->ip;
  if (auto v = textMember(*body, "ip")) {
    auto c = canonIPv4(*v);
    if (!c.code.empty()) return refuse(badIP(c.code), "invalid_input");
    ip = c.ip;
  }
  int port = old->port;
  if (auto p = intMember(*body, "port")) {
    if (!validPort(*p)) return refuse(badPort(), "invalid_input");
    port = int(*p);
  }
  const bool removeSub = body->contains("remove_sub") && (*body)["remove_sub"].is_boolean() && (*body)["remove_sub"].get<bool>();
  const auto mainIn = textMember(*body, "main");
  const auto subIn = textMember(*body, "sub");
  if (removeSub && subIn)
    return refuse(apiError{400, "invalid_input", "нельзя одновременно задать и убрать второй поток", "sub"}, "invalid_input");
  if (removeSub && !old->hasSub)
    return refuse(apiError{400, "invalid_input", "у камеры нет второго потока", "remove_sub"}, "invalid_input");
  const std::string userIn = textMember(*body, "user").value_or(""), passIn = textMember(*body, "pass").value_or("");
  if (!userIn.empty() && passIn.empty())
    return refuse(apiError{400, "pass_required", "при смене логина введите пароль", "pass"}, "invalid_input");
  if (auto e = checkCredentialChars(userIn, passIn)) return refuse(*e, "invalid_input");

  auto oldParts = streamEnds(old->rtspURL);
  credentials cred{userIn.empty() ? oldParts.user : userIn, passIn.empty() ? oldParts.pass : passIn};
  if (userIn.empty() && passIn.empty() && oldParts.user.empty() && oldParts.pass.empty()) {
    std::vector<std::string> values{mainIn.value_or(""), subIn.value_or("")};
    cred = adoptUserinfo("", "", values);
  }
  if (auto e = checkCredentialChars(cred.user, cred.pass)) return refuse(*e, "invalid_input");
  const bool credDiffer = cred.user != oldParts.user || cred.pass != oldParts.pass;
  bool hostChanged = ip != old->ip || port != old->port;

  std::vector<patchStream> steps;
  if (mainIn) {
    auto ms = parseManualStream(*mainIn, ip, port, cred.user, cred.pass);
    if (!ms) return refuse(apiError{400, "bad_stream_path", ms.error().message(), "main"}, "invalid_input");
    port = ms->port;
    steps.push_back({name, "main", old->rtspURL, ms->rtspURL, ms->masked, ms->reqPath, ms->port, false});
  } else if (hostChanged || credDiffer) {
    auto rb = rebuildStream(old->rtspURL, old->path, ip, port, cred.user, cred.pass);
    if (!rb) {
      apiError e = rb.error();
      e.field = "main";
      return refuse(e, refusalOutcome(e.code));
    }
    steps.push_back({name, "main", old->rtspURL, *rb, old->path, streamEnds(*rb).tail, port, false});
  }
  hostChanged = ip != old->ip || port != old->port;

  const std::string oldSub = old->hasSub ? old->subRtspURL : "";
  if (removeSub) {
    steps.push_back({name + "_sub", "sub", oldSub, "", "", "", 0, true});
  } else if (subIn) {
    auto ss = parseManualStream(*subIn, ip, port, cred.user, cred.pass);
    if (!ss) return refuse(apiError{400, "bad_stream_path", ss.error().message(), "sub"}, "invalid_input");
    steps.push_back({name + "_sub", "sub", oldSub, ss->rtspURL, ss->masked, ss->reqPath, ss->port, false});
  } else if (old->hasSub && (hostChanged || credDiffer)) {
    int subPort = streamPort(old->subRtspURL);
    if (subPort == old->port) subPort = port;  // a sub-stream on the main port follows it
    auto rb = rebuildStream(old->subRtspURL, old->subPath, ip, subPort, cred.user, cred.pass);
    if (!rb) {
      apiError e = rb.error();
      e.field = "sub";
      return refuse(e, refusalOutcome(e.code));
    }
    steps.push_back({name + "_sub", "sub", oldSub, *rb, old->subPath, streamEnds(*rb).tail, subPort, false});
  }

  if (!steps.empty()) {
    Error gerr = t.g ? t.g->lastErr() : Error(errGo2rtcNotRunning);
    if (gerr) return refuse(apiError{503, "go2rtc_down", gerr.message(), ""}, "go2rtc_down");
  }
  for (auto& s : steps) {
    if (s.remove) continue;
    // The edit's usage outcomes are the mapped ones only; "cancelled" belongs to the add.
    if (auto e = probeStream(req.ctx, s.field, ip, s.port, s.reqPath, cred.user, cred.pass))
      return refuse(*e, refusalOutcome(e->code));
  }

  uint64_t epoch = 0;
  if (!steps.empty()) {
    std::unique_lock reg(t.addMu);
    auto proc = t.curProc();
    epoch = proc->epoch;
    for (auto& s : steps) {
      if (!s.remove && t.streamAliasClash(s.newURL)) {
        reg.unlock();
        return refuse(apiError{422, "duplicate", "путь потока камеры совпадает с именем другой камеры", s.field},
                      "invalid_input");
      }
    }
    size_t done = 0;
    bool failed = false;
    for (auto& s : steps) {
      ++done;
      auto del = proc->call("DELETE", "/api/streams", {{"src", s.name}});
      if (!del && !s.oldURL.empty()) {
        failed = true;
        break;
      }
      if (!s.remove) {
        if (!proc->call("PATCH", "/api/streams", {{"name", s.name}, {"src", s.newURL}})) {
          failed = true;
          break;
        }
      }
    }
    if (failed) {
      bool restored = true;
      for (size_t i = 0; i < done; ++i) {
        auto& s = steps[i];
        (void)proc->call("DELETE", "/api/streams", {{"src", s.name}});
        if (!s.oldURL.empty() && !proc->call("PATCH", "/api/streams", {{"name", s.name}, {"src", s.oldURL}}))
          restored = false;
      }
      reg.unlock();
      logf("камера {}: go2rtc не принял изменение потоков (прежние адреса возвращены: {})", hostPort(old->ip, old->port),
           restored);
      return refuse(apiError{502, "go2rtc_failed",
                             restored ? "go2rtc не принял новый адрес потока, прежний возвращён"
                                      : "go2rtc не принял новый адрес потока, и прежний вернуть не удалось: проверьте "
                                        "go2rtc и повторите изменение",
                             ""},
                    "go2rtc_failed");
    }
  }

  neu.ip = ip;
  neu.port = port;
  for (auto& s : steps) {
    if (s.field == "main") {
      neu.rtspURL = s.newURL;
      neu.path = s.shown;
    } else {
      neu.hasSub = !s.remove;
      neu.subPath = s.shown;
      neu.subRtspURL = s.newURL;
    }
  }
  auto neuPtr = std::make_shared<const camera>(neu);
  if (!t.replaceCamera(old, neuPtr)) return refuse(apiError{409, "CAMERA_BUSY", "камера изменилась, повторите позже", ""}, "");
  if (!steps.empty()) syncStreams(t, epoch, name);
  if (hooks.reconcile) hooks.reconcile(name);
  logf("камера изменена: {}", hostPort(ip, port));
  int saved = t.persistCams();
  if (hooks.kickSync) hooks.kickSync();
  if (saved == 2) usage(step, "save_failed");
  else if (!steps.empty()) usage(step, "ok");
  writeJSON(res, 200, cameraView(neu));
}

void camApi::deleteCamera(HttpRequest& req, HttpResponse& res) {
  if (t.store && t.store->locked) return kLocked.write(res);
  if (t.store && t.store->readOnly) return kReadOnly.write(res);
  const std::string name = req.param("name");
  cameraPtr old;
  {
    std::lock_guard lk(t.mu);
    auto it = t.cams.find(name);
    if (it == t.cams.end()) return kNotFound.write(res);
    if (t.pending.count(name)) return kBusy.write(res);
    old = it->second;
    t.cams.erase(it);
    t.pending[name] = true;
  }
  auto proc = t.curProc();
  Status first = proc->call("DELETE", "/api/streams", {{"src", name}});
  if (old->hasSub) {
    auto st = proc->call("DELETE", "/api/streams", {{"src", name + "_sub"}});
    if (first && !st) first = st;
  }
  syncStreams(t, proc->epoch, name);
  release(name);
  if (hooks.reconcile) hooks.reconcile(name);
  if (!first) logf("go2rtc: удаление потока {}: {}", hostPort(old->ip, old->port), maskURL(first.error().message()));
  t.persistCams();
  if (hooks.kickSync) hooks.kickSync();
  writeJSON(res, 200, Json{{"status", "deleted"}});
}

}  // namespace krv
