// Linked into every binary of the ThreadSanitizer build (KRV_TSAN) and nowhere else.
//
// libstdc++ takes a timed lock on the steady clock (std::timed_mutex::try_lock_for,
// std::shared_timed_mutex::try_lock_for and try_lock_shared_for) through glibc's
// pthread_mutex_clocklock and pthread_rwlock_clock{rd,wr}lock, which GCC 12's ThreadSanitizer
// runtime does not intercept: it never sees the lock taken, only released, and reports every
// access the lock guards as a race (and the release as "unlock of an unlocked mutex"). These
// definitions take their place in our binaries and wait on the same deadline through the
// realtime variants, which the runtime does intercept, so the lock is seen for what it is.
#include <errno.h>
#include <pthread.h>
#include <time.h>

// The realtime instant as far ahead as `at` is on `clock` (a past instant stays past).
static int realtimeDeadline(clockid_t clock, const struct timespec* at, struct timespec* out) {
  if (clock == CLOCK_REALTIME) {
    *out = *at;
    return 0;
  }
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  long long left = (long long)(at->tv_sec - mono.tv_sec) * 1000000000LL + (at->tv_nsec - mono.tv_nsec);
  if (left < 0) left = 0;
  long long ns = real.tv_nsec + left % 1000000000LL;
  out->tv_sec = real.tv_sec + (time_t)(left / 1000000000LL + ns / 1000000000LL);
  out->tv_nsec = (long)(ns % 1000000000LL);
  return 0;
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* at) {
  struct timespec rt;
  int e = realtimeDeadline(clock, at, &rt);
  return e ? e : pthread_mutex_timedlock(m, &rt);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at) {
  struct timespec rt;
  int e = realtimeDeadline(clock, at, &rt);
  return e ? e : pthread_rwlock_timedrdlock(l, &rt);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at) {
  struct timespec rt;
  int e = realtimeDeadline(clock, at, &rt);
  return e ? e : pthread_rwlock_timedwrlock(l, &rt);
}
