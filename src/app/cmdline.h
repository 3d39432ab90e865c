// The program's command line: subcommands, the flag set, the early flags, validation and the
// choice of run mode.
//
// `runCommandLine` is the whole entry as a function: arguments in, exit code out, with every
// hand-over and every output stream injected, so it is tested without starting processes.
// It writes the process-wide settings of core/settings.h and must run once, on the main thread,
// before any task exists.
#pragma once

#include <functional>
#include <iosfwd>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/modes.h"
#include "core/error.h"
#include "core/settings.h"

namespace krv {

// Every flag of the process, with its default.
struct cmdFlags {
  std::string addr = "127.0.0.1:8080";
  bool web = false;
  bool noBrowser = false;
  // Empty: go2rtc's API on a Unix socket in its private folder; only an address given here puts
  // it on a loopback TCP port, which another account could take when go2rtc dies.
  std::string go2rtcAddr;
  std::string devCameras;
  std::string dataDir;
  std::string apiBase{defaultAPIBase};
  bool requireLogin = false;
  bool passwordLogin = false;
  int webrtcPort = 8555;
  std::string stunURL{defaultSTUNURL};
  int maxMain = 1;
  bool printSessionURL = false;
  bool background = false;
  bool quit = false;
  bool windowOnly = false;
  bool tray = false;
  bool open = false;
  bool restore = false;
  bool funnelTest = false;
  std::string updateBase;

  // Names (without dashes) of the flags given on the command line, whatever their value.
  std::set<std::string, std::less<>> given;
  bool wasGiven(std::string_view name) const { return given.contains(name); }
};

enum class parseStatus { ok, help, bad };
struct parsedFlags {
  parseStatus status = parseStatus::ok;
  cmdFlags flags;
  std::string error;  // for `bad`: what the parser could not take
};
// Parses the arguments after the program name. A flag takes one or two dashes; text and number
// flags take "=value" or the next argument; booleans take a value only after "="; "--" ends the
// flags, and so does the first argument that is not a flag. No abbreviations.
parsedFlags parseFlags(std::span<const std::string> args);
// The usage text, flags in definition order with their defaults and help texts.
std::string usageText(std::string_view program);

// Checks webrtc-port, max-main and stun-url, in this order.
Status validateRemoteFlags(int port, std::string_view stun, int maxMain);

// The desktop options handed to the desktop run.
appFlags toAppFlags(const cmdFlags& f, const std::string& apiBase);

// What the entry decided; the code is the process exit code.
enum class runMode {
  serviceCmd, updateLaunch, updateWait, funnelRemoved, help, badFlags, windowOnly, quit,
  invalid, windowsService, agent, agentOpen, app,
};
struct cmdOutcome {
  int code = 0;
  runMode mode = runMode::app;
};

struct cmdIO {
  std::ostream& out;  // standard output
  std::ostream& err;  // standard error (usage, parser errors, plain error lines)
  // The standard log (stderr before the log file exists): fatal lines and notices.
  std::function<void(std::string_view)> log;
};

// The entry. `args` are the process arguments after the program name.
cmdOutcome runCommandLine(std::string_view program, std::span<const std::string> args,
                          const modeCalls& calls, const cmdIO& io);

}  // namespace krv
