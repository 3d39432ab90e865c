// The service's command line: the flags it keeps, the registered executable, and the unit file.
#include <charconv>

#include "core/datadir.h"
#include "core/files.h"
#include "service/service_cmd.h"
#include "update/update_entry.h"

namespace krv {

namespace {

bool parsePort(std::string_view v, int& port) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || v[0] == '+' || v[0] == '-') return false;
  if (n < 1 || n > 65535) return false;
  port = n;
  return true;
}

// Characters that need no quoting in an ExecStart= word.
bool plainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._:=,+@-%$").find(c) != std::string_view::npos;
}

}  // namespace

serviceFlags parseImagePath(std::span<const std::string> argv) {
  serviceFlags f;
  if (argv.size() < 2) return f;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view el = argv[i];
    while (el.starts_with('-')) el.remove_prefix(1);
    std::string_view name = el, value;
    bool hasValue = false;
    if (auto eq = el.find('='); eq != std::string_view::npos) {
      name = el.substr(0, eq);
      value = el.substr(eq + 1);
      hasValue = true;
    }
    if (name != "webrtc-port" && name != "update-base") continue;
    if (!hasValue) {
      if (i + 1 >= argv.size()) break;
      value = argv[++i];
    }
    if (name == "update-base") {
      if (validateUpdateBase(value)) f.updateBase = std::string(value);
    } else {
      parsePort(value, f.webrtcPort);
    }
  }
  return f;
}

std::vector<std::string> flagArgs(const serviceFlags& f) {
  std::vector<std::string> out;
  if (f.webrtcPort != 0) out.push_back("--webrtc-port=" + std::to_string(f.webrtcPort));
  if (!f.updateBase.empty()) out.push_back("--update-base=" + f.updateBase);
  return out;
}

std::vector<std::string> imagePath(const std::string& exe, const serviceFlags& f) {
  std::vector<std::string> argv{exe};
  for (auto& a : flagArgs(f)) argv.push_back(std::move(a));
  return argv;
}

std::string registeredExe(std::span<const std::string> argv) {
  if (argv.empty() || !argv[0].starts_with('/')) return {};
  std::string p = cleanPath(argv[0]);
  if (baseName(p) != kServiceExeName) return {};
  return p;
}

std::string execStartLine(std::span<const std::string> argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    bool plain = !a.empty() && a != ";";
    for (char c : a) plain = plain && plainChar(c);
    if (i) out += ' ';
    if (!plain) out += '"';
    for (unsigned char c : a) {
      // Specifiers and variables are expanded inside quotes too: "%%" and "$$" keep them literal.
      if (c == '%') out += "%%";
      else if (c == '$') out += "$$";
      else if (plain) out += char(c);
      else if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", unsigned(c));
      else out += char(c);
    }
    if (!plain) out += '"';
  }
  return out;
}

std::string unitFileText(std::span<const std::string> argv) {
  return "# Korvane camera host: local video server and remote viewing. Runs without a signed-in user.\n"
         "[Unit]\n"
         "Description=Korvane Host\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "User=korvane\n"
         "Group=korvane\n"
         "ExecStart=" + execStartLine(argv) + "\n"
         "RuntimeDirectory=korvane\n"
         "RuntimeDirectoryMode=0755\n"
         "StateDirectory=Korvane korvane-seal\n"
         "StateDirectoryMode=0700\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "NoNewPrivileges=yes\n"
         "AmbientCapabilities=CAP_CHOWN CAP_FOWNER\n"
         // The sandbox keeps what the service needs and no more: clip folders the owner chose
         // anywhere on the machine stay writable (no ProtectSystem=, ProtectHome=, PrivateTmp=),
         // the channel's peers stay visible in /proc (no ProtectProc=), and their uids as they are
         // (no PrivateUsers=). A call outside the filter fails with EPERM rather than ending the
         // process: open_by_handle_at, which needs CAP_DAC_READ_SEARCH anyway, is one. No
         // RestrictSUIDSGID=: its filter cannot see openat2's mode and so refuses openat2 whole
         // (ENOSYS), and clip folders are opened beneath their root with it.
         "CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
         "LockPersonality=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "PrivateDevices=yes\n"
         "PrivateMounts=yes\n"
         "RemoveIPC=yes\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {
constexpr std::string_view kMadeMark = "# Made by korvane-host service install; its uninstall removes the account.\n";
}  // namespace

std::string sysusersText(std::string_view uidFrom, bool made) {
  bool plainPath = uidFrom.starts_with('/');
  for (char c : uidFrom) plainPath = plainPath && static_cast<unsigned char>(c) > ' ' && c != '"' && c != '\\';
  return fmt::format("{}u korvane {} \"Korvane Host\"\n", made ? kMadeMark : "", plainPath ? uidFrom : "-");
}

bool sysusersMadeAccount(std::string_view text) { return text.starts_with(kMadeMark); }

bool unitStopped(const unitProps& p) {
  bool down = p.activeState == "inactive" || p.activeState == "failed" || p.subState == "auto-restart";
  return down && !p.jobQueued;
}

svcInfo infoFromUnit(const unitProps& p) {
  svcInfo i;
  if (p.loadState == "not-found") return i;
  i.Registered = true;
  i.Running = !unitStopped(p);
  i.PID = i.Running ? int(p.mainPID) : 0;
  return i;
}

bool isAccessDenied(const Error& e) {
  const std::string& code = e.code();
  return e.isErrno(EACCES) || e.isErrno(EPERM) || code == "org.freedesktop.DBus.Error.AccessDenied" ||
         code == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
}

}  // namespace krv
