#include "core/quit_signal.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace krv {

namespace {

// Constant-initialised: the install runs before any constructor of the program.
constinit std::atomic<bool> installed{false};
constinit std::atomic<int> quitFd{-1};
constinit std::atomic<int> taken{0};

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onQuitSignal(int sig) {
  int saved = errno;
  taken.store(sig, std::memory_order_relaxed);
  if (int fd = quitFd.load(std::memory_order_relaxed); fd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);  // a full eventfd is already raised
  }
  errno = saved;
}

}  // namespace

void installQuitSignals() {
  if (installed.exchange(true)) return;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without the descriptor nobody would hear the handler: the signals keep their default action.
  if (fd < 0) return;
  quitFd.store(fd);
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  // Calls the signal interrupts in whichever thread it lands are restarted where they can be.
  sa.sa_flags = SA_RESTART;
  for (int s : kQuitSignals) ::sigaction(s, &sa, nullptr);
}

int quitSignalFd() { return quitFd.load(); }

int quitSignalTaken() { return taken.load(std::memory_order_relaxed); }

sigset_t quitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kQuitSignals) sigaddset(&set, s);
  return set;
}

void releaseQuitSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kQuitSignals) ::sigaction(s, &sa, nullptr);
  sigset_t set = quitSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (int sig = taken.load(); sig != 0) ::raise(sig);
}

}  // namespace krv
