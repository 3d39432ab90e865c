// Happens-before marks for hand-offs that ThreadSanitizer cannot see. Memory of ours that a
// library built without the sanitizer carries to another thread (a GMainContext callback's data,
// a GStreamer signal handler's, pad probe's or promise's) is ordered by that library's futexes,
// atomics and reference counts, which the sanitizer does not observe; without these marks it
// takes the two sides for a race. Everything a thread did before `handOver(p)` happens before
// whatever any thread does after a later `takeOver(p)`. Nothing outside a -fsanitize=thread
// build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace krv {

#if defined(__SANITIZE_THREAD__)
inline void handOver(const void* p) { __tsan_release(const_cast<void*>(p)); }
inline void takeOver(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
inline void handOver(const void*) {}
inline void takeOver(const void*) {}
#endif

}  // namespace krv
