#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>

#include "core/files.h"
#include "desktop/service.h"

extern char** environ;

namespace krv {

std::function<svcReport()> serviceStateFn = querySystemdService;
std::function<bool()> isServiceFn = startedAsSystemdService;

namespace {

struct toolRun {
  std::string out;
  int exitCode = -1;
  Error err;
};

// Runs a program by absolute path with no shell, collecting its standard output (at most 64 KiB)
// for at most `limit`; a program still running then is killed.
toolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  toolRun r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = Error::lastOS("pipe");
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.err = Error::os(rc, argv[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (r.out.size() < 65536) r.out.append(buf, size_t(got));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) r.err = Error::text(argv[0] + ": нет ответа");
  else if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  else r.err = Error::text(argv[0] + ": завершён сигналом");
  return r;
}

std::string findSystemctl() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

}  // namespace

svcReport parseSystemctlShow(std::string_view output, int exitCode) {
  svcReport r;
  if (exitCode != 0) {
    r.err = Error::text(fmt::format("systemctl: код выхода {}", exitCode));
    return r;
  }
  std::map<std::string, std::string, std::less<>> props;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto eq = line.find('='); eq != std::string_view::npos)
      props.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto load = props.find("LoadState");
  if (load == props.end() || load->second.empty()) {
    r.err = Error::text("systemctl: нет LoadState в ответе");
    return r;
  }
  if (load->second == "not-found") return r;
  r.info.Registered = true;
  auto active = props.find("ActiveState");
  auto pid = props.find("MainPID");
  int pidVal = 0;
  bool pidOK = pid != props.end() && !pid->second.empty() &&
               std::from_chars(pid->second.data(), pid->second.data() + pid->second.size(), pidVal).ec == std::errc();
  if (active == props.end() || active->second.empty() || !pidOK) {
    r.err = Error::text("systemctl: состояние службы не прочитано");
    return r;
  }
  r.info.Running = active->second == "active" || active->second == "reloading";
  r.info.PID = r.info.Running ? pidVal : 0;
  return r;
}

svcReport querySystemdService() {
  std::string tool = findSystemctl();
  if (tool.empty()) {
    svcReport r;
    r.err = Error::text("systemctl не найден");
    return r;
  }
  auto run = runTool({tool, "show", std::string(serviceUnitName), "-p", "LoadState,ActiveState,MainPID"},
                     std::chrono::seconds(5));
  if (run.err) {
    svcReport r;
    r.err = run.err;
    return r;
  }
  return parseSystemctlShow(run.out, run.exitCode);
}

bool cgroupIsService(std::string_view cgroup) {
  // The unified hierarchy's line ("0::/system.slice/korvane-host.service"), else the named
  // systemd hierarchy of a hybrid set-up.
  std::string_view path;
  size_t start = 0;
  while (start < cgroup.size()) {
    size_t nl = cgroup.find('\n', start);
    std::string_view line = cgroup.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("0::")) path = line.substr(3);
    else if (path.empty() && line.find(":name=systemd:") != std::string_view::npos) path = line.substr(line.find(":name=systemd:") + 14);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The unit is the first ".service" component below the slices; a user's own units sit below
  // "user@UID.service" and so never match.
  start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.ends_with(".service")) return seg == serviceUnitName;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool startedAsSystemdService() {
  auto data = readFileCapped("/proc/self/cgroup", 65536);
  return data && cgroupIsService(*data);
}

}  // namespace krv
