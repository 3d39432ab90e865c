// The camera API's handlers (camera_api.h) and the steps they are made of, in this order: the
// body's decoding and the label and address rules; the steps of an add (read the request, reserve
// the name, probe, register in go2rtc with rollback, insert) and of an edit (reserve the camera,
// read the edit, plan the streams, probe, swap in go2rtc with rollback); then the handlers, each
// a short list of its steps that ends in `publishChange`. Locks and threads: camera_api.h.
#include "cameras/camera_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <expected>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "cameras/manualstream.h"
#include "cameras/onvif.h"
#include "cameras/rtsp.h"
#include "cameras/sdp_media.h"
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
  if (!c.videoCodec.empty()) j["video_codec"] = c.videoCodec;
  if (!c.audioCodec.empty()) j["audio_codec"] = c.audioCodec;
  return j;
}

// ---- the steps of adding and editing a camera ------------------------------------------------------

namespace {

// A step's refusal: the reply and the usage outcome (empty: the request records none).
struct refusal {
  apiError err;
  std::string outcome;
};
template <class T>
using stepResult = std::expected<T, refusal>;

std::unexpected<refusal> refused(apiError e, std::string outcome) {
  return std::unexpected(refusal{std::move(e), std::move(outcome)});
}

apiError duplicateStream(std::string field) {
  return {422, "duplicate", "путь потока камеры совпадает с именем другой камеры", std::move(field)};
}

// The camera file is not read yet, or a newer version wrote it: no camera may change.
std::optional<refusal> dataRefusal(const camTable& t) {
  if (t.store && t.store->locked) return refusal{kLocked, "data_locked"};
  if (t.store && t.store->readOnly) return refusal{kReadOnly, "data_locked"};
  return std::nullopt;
}

refusal downRefusal(const Error& e) { return refusal{apiError{503, "go2rtc_down", e.message(), ""}, "go2rtc_down"}; }

// go2rtc cannot take a stream now (not started, its launch failed, or its process ended and the
// supervisor has not yet published the next one): the change is refused with health's words
// before anything of it is done, since the next process is filled from the table.
std::optional<refusal> go2rtcDown(const camTable& t) {
  Error gerr = t.g ? t.g->downErr() : Error(errGo2rtcNotRunning);
  if (gerr) return downRefusal(gerr);
  return std::nullopt;
}

// A stream call that failed because the process ended under it is go2rtc down, not a refusal of
// the stream. A process killed during the call fails it as not answering a moment before its
// end is noticed, so that case waits a little for the end.
std::optional<refusal> endedUnder(const camTable& t, const go2rtcProc& proc, const Error& callErr) {
  using namespace std::chrono_literals;
  bool ended =
      proc.exited() || (callErr.is(errGo2rtcNoAnswer) && proc.done && proc.done->waitFor(Context::background(), 1s));
  if (!ended) return std::nullopt;
  // The supervisor may have published the next process already (an add releases addMu between
  // its streams): the call's own text then says what happened.
  if (auto r = go2rtcDown(t)) return r;
  return downRefusal(callErr);
}

void releaseName(camTable& t, const std::string& name) {
  std::lock_guard lk(t.mu);
  t.pending.erase(name);
}

// A name held in the table's `pending` for one request and given back when the request ends,
// unless a new camera took it over under the lock that put the camera in the table.
class nameHold {
 public:
  nameHold(camTable& t, std::string name) : t_(t), name_(std::move(name)) {}
  nameHold(const nameHold&) = delete;
  nameHold& operator=(const nameHold&) = delete;
  ~nameHold() {
    if (!takenOver_) releaseName(t_, name_);
  }
  const std::string& name() const { return name_; }
  // Called under the table lock, in the step that also erases the name from `pending`.
  void takenOver() { takenOver_ = true; }

 private:
  camTable& t_;
  std::string name_;
  bool takenOver_ = false;
};

// ---- adding

// What an add asks for, checked.
struct addRequest {
  std::string mainIn, subIn;  // the streams typed in; no main: the camera's streams are searched
  std::string ip;             // canonical
  int port = 554;
  std::string label;  // cleaned
  std::string user, pass;
};

stepResult<addRequest> readAdd(const Json& body) {
  addRequest in;
  in.mainIn = textMember(body, "main").value_or("");
  in.subIn = textMember(body, "sub").value_or("");
  auto ipc = canonIPv4(textMember(body, "ip").value_or(""));
  if (!ipc.code.empty()) return refused(badIP(ipc.code), "invalid_input");
  in.ip = ipc.ip;
  long long port = intMember(body, "port").value_or(0);
  if (port == 0) port = 554;
  if (!validPort(port)) return refused(badPort(), "invalid_input");
  in.port = int(port);
  in.label = cleanLabel(textMember(body, "name").value_or(""));
  in.user = textMember(body, "user").value_or("");
  in.pass = textMember(body, "pass").value_or("");
  // Credentials go into request headers to the camera: no control characters.
  if (auto e = checkCredentialChars(in.user, in.pass)) return refused(*e, "invalid_input");
  return in;
}

// The base of the camera's IP, else the base with -2, -3 ..., held in `pending`.
std::string reserveNewName(camTable& t, const std::string& ip) {
  std::string name;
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
  return name;
}

// The new camera's streams as the probes found them.
struct foundStreams {
  int port = 0;  // the RTSP port in force (a typed-in main stream or the search may change it)
  std::string mainURL, shown, tpl;
  std::string baseURL;  // rtsp://credentials@ip:port
  resolvedStreams resolved;
  bool viaOnvif = false;
  std::string subURL, subShown;  // the sub-stream typed in, checked; empty when none was
  std::string sdp;               // the main stream's description, from the probe that found it
};

// Checks the streams typed in, or searches the camera's (ONVIF first, then RTSP paths); sets
// the usage detail to "onvif" when ONVIF answered.
stepResult<foundStreams> probeAdd(const HttpRequest& req, const addRequest& in, const credentials& cred,
                                  std::string& detail) {
  foundStreams f;
  f.port = in.port;
  if (!in.mainIn.empty()) {
    logf("проверка потока main: {}", hostPort(in.ip, f.port));
    auto ms = checkManual(req.ctx, "main", in.mainIn, in.ip, f.port, cred.user, cred.pass);
    if (!ms) return refused(ms.error(), probeOutcome(req, refusalOutcome(ms.error().code)));
    f.port = ms->port;
    f.mainURL = ms->rtspURL;
    f.shown = ms->masked;
    f.tpl = ms->tpl;
    f.sdp = std::move(ms->sdp);
  } else {
    logf("поиск RTSP-пути: {}", hostPort(in.ip, f.port));
    auto rs = resolveStreams(req.ctx, in.ip, f.port, cred.user, cred.pass, in.subIn.empty());
    if (!rs) {
      logf("камера {}: {}", hostPort(in.ip, f.port), maskURL(rs.error().message()));
      std::string code = camFailureOutcome(rs.error());
      return refused(apiError{422, code, rs.error().message(), ""}, probeOutcome(req, code));
    }
    f.resolved = *rs;
    f.sdp = std::move(f.resolved.sdp);
    f.viaOnvif = rs->viaOnvif;
    if (f.viaOnvif) detail = "onvif";
    f.port = rs->port;
  }
  f.baseURL = buildStreamURL(in.ip, f.port, cred.user, cred.pass, "");
  if (in.mainIn.empty()) {
    if (f.viaOnvif) {
      f.mainURL = f.baseURL + f.resolved.path;
      f.shown = maskSecret(f.resolved.path, cred.pass);
    } else {
      f.mainURL = f.baseURL + substitute(f.resolved.path, cred.user, cred.pass);
      f.shown = f.resolved.path;
    }
  }

  if (!in.subIn.empty()) {
    logf("проверка потока sub: {}", hostPort(in.ip, f.port));
    auto ss = checkManual(req.ctx, "sub", in.subIn, in.ip, f.port, cred.user, cred.pass);
    if (!ss) return refused(ss.error(), probeOutcome(req, refusalOutcome(ss.error().code)));
    f.subURL = ss->rtspURL;
    f.subShown = ss->masked;
  }
  return f;
}

// Registers the main stream in the current go2rtc; returns that process.
stepResult<std::shared_ptr<go2rtcProc>> registerMain(camTable& t, const std::string& name, const std::string& mainURL) {
  std::unique_lock reg(t.addMu);
  if (t.streamAliasClash(mainURL)) {
    reg.unlock();
    return refused(duplicateStream("main"), "invalid_input");
  }
  // The probes took their time without the lock: go2rtc may have died meanwhile.
  if (auto r = go2rtcDown(t)) return std::unexpected(*r);
  auto proc = t.curProc();
  if (auto st = proc->call("PATCH", "/api/streams", {{"name", name}, {"src", mainURL}}); !st) {
    if (auto r = endedUnder(t, *proc, st.error())) return std::unexpected(*r);
    reg.unlock();
    return refused(apiError{502, "go2rtc_failed", st.error().message(), ""}, "go2rtc_failed");
  }
  return proc;
}

// Registers the sub-stream: the one typed in (whose refusal takes the main stream back out), or,
// best effort, one found beside the main stream. Returns whether the camera has one; f keeps
// its address and shown path (cleared when a found one was not taken). A process that ended
// since the main stream went in refuses the add either way: the camera is not in the table, so
// the next process gets neither stream.
stepResult<bool> registerSub(camTable& t, const go2rtcProc& proc, const Context& ctx, const std::string& name,
                             const addRequest& in, const credentials& cred, foundStreams& f) {
  if (!f.subURL.empty()) {
    std::unique_lock reg(t.addMu);
    bool clash = t.streamAliasClash(f.subURL);
    Status st;
    if (clash) st = failf("путь потока sub совпадает с именем другой камеры");
    else st = proc.call("PATCH", "/api/streams", {{"name", name + "_sub"}, {"src", f.subURL}});
    if (!st) {
      if (!clash)
        if (auto r = endedUnder(t, proc, st.error())) return std::unexpected(*r);
      ignoreError(proc.call("DELETE", "/api/streams", {{"src", name}}), "the add has failed: the answer says so");
      reg.unlock();
      if (clash) return refused(apiError{422, "duplicate", st.error().message(), "sub"}, "invalid_input");
      return refused(apiError{502, "go2rtc_failed", st.error().message(), "sub"}, "go2rtc_failed");
    }
    return true;
  }
  std::optional<std::string> subPath;
  if (!in.mainIn.empty()) subPath = findSub(ctx, in.ip, f.port, cred.user, cred.pass, f.tpl, false);
  else if (f.resolved.hasSub && !f.resolved.subPath.empty()) subPath = f.resolved.subPath;
  if (!subPath) return false;
  if (f.viaOnvif) {
    f.subURL = f.baseURL + *subPath;
    f.subShown = maskSecret(*subPath, cred.pass);
  } else {
    f.subURL = f.baseURL + substitute(*subPath, cred.user, cred.pass);
    f.subShown = in.mainIn.empty() ? *subPath : maskSecret(*subPath, cred.pass);
  }
  std::unique_lock reg(t.addMu);
  Status st;
  if (t.streamAliasClash(f.subURL)) {
    st = failf("путь sub-потока совпадает с именем другой камеры");
  } else {
    st = proc.call("PATCH", "/api/streams", {{"name", name + "_sub"}, {"src", f.subURL}});
    if (!st)
      if (auto r = endedUnder(t, proc, st.error())) return std::unexpected(*r);
  }
  reg.unlock();
  if (!st) {
    logf("камера {}: sub-поток не добавлен: {}", hostPort(in.ip, f.port), maskURL(st.error().message()));
    f.subURL.clear();
    f.subShown.clear();
    return false;
  }
  return true;
}

std::shared_ptr<camera> newCamera(const std::string& name, const addRequest& in, const foundStreams& f, bool hasSub) {
  auto cam = std::make_shared<camera>();
  cam->name = name;
  cam->label = in.label;
  cam->ip = in.ip;
  cam->port = f.port;
  cam->path = f.shown;
  cam->rtspURL = f.mainURL;
  cam->hasSub = hasSub;
  cam->subPath = hasSub ? f.subShown : "";
  cam->subRtspURL = hasSub ? f.subURL : "";
  return cam;
}

// How long the add waits for go2rtc to say what the camera sends. go2rtc connects to the camera
// for the answer; a camera that encodes on demand (an RTSP server that starts its pipeline at
// DESCRIBE) can take seconds before its first description on a busy machine.
constexpr Duration kCodecWait = std::chrono::seconds(10);

struct mainCodecs {
  std::string video, audio;
};

// What the main stream sends ("H265", "PCMA"): as the camera described it to the probe, or, when
// that description names no video (a camera that answers DESCRIBE without one), as go2rtc
// receives it, asked once more when its first answer lists no video, within kCodecWait in all.
// Empty when neither could say: the camera stays, the codecs are a note, not a check. A codec
// the browser cannot show goes to the log.
// The wait ends with the request (a client gone, the host stopping).
mainCodecs mainMedia(const Context& ctx, const go2rtcProc& proc, const std::string& name,
                     const std::string& where, std::string_view sdp) {
  streamMedia m = parseSdpMedia(sdp);
  if (m.video.empty()) {
    TimePoint until = Clock::now() + kCodecWait;
    if (auto d = ctx.deadline()) until = std::min(until, *d);
    for (int ask = 0; ask < 2 && m.video.empty() && !ctx.done() && Clock::now() < until; ++ask)
      if (auto g = proc.mediaOf(name, until - Clock::now())) m = *g;
  }
  mainCodecs c;
  if (!m.video.empty()) c.video = m.video.front();
  if (!m.audio.empty()) c.audio = m.audio.front();
  if (c.video == "H265") logf("камера {}: основной поток в H.265, браузер его не покажет", where);
  return c;
}

// Puts the new camera last in the table in the place of its held name; returns the number of
// cameras (at most 1024) for the usage event. `sameAddress` gets the names of the cameras that
// were already there with the same IP (two adds of one address both succeed, but should not go
// unnoticed: a double press makes a second camera).
int insertCamera(camTable& t, const std::shared_ptr<camera>& cam, nameHold& hold, std::vector<std::string>& sameAddress) {
  std::lock_guard lk(t.mu);
  for (const auto& [name, c] : t.cams)
    if (c->ip == cam->ip) sameAddress.push_back(name);
  cam->order = t.nextOrder++;
  t.cams[cam->name] = cam;
  t.pending.erase(cam->name);
  hold.takenOver();
  return int(std::min<size_t>(t.cams.size(), 1024));
}

// ---- editing

// The camera by name, held in `pending`; 409 while another request works on it, 404 when absent.
stepResult<cameraPtr> reserveCamera(camTable& t, const std::string& name) {
  std::lock_guard lk(t.mu);
  if (t.pending.count(name)) return refused(kBusy, "");
  auto it = t.cams.find(name);
  if (it == t.cams.end()) return refused(kNotFound, "");
  t.pending[name] = true;
  return it->second;
}

// What an edit asks for, checked against the camera it edits.
struct patchEdit {
  std::optional<std::string> label;  // cleaned
  std::string ip;
  int port = 0;
  bool removeSub = false;
  std::optional<std::string> mainIn, subIn;
  credentials cred;  // in force after the edit
  bool credDiffer = false;
  bool hostChanged = false;
};

stepResult<patchEdit> readPatch(const Json& body, const camera& old) {
  patchEdit e;
  if (auto l = textMember(body, "label")) e.label = cleanLabel(*l);
  e.ip = old.ip;
  if (auto v = textMember(body, "ip")) {
    auto c = canonIPv4(*v);
    if (!c.code.empty()) return refused(badIP(c.code), "invalid_input");
    e.ip = c.ip;
  }
  e.port = old.port;
  if (auto p = intMember(body, "port")) {
    if (!validPort(*p)) return refused(badPort(), "invalid_input");
    e.port = int(*p);
  }
  e.removeSub = body.contains("remove_sub") && body["remove_sub"].is_boolean() && body["remove_sub"].get<bool>();
  e.mainIn = textMember(body, "main");
  e.subIn = textMember(body, "sub");
  if (e.removeSub && e.subIn)
    return refused(apiError{400, "invalid_input", "нельзя одновременно задать и убрать второй поток", "sub"}, "invalid_input");
  if (e.removeSub && !old.hasSub)
    return refused(apiError{400, "invalid_input", "у камеры нет второго потока", "remove_sub"}, "invalid_input");
  const std::string userIn = textMember(body, "user").value_or(""), passIn = textMember(body, "pass").value_or("");
  if (!userIn.empty() && passIn.empty())
    return refused(apiError{400, "pass_required", "при смене логина введите пароль", "pass"}, "invalid_input");
  if (auto err = checkCredentialChars(userIn, passIn)) return refused(*err, "invalid_input");

  auto oldParts = streamEnds(old.rtspURL);
  e.cred = {userIn.empty() ? oldParts.user : userIn, passIn.empty() ? oldParts.pass : passIn};
  if (userIn.empty() && passIn.empty() && oldParts.user.empty() && oldParts.pass.empty()) {
    std::vector<std::string> values{e.mainIn.value_or(""), e.subIn.value_or("")};
    e.cred = adoptUserinfo("", "", values);
  }
  if (auto err = checkCredentialChars(e.cred.user, e.cred.pass)) return refused(*err, "invalid_input");
  e.credDiffer = e.cred.user != oldParts.user || e.cred.pass != oldParts.pass;
  e.hostChanged = e.ip != old.ip || e.port != old.port;
  return e;
}

// One stream of an edit: its go2rtc name, old and new address, and what is probed and shown.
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

// The streams the edit changes: a stream typed in, or one rebuilt for a new address or new
// credentials; the sub-stream removed. A main stream typed in may change e.port.
stepResult<std::vector<patchStream>> planStreams(const std::string& name, const camera& old, patchEdit& e) {
  std::vector<patchStream> steps;
  if (e.mainIn) {
    auto ms = parseManualStream(*e.mainIn, e.ip, e.port, e.cred.user, e.cred.pass);
    if (!ms) return refused(apiError{400, "bad_stream_path", ms.error().message(), "main"}, "invalid_input");
    e.port = ms->port;
    steps.push_back({name, "main", old.rtspURL, ms->rtspURL, ms->masked, ms->reqPath, ms->port, false});
  } else if (e.hostChanged || e.credDiffer) {
    auto rb = rebuildStream(old.rtspURL, old.path, e.ip, e.port, e.cred.user, e.cred.pass);
    if (!rb) {
      apiError err = rb.error();
      err.field = "main";
      return refused(err, std::string(refusalOutcome(err.code)));
    }
    steps.push_back({name, "main", old.rtspURL, *rb, old.path, streamEnds(*rb).tail, e.port, false});
  }
  e.hostChanged = e.ip != old.ip || e.port != old.port;

  const std::string oldSub = old.hasSub ? old.subRtspURL : "";
  if (e.removeSub) {
    steps.push_back({name + "_sub", "sub", oldSub, "", "", "", 0, true});
  } else if (e.subIn) {
    auto ss = parseManualStream(*e.subIn, e.ip, e.port, e.cred.user, e.cred.pass);
    if (!ss) return refused(apiError{400, "bad_stream_path", ss.error().message(), "sub"}, "invalid_input");
    steps.push_back({name + "_sub", "sub", oldSub, ss->rtspURL, ss->masked, ss->reqPath, ss->port, false});
  } else if (old.hasSub && (e.hostChanged || e.credDiffer)) {
    int subPort = streamPort(old.subRtspURL);
    if (subPort == old.port) subPort = e.port;  // a sub-stream on the main port follows it
    auto rb = rebuildStream(old.subRtspURL, old.subPath, e.ip, subPort, e.cred.user, e.cred.pass);
    if (!rb) {
      apiError err = rb.error();
      err.field = "sub";
      return refused(err, std::string(refusalOutcome(err.code)));
    }
    steps.push_back({name + "_sub", "sub", oldSub, *rb, old.subPath, streamEnds(*rb).tail, subPort, false});
  }
  return steps;
}

// Probes every new stream of the edit; mainSDP gets the new main stream's description.
std::optional<refusal> probeSteps(const Context& ctx, const std::vector<patchStream>& steps, const patchEdit& e,
                                  std::string& mainSDP) {
  for (auto& s : steps) {
    if (s.remove) continue;
    // The edit's usage outcomes are the mapped ones only; "cancelled" belongs to the add.
    std::string sdp;
    auto err = probeStream(ctx, s.field, e.ip, s.port, s.reqPath, e.cred.user, e.cred.pass, &sdp);
    if (err) return refusal{*err, std::string(refusalOutcome(err->code))};
    if (s.field == "main") mainSDP = std::move(sdp);
  }
  return std::nullopt;
}

// Replaces the edited streams in the current go2rtc; when go2rtc refuses one, every stream
// already touched gets its old address back. Returns the epoch of the process that took them.
stepResult<uint64_t> swapStreams(camTable& t, const camera& old, const std::vector<patchStream>& steps) {
  std::unique_lock reg(t.addMu);
  auto proc = t.curProc();
  for (auto& s : steps) {
    if (!s.remove && t.streamAliasClash(s.newURL)) {
      reg.unlock();
      return refused(duplicateStream(s.field), "invalid_input");
    }
  }
  // The probes ran without the lock: go2rtc may have died meanwhile. Nothing is touched then.
  if (auto r = go2rtcDown(t)) return std::unexpected(*r);
  size_t done = 0;
  Status swap;
  for (auto& s : steps) {
    ++done;
    auto del = proc->call("DELETE", "/api/streams", {{"src", s.name}});
    if (!del && !s.oldURL.empty()) {
      swap = del;
      break;
    }
    if (!s.remove) {
      if (auto st = proc->call("PATCH", "/api/streams", {{"name", s.name}, {"src", s.newURL}}); !st) {
        swap = st;
        break;
      }
    }
  }
  if (swap) return proc->epoch;
  // A process that ended under the swap holds nothing to restore; the next one is filled from
  // the table, which still holds the old entry.
  if (auto r = endedUnder(t, *proc, swap.error())) return std::unexpected(*r);
  bool restored = true;
  for (size_t i = 0; i < done; ++i) {
    auto& s = steps[i];
    ignoreError(proc->call("DELETE", "/api/streams", {{"src", s.name}}), "the PATCH below restores or says it failed");
    if (!s.oldURL.empty() && !proc->call("PATCH", "/api/streams", {{"name", s.name}, {"src", s.oldURL}}))
      restored = false;
  }
  reg.unlock();
  logf("камера {}: go2rtc не принял изменение потоков (прежние адреса возвращены: {})", hostPort(old.ip, old.port),
       restored);
  return refused(apiError{502, "go2rtc_failed",
                          restored ? "go2rtc не принял новый адрес потока, прежний возвращён"
                                   : "go2rtc не принял новый адрес потока, и прежний вернуть не удалось: проверьте "
                                     "go2rtc и повторите изменение",
                          ""},
                 "go2rtc_failed");
}

camera editedCamera(const camera& old, const patchEdit& e, const std::vector<patchStream>& steps) {
  camera neu = old;
  if (e.label) neu.label = *e.label;
  neu.ip = e.ip;
  neu.port = e.port;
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
  return neu;
}

}  // namespace

void camApi::usage(std::string_view step, std::string_view outcome, std::string_view detail, int count) const {
  if (hooks.record) hooks.record(step, outcome, detail, count);
}

void camApi::endViews(const std::string& stream, bool gone) const {
  if (hooks.endViews) hooks.endViews(stream, gone);
}

int camApi::publishChange(const std::string& name, std::optional<uint64_t> streamsEpoch, const std::string& line) {
  if (streamsEpoch) syncStreams(t, *streamsEpoch, name);
  if (hooks.reconcile) hooks.reconcile(name);
  logLine(line);
  int saved = t.persistCams();
  if (hooks.kickSync) hooks.kickSync();
  return saved;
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
  std::string detail;  // how the streams are found: "manual", "rtsp_scan", or "onvif" once ONVIF answered
  auto refuse = [&](const refusal& r) {
    usage(step, r.outcome, detail);
    r.err.write(res);
  };
  if (auto r = dataRefusal(t)) return refuse(*r);
  auto body = decodeBody(req.body, {{"ip", bodyRule::text},
                                    {"port", bodyRule::integer},
                                    {"user", bodyRule::text},
                                    {"pass", bodyRule::text},
                                    {"name", bodyRule::text},
                                    {"main", bodyRule::text},
                                    {"sub", bodyRule::text}});
  if (!body) return refuse({kBadJSON, "invalid_input"});
  detail = textMember(*body, "main").value_or("").empty() ? "rtsp_scan" : "manual";
  auto in = readAdd(*body);
  if (!in) return refuse(in.error());
  if (auto r = go2rtcDown(t)) return refuse(*r);

  nameHold hold(t, reserveNewName(t, in->ip));
  const std::string& name = hold.name();
  std::vector<std::string> values{in->mainIn, in->subIn};
  credentials cred = adoptUserinfo(in->user, in->pass, values);
  if (auto e = checkCredentialChars(cred.user, cred.pass)) return refuse({*e, "invalid_input"});

  auto found = probeAdd(req, *in, cred, detail);
  if (!found) return refuse(found.error());
  auto proc = registerMain(t, name, found->mainURL);
  if (!proc) return refuse(proc.error());
  auto hasSub = registerSub(t, **proc, req.ctx, name, *in, cred, *found);
  if (!hasSub) return refuse(hasSub.error());

  auto cam = newCamera(name, *in, *found, *hasSub);
  auto codecs = mainMedia(req.ctx, **proc, name, hostPort(in->ip, found->port), found->sdp);
  cam->videoCodec = codecs.video;
  cam->audioCodec = codecs.audio;
  std::vector<std::string> same;
  int count = insertCamera(t, cam, hold, same);
  int saved = publishChange(name, (*proc)->epoch, fmt::format("камера добавлена: {}", hostPort(in->ip, found->port)));
  usage(step, saved == 2 ? "save_failed" : "ok", detail, count);
  OrderedJson view = cameraView(*cam);
  if (!same.empty()) {
    view["same_address"] = same;
    view["notice"] = fmt::format("камера с этим адресом уже есть: {}", fmt::join(same, ", "));
  }
  writeJSON(res, 201, view);
}

void camApi::patchCamera(HttpRequest& req, HttpResponse& res) {
  constexpr std::string_view step = "camera_patch";
  auto refuse = [&](const refusal& r) {
    if (!r.outcome.empty()) usage(step, r.outcome);
    r.err.write(res);
  };
  if (auto r = dataRefusal(t)) return refuse(*r);
  auto body = decodeBody(req.body, {{"label", bodyRule::text},
                                    {"ip", bodyRule::text},
                                    {"port", bodyRule::integer},
                                    {"user", bodyRule::text},
                                    {"pass", bodyRule::text},
                                    {"main", bodyRule::text},
                                    {"sub", bodyRule::text},
                                    {"remove_sub", bodyRule::boolean}});
  if (!body) return refuse({kBadJSON, "invalid_input"});
  const std::string name = req.param("name");
  auto old = reserveCamera(t, name);
  if (!old) return refuse(old.error());
  nameHold hold(t, name);

  auto edit = readPatch(*body, **old);
  if (!edit) return refuse(edit.error());
  auto steps = planStreams(name, **old, *edit);
  if (!steps) return refuse(steps.error());
  if (!steps->empty())
    if (auto r = go2rtcDown(t)) return refuse(*r);
  std::string mainSDP;
  if (auto r = probeSteps(req.ctx, *steps, *edit, mainSDP)) return refuse(*r);
  uint64_t epoch = 0;
  if (!steps->empty()) {
    auto swapped = swapStreams(t, **old, *steps);
    if (!swapped) return refuse(swapped.error());
    epoch = *swapped;
  }

  auto edited = editedCamera(**old, *edit, *steps);
  // A new main stream may be another codec.
  if (std::any_of(steps->begin(), steps->end(), [](const patchStream& s) { return s.field == "main"; })) {
    auto codecs = mainMedia(req.ctx, *t.curProc(), name, hostPort(edit->ip, edit->port), mainSDP);
    edited.videoCodec = codecs.video;
    edited.audioCodec = codecs.audio;
  }
  auto neu = std::make_shared<const camera>(std::move(edited));
  bool replaced = t.replaceCamera(*old, neu);
  // go2rtc has the new sources whatever the table holds now: the views still reading the old
  // producers end (and reopen on the new ones).
  for (auto& s : *steps) endViews(s.name, false);
  if (!replaced) return refuse({apiError{409, "CAMERA_BUSY", "камера изменилась, повторите позже", ""}, ""});
  int saved = publishChange(name, steps->empty() ? std::nullopt : std::optional(epoch),
                            fmt::format("камера изменена: {}", hostPort(edit->ip, edit->port)));
  if (saved == 2) usage(step, "save_failed");
  else if (!steps->empty()) usage(step, "ok");
  writeJSON(res, 200, cameraView(*neu));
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
  // Unlisted streams keep their producers while views read them: the views end here, and with
  // the last of them go2rtc's connections to the camera.
  endViews(name, true);
  endViews(name + "_sub", true);
  releaseName(t, name);
  if (hooks.reconcile) hooks.reconcile(name);
  if (!first) logf("go2rtc: удаление потока {}: {}", hostPort(old->ip, old->port), maskURL(first.error().message()));
  t.persistCams();
  if (hooks.kickSync) hooks.kickSync();
  writeJSON(res, 200, Json{{"status", "deleted"}});
}

}  // namespace krv
