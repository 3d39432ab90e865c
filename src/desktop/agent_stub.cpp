// Stand-in for the tray agent's entry point until the agent lands; the agent's own files
// replace this one. It refuses plainly with its documented failure code.
#include "core/log.h"
#include "desktop/service.h"

namespace krv {

int runAgentWith(bool, bool) {
  logLine("агент: трей-агент в этой сборке недоступен");
  return 1;
}

}  // namespace krv
