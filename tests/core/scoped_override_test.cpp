// The test-side guard of process-wide values: whatever a test replaces is back as it was when
// the test leaves its scope, above all when a failed ASSERT leaves it early.
#include "support/scoped_override.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// Stand-ins for the process-wide values the guard is for: an op table, and a value behind a
// setter. Globals, since a statement under EXPECT_FATAL_FAILURE may use no locals.
struct fakeOps {
  std::function<int()> call = [] { return 1; };
  int tries = 3;
};
fakeOps gOps;
std::string gPath = "real";
std::string pathNow() { return gPath; }
void setPath(std::string p) { gPath = std::move(p); }

std::optional<std::string> envNow(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedOverride, PutsEveryFormBackWhenAnAssertLeavesTheScope) {
  EXPECT_FATAL_FAILURE(
      {
        krvtest::ScopedOverride o(gOps.call, [] { return 2; });
        ASSERT_EQ(gOps.call(), 1) << "replaced";
      },
      "replaced");
  EXPECT_EQ(gOps.call(), 1);

  EXPECT_FATAL_FAILURE(
      {
        krvtest::ScopedOverride o(gOps);
        gOps.tries = 0;
        gOps.call = [] { return 3; };
        ASSERT_EQ(gOps.tries, 3) << "members changed";
      },
      "members changed");
  EXPECT_EQ(gOps.tries, 3);
  EXPECT_EQ(gOps.call(), 1);

  EXPECT_FATAL_FAILURE(
      {
        krvtest::ScopedOverride o(pathNow, setPath, std::string("fake"));
        ASSERT_EQ(gPath, "real") << "set through the setter";
      },
      "set through the setter");
  EXPECT_EQ(gPath, "real");
}

TEST(ScopedOverride, EnvironmentVariableComesBackAsItWas) {
  const char* kName = "KRV_SCOPED_OVERRIDE_TEST";
  struct {
    const char* what;
    std::optional<std::string> before, during;
  } cases[] = {
      {"unset, then set", std::nullopt, "x"},
      {"set, then another text", "old", "new"},
      {"set, then removed", "old", std::nullopt},
      {"set to the empty text", "old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) ::setenv(kName, c.before->c_str(), 1);
    else ::unsetenv(kName);
    {
      auto env = krvtest::scopedEnv(kName, c.during);
      EXPECT_EQ(envNow(kName), c.during);
    }
    EXPECT_EQ(envNow(kName), c.before);
  }
  ::unsetenv(kName);
}

}  // namespace
