#include "service/service_host.h"

#include <iostream>

namespace krv {

Result<servicePrep> prepareServiceAt(const std::string&, const dataCheckFn&) {
  return failf("служба: подготовка службы в этой сборке недоступна");
}
Result<servicePrep> prepareService() { return prepareServiceAt("", {}); }
std::string serviceSealKeyPath() { return "/var/lib/korvane-seal/key"; }

int runServiceHost(const serviceHandler&, const serviceHostTimes&) {
  std::cerr << "служба: работа системной службой в этой сборке недоступна\n";
  return 1;
}

}  // namespace krv
