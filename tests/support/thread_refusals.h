// Refused thread starts behind a scope: the next n starts (every one while n is negative) are
// refused as a full pids limit refuses them, for the life of the result. At its end no start is
// refused, the state every test begins in, so that an ASSERT that leaves a test early never
// leaves a refusal for the later tests of the binary.
#pragma once

#include "core/task.h"
#include "support/scoped_override.h"

namespace krvtest {

inline ScopedOverride refusedThreadStarts(int n) {
  return ScopedOverride([] { return 0; }, [](int v) { krv::refuseThreadStarts(v); }, n);
}

}  // namespace krvtest
