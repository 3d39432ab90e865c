#include "server/small_routes.h"

#include <gtest/gtest.h>

#include "core/reply.h"

namespace krv {
namespace {

// The interface builds its peer connections from this list; with no STUN setting it must be
// present and empty, never left out (the browser component would then use public servers).
TEST(HealthReply, CarriesTheStunSettingAsIceServers) {
  healthView none;
  EXPECT_EQ(healthReply(none)["ice_servers"], Json::array());

  healthView set;
  set.stunURL = "stun:10.0.0.1:3478";
  EXPECT_EQ(healthReply(set)["ice_servers"], Json::parse(R"([{"urls":["stun:10.0.0.1:3478"]}])"));

  // A non-owner's reduced reply carries nothing but who owns the host.
  healthView other = set;
  other.svc = healthView::service{};
  other.svc->isOwner = false;
  EXPECT_FALSE(healthReply(other).contains("ice_servers"));
}

}  // namespace
}  // namespace krv
