#include "core/log.h"
#include "core/log_level.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/logfile.h"
#include "core/text.h"

namespace krv {

namespace {

// Standard error as the log writes it: never waiting, since the log's lock is held meanwhile and
// a console or pipe nobody reads must not stall every thread that logs (nor the shutdown).
// Whatever it cannot take at once is dropped whole and counted; a record it took in part keeps
// its rest in `carry`, which goes out before anything newer, so lines are never torn.
struct stderrSink {
  dev_t dev = 0;  // what descriptor 2 was when `fd` was chosen; a redirection chooses again
  ino_t ino = 0;
  bool known = false;
  int fd = -1;             // where records go: 2 itself, or a non-blocking opening of it
  bool ownFd = false;      // fd is our own opening (closed when 2 changes)
  bool socket = false;     // send(MSG_DONTWAIT) instead of write
  bool pollFirst = false;  // no non-blocking description: poll, then at most PIPE_BUF bytes
  bool journal = false;    // descriptor 2 is the journal's stream (JOURNAL_STREAM)
  std::string carry;

  void choose() {
    struct stat st{};
    if (::fstat(2, &st) != 0) {  // no standard error at all
      reset();
      return;
    }
    // Read each time: an inode may come back as another file's, and the variable is the
    // process's to change.
    const bool toJournal = journalStreamIs(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
    journal = toJournal;
    if (known && st.st_dev == dev && st.st_ino == ino) return;
    if (!carry.empty()) dropped.fetch_add(1, std::memory_order_relaxed);
    reset();
    journal = toJournal;
    known = true;
    dev = st.st_dev;
    ino = st.st_ino;
    fd = 2;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;  // writes never wait for a reader
    if (S_ISSOCK(st.st_mode)) {
      socket = true;
      return;
    }
    int fl = ::fcntl(2, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) return;
    // A pipe, FIFO or terminal: a description of our own with O_NONBLOCK, so the flags of the
    // description we share with our parent stay as they are.
    int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      fd = own;
      ownFd = true;
    } else {
      pollFirst = true;
    }
  }
  void reset() {
    if (ownFd) ::close(fd);
    *this = stderrSink{};
  }
  // Bytes written now (0 when none fit), or -1 when standard error is gone for good.
  ssize_t writeSome(std::string_view b) {
    if (pollFirst) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return 0;
      // A pipe with room for one more buffer takes PIPE_BUF bytes without waiting.
      b = b.substr(0, std::min<size_t>(b.size(), PIPE_BUF));
    }
    while (true) {
      ssize_t n = socket ? ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, b.data(), b.size());
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }
  // True when the rest of an earlier record is out.
  bool flushCarry() {
    while (!carry.empty()) {
      ssize_t n = writeSome(carry);
      if (n <= 0) {
        if (n < 0) carry.clear();
        return n < 0;
      }
      carry.erase(0, size_t(n));
    }
    return true;
  }
  // `rec` is the stamped record; `stampLen` bytes of it are the stamp, which the journal replaces
  // with the priority.
  void put(std::string_view rec, size_t stampLen, logLevel level) {
    choose();
    if (fd < 0) return;
    std::string forJournal;
    if (journal) {
      forJournal = fmt::format("<{}>", int(level));
      forJournal.append(rec.substr(stampLen));
      rec = forJournal;
    }
    if (!flushCarry()) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    size_t off = 0;
    while (off < rec.size()) {
      ssize_t n = writeSome(rec.substr(off));
      if (n < 0) return;  // no console: never disturbs the file or the caller
      if (n == 0) break;
      off += size_t(n);
    }
    if (off == 0) dropped.fetch_add(1, std::memory_order_relaxed);
    else if (off < rec.size()) carry.assign(rec.substr(off));
  }

  static inline std::atomic<uint64_t> dropped{0};
};

struct LogState {
  std::mutex mu;  // orders records and guards `file` and `err`
  std::unique_ptr<rotatingFile> file;
  stderrSink err;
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

}  // namespace

bool journalStreamIs(const char* value, dev_t dev, ino_t ino) {
  if (!value) return false;
  std::string_view v = value;
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  auto num = [](std::string_view t, uint64_t& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  uint64_t d = 0, i = 0;
  return num(v.substr(0, colon), d) && num(v.substr(colon + 1), i) && d == uint64_t(dev) && i == uint64_t(ino);
}

void logLine(std::string_view msg) { logLineAt(logLevel::info, msg); }

void logLineAt(logLevel level, std::string_view msg) {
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
  if (s.file) ignoreError(s.file->write(rec), "standard error below still has the record");
  s.err.put(rec, stamp.size(), level);
}

uint64_t stderrDropped() { return stderrSink::dropped.load(std::memory_order_relaxed); }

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
  if (old) ignoreError(old->close(), "the log has no place left to say it");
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
    c = asciiLower(c);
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
