// The update-launch subcommand as a real process for its tests: the steps, the Linux parts and
// the service's executable rule are the product's; only what a test machine lacks is taken from
// the environment: the service's registered command ($PROBE_EXEC_START, space-separated; unset:
// the unit cannot be read), the verification key ($PROBE_KEY, Base64 of a 32-byte Ed25519 public
// key, kid "k1") and the running version ($PROBE_CURRENT).
//
//   update_launch_probe [update-launch] ARGS...   exit code and standard error as
//                                                 "korvane-host update-launch ARGS..."
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "service/service_cmd.h"
#include "update/update_launch.h"

using namespace krv;

int main(int argc, char** argv) {
  updateLaunchDeps d = linuxUpdateLaunchDeps();
  d.imagePath = []() -> Result<std::vector<std::string>> {
    const char* v = std::getenv("PROBE_EXEC_START");
    if (!v) return fail(Error::text("no unit"));
    std::vector<std::string> out;
    std::istringstream in(v);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  d.registeredExe = [](std::span<const std::string> a) { return registeredExe(a); };
  if (const char* k = std::getenv("PROBE_KEY"))
    if (auto raw = decodeBase64Strict(k)) d.keys["k1"] = *raw;
  const char* cur = std::getenv("PROBE_CURRENT");
  d.current = cur ? cur : "1.0.0";
  std::vector<std::string> args(argv + 1, argv + argc);
  // Started as the program itself is (by pkexec, with the subcommand's word first).
  if (!args.empty() && args[0] == "update-launch") args.erase(args.begin());
  return runUpdateLaunchWith(args, d);
}
