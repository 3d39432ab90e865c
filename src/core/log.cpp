#include "core/log.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/logfile.h"

namespace krv {

namespace {

struct LogState {
  std::mutex mu;  // orders records and guards `file`
  std::unique_ptr<rotatingFile> file;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

// "YYYY/MM/DD HH:MM:SS " in local time, formatted once per second per thread.
std::string_view stampNow() {
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  thread_local size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    last = t;
  }
  return {buf, len};
}

void writeStderr(std::string_view rec) {
  size_t off = 0;
  while (off < rec.size()) {
    ssize_t n = ::write(2, rec.data() + off, rec.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no console: never disturbs the file or the caller
    off += size_t(n);
  }
}

}  // namespace

void logLine(std::string_view msg) {
  std::string rec;
  auto stamp = stampNow();
  rec.reserve(stamp.size() + msg.size() + 1);
  rec.append(stamp);
  rec.append(msg);
  if (rec.back() != '\n') rec.push_back('\n');
  auto& s = state();
  std::lock_guard lk(s.mu);
  // The file comes first; a record the file refuses (a full disk) still reaches standard
  // error, where it may explain the failure.
  if (s.file) (void)s.file->write(rec);
  writeStderr(rec);
}

Status setupLogFile(const std::string& dir) {
  auto f = rotatingFile::open(joinPath(joinPath(dir, "logs"), "host.log"), kLogFileLimit);
  if (!f) return fail(f.error());
  std::unique_ptr<rotatingFile> old;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    old = std::exchange(s.file, std::move(*f));
  }
  return {};
}

void closeLogFile() {
  std::unique_ptr<rotatingFile> old;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    old = std::move(s.file);
  }
  if (old) (void)old->close();
}

std::string logURL(std::string_view url) {
  static const std::string hidden = "(адрес скрыт)";
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return hidden;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return hidden;
  std::string scheme(url.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return hidden;
  for (char& c : scheme) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return hidden;
    c = char(std::tolower(u));
  }
  std::string_view rest = url.substr(sep + 3);
  auto authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // host[:port], or [v6][:port]
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return hidden;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return hidden;
      port = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return hidden;
  }
  if (host.empty() || host == "[]") return hidden;
  for (char c : host)
    if (c == '@' || c == '\\') return hidden;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return hidden;
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  std::string out = scheme + "://";
  out.append(auth);  // host with port, as given
  out.append(path);
  return out;
}

bool logLimiter::allow(std::string_view key) {
  std::lock_guard lk(mu_);
  TimePoint t = now();
  auto it = at_.find(key);
  if (it != at_.end() && t - it->second < period_) return false;
  if (it == at_.end()) at_.emplace(std::string(key), t);
  else it->second = t;
  return true;
}

logLimiter& processLogLimiter() {
  static logLimiter* l = new logLimiter;
  return *l;
}

}  // namespace krv
