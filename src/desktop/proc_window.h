// The window host of the desktop application and the tray agent: the interface runs in a child
// copy of this executable ("--window-only --data-dir DIR") that reads the session address and the
// site base on its standard input.
//
// Thread safety: every operation may be called from any thread; `mu_` guards the last child and
// the site base. The completion task of each child owns that child's wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/job_linux.h"
#include "core/task.h"
#include "desktop/shell.h"

namespace krv {

inline constexpr size_t kWindowStdinMax = 4096;
// The window child's texts for exit code 2: GTK found no display, or the web view was not made.
inline constexpr const char* kWindowNoDisplay = "не удалось создать окно (нет дисплея)";
inline constexpr const char* kWindowUnavailable = "не удалось создать окно WebKitGTK (нужен WebKitGTK 4.1)";

class procWindow : public windowHost, public baseTaker {
 public:
  // `browser` opens the address when the child cannot show a window (not called with noBrowser).
  procWindow(std::string dir, bool noBrowser, browserOpenFn browser);
  ~procWindow() override;

  void Close() override;
  Result<std::shared_ptr<windowEnd>> Open(const std::string& url) override;
  void Raise() override;
  void setSiteBase(const std::string& base) override;

  // The executable started as the child (tests put a stand-in here); empty: /proc/self/exe.
  std::string exe;
  // Called each time a child has ended (the desktop run sweeps the redirect pages there).
  std::function<void()> onChildEnd;

 private:
  std::string dir_;
  bool noBrowser_;
  browserOpenFn browser_;
  std::mutex mu_;
  std::shared_ptr<childProcess> cmd_;
  std::string siteBase_;
  TaskGroup waits_{Context::background()};
};

// The child's two input lines as the parent writes them.
std::string windowStdin(const std::string& url, const std::string& siteBase);
// Whether the text is an acceptable session address: http, a loopback IP literal with a port,
// the path exactly "/session", no user information.
bool acceptableSessionURL(std::string_view url);

}  // namespace krv
