// Stand-ins for the service, tray agent and window entry points until the desktop shell lands;
// its own files replace this one. Each refuses plainly with its documented failure code.
#include <iostream>

#include "core/log.h"
#include "desktop/service.h"

namespace krv {

int runServiceCmd(std::span<const std::string>) {
  logLine("служба: подкоманда service в этой сборке недоступна");
  return 1;
}

int runWindowsService(const std::string&) {
  std::cerr << "служба: работа системной службой в этой сборке недоступна\n";
  return 1;
}

int runAgentWith(bool, bool) {
  logLine("агент: трей-агент в этой сборке недоступен");
  return 1;
}

int windowOnlyRun(std::FILE*, const windowOpenFn&) {
  logLine("окно: окна в этой сборке нет");
  return 2;
}

windowOpenFn windowOpenFor(const std::string&) {
  return [](const std::string&, const std::string&) { return 2; };
}

}  // namespace krv
