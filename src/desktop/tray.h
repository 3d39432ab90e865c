// The notification-area icon and its menu: an own StatusNotifierItem on the session bus with a
// dbusmenu menu, and the balloons through org.freedesktop.Notifications.
//
// `runTray` runs the icon's GLib loop on a thread of its own (its GMainContext made the thread
// default first) and returns when the quit context ends or the loop ends by itself, after at
// most 3 s of waiting for the loop. D-Bus handlers only queue to the menu task; the menu task
// calls the shell and the link, which have their own locks. Without a thread for the loop there
// is no icon, as without a bus: that is logged, and runTray waits for the quit context.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "desktop/shell.h"

namespace krv {

// The seams of the tray, for tests: the ticker's period and the hide balloon's wait.
struct trayOps {
  Duration tick = std::chrono::seconds(5);
  std::function<void(const Context&, Duration)> sleep = [](const Context& c, Duration d) { c.sleepFor(d); };
  // The language rule of the menu; by default `systemRussian` of the environment.
  std::function<bool()> russian;
};

void runTray(shell& sh, const Context& quit, const trayOps& ops = {});
// The keeps-running balloon, in the current display language.
void trayNotifyHint();
// One balloon; the title is cut at 63 and the text at 255 UTF-16 units.
void trayNotify(const std::string& title, const std::string& text);

// The display language rule: the first set of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES,
// LANG has the primary subtag "ru".
bool systemRussian();
bool systemRussianOf(const std::function<const char*(const char*)>& getenv);
// The text cut at `units` UTF-16 units, never inside a character.
std::string cutUTF16(const std::string& s, size_t units);

}  // namespace krv
