// Clang's thread-safety attributes, as macros that are empty for other compilers.
//
// A member marked GUARDED_BY(mu) may be read or written only with mu held; a function marked
// REQUIRES(mu) is called with mu held (the `…Locked` methods), one marked EXCLUDES(mu) without
// it (it takes mu itself, or calls out to code that does). A clang build with -Wthread-safety
// (scripts/clang-check) checks every use; g++ ignores them. The mutexes they name are
// krv::Mutex (core/mutex.h): libstdc++'s std::mutex carries no attributes.
#pragma once

#if defined(__clang__)
#define KRV_THREAD_ATTR(x) __attribute__((x))
#else
#define KRV_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) KRV_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY KRV_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) KRV_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) KRV_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KRV_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KRV_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KRV_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KRV_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KRV_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KRV_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KRV_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KRV_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) KRV_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KRV_THREAD_ATTR(no_thread_safety_analysis)
