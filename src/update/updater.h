// Self-update: the signed release descriptor and its checks, and the updater that checks on a
// schedule, downloads and verifies the installer, keeps the verified files across restarts and
// launches the installer (itself in desktop mode, through the session's tray agent in service
// mode).
//
// Trust comes only from the descriptor's Ed25519 signature under one of two built-in public keys;
// the installer is trusted by its size and SHA-256 named in that descriptor, checked again
// right before it starts.
//
// Locks: `mu` guards the updater's state. It is never held across network or file work; the
// agent notifier is called under it, which is why a notifier must only queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/semver.h"
#include "core/task.h"

namespace krv {

// ---- Release descriptor -------------------------------------------------------------------

inline const ErrorId errDescSchema{"дескриптор не соответствует схеме"};
inline const ErrorId errDescSignature{"подпись дескриптора не сошлась"};

inline constexpr size_t kDescMax = 65536;      // latest.json
inline constexpr size_t kDescSigMax = 4096;    // latest.json.sig
inline constexpr size_t kFreshnessMax = 4096;  // freshness.json
inline constexpr int64_t kInstallerMax = 209715200;  // 200 MiB
// The platform whose artifact a descriptor must carry; the same published descriptor serves
// every build, so the name is the publisher's, not this system's.
inline constexpr std::string_view kUpdatePlatform = "windows-amd64";

struct descArtifact {
  std::string kind;
  std::string url;
  std::string sha256;  // 64 lower-case hex
  int64_t size = 0;
};

struct descriptor {
  int64_t schema = 0;
  std::string channel;
  std::string version;
  descArtifact art;  // the kUpdatePlatform member of `artifacts`
  std::string notesURL;  // empty unless a structural address
  std::optional<WallTime> published;
};

struct descSig {
  std::string kid;
  std::string sig;  // standard Base64, padded
};

// Key id ("k1", "k2") to the 32 bytes of an Ed25519 public key.
using updateKeyTable = std::map<std::string, std::string>;

// Strict standard Base64 with padding: the alphabet only, length a multiple of 4, at most two
// "=" and only at the end, unused bits zero. nullopt for anything else.
std::optional<std::string> decodeBase64Strict(std::string_view text);

// 1 to 2048 characters, no "#", parses, scheme https or http, a host name, no user information,
// not opaque; a query is allowed.
bool structuralURL(std::string_view text);
// Any https address; an http one only from a loopback base and on exactly the base's host:port.
bool urlAllowed(std::string_view base, std::string_view address);
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\.exe$, no "..", not a reserved device name before a dot.
bool validInstallerName(std::string_view name);
// The last element of an address's path ("" when it has none).
std::string installerNameOf(std::string_view url);

// RFC 3339 (fractional seconds accepted, any offset) in UTC; nullopt for anything else.
std::optional<WallTime> parsePublishedString(std::string_view text);
std::optional<WallTime> parsePublishedAt(const Json& member);
// RFC 3339 in UTC without fractional seconds, or "нет".
std::string fmtPublished(std::optional<WallTime> t);

Result<descriptor> decodeDescriptor(std::string_view raw);
// The content decoder `verifyDescriptor` calls after the signature held (replaceable by tests).
extern std::function<Result<descriptor>(std::string_view raw)> decodeDescriptorFn;
// Caps first, then the signature, then the content: a badly signed descriptor is refused for its
// signature whatever it holds.
Result<descriptor> verifyDescriptor(std::string_view raw, std::string_view sig, const updateKeyTable& keys);

// The product's public keys, as Base64 of the 32 key bytes.
inline constexpr std::string_view kProductUpdateKey1 = "UJBtD1C/fbch6jHWvWzI++d2Xdi3Ytp20F1ydU8iqD4=";
inline constexpr std::string_view kProductUpdateKey2 = "CVVimaAv4ayct8SVp1CohmmJNEudqMcRVqIN9E0Ji14=";
// The built-in base when the update-base setting is empty.
inline constexpr std::string_view kBuiltinUpdateBase = "https://downloads.korvane.app/downloads/desktop";

// The product table, whatever the build; tests check the test keys are not in it.
const updateKeyTable& productUpdateKeys();
// The built-in key table: k1 and k2, decoded once; a built-in key that is not 32 bytes stops the
// program at start.
const updateKeyTable& updateKeys();
// The key table for a base: the same two keys for every base. Replaceable by tests only.
extern std::function<updateKeyTable(std::string_view base)> updateKeysFor;

// The updater's base: the update-base setting without trailing "/", or the built-in https base.
std::string updateBaseFrom(std::string_view setting);

// A verified descriptor as the updater keeps it.
struct release {
  std::string version;
  semver ver;
  descArtifact art;
  std::string name;   // installer name
  std::string notes;  // release-notes address allowed for the base, or empty
  std::optional<WallTime> published;
  std::string raw;  // exact latest.json bytes
  std::string sig;  // exact latest.json.sig bytes
};

// ---- Update API types ---------------------------------------------------------------------

// The status the interface, the tray and the agents read; members in this order.
struct updateStatus {
  bool enabled = false;
  std::string current;
  std::string latest;
  bool available = false;
  bool required = false;  // filled in by the routes
  std::string notesURL;
  std::string state = "idle";
  std::string errorCode;
  std::string reason;
};
OrderedJson updateStatusJson(const updateStatus& s);

// A refused update request.
struct updateFail {
  int status = 409;
  std::string code;
  std::string msg;
  int64_t active = 0;  // live views, for UPDATE_SESSIONS_ACTIVE only
};
updateFail updateFailOf(std::string_view code, int64_t active = 0);
OrderedJson updateFailJson(const updateFail& f);

// ---- Installer launch seam ----------------------------------------------------------------

// The installer held for its launch: what was hashed is what starts. `fd` is the installer as
// opened in the updates folder; `exec`, when the launcher keeps a private sealed copy, is that
// copy (-1 otherwise). Both are closed with the object.
struct heldInstaller {
  int fd = -1;
  int exec = -1;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex of the held bytes
  heldInstaller() = default;
  heldInstaller(heldInstaller&& o) noexcept;
  heldInstaller& operator=(heldInstaller&& o) noexcept;
  heldInstaller(const heldInstaller&) = delete;
  heldInstaller& operator=(const heldInstaller&) = delete;
  ~heldInstaller();
};

// A refused elevation: the release stays ready.
inline const ErrorId errUACDenied{"повышение прав отклонено пользователем"};

// Opens the installer without following links, checks it is a regular file, and hashes the bytes
// that will start. Replaceable.
extern std::function<Result<heldInstaller>(const std::string& path)> openHeldFn;
// The final path of the held file. Replaceable.
extern std::function<Result<std::string>(const heldInstaller& h)> heldPathFn;
// Starts the held installer detached ("/BACKGROUND=1" added when `background`); errUACDenied when
// the elevation was refused. The launch module (update/launch) provides all three; tests put
// their own in place.
using installerLaunch = std::function<Status(const heldInstaller& h, const std::string& path, bool background)>;
extern installerLaunch launchInstallerFn;

// ---- Updater ------------------------------------------------------------------------------

// The agent notifier of service mode, as the updater calls it: sends the session's agent the
// event `update_ready_to_launch` naming the installer; true when an agent of that session took
// it. It must only queue: it runs under the updater's lock.
using updateNotifier = std::function<bool(const std::string& session, const std::string& installerName)>;

struct updateTimings {
  Duration firstDelay = std::chrono::seconds(60);
  Duration every = std::chrono::hours(6);
  Duration jitter = std::chrono::minutes(30);
  Duration retryDelay = std::chrono::seconds(60);
  Duration fileBound = std::chrono::seconds(30);
  Duration installerBound = std::chrono::minutes(30);
  Duration launchWait = std::chrono::seconds(180);
  Duration quitDelay = std::chrono::milliseconds(500);
};

class updater : public std::enable_shared_from_this<updater> {
 public:
  struct options {
    std::string dir;      // the updates folder; empty: no updater
    std::string base;     // without trailing "/"
    updateKeyTable keys;
    std::function<int64_t()> views;  // live views; none counts 0
    std::string current;  // the running version
    updateTimings timings;
    WallClock now;                             // default: the system's wall clock
    std::function<Duration(Duration)> jitter;  // a draw in [-j, +j); default uniform
    // Runs fn after d unless the returned stop function ran first; default: a task of the
    // updater's own.
    std::function<std::function<void()>(Duration d, std::function<void()> fn)> launchAfter;
    installerLaunch launch;  // default: launchInstallerFn
  };

  // None (with its log line) without a folder, without keys, or with a running version that is
  // not SemVer.
  static std::shared_ptr<updater> create(options o);
  ~updater();

  // Keeps a child of ctx as the updater's own, restores the folder, starts the schedule.
  void start(const Context& ctx);
  // Cancels the schedule, the download and the timers and joins them.
  void stop();

  // One scheduled check; returns the delay until the next.
  Duration check(const Context& ctx);
  std::expected<updateStatus, updateFail> checkNow(const Context& ctx);
  // (200, "ready") or (202, "downloading").
  std::expected<std::pair<int, std::string>, updateFail> download();
  updateStatus status();
  // (version, true) when the latest release is newer than the running version.
  std::pair<std::string, bool> offer();
  void setError(const std::string& code);

  // Desktop mode: "launching"; the route then calls scheduleQuit.
  std::expected<std::string, updateFail> apply(bool confirm);
  // Service mode: "ready_to_launch".
  std::expected<std::string, updateFail> applyViaAgent(bool confirm, const std::string& session,
                                                       const updateNotifier* notify);
  void applyResult(const std::string& session, const std::string& result);
  void setHooks(std::function<bool()> uiOpen, std::function<void()> quit);
  void scheduleQuit();

  // Restores the folder at start (called by start).
  void restoreDir();

  const std::string& dir() const { return o_.dir; }

 private:
  explicit updater(options o, semver cur);
  struct fetched;
  fetched fetchRelease(const Context& ctx);
  Result<release> verify(std::string_view raw, std::string_view sig);
  bool admitFreshLocked(const release& r, std::string* reason);
  void loadFloorLocked();
  void adoptLocked(release r, std::vector<std::string>* toDelete);
  void noteOutcomeLocked(const std::string& text);
  std::string downloadFile(const release& r);
  std::string fetchToFile(const release& r, const std::string& target);
  bool newerLocked() const;
  updateStatus statusLocked() const;
  std::optional<updateFail> beginApplyLocked(bool confirm, const std::string& next, release* r);
  std::optional<heldInstaller> holdVerified(const release& r, bool* mismatch);
  void leaveLaunchLocked(uint64_t seq, const std::string& next, const std::string& code, const std::string& reason);
  void startWaitLocked(uint64_t seq);
  void removeFile(const std::string& name);
  std::function<void()> runAfter(Duration d, std::function<void()> fn);
  bool busyLocked() const;

  options o_;
  semver curVer_;
  HttpClient client_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration parentReg_;
  Task sched_;
  std::unique_ptr<TaskGroup> tasks_;  // download and timers

  std::mutex mu_;
  std::string state_ = "idle";
  std::string errCode_;
  std::string reason_;
  std::optional<release> latest_;
  int verifyFails_ = 0;
  std::string lastOutcome_;
  std::function<bool()> uiOpen_;
  std::function<void()> quit_;
  bool quitPending_ = false;
  std::string initSession_;
  uint64_t launchGen_ = 0;
  uint64_t launchSeq_ = 0;
  std::function<void()> launchTimer_;
  std::optional<WallTime> floor_;
  bool floorLoaded_ = false;
  std::optional<WallTime> futureNoted_;
};

// "korvane-host/" and the running version.
std::string updateUserAgent(std::string_view version);
// Size and lower-case SHA-256 of a file opened without following links (a regular file only).
Result<std::pair<uint64_t, std::string>> hashFile(const std::string& path);

}  // namespace krv
