// The manager's unit properties mapped to the three answer shapes of the service state, and
// the test build's stand-in for the manager test.
#include <gtest/gtest.h>

#include "service/service_cmd.h"

namespace krv {
namespace {

TEST(ServiceState, UnitPropertiesMapping) {
  struct {
    const char* name;
    unitProps p;
    bool registered, running;
    int pid;
  } cases[] = {
      {"unit unknown", {"not-found", "inactive", "dead", false, 0}, false, false, 0},
      {"running", {"loaded", "active", "running", false, 812}, true, true, 812},
      {"stopped", {"loaded", "inactive", "dead", false, 0}, true, false, 0},
      {"failed", {"loaded", "failed", "failed", false, 0}, true, false, 0},
      {"masked unit still registered", {"masked", "inactive", "dead", false, 0}, true, false, 0},
      // Starting is not stopped: a client that waits for the service must not give up on it.
      {"activating", {"loaded", "activating", "start", false, 90}, true, true, 90},
      {"deactivating", {"loaded", "deactivating", "stop-sigterm", false, 91}, true, true, 91},
      // Between a failure and the restart the unit shows activating/auto-restart: down.
      {"waiting for the restart", {"loaded", "activating", "auto-restart", false, 0}, true, false, 0},
      // A queued start job: on its way up, whatever the state says now.
      {"start queued", {"loaded", "inactive", "dead", true, 0}, true, true, 0},
      {"restart queued", {"loaded", "activating", "auto-restart", true, 0}, true, true, 0},
      {"stale pid of a stopped unit", {"loaded", "failed", "failed", false, 77}, true, false, 0},
  };
  for (const auto& c : cases) {
    svcInfo i = infoFromUnit(c.p);
    EXPECT_EQ(i.Registered, c.registered) << c.name;
    EXPECT_EQ(i.Running, c.running) << c.name;
    EXPECT_EQ(i.PID, c.pid) << c.name;
  }
}

}  // namespace
}  // namespace krv
