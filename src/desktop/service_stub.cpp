// Stand-ins for the service and tray agent entry points until service mode lands; its own files
// replace this one. Each refuses plainly with its documented failure code.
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

}  // namespace krv
