// A stand-in for org.freedesktop.systemd1 (see README.md): the manager's unit calls and the
// unit properties the service command reads, on a private bus.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unitDir, notifyPath, refusePath;
sd_bus* bus = nullptr;
sd_event* loop = nullptr;
uint32_t nextJob = 1;

struct unitState {
  std::string name, path;
  bool loaded = false;
  std::vector<std::string> execStart;
  bool execStartOK = true;
  std::string active = "inactive", sub = "dead";
  uint32_t job = 0;
  pid_t pid = 0;
  int32_t code = 0, status = 0;
  sd_bus_slot* slot = nullptr;
};
std::map<std::string, std::unique_ptr<unitState>> units;

// The unit-file word rules the real manager applies to ExecStart=.
bool splitExecStart(const std::string& line, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    bool inQuote = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!inQuote && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        inQuote = !inQuote;
        continue;
      }
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        if (n == 'n') w += '\n';
        else if (n == 't') w += '\t';
        else if (n == 'x' && i + 2 < line.size()) {
          w += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else w += n;
        continue;
      }
      if (c == '%') {
        if (i + 1 < line.size() && line[i + 1] == '%') {
          w += '%';
          ++i;
          continue;
        }
        return false;  // a specifier this stand-in does not know: the real one resolves or refuses
      }
      if (c == '$' && i + 1 < line.size() && line[i + 1] == '$') {
        w += '$';
        ++i;
        continue;
      }
      w += c;
    }
    if (inQuote) return false;
    out.push_back(w);
  }
  return !out.empty();
}

void loadUnitFile(unitState& u) {
  std::ifstream f(unitDir + "/" + u.name);
  u.loaded = bool(f);
  u.execStart.clear();
  u.execStartOK = true;
  if (!f) return;
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("ExecStart=", 0) == 0) u.execStartOK = splitExecStart(line.substr(10), u.execStart);
}

// "Method Error.Name" lines of the refusal file.
const char* refusal(const char* method) {
  static std::string err;
  std::ifstream f(refusePath);
  std::string m, e;
  while (f >> m >> e)
    if (m == method) {
      err = e;
      return err.c_str();
    }
  return nullptr;
}

int refuse(sd_bus_message* m, const char* method) {
  if (const char* e = refusal(method)) return sd_bus_reply_method_errorf(m, e, "%s refused by the test", method);
  return 0;
}

int propString(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* ud, sd_bus_error*) {
  auto* u = static_cast<unitState*>(ud);
  std::string v;
  if (!std::strcmp(prop, "LoadState")) v = u->loaded ? "loaded" : "not-found";
  else if (!std::strcmp(prop, "ActiveState")) v = u->active;
  else v = u->sub;
  return sd_bus_message_append(reply, "s", v.c_str());
}

int propJob(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
  auto* u = static_cast<unitState*>(ud);
  std::string p = u->job ? "/org/freedesktop/systemd1/job/" + std::to_string(u->job) : "/";
  return sd_bus_message_append(reply, "(uo)", u->job, p.c_str());
}

int propInt(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* ud, sd_bus_error*) {
  auto* u = static_cast<unitState*>(ud);
  if (!std::strcmp(prop, "MainPID")) return sd_bus_message_append(reply, "u", uint32_t(u->pid));
  if (!std::strcmp(prop, "ExecMainCode")) return sd_bus_message_append(reply, "i", u->code);
  return sd_bus_message_append(reply, "i", u->status);
}

int propExecStart(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
  auto* u = static_cast<unitState*>(ud);
  int r = sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
  if (r < 0) return r;
  if (!u->execStart.empty()) {
    r = sd_bus_message_open_container(reply, 'r', "sasbttttuii");
    if (r >= 0) r = sd_bus_message_append(reply, "s", u->execStart[0].c_str());
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& a : u->execStart)
      if (r >= 0) r = sd_bus_message_append(reply, "s", a.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0)
      r = sd_bus_message_append(reply, "bttttuii", 0, uint64_t(0), uint64_t(0), uint64_t(0), uint64_t(0), uint32_t(u->pid),
                                u->code, u->status);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(reply);
}

const sd_bus_vtable unitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", propString, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", propString, 0, 0),
    SD_BUS_PROPERTY("SubState", "s", propString, 0, 0),
    SD_BUS_PROPERTY("Job", "(uo)", propJob, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable serviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MainPID", "u", propInt, 0, 0),
    SD_BUS_PROPERTY("ExecMainCode", "i", propInt, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", propInt, 0, 0),
    SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", propExecStart, 0, 0),
    SD_BUS_VTABLE_END,
};

unitState& unitNamed(const std::string& name) {
  auto& slot = units[name];
  if (!slot) {
    slot = std::make_unique<unitState>();
    slot->name = name;
    char* p = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &p);
    slot->path = p;
    free(p);
    loadUnitFile(*slot);
    sd_bus_add_object_vtable(bus, nullptr, slot->path.c_str(), "org.freedesktop.systemd1.Unit", unitVtable, slot.get());
    // "ServiceProps" in the refusal file: the unit is loaded but its service properties are
    // missing, so reading its state fails.
    if (!refusal("ServiceProps"))
      sd_bus_add_object_vtable(bus, nullptr, slot->path.c_str(), "org.freedesktop.systemd1.Service", serviceVtable,
                               slot.get());
  }
  return *slot;
}

int onChild(sd_event_source* s, const siginfo_t* si, void* ud) {
  auto* u = static_cast<unitState*>(ud);
  u->code = si->si_code;
  u->status = si->si_status;
  bool clean = si->si_code == CLD_EXITED && si->si_status == 0;
  // A stop by SIGTERM that the process obeyed counts as clean too.
  bool stopped = u->active == "deactivating" && si->si_code == CLD_KILLED && si->si_status == SIGTERM;
  u->active = clean || stopped ? "inactive" : "failed";
  u->sub = clean || stopped ? "dead" : "failed";
  u->pid = 0;
  u->job = 0;
  sd_event_source_unref(s);
  return 0;
}

int onNotify(sd_event_source*, int fd, uint32_t, void*) {
  char buf[4096];
  struct iovec iov{buf, sizeof buf - 1};
  char ctl[CMSG_SPACE(sizeof(struct ucred))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
  if (n <= 0) return 0;
  buf[n] = 0;
  pid_t sender = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) sender = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
  std::string msg(buf, size_t(n));
  for (auto& [name, u] : units) {
    // NotifyAccess=main: only the main process's messages count.
    if (u->pid == 0 || (sender != 0 && sender != u->pid)) continue;
    std::istringstream lines(msg);
    std::string l;
    while (std::getline(lines, l))
      if (l == "READY=1" && u->active == "activating") {
        u->active = "active";
        u->sub = "running";
        u->job = 0;
      }
  }
  return 0;
}

int startProcess(unitState& u) {
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As the real manager: every service process leads a session of its own.
    if (setsid() < 0) _exit(220);  // EXIT_SETSID
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : u.execStart) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(u.execStart[0].c_str(), argv.data());
    _exit(203);  // EXIT_EXEC, as the manager reports a failed exec
  }
  u.pid = pid;
  u.active = "activating";
  u.sub = "start";
  u.job = nextJob++;
  u.code = 0;
  u.status = 0;
  sd_event_add_child(loop, nullptr, pid, WEXITED, onChild, &u);
  return 0;
}

int replyJob(sd_bus_message* m, unitState& u) {
  std::string p = "/org/freedesktop/systemd1/job/" + std::to_string(u.job ? u.job : nextJob++);
  return sd_bus_reply_method_return(m, "o", p.c_str());
}

int mLoadUnit(sd_bus_message* m, void*, sd_bus_error*) {
  if (int r = refuse(m, "LoadUnit")) return r;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "o", unitNamed(name).path.c_str());
}

int mStartUnit(sd_bus_message* m, void*, sd_bus_error* e) {
  if (int r = refuse(m, "StartUnit")) return r;
  const char *name = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  auto& u = unitNamed(name);
  if (!u.loaded) return sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
  if (!u.execStartOK || u.execStart.empty())
    return sd_bus_error_setf(e, "org.freedesktop.systemd1.BadUnitSetting", "Unit %s has a bad ExecStart.", name);
  if (u.active == "active" || u.active == "activating") return replyJob(m, u);
  r = startProcess(u);
  if (r < 0) return r;
  return replyJob(m, u);
}

int mStopUnit(sd_bus_message* m, void*, sd_bus_error*) {
  if (int r = refuse(m, "StopUnit")) return r;
  const char *name = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  auto& u = unitNamed(name);
  if (u.pid != 0 && u.active != "deactivating") {
    kill(u.pid, SIGTERM);
    u.active = "deactivating";
    u.sub = "stop-sigterm";
    u.job = nextJob++;
  }
  return replyJob(m, u);
}

int mReload(sd_bus_message* m, void*, sd_bus_error*) {
  if (int r = refuse(m, "Reload")) return r;
  for (auto& [name, u] : units) loadUnitFile(*u);
  return sd_bus_reply_method_return(m, "");
}

int replyChanges(sd_bus_message* m, bool withInstallInfo) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0 && withInstallInfo) r = sd_bus_message_append(reply, "b", 1);
  if (r >= 0) r = sd_bus_message_append(reply, "a(sss)", 0);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The unit files named must exist; the links are not modelled.
int unitFilesCall(sd_bus_message* m, sd_bus_error* e, const char* method, bool enable) {
  if (int r = refuse(m, method)) return r;
  char** names = nullptr;
  int r = sd_bus_message_read_strv(m, &names);
  if (r < 0) return r;
  bool missing = false;
  std::string first;
  for (char** n = names; n && *n; ++n) {
    if (enable && access((unitDir + "/" + *n).c_str(), F_OK) != 0) {
      missing = true;
      first = *n;
    }
    free(*n);
  }
  free(names);
  if (missing) return sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit", "Unit file %s does not exist.", first.c_str());
  return replyChanges(m, enable);
}

int mEnable(sd_bus_message* m, void*, sd_bus_error* e) { return unitFilesCall(m, e, "EnableUnitFiles", true); }
int mDisable(sd_bus_message* m, void*, sd_bus_error* e) { return unitFilesCall(m, e, "DisableUnitFiles", false); }

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", mLoadUnit, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", mStartUnit, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", mStopUnit, 0),
    SD_BUS_METHOD("Reload", "", "", mReload, 0),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", mEnable, 0),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", mDisable, 0),
    SD_BUS_VTABLE_END,
};

int onTerm(sd_event_source*, const signalfd_siginfo*, void*) {
  for (auto& [name, u] : units)
    if (u->pid) kill(u->pid, SIGKILL);
  sd_event_exit(loop, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--unit-dir") unitDir = argv[i + 1];
    else if (a == "--notify") notifyPath = argv[i + 1];
    else if (a == "--refuse") refusePath = argv[i + 1];
  }
  if (unitDir.empty() || notifyPath.empty()) {
    std::fprintf(stderr, "usage: fake_systemd1 --unit-dir DIR --notify PATH [--refuse FILE]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (sd_event_default(&loop) < 0) return 1;
  int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof addr.sun_path - 1);
  unlink(notifyPath.c_str());
  int one = 1;
  if (bind(nfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(nfd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    std::perror("notify socket");
    return 1;
  }
  sd_event_add_io(loop, nullptr, nfd, EPOLLIN, onNotify, nullptr);
  sd_event_add_signal(loop, nullptr, SIGTERM, onTerm, nullptr);
  sd_event_add_signal(loop, nullptr, SIGINT, onTerm, nullptr);
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    std::fprintf(stderr, "fake_systemd1: bus: %s\n", std::strerror(-r));
    return 1;
  }
  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", managerVtable,
                           nullptr);
  r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_systemd1: name: %s\n", std::strerror(-r));
    return 1;
  }
  sd_bus_attach_event(bus, loop, 0);
  r = sd_event_loop(loop);
  sd_bus_flush_close_unref(bus);
  sd_event_unref(loop);
  return r < 0 ? 1 : 0;
}
