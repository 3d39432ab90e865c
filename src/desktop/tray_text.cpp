// The texts of the tray, Russian and English, and the status lines built from them.
#include <string>

#include "desktop/shell.h"

namespace krv {

namespace {

const trayText kRussian{
    .tip = "Korvane — камеры",
    .open = "Открыть Korvane",
    .quit = "Выйти",
    .hintTitle = "Korvane",
    .hint = "Korvane продолжает работать в трее.",
    .statusFmt = "Камеры: %d · Удалённый просмотр: %s",
    .remote = {"не подключён", "нет связи", "включён"},
    .updateFmt = "Обновить до %s",
    .hide = "Скрыть значок",
    .autostart = "Показывать значок при входе",
    .hideHint = "Значок скрыт. Korvane продолжает работать: камеры доступны удалённо. Открыть — меню приложений.",
    .ownerFmt = "Korvane работает, владелец — %s",
    .unknownAccount = "неизвестная учётка",
    .serviceDown = "Служба Korvane не отвечает",
    .ownerNone = "Korvane работает",
};

const trayText kEnglish{
    .tip = "Korvane — cameras",
    .open = "Open Korvane",
    .quit = "Quit",
    .hintTitle = "Korvane",
    .hint = "Korvane keeps running in the tray.",
    .statusFmt = "Cameras: %d · Remote viewing: %s",
    .remote = {"not connected", "no connection", "on"},
    .updateFmt = "Update to %s",
    .hide = "Hide icon",
    .autostart = "Show icon at sign-in",
    .hideHint = "Icon hidden. Korvane keeps running: your cameras are available remotely. To open it, use the application menu.",
    .ownerFmt = "Korvane is running, owner: %s",
    .unknownAccount = "unknown account",
    .serviceDown = "Korvane service is not responding",
    .ownerNone = "Korvane is running",
};

// Replaces the first `what` ("%d" or "%s") in fmt with `with`; the inserted text is not scanned.
std::string fillIn(std::string s, std::string_view what, const std::string& with) {
  if (auto p = s.find(what); p != std::string::npos) s.replace(p, what.size(), with);
  return s;
}

}  // namespace

const trayText& trayTextRussian() { return kRussian; }
const trayText& trayTextEnglish() { return kEnglish; }
const trayText& trayTextFor(bool russian) { return russian ? kRussian : kEnglish; }

std::string statusLine(const trayText& t, const coreStatus& s) {
  int r = static_cast<int>(s.Remote);
  if (r < 0 || r > 2) r = 0;
  std::string line = fillIn(t.statusFmt, "%d", std::to_string(s.Cameras));
  return fillIn(std::move(line), "%s", t.remote[r]);
}

std::string agentLine(const agentStatus& s, const trayText& t) {
  if (!s.Running) return t.serviceDown;
  if (s.IsOwner) return statusLine(t, s.Core);
  if (!s.OwnerPinned) return t.ownerNone;
  if (s.OwnerUnknown) return fillIn(t.ownerFmt, "%s", std::string(t.unknownAccount) + " " + s.OwnerName);
  return fillIn(t.ownerFmt, "%s", s.OwnerName);
}

std::string updateTitle(const trayText& t, const std::string& version) { return fillIn(t.updateFmt, "%s", version); }

}  // namespace krv
