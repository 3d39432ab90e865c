#include "service/service_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "clipstore/clip_acl.h"
#include "clipstore/clip_prepare.h"
#include "clipstore/clip_storage_cfg.h"
#include "core/files.h"
#include "core/self_exe.h"
#include "core/text.h"
#include "service/service_cmd.h"

extern char** environ;

namespace krv {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Status writeFileAtomicMode(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = dirName(path);
  std::string tmp = joinPath(dir, "." + baseName(path) + "-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS(dir));
  auto drop = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return drop(Error::lastOS(tmp));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return drop(Error::lastOS(tmp));
    off += size_t(n);
  }
  if (::fsync(fd) != 0) return drop(Error::lastOS(tmp));
  if (::close(fd) != 0) {
    auto e = Error::lastOS(tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Error::lastOS(path);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status ensureConfigFolder(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The umask may have taken bits away.
    if (::chmod(dir.c_str(), mode) != 0) return fail(Error::lastOS(dir));
    return {};
  }
  if (errno != EEXIST) return fail(Error::lastOS(dir));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::lastOS(dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR, dir));
  return {};
}

Result<std::string> procExe(pid_t pid) {
  std::string link = pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(Error::lastOS(link));
  if (size_t(n) >= buf.size()) return fail(Error::os(ENAMETOOLONG, link));
  buf.resize(size_t(n));
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Result<std::string> ownExePath() { return selfExePath(); }

Result<uint32_t> procSession(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS(path));
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(Error::os(err, path));
  // "pid (name) state ppid pgrp session ...": the name may hold anything, so the fields count
  // from its last ")".
  std::string_view s(buf, size_t(n));
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return failf("{}: нет поля сеанса", path);
  s.remove_prefix(close + 1);
  for (int field = 0; field < 4; ++field) {
    s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
    if (field < 3) s.remove_prefix(std::min(s.find(' '), s.size()));
  }
  uint32_t sid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), sid);
  if (ec != std::errc() || end == s.data() || (end != s.data() + s.size() && *end != ' '))
    return failf("{}: нет поля сеанса", path);
  return sid;
}

namespace {

// The first of the places that holds the program, else the first place.
std::string toolPath(std::initializer_list<const char*> places) {
  for (const char* p : places)
    if (::access(p, X_OK) == 0) return p;
  return *places.begin();
}

// Runs a system tool with no input, its output kept for the error; bounded to 30 s.
Status runTool(std::vector<std::string> argv) {
  const std::string name = baseName(argv[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::lastOS("pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(Error::os(rc, name));
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < 4096) out.append(buf, size_t(got));
  }
  ::close(fds[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.resize(trimRightSpace(out, " \n").size());
  if (late) return failf("{} не ответил за 30s", name);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return failf("{}: код {} ({})", name, WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  return {};
}

// Whether /etc/<file> under root names `name` ("name:..." at the start of a line).
bool namedIn(const std::string& root, const char* file, std::string_view name) {
  auto text = readFileCapped(root + "/etc/" + file, 1 << 22);
  if (!text) return false;
  std::string_view t = *text;
  const std::string head = std::string(name) + ":";
  for (size_t at = 0; at < t.size();) {
    size_t end = t.find('\n', at);
    if (end == std::string_view::npos) end = t.size();
    if (t.substr(at, end - at).starts_with(head)) return true;
    at = end + 1;
  }
  return false;
}

bool groupExists(const std::string& root) {
  if (!root.empty()) return namedIn(root, "group", kServiceAccount);
  group g{};
  group* res = nullptr;
  std::vector<char> buf(16384);
  return ::getgrnam_r(std::string(kServiceAccount).c_str(), &g, buf.data(), buf.size(), &res) == 0 && res;
}

}  // namespace

Status runSysusers(const std::string& file, const std::string& root) {
  std::vector<std::string> argv{toolPath({"/usr/bin/systemd-sysusers", "/bin/systemd-sysusers"})};
  if (!root.empty()) argv.push_back("--root=" + root);
  argv.push_back(file);
  return runTool(std::move(argv));
}

bool serviceAccountExists(const std::string& root) {
  if (!root.empty()) return namedIn(root, "passwd", kServiceAccount);
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(std::string(kServiceAccount).c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res;
}

std::string freeOwnerSID(const std::string& dir, const std::string& root) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || st.st_uid == 0) return "";
  bool taken = false;
  if (root.empty()) {
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    taken = ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &res) != 0 || res;
  } else {
    // "name:password:uid:..." lines.
    auto text = readFileCapped(root + "/etc/passwd", 1 << 22);
    if (!text && !text.error().isErrno(ENOENT)) return "";
    if (!text) text = std::string();  // no accounts yet
    const std::string uid = ":" + std::to_string(st.st_uid) + ":";
    for (std::string_view t = *text; !t.empty() && !taken;) {
      std::string_view line = t.substr(0, t.find('\n'));
      t.remove_prefix(std::min(line.size() + 1, t.size()));
      auto first = line.find(':');
      auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
      taken = second != std::string_view::npos && line.substr(second).starts_with(uid);
    }
  }
  return taken ? "" : sidOfUID(st.st_uid);
}

namespace {

// The uid and gid of the service's account: the account database, or root's /etc/passwd.
std::optional<std::pair<uid_t, gid_t>> serviceAccountIDs(const std::string& root) {
  if (root.empty()) {
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(std::string(kServiceAccount).c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
    return std::pair{res->pw_uid, res->pw_gid};
  }
  auto text = readFileCapped(root + "/etc/passwd", 1 << 22);
  if (!text) return std::nullopt;
  const std::string head = std::string(kServiceAccount) + ":";
  for (std::string_view t = *text; !t.empty();) {
    std::string_view line = t.substr(0, t.find('\n'));
    t.remove_prefix(std::min(line.size() + 1, t.size()));
    if (!line.starts_with(head)) continue;
    // "name:password:uid:gid:..."
    std::string_view f[4];
    for (auto& field : f) {
      auto c = line.find(':');
      field = line.substr(0, c);
      line.remove_prefix(c == std::string_view::npos ? line.size() : c + 1);
    }
    auto u = parseUint<uint32_t>(f[2]), g = parseUint<uint32_t>(f[3]);
    if (!u || !g) return std::nullopt;
    return std::pair{uid_t(*u), gid_t(*g)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> usedClipsDirs(const std::string& dataDir) {
  std::vector<std::string> out;
  auto text = readDataFile(joinPath(dataDir, "detection.json"), 16 << 20);
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("clip_storage") || j["clip_storage"].is_null()) return out;
  auto cfg = parseClipStorage(j["clip_storage"].dump());
  if (!cfg) return out;
  auto add = [&](const clipRootRec& r) {
    if (r.Dir.empty()) return;
    std::string sub = joinPath(r.Dir, "Korvane-Clips");
    if (std::find(out.begin(), out.end(), sub) == out.end()) out.push_back(sub);
  };
  if (cfg->Active) add(*cfg->Active);
  for (const auto& r : cfg->Old) add(r);
  return out;
}

Status releaseServiceClips(const std::string& dataDir, const std::string& root) {
  auto ids = serviceAccountIDs(root);
  if (!ids) return {};
  for (const auto& sub : usedClipsDirs(dataDir))
    if (auto st = releaseClipsDir(sub, ids->first, ids->second); !st) return st;
  return {};
}

Status removeServiceAccount(const std::string& root) {
  auto withRoot = [&](std::vector<std::string> argv) {
    if (!root.empty()) argv.insert(argv.begin() + 1, {"--prefix", root});
    return argv;
  };
  if (serviceAccountExists(root))
    if (auto st = runTool(withRoot({toolPath({"/usr/sbin/userdel", "/sbin/userdel"}), std::string(kServiceAccount)})); !st)
      return st;
  // userdel takes the user's own group only where login.defs says USERGROUPS_ENAB.
  if (groupExists(root))
    if (auto st = runTool(withRoot({toolPath({"/usr/sbin/groupdel", "/sbin/groupdel"}), std::string(kServiceAccount)})); !st)
      return st;
  return {};
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", unsigned(c));
    else out += char(c);
  }
  return out + "\"";
}

procOps procfsProcs() {
  procOps o;
  o.List = []() -> Result<std::vector<procEntry>> {
    DIR* d = ::opendir("/proc");
    if (!d) return fail(Error::wrap("перечень процессов прерван", Error::lastOS("/proc")));
    std::vector<procEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      uint32_t pid = 0;
      std::string_view name = e->d_name;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc() || p != name.data() + name.size() || pid == 0) continue;
      // Processes whose executable cannot be read (gone, or a kernel thread) are left out; an
      // unknown session counts as none.
      if (auto exe = procExe(pid_t(pid))) out.push_back({pid, std::move(*exe), procSession(pid_t(pid)).value_or(0)});
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Error::wrap("перечень процессов прерван", Error::os(err, "/proc")));
    return out;
  };
  o.Terminate = [](uint32_t pid, const std::string& image, std::chrono::milliseconds wait) -> Status {
    int fd = pidfdOpen(pid_t(pid));
    if (fd < 0) return fail(Error::lastOS("pidfd_open"));
    // The pid may have been reused since the list: the descriptor pins one process, and that
    // process must still run our executable.
    auto exe = procExe(pid_t(pid));
    if (!exe || *exe != image) {
      ::close(fd);
      if (!exe && exe.error().isErrno(ENOENT)) return {};  // ended meanwhile
      return failf("процесс сменил образ");
    }
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
      auto e = Error::lastOS("pidfd_send_signal");
      ::close(fd);
      if (e.isErrno(ESRCH)) return {};
      return fail(e);
    }
    pollfd p{fd, POLLIN, 0};
    int n;
    auto end = std::chrono::steady_clock::now() + wait;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      n = ::poll(&p, 1, int(std::max<long long>(left, 0)));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != 1) return failf("процесс не завершился вовремя");
    return {};
  };
  return o;
}

}  // namespace krv
