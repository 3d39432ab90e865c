#include "service/service_cmd.h"

#include <iostream>

namespace krv {

procOps procfsProcs() { return {}; }

std::vector<procEntry> agentsToKill(std::span<const procEntry>, std::span<const std::string>, uint32_t, uint32_t) {
  return {};
}

svcDeps realSvcDeps() {
  svcDeps d;
  d.connect = openSystemd;
  d.out = &std::cout;
  d.errw = &std::cerr;
  return d;
}

int runServiceCmdWith(std::span<const std::string>, svcDeps& d) {
  *d.errw << "service: подкоманда service в этой сборке недоступна\n";
  return 1;
}

int runServiceCmd(std::span<const std::string> args) {
  svcDeps d = realSvcDeps();
  return runServiceCmdWith(args, d);
}

}  // namespace krv
