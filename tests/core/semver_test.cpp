#include "core/semver.h"

#include <gtest/gtest.h>

namespace krv {
namespace {

TEST(Semver, ParseTable) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-rc-1+build.007", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0", true},
      {"1.0.0+20130313144700", true},
      {"18446744073709551615.0.0", true},
      {"v1.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3+a+b", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"", false},
      {"18446744073709551616.0.0", false},
      {"1..3", false},
      {"1.2.-3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSemver(c.text).has_value(), c.ok) << c.text;
}

TEST(Semver, ParsedFields) {
  auto v = parseSemver("1.2.3-rc-1+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, std::vector<std::string>{"rc-1"});
  auto big = parseSemver("18446744073709551615.0.1-x.7");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->major, UINT64_MAX);
  EXPECT_EQ(big->pre, (std::vector<std::string>{"x", "7"}));
}

TEST(Semver, LengthLimit) {
  std::string ok64 = "1.0.0-" + std::string(58, 'a');
  ASSERT_EQ(ok64.size(), 64u);
  EXPECT_TRUE(parseSemver(ok64));
  EXPECT_FALSE(parseSemver(ok64 + "a"));
  EXPECT_FALSE(parseSemver("1.0.0+" + std::string(59, 'b')));
}

TEST(Semver, PrecedenceChain) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  for (size_t i = 0; i < std::size(chain); ++i) {
    for (size_t j = 0; j < std::size(chain); ++j) {
      auto a = parseSemver(chain[i]), b = parseSemver(chain[j]);
      ASSERT_TRUE(a && b);
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(compareSemver(*a, *b), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(Semver, BuildIgnoredAndBytewiseIdents) {
  auto cmp = [](const char* a, const char* b) { return compareSemver(*parseSemver(a), *parseSemver(b)); };
  EXPECT_EQ(cmp("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_EQ(cmp("1.0.0-Beta", "1.0.0-alpha"), -1);
  EXPECT_EQ(cmp("1.0.0-1", "1.0.0-a"), -1);
  EXPECT_EQ(cmp("1.0.0-9", "1.0.0-10"), -1);
  EXPECT_EQ(cmp("10.0.0", "9.99.99"), 1);
}

TEST(Semver, IdentsAndPreIdentOrder) {
  EXPECT_FALSE(validIdents("", false));
  EXPECT_TRUE(validIdents("007", false));
  EXPECT_FALSE(validIdents("007", true));
  EXPECT_TRUE(validIdents("0.a-07", true));
  EXPECT_FALSE(validIdents("a.", false));
  EXPECT_EQ(comparePreIdent("2", "10"), -1);
  EXPECT_EQ(comparePreIdent("10", "10"), 0);
  EXPECT_EQ(comparePreIdent("a", "1"), 1);
  EXPECT_EQ(comparePreIdent("ab", "a"), 1);
}

}  // namespace
}  // namespace krv
