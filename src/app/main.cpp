// The program's entry: everything is decided by the command line (app/cmdline.h).
#include <iostream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "core/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  krv::cmdIO io{std::cout, std::cerr, [](std::string_view line) { krv::logLine(line); }};
  auto outcome = krv::runCommandLine("korvane-host", args, krv::defaultModeCalls(), io);
  std::cout.flush();
  std::cerr.flush();
  return outcome.code;
}
