// The desktop application run: the core and the tray in this process, the interface in the
// window child or the default browser. The command line hands over to it with the options below.
#pragma once

#include <string>

namespace krv {

// The options of the desktop application, filled from the flags.
struct appFlags {
  std::string addr;     // loopback listen address of the HTTP server
  std::string dev;      // development camera file; non-empty switches on development mode
  std::string dataDir;  // the data-dir flag as given (the run resolves and creates it)
  std::string apiBase;  // the validated cloud base, scheme "://" host
  bool web = false;
  bool noBrowser = false;
  bool requireLogin = false;
  bool passwordLogin = false;
  bool printSessionURL = false;
  bool background = false;
  bool funnelTest = false;
};

// Runs the desktop application and returns the process exit code: 0, 1, 3 or 5.
int runApp(const appFlags& f);

}  // namespace krv
