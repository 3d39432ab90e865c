// Helpers of the service-channel tests: test accounts made with useradd (removed at the end of the
// run), channel clients run as those accounts under setpriv (optionally in a fresh kernel login
// session that a root wrapper starts by writing /proc/self/loginuid); the log capture with them.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/session.h"
#include "service/service_state.h"
#include "support/log_capture.h"

extern char** environ;

namespace krvtest {

using namespace std::chrono_literals;

// The core's parts that the channel's front uses, kept by a test in the core's place.
struct frontParts {
  std::unique_ptr<krv::sessionStore> sess;
  std::shared_ptr<krv::serviceState> svc;
};

struct testUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The accounts of the run: "alice" and "bob" (plain users), "admin" (in sudo). Made on first use
// (root only), removed with their groups at exit.
class channelUsers {
 public:
  static channelUsers& get() {
    // Never destroyed: the accounts are removed by the exit handler, which needs the list.
    static channelUsers* u = new channelUsers;
    return *u;
  }
  bool ok() const { return ok_; }
  const testUser& operator[](const std::string& role) { return users_.at(role); }

 private:
  channelUsers() {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return;
    std::string tag = std::to_string(::getpid() % 100000);
    ok_ = add("alice", "krvc-a" + tag, "") && add("bob", "krvc-b" + tag, "") && add("admin", "krvc-s" + tag, "sudo");
    std::atexit([] { channelUsers::get().removeAll(); });
  }
  bool add(const std::string& role, const std::string& name, const std::string& group) {
    std::string cmd = "/usr/sbin/useradd -M -N -s /usr/sbin/nologin ";
    if (!group.empty()) cmd += "-G " + group + " ";
    cmd += name + " >/dev/null 2>&1";
    // Other test processes may hold the account files' lock for a moment.
    bool made = false;
    for (int i = 0; i < 50 && !made; ++i) {
      made = std::system(cmd.c_str()) == 0;
      if (!made) std::this_thread::sleep_for(100ms);
    }
    if (!made) return false;
    made_.push_back(name);
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return false;
    users_[role] = testUser{name, pw->pw_uid, pw->pw_gid};
    return true;
  }
  void removeAll() {
    for (const auto& n : made_)
      for (int i = 0; i < 50 && std::system(("/usr/sbin/userdel " + n + " >/dev/null 2>&1").c_str()) != 0; ++i)
        std::this_thread::sleep_for(100ms);
    made_.clear();
  }
  bool ok_ = false;
  std::map<std::string, testUser> users_;
  std::vector<std::string> made_;
};

#define KRV_NEED_USERS()                                                         \
  do {                                                                           \
    if (!krvtest::channelUsers::get().ok()) GTEST_SKIP() << "needs root and useradd"; \
  } while (0)

// A child process with pipes to its standard input, output and error.
class child {
 public:
  child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~child() {
    closeIn();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  pid_t pid() const { return pid_; }
  void write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  void closeIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads standard output until end of file or `limit`; `until`, when not empty, ends the read
  // as soon as the output holds it.
  std::string read(std::chrono::milliseconds limit, const std::string& until = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      if (!until.empty() && outBuf_.find(until) != std::string::npos) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) break;
      char buf[8192];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      outBuf_.append(buf, size_t(n));
    }
    return outBuf_;
  }
  bool eof() const { return eof_; }
  // The first line of standard error (the wrapper writes the session there), waiting at most limit.
  std::string errLine(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (errBuf_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) break;
      char buf[512];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      errBuf_.append(buf, size_t(n));
    }
    return errBuf_.substr(0, errBuf_.find('\n'));
  }
  // Waits for the exit, at most limit; true when it has exited.
  bool wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool eof_ = false;
};

// How a client runs: its uid and gid (the groups of `user` when named, else none), and whether a
// root wrapper starts a fresh login session for it first.
struct clientAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;  // --init-groups from this account; empty: no supplementary groups
  bool session = true;
};

inline clientAs as(const testUser& u, bool session = true) { return clientAs{u.uid, u.gid, u.name, session}; }

// socat connected to `sock` as the given caller; the wrapper writes the caller's audit session
// ("4294967295" when none) to standard error first.
inline std::unique_ptr<child> socatAs(const clientAs& c, const std::string& sock) {
  std::string script;
  if (c.session) script += "echo " + std::to_string(c.uid == 0 ? 1 : c.uid) + " > /proc/self/loginuid || exit 9; ";
  script += "cat /proc/self/sessionid >&2; echo >&2; ";
  script += "exec /usr/bin/setpriv --reuid=" + std::to_string(c.uid) + " --regid=" + std::to_string(c.gid) + " ";
  script += c.user.empty() ? "--clear-groups " : "--init-groups ";
  script += "/usr/bin/socat -t 5 -T 20 - UNIX-CONNECT:" + sock;
  return std::make_unique<child>(std::vector<std::string>{"/bin/sh", "-c", script});
}

// One request through socat: the bytes written, standard input closed, the whole output returned.
inline std::string callAs(const clientAs& c, const std::string& sock, const std::string& bytes,
                          std::chrono::milliseconds limit = 8s) {
  auto ch = socatAs(c, sock);
  ch->write(bytes);
  ch->closeIn();
  std::string out = ch->read(limit);
  ch->wait(2s);
  return out;
}

}  // namespace krvtest
