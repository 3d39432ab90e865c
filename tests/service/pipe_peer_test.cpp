// Peer identification: SID texts, sessions, the pidfd cross-check and the steps' failures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/pipe_peer.h"

namespace krv {
namespace {

TEST(PipePeerSID, UidsMapToSIDTextsAndBack) {
  struct tc {
    uid_t uid;
    std::string sid;
  } cases[] = {{0, "S-1-5-18"}, {1000, "S-1-22-1-1000"}, {65534, "S-1-22-1-65534"}, {4294967294u, "S-1-22-1-4294967294"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sidOfUID(c.uid), c.sid);
    EXPECT_EQ(uidOfSID(c.sid), c.uid) << c.sid;
  }
}

TEST(PipePeerSID, ClassNames) {
  EXPECT_EQ(sidClassName("S-1-5-18"), "system");
  EXPECT_EQ(sidClassName("S-1-22-1-1000"), "user");
  EXPECT_EQ(sidClassName("S-1-22-1-65534"), "other");
  EXPECT_EQ(sidClassName("S-1-22-1-61184"), "other");
  EXPECT_EQ(sidClassName("S-1-22-1-999"), "other");
}

TEST(PipePeerStep, NamesTheStepAndTheErrnoOnly) {
  EXPECT_EQ(peerStep("pidfd", Error::os(ESRCH, "x")).message(), "опознание: pidfd: код 3");
  EXPECT_EQ(peerStep("status", Error::text("без кода")).message(), "опознание: status: код 0");
}

}  // namespace
}  // namespace krv
