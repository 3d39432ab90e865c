// Stand-ins for the update subcommands until the updater lands; the updater's own files replace
// this one.
#include "core/log.h"
#include "update/update_entry.h"

namespace krv {

// This build carries no installer launcher and no restart watcher yet: both refuse plainly.
int runUpdateLaunch(std::span<const std::string>) {
  logLine("обновления: update-launch в этой сборке недоступен");
  return 5;
}

int runUpdateWait(std::span<const std::string>) {
  logLine("обновления: update-wait в этой сборке недоступен");
  return 1;
}

}  // namespace krv
