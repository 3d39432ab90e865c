#include "desktop/proc_window.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/instance.h"
#include "core/log.h"
#include "core/safeurl.h"
#include "core/self_exe.h"
#include "core/ipaddr.h"
#include "service/service_info.h"

namespace krv {

std::string windowStdin(const std::string& url, const std::string& siteBase) {
  std::string s = url + "\n";
  if (!siteBase.empty()) s += siteBase + "\n";
  return s;
}

bool acceptableSessionURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u || u->opaque || !u->hasAuthority) return false;
  if (u->scheme != "http" || u->hasUserinfo || u->rawPath != "/session" || u->port.empty()) return false;
  return isLoopbackIP(u->hostname);
}

procWindow::procWindow(std::string dir, bool noBrowser, browserOpenFn browser)
    : dir_(std::move(dir)), noBrowser_(noBrowser), browser_(std::move(browser)) {}

procWindow::~procWindow() {
  Close();
  waits_.stopFor(std::chrono::seconds(10));
}

void procWindow::setSiteBase(const std::string& base) {
  std::lock_guard lk(mu_);
  siteBase_ = base;
}

void procWindow::Close() {
  std::shared_ptr<childProcess> c;
  {
    std::lock_guard lk(mu_);
    c = cmd_;
  }
  if (c) c->killGroup();
}

void procWindow::Raise() {
  // Any process of this user may take the foreground on X11; the event alone raises.
  auto names = newInstanceNames(dir_);
  if (names) (void)signalEvent(names->window);  // no live window: nothing to raise
}

Result<std::shared_ptr<windowEnd>> procWindow::Open(const std::string& url) {
  std::string self = exe;
  if (self.empty()) {
    // The window process itself, beside the program (what `--window-only` would run).
    auto dir = selfExeDir();
    if (!dir) return fail(Error::wrap("исполняемый файл", dir.error()));
    self = *dir + "/" + kWindowExe;
  }
  procCmd cmd;
  cmd.path = self;
  cmd.args = {self, "--window-only", "--data-dir", dir_};
  std::string base;
  {
    std::lock_guard lk(mu_);
    base = siteBase_;
  }
  // A socket pair rather than a pipe: a child that died before reading gives EPIPE on send
  // (MSG_NOSIGNAL), never a SIGPIPE to the host.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(Error::lastOS("stdin окна"));
  ::shutdown(sv[1], SHUT_WR);
  cmd.stdinFd = sv[1];
  auto child = startProcess(cmd);
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    return fail(child.error());
  }
  std::string in = windowStdin(url, base);
  ssize_t n = ::send(sv[0], in.data(), in.size(), MSG_NOSIGNAL);
  int err = errno;
  ::close(sv[0]);
  if (n != ssize_t(in.size())) {
    (*child)->killGroup();
    (*child)->waitFor(std::chrono::seconds(5));
    return fail(n < 0 ? Error::os(err, "stdin окна") : Error("stdin окна: записано не всё"));
  }
  auto c = *child;
  {
    std::lock_guard lk(mu_);
    cmd_ = c;
  }
  auto q = std::make_shared<windowEnd>();
  bool fallback = !noBrowser_;
  auto browser = browser_;
  auto ended = onChildEnd;
  bool started = waits_.spawn([c, q, fallback, browser, ended, url](const Context& ctx) {
    bool done = false;
    while (!done && !ctx.done()) done = c->waitFor(std::chrono::milliseconds(500));
    if (!done) {
      q->deliver(true);
      return;
    }
    c->killGroup();  // what the child left behind, and its reaper
    int st = c->status();
    if (ended) ended();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 2) {
      if (fallback && browser) browser(url);
      q->deliver(false);
      return;
    }
    q->deliver(true);
  }).has_value();
  if (!started) {
    c->killGroup();
    return fail(Error("окно: остановлено"));
  }
  return q;
}

}  // namespace krv
