// The desktop front that the tray and the interface window share: it opens the interface with a
// fresh one-time session address, raises a window already open, notices when the window ends,
// shows the one-time "keeps running" hint and quits.
//
// The shell never talks to the core itself: it goes through a `coreLink` (in process in the
// desktop application, over the service channel in the tray agent). Capabilities beyond the four
// link operations are separate interfaces (`siteBaser`, `agentLink`; `baseTaker` for a window
// host) that the shell and the tray look for with dynamic_cast.
//
// Thread safety: `OpenUI`, `windowOpen`, `Quit` and the watchers may run on any threads at once.
// `mu` guards `open_` and `quitting_` and is held across fetching the session address and
// starting the window, so two open requests never start two windows; `Raise`, `Close` and the
// link's `Quit` are called with `mu` released. `trayUp` is written once by the tray.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "service/core_status.h"

namespace krv {

struct agentStatus {
  bool Running = false;
  bool IsOwner = false;
  bool OwnerPinned = false;
  std::string OwnerName;
  bool OwnerUnknown = false;
  coreStatus Core;
};

// (version, true) when an update to that version can be offered.
using updateOffer = std::pair<std::string, bool>;

// What the shell and the tray need of the core.
class coreLink {
 public:
  virtual ~coreLink() = default;
  // Asks the process to quit; returns at once.
  virtual void Quit() = 0;
  // "http://host:port/session?t=ticket", or empty when none could be had (the link logs why).
  virtual std::string SessionURL() = 0;
  virtual coreStatus Status() = 0;
  virtual updateOffer UpdateOffer() = 0;
};

// The cloud site base last learned, or empty.
class siteBaser {
 public:
  virtual ~siteBaser() = default;
  virtual std::string SiteBase() = 0;
};

// The tray agent's link: the tray uses `AgentStatus` instead of `Status` when a link has it.
class agentLink : public coreLink, public siteBaser {
 public:
  virtual agentStatus AgentStatus() = 0;
};

// One value, delivered once, when a window has ended: false when the child could not show a
// window (the browser was used instead), true for every other ending.
class windowEnd {
 public:
  void deliver(bool v);
  // Waits for the value; none when ctx ended first.
  std::optional<bool> wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> v_;
};

// What the shell needs of a window.
class windowHost {
 public:
  virtual ~windowHost() = default;
  virtual void Close() = 0;
  // Shows the interface at a session address. A host that cannot tell when the window ends
  // returns no queue (nullptr).
  virtual Result<std::shared_ptr<windowEnd>> Open(const std::string& url) = 0;
  virtual void Raise() = 0;
};

// A window host that takes the site base for its link rules.
class baseTaker {
 public:
  virtual ~baseTaker() = default;
  virtual void setSiteBase(const std::string& base) = 0;
};

// Opens a URL in the user's default browser (never logs the ticket).
using browserOpenFn = std::function<void(const std::string& url)>;

// The window host of the `web` flag: every address goes to the default browser.
class browserHost : public windowHost {
 public:
  explicit browserHost(browserOpenFn open) : open_(std::move(open)) {}
  void Close() override {}
  Result<std::shared_ptr<windowEnd>> Open(const std::string& url) override;
  void Raise() override {}

 private:
  browserOpenFn open_;
};

class shell {
 public:
  // `hint` shows the keeps-running balloon; `dir` holds ui-state.json.
  shell(std::shared_ptr<coreLink> link, std::shared_ptr<windowHost> win, std::function<void()> hint,
        std::string dir);
  shell(const shell&) = delete;
  shell& operator=(const shell&) = delete;
  // Stops the watchers (a window still open keeps running: its host owns it).
  ~shell();

  // Opens the window with a fresh session address, or raises the one open; nothing once quitting.
  void OpenUI();
  // Whether a window opened by this shell has not ended yet.
  bool windowOpen();
  // Marks the shell quitting, closes the window and asks the link to quit. Harmless twice.
  void Quit();

  coreLink& link() { return *link_; }
  const std::shared_ptr<coreLink>& linkPtr() const { return link_; }
  const std::string& dir() const { return dir_; }
  // Set by the tray once its menu is built; never cleared.
  std::atomic<bool> trayUp{false};

 private:
  void watch(const Context& ctx, std::shared_ptr<windowEnd> q);

  std::shared_ptr<coreLink> link_;
  std::shared_ptr<windowHost> win_;
  std::function<void()> hint_;
  std::string dir_;
  std::mutex mu_;
  std::mutex hintMu_;  // serialises the hint's check and its flag; never taken with mu_
  bool open_ = false;
  bool quitting_ = false;
  TaskGroup watchers_{Context::background()};
};

// ---- ui-state.json ----------------------------------------------------------------------------

inline constexpr const char* kUIStateFile = "ui-state.json";

// One member of dir/ui-state.json; `def` when the file, its JSON or the member's type is wrong.
bool uiStateBool(const std::string& dir, const std::string& key, bool def);
// Changes one member, keeping the others; never writes a file whose version is above 1. Every
// read-modify-write of the process holds one lock, so two members set at once both survive.
// A write failure is logged as "ui-state.json: %v".
void setUIStateBool(const std::string& dir, const std::string& key, bool value);

// ---- tray texts ---------------------------------------------------------------------------------

struct trayText {
  const char* tip;
  const char* open;
  const char* quit;
  const char* hintTitle;
  const char* hint;
  const char* statusFmt;  // "%d" camera count, "%s" a remote entry
  const char* remote[3];
  const char* updateFmt;  // "%s" version
  const char* hide;
  const char* autostart;
  const char* hideHint;
  const char* ownerFmt;  // "%s" owner
  const char* unknownAccount;
  const char* serviceDown;
  const char* ownerNone;
};

const trayText& trayTextRussian();
const trayText& trayTextEnglish();
const trayText& trayTextFor(bool russian);

// `statusFmt` filled with the camera count and the remote entry.
std::string statusLine(const trayText& t, const coreStatus& s);
// The tray agent's status line.
std::string agentLine(const agentStatus& s, const trayText& t);
// `updateFmt` with the version.
std::string updateTitle(const trayText& t, const std::string& version);

}  // namespace krv
