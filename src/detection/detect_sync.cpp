// The journal's group commit (see detect_sync.h).
#include "detection/detect_sync.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/log.h"

namespace krv {

using namespace std::chrono_literals;

journalSync::journalSync(journalSyncOps ops) : ops_(std::move(ops)) {
  if (!ops_.fdatasync) ops_.fdatasync = [](int fd) { return ::fdatasync(fd); };
}

journalSync::~journalSync() {
  if (auto st = flush(); !st) logf("детекция: журнал событий не сброшен на диск: {}", st.error());
}

void journalSync::add(int fd, const std::string& path) {
  {
    std::lock_guard lk(mu_);
    if (!fds_.emplace(path, fd).second) {
      ::close(fd);
      return;
    }
  }
  wake_.notify();
}

Status journalSync::flush() {
  std::map<std::string, int> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(fds_);
  }
  Error first;
  for (auto& [path, fd] : taken) {
    int r;
    do {
      r = ops_.fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && !first) first = Error::lastOS("fdatasync", path);
    ::close(fd);
  }
  if (first) return fail(first);
  return {};
}

size_t journalSync::pending() const {
  std::lock_guard lk(mu_);
  return fds_.size();
}

void journalSync::run(const Context& ctx) {
  TimePoint last{};
  for (;;) {
    if (pending() == 0) {
      if (!wake_.waitFor(ctx, 1h)) break;
      continue;
    }
    // A round a second at most: lines of the cameras that write meanwhile join this one.
    if (Clock::now() < last + ops_.every && !ctx.sleepUntil(last + ops_.every)) break;
    (void)wake_.take();  // this round writes what the notifications stood for
    if (auto st = flush(); !st) logf("детекция: журнал событий не сброшен на диск: {}", st.error());
    last = Clock::now();
  }
  if (auto st = flush(); !st) logf("детекция: журнал событий не сброшен на диск: {}", st.error());
}

}  // namespace krv
