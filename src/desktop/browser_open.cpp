#include "desktop/browser_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "core/json.h"
#include "core/log.h"

extern char** environ;

namespace krv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPagePrefix = "open-";
constexpr std::string_view kPageSuffix = ".html";

std::string htmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> pageFolder(const std::string& dir) {
  if (!dir.empty()) return dir;
  return instanceRuntimeDir({});
}

std::string randomPart() {
  static const char hex[] = "0123456789abcdef";
  unsigned char b[8];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::read(fd, b, sizeof b) == ssize_t(sizeof b);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    uint64_t v = uint64_t(Clock::now().time_since_epoch().count()) ^ uint64_t(::getpid()) << 40;
    std::memcpy(b, &v, sizeof b);
  }
  std::string s;
  for (unsigned char c : b) s += hex[c >> 4], s += hex[c & 15];
  return s;
}

}  // namespace

std::string openPageHTML(const std::string& url) {
  // Entities are not decoded inside <script>: the address goes there as a JSON string, with "<"
  // escaped so that no "</script>" can end the block.
  std::string js;
  for (char c : dumpJson(Json(url))) {
    if (c == '<') js += "\\u003c";
    else js.push_back(c);
  }
  std::string a = htmlAttr(url);
  return "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer>"
         "<meta http-equiv=refresh content=\"0;url=" + a + "\"><title>Korvane</title>"
         "<script>location.replace(" + js + ")</script><a href=\"" + a + "\">Korvane</a>\n";
}

Result<std::string> writeOpenPage(const std::string& url, const std::string& dirIn) {
  auto dir = pageFolder(dirIn);
  if (!dir) return fail(dir.error());
  sweepOpenPages(*dir);
  std::string path;
  int fd = -1;
  for (int i = 0; i < 8 && fd < 0; ++i) {
    path = *dir + "/" + std::string(kPagePrefix) + randomPart() + std::string(kPageSuffix);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(Error::lastOS("страница входа"));
  }
  if (fd < 0) return fail(Error("страница входа: имя не подобрано"));
  std::string page = openPageHTML(url);
  bool ok = ::write(fd, page.data(), page.size()) == ssize_t(page.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return fail(Error("страница входа: не записана"));
  }
  return path;
}

void sweepOpenPages(const std::string& dirIn) {
  auto dir = pageFolder(dirIn);
  if (!dir) return;
  int dfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> old;
  for (int n = 0; n < 100000; ++n) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (!name.starts_with(kPagePrefix) || !name.ends_with(kPageSuffix)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime > kOpenPageLifetime) old.emplace_back(name);
  }
  for (auto& n : old) ::unlinkat(dfd, n.c_str(), 0);
  ::closedir(d);
}

Result<pid_t> spawnOpener(const std::string& arg) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // The run blocks the quit signals in its threads; the browser must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return fail(Error::os(rc, "xdg-open"));
  return pid;
}

browserOpener::~browserOpener() { stop(); }

void browserOpener::stop() { tasks_.stopFor(std::chrono::seconds(10)); }

Status browserOpener::openViaPage(const std::string& url) {
  auto page = writeOpenPage(url, pageDir);
  if (!page) return fail(page.error());
  auto pid = spawnOpener("file://" + *page);
  if (!pid) {
    ::unlink(page->c_str());
    return fail(pid.error());
  }
  reap(*pid, *page, url);
  return {};
}

void browserOpener::open(const std::string& url) {
  if (auto st = openViaPage(url); !st)
    logf("не удалось открыть браузер: {} (откройте Korvane вручную: {})", st.error().message(), logURL(url));
}

void browserOpener::reapOnly(pid_t pid) { reap(pid, {}); }

void browserOpener::reap(pid_t p, std::string path, std::string url) {
  auto life = path.empty() ? Duration(std::chrono::seconds(5)) : pageLife;
  bool keep = keepPagesOnStop;
  auto needed = stillNeeded;
  bool started = tasks_.spawn([p, path, url, life, keep, needed](const Context& ctx) {
    auto until = Clock::now() + life;
    bool reaped = false;
    while (Clock::now() < until && !(path.empty() && reaped) && !(needed && !needed(url))) {
      if (!reaped) reaped = ::waitpid(p, nullptr, WNOHANG) == p;
      if (!ctx.sleepFor(200ms)) break;
    }
    if (!path.empty() && !(keep && ctx.done())) ::unlink(path.c_str());
    // xdg-open normally ends at once; wait for it so no zombie is left, but not for ever.
    for (int i = 0; !reaped && i < 50; ++i) {
      reaped = ::waitpid(p, nullptr, WNOHANG) != 0;
      if (!reaped) std::this_thread::sleep_for(100ms);
    }
  }).has_value();
  if (!started && !path.empty()) ::unlink(path.c_str());
}

}  // namespace krv
