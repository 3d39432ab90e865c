// Stand-ins for the update subcommands until the updater lands; the updater's own files replace
// this one.
#include "core/log.h"
#include "update/update_entry.h"

namespace krv {

// This build carries no installer launcher yet: it refuses plainly.
int runUpdateLaunch(std::span<const std::string>) {
  logLine("обновления: update-launch в этой сборке недоступен");
  return 5;
}

}  // namespace krv
