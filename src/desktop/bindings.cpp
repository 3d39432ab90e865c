#include "desktop/bindings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "clipstore/clip_dir.h"
#include "clipstore/clip_fs.h"
#include "clipstore/clip_mount.h"
#include "core/log.h"
#include "core/safeurl.h"
#include "core/text.h"

namespace krv {

const char* const kRpcUserScript = R"JS((() => {
  if (window.top !== window || window._rpc) return;
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kx;
  if (!h) return;
  const table = new Map();
  let seq = 1;
  const rpc = Object.freeze({
    call(method, params) {
      const id = seq++;
      return new Promise((resolve, reject) => {
        table.set(id, { resolve, reject });
        try { h.postMessage(JSON.stringify({ id, method, params })); } catch (e) { table.delete(id); reject(e); }
      });
    },
    drop(id) { table.delete(id); },
  });
  const settle = (id, ok, v) => {
    const e = table.get(id);
    if (!e) return;
    table.delete(id);
    if (ok) e.resolve(v); else e.reject(new Error(String(v)));
  };
  Object.defineProperty(window, '_rpc', { value: rpc });
  Object.defineProperty(window, '__kxResolve', { value: (id, v) => settle(id, true, v) });
  Object.defineProperty(window, '__kxReject', { value: (id, v) => settle(id, false, v) });
  const fns = {
    openExternal: (url) => ({ url: String(url) }),
    pickFolder: (initial) => ({ initial: initial == null ? '' : String(initial) }),
    pickClipsDir: (initial) => ({ initial: initial == null ? '' : String(initial) }),
    prepareClipsDir: (path) => ({ path: String(path) }),
    removeEmptyClipsDir: (path) => ({ path: String(path) }),
    revealClipFile: (path) => ({ path: String(path) }),
    clipBridges: () => ({}),
  };
  for (const [name, params] of Object.entries(fns)) {
    Object.defineProperty(window, name, { value: (arg) => rpc.call(name, params(arg)) });
  }
})();)JS";

std::optional<rpcCall> parseRpcCall(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto id = j->find("id");
  auto m = member<std::string>(*j, "method");
  if (id == j->end() || !id->is_number_integer() || !m) return std::nullopt;
  rpcCall c;
  c.id = id->get<int64_t>();
  // Only integers a page counter can reach: the answer script is built from this number.
  if (c.id < 0 || c.id > (int64_t(1) << 53)) return std::nullopt;
  c.method = *m;
  auto p = j->find("params");
  c.params = p != j->end() && p->is_object() ? *p : Json::object();
  return c;
}

namespace {

// JSON text that is also safe inside a script: "<" and the two JavaScript line separators escaped.
std::string scriptJSON(const Json& v) {
  std::string out;
  for (char c : dumpJson(v)) {
    if (c == '<') out += "\\u003c";
    else out.push_back(c);
  }
  for (const char* sep : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    for (size_t p; (p = out.find(sep)) != std::string::npos;)
      out.replace(p, 3, sep[2] == '\xA8' ? "\\u2028" : "\\u2029");
  }
  return out;
}

}  // namespace

std::string rpcAnswerScript(int64_t id, const Json& value) {
  return "window.__kxResolve&&window.__kxResolve(" + std::to_string(id) + "," + scriptJSON(value) + ")";
}

std::string rpcFailScript(int64_t id, const std::string& failure) {
  return "window.__kxReject&&window.__kxReject(" + std::to_string(id) + "," + scriptJSON(Json(failure)) + ")";
}

std::string originOf(std::string_view url) {
  auto u = parseURL(url);
  if (!u || u->opaque || !u->hasAuthority || (u->scheme != "http" && u->scheme != "https")) return {};
  std::string host = asciiLower(u->hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  return u->scheme + "://" + host + ":" + port;
}

// ---- links ----

std::optional<std::string> normalExternalURL(const std::string& siteBase, const std::string& link) {
  if (!externalURLAllowed(siteBase, link)) return std::nullopt;
  auto u = parseURL(link);
  if (!u || u->opaque || !u->hasAuthority) return std::nullopt;
  std::string host = asciiLower(u->host);
  std::string out = u->scheme + "://" + host + (u->rawPath.empty() ? "/" : u->rawPath);
  if (u->hasQuery) out += "?" + u->rawQuery;
  if (u->hasFragment) out += link.substr(link.find('#'));
  if (!externalURLAllowed(siteBase, out)) return std::nullopt;
  return out;
}

bindingAnswer openExternal(const std::string& siteBase, const std::string& link, const linkOpeners& op) {
  auto normal = normalExternalURL(siteBase, link);
  if (!normal) {
    logf("окно: ссылка отвергнута: {}", logURL(link));
    return {nullptr, "link not allowed"};
  }
  // A one-time sign-in link carries its ticket in the fragment: never on a command line.
  bool login = safeWebLoginURL(siteBase, *normal);
  auto st = login ? (op.viaPage ? op.viaPage(*normal) : fail(Error("нет открывателя")))
                  : (op.direct ? op.direct(*normal) : fail(Error("нет открывателя")));
  if (!st) {
    logf("окно: ссылка не открыта: {}: {}", logURL(*normal), st.error().message());
    return {nullptr, "cannot open link"};
  }
  return {true, {}};
}

// ---- folders ----

std::string pickerInitialFolder(const std::string& t, const std::function<int(const std::string&)>& driveType) {
  if (t.empty() || t[0] != '/' || t.size() > 520) return {};
  for (unsigned char c : t)
    if (c < 32 || c == '\\' || c == 127) return {};
  int dt = driveType ? driveType(t) : clipDriveTypeOf(t);
  if (dt == driveUnknown || dt == driveNoRoot || dt == driveRemote || dt == driveOptical || dt == driveRAM) return {};
  struct stat st{};
  if (::stat(t.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return t;
}

std::string pickResultJSON(const pickResult& r) {
  Json j = Json::object();
  if (!r.path.empty()) j["path"] = r.path;
  else if (r.cancel) j["cancel"] = true;
  else j["error"] = r.error.empty() ? "PICKER_FAILED" : r.error;
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return R"({"error":"PICKER_FAILED"})";
  }
}

folderPicker::folderPicker(pickerWindow w, showFn show, std::function<int(const std::string&)> driveType)
    : win_(std::move(w)), show_(std::move(show)), driveType_(std::move(driveType)) {}

bindingAnswer folderPicker::pick(const std::string& initial) {
  bool was = false;
  if (!busy_.compare_exchange_strong(was, true)) return {nullptr, "busy"};
  // Two hops: the answer to this call reaches the page before the modal dialog starts.
  win_.dispatch([this, initial] { win_.dispatch([this, initial] { run(initial); }); });
  return {true, {}};
}

void folderPicker::run(const std::string& initial) {
  pickResult r = safeShow(initial);
  busy_.store(false);
  std::string js = pickResultJSON(r);
  win_.dispatch([this, js] { win_.eval("window.__kxFolderPicked&&window.__kxFolderPicked(" + js + ")"); });
}

pickResult folderPicker::safeShow(const std::string& initial) {
  try {
    void* owner = win_.window ? win_.window() : nullptr;
    std::string start = pickerInitialFolder(initial, driveType_);
    return show_ ? show_(owner, start) : pickResult{.error = "PICKER_FAILED"};
  } catch (const std::exception& e) {
    logf("окно: диалог выбора папки: паника: {}", e.what());
  } catch (...) {
    logLine("окно: диалог выбора папки: паника: неизвестное исключение");
  }
  return pickResult{.error = "PICKER_PANIC"};
}

// ---- clip bridges ----

namespace {

Json prepJson(const clipPrepResult& r) {
  auto j = parseJson(clipPrepJSON(r));
  return j ? *j : Json{{"created", false}, {"error", "CLIPS_DIR_NO_ACCESS"}};
}

}  // namespace

Json guardBridge(const std::string& name, const std::function<clipPrepResult()>& fn) {
  clipPrepResult r;
  try {
    r = fn();
  } catch (const std::exception& e) {
    logf("окно: мост {}: паника: {}", name, e.what());
    return Json{{"created", false}, {"error", "CLIPS_DIR_NO_ACCESS"}};
  } catch (...) {
    logf("окно: мост {}: паника: {}", name, "неизвестное исключение");
    return Json{{"created", false}, {"error", "CLIPS_DIR_NO_ACCESS"}};
  }
  if (!r.Error.empty()) logf("окно: {}: {}", name, r.Error);
  return prepJson(r);
}

bool clipDeviceErrno(int err) { return err == ENOMEDIUM || err == ENODEV || err == ENXIO; }

std::string checkRevealPath(const std::string& path) {
  static const std::string bad = "CLIP_REVEAL_INVALID";
  if (path.empty() || path.find('\0') != std::string::npos) return bad;
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > path.size()) return bad;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(path[i + k]) >> 6) != 2) return bad;
    i += len;
  }
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return bad;
  std::string name = path.substr(slash + 1), dir = path.substr(0, slash);
  if (!name.ends_with(".mp4") || !clipIDValid(std::string_view(name).substr(0, name.size() - 4))) return bad;
  auto parsed = parseClipDir(dir);
  if (!parsed || *parsed != dir) return bad;
  return {};
}

Json revealClipFile(const std::string& path, const revealFn& reveal) {
  std::string code;
  try {
    code = checkRevealPath(path);
    if (code.empty()) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        int e = errno;
        code = e == EACCES || e == EPERM                          ? "CLIP_REVEAL_NO_ACCESS"
               : e == ENOENT || e == ENOTDIR || clipDeviceErrno(e) ? "CLIP_REVEAL_NOT_FOUND"
                                                                  : "CLIP_REVEAL_FAILED";
      } else if (!S_ISREG(st.st_mode)) {
        code = "CLIP_REVEAL_INVALID";
      } else if (auto r = reveal ? reveal(path) : fail(Error("нет файлового менеджера")); !r) {
        logf("окно: revealClipFile: {}", r.error().message());
        code = "CLIP_REVEAL_FAILED";
      }
    }
  } catch (const std::exception& e) {
    logf("окно: мост revealClipFile: паника: {}", e.what());
    code = "CLIP_REVEAL_FAILED";
  } catch (...) {
    logLine("окно: мост revealClipFile: паника: неизвестное исключение");
    code = "CLIP_REVEAL_FAILED";
  }
  if (code.empty()) return Json{{"ok", true}};
  logf("окно: revealClipFile: {}", code);
  return Json{{"error", code}};
}

Json clipBridgesInfo() {
  return Json{{"pick", true}, {"prepare", true}, {"remove", true}, {"reveal", true}, {"v", 2}};
}

std::string downloadTarget(const std::string& dir, std::string_view suggested,
                           const std::function<bool(const std::string&)>& taken) {
  std::string name = safeFileName(suggested, 200);
  if (name.empty()) name = "download";
  // "clip.mp4" → "clip (2).mp4"; a name without an extension (or only a leading dot) gets the
  // number at its end.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  for (int n = 1; n < 1000; ++n) {
    std::string path = dir + "/" + (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(path)) return path;
  }
  return {};
}

std::string downloadDoneScript(const std::string& path, bool ok) {
  Json j = Json::object();
  if (ok) j["path"] = path;
  else j["error"] = "DOWNLOAD_FAILED";
  return "window.__kxDownloaded&&window.__kxDownloaded(" + j.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

}  // namespace krv
