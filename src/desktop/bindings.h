// The page-to-window functions of the interface window: the message format, the answer script,
// the origin rule, and the folder and clip bindings. Everything here but the dialog and the file
// manager call is pure; the dispatcher in window.cpp calls these on the GTK thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clipstore/clip_prepare.h"
#include "core/error.h"
#include "core/json.h"

namespace krv {

// One page call: {"id": integer, "method": text, "params": object}. Anything else is dropped.
struct rpcCall {
  int64_t id = 0;
  std::string method;
  Json params;
};
std::optional<rpcCall> parseRpcCall(std::string_view text);
// The script that settles the page's entry `id`: resolve with the JSON value, or reject with
// the failure text. Built only from the integer and JSON.
std::string rpcAnswerScript(int64_t id, const Json& value);
std::string rpcFailScript(int64_t id, const std::string& failure);
// The page-side half: window._rpc, one counter, __kxResolve/__kxReject and the seven functions.
extern const char* const kRpcUserScript;

// "scheme://host:port" of an http(s) address (default port filled in), or empty.
std::string originOf(std::string_view url);

// The result of a binding: a JSON value, or a failure text for the page's reject.
struct bindingAnswer {
  Json value;
  std::string failure;  // non-empty: reject
};

// ---- links ---------------------------------------------------------------------------------------

// The normal form of an allowed link, or none: allowed by the site base before and after the
// round trip through the URL splitter.
std::optional<std::string> normalExternalURL(const std::string& siteBase, const std::string& link);
// Opens an allowed link (an /auto-login link only through a redirect page); the failure texts
// "link not allowed" and "cannot open link".
struct linkOpeners {
  std::function<Status(const std::string&)> direct;    // xdg-open of the address
  std::function<Status(const std::string&)> viaPage;   // xdg-open of a redirect page
};
bindingAnswer openExternal(const std::string& siteBase, const std::string& link, const linkOpeners& op);

// ---- folders ---------------------------------------------------------------------------------------

// The dialog's start folder, or empty: absolute, at most 520 bytes, no byte below 32, "\" or DEL,
// not on a drive of type 0, 1, 4, 5 or 6, and an existing folder.
std::string pickerInitialFolder(const std::string& text, const std::function<int(const std::string&)>& driveType);

struct pickResult {
  std::string path;
  bool cancel = false;
  std::string error;
};
// {"path"} / {"cancel":true} / {"error"}; {"error":"PICKER_FAILED"} for a name JSON cannot carry.
std::string pickResultJSON(const pickResult& r);

// The window as the picker needs it.
struct pickerWindow {
  std::function<void(std::function<void()>)> dispatch;  // runs later on the UI thread
  std::function<void(const std::string&)> eval;         // runs a script in the page
  std::function<void*()> window;                        // the native window (GtkWindow*)
};

class folderPicker {
 public:
  using showFn = std::function<pickResult(void* owner, const std::string& initial)>;
  folderPicker(pickerWindow w, showFn show, std::function<int(const std::string&)> driveType);
  // true once the dialog is queued; the failure "busy" while one is open or about to open.
  bindingAnswer pick(const std::string& initial);
  bool busy() const { return busy_.load(); }

 private:
  void run(const std::string& initial);
  pickResult safeShow(const std::string& initial);
  pickerWindow win_;
  showFn show_;
  std::function<int(const std::string&)> driveType_;
  std::atomic<bool> busy_{false};
};

// ---- clip bridges ------------------------------------------------------------------------------------

// Runs a folder bridge; an exception becomes {"created":false,"error":"CLIPS_DIR_NO_ACCESS"}
// with "окно: мост %s: паника: %v" in the log; an answer with an error is logged too.
Json guardBridge(const std::string& name, const std::function<clipPrepResult()>& fn);

// The file manager call: shows the file selected; an error when it could not.
using revealFn = std::function<Status(const std::string& path)>;
// "CLIP_REVEAL_INVALID" unless the path is a valid clip file path; empty when it is.
std::string checkRevealPath(const std::string& path);
// {"ok":true} or {"error": code}.
Json revealClipFile(const std::string& path, const revealFn& reveal);
// Whether an errno means a missing or not ready device.
bool clipDeviceErrno(int err);
// org.freedesktop.FileManager1.ShowItems on a thread of its own, at most 15 s; else (no file
// manager, failure, time out) xdg-open of the folder.
Status shellRevealItem(const std::string& path);

Json clipBridgesInfo();

// ---- downloads ---------------------------------------------------------------------------------------

// Where the window saves a download that the page started (a clip copy without a save dialog):
// `dir` + "/" + the suggested name made safe (`safeFileName`, "download" when nothing is left),
// and while `taken` says a name exists, the name with " (2)", " (3)" … before its extension. An
// existing file is never chosen; empty when 999 names are taken.
std::string downloadTarget(const std::string& dir, std::string_view suggested,
                           const std::function<bool(const std::string&)>& taken);
// The page script that reports the end of a download: {"path": where it was saved} or
// {"error": "DOWNLOAD_FAILED"}, through window.__kxDownloaded when the page has it.
std::string downloadDoneScript(const std::string& path, bool ok);

}  // namespace krv
