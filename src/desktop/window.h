// The window child's window: a GTK window with a WebKitGTK view of the session address, the
// program's icon, the page-to-window functions and the raise watcher. Runs on the calling thread
// (the GTK thread) until the user closes the window.
#pragma once

#include <string>

#include "core/error.h"

namespace krv {

struct windowOptions {
  std::string url;         // the checked session address
  std::string siteBase;    // the checked site base, or empty
  std::string raiseEvent;  // the data directory's Window event; empty: no raise watcher
  std::string pageDir;     // where sign-in links' redirect pages go (browserOpener::pageDir)
};

// Ok when the window was shown and closed; an error when it could not be created or prepared.
Status runWindow(const windowOptions& o);

// The view's data folder: "webview2" in "korvane-host" in the user's cache folder.
std::string webviewDataDir();

}  // namespace krv
