#include "desktop/tray.h"

#include "core/log.h"

namespace krv {

trayOps& trayOpsOf() {
  static trayOps ops;
  return ops;
}

// No icon yet: the front waits for the quit signal with `trayUp` unset, so a closed window ends
// the application.
void runTray(shell&, const Context& quit) { quit.wait(); }

void trayNotify(const std::string&, const std::string&) { logLine("трей: уведомление: значка нет"); }

void trayNotifyHint() {
  const trayText& t = trayTextFor(systemRussian());
  trayNotify(t.hintTitle, t.hint);
}

}  // namespace krv
