// Threads that may outlive the object that started them. A bounded stop (a source given 4 s, a
// runner 2 s, the detection manager 4 s) gives up waiting but must not leave a std::thread
// object to be destroyed while it runs, nor a thread nobody joins. `spawnReaped` starts fn on a
// thread owned by the process-wide reaper, which joins each thread once fn has returned. The
// reaper is never destroyed, so a thread still running at exit is simply ended with the process.
// fn must hold shared ownership of everything it touches.
#pragma once

#include <functional>

#include "core/error.h"

namespace krv {

// errNoThread (core/task.h) when no thread could be made; fn is then dropped without running.
[[nodiscard]] Status spawnReaped(std::function<void()> fn);
// Threads started by spawnReaped that have not been joined yet (tests).
size_t reapedPending();

}  // namespace krv
