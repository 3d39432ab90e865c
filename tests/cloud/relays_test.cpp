#include "cloud/relays.h"

#include <gtest/gtest.h>

#include "cloud/client.h"
#include "core/json.h"

namespace krv {
namespace {

TEST(DropSelfHosts, RewritesOnlyTheHostLists) {
  struct tc {
    const char* in;
    const char* want;
  };
  const tc cases[] = {
      // The last of a repeated member counts, as in a JSON value.
      {R"({"sites":[{"hosts":[{"id":"a","is_self":true,"is_self":false},{"id":"b","is_self":false,"is_self":true}]}]})",
       R"({"sites":[{"hosts":[{"id":"a","is_self":false}]}]})"},
      {R"({"sites":1,"sites":[{"hosts":[{"is_self":true}]}]})", R"({"sites":[{"hosts":[]}]})"},
      // Only the top object's sites and each site's hosts are touched.
      {R"({"x":{"sites":[{"hosts":[{"is_self":true}]}]},"sites":[{"y":{"hosts":null}}]})",
       R"({"x":{"sites":[{"hosts":[{"is_self":true}]}]},"sites":[{"y":{"hosts":null}}]})"},
      // Escapes: control characters, quotes, a solidus and non-ASCII text as nlohmann writes them.
      {"{\"s\":\"a\\u0001\\\"\\\\\\/\\n\\u0416\xF0\x9F\x98\x80\"}", "{\"s\":\"a\\u0001\\\"\\\\/\\n\xD0\x96\xF0\x9F\x98\x80\"}"},
      {R"( { "n" : [ -0.0 , 1E+2 , 0 , -1 ] } )", R"({"n":[-0.0,1E+2,0,-1]})"},
      {"null", "null"},
  };
  for (auto& c : cases) {
    auto got = dropSelfHosts(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DropSelfHosts, RefusesWhatIsNoObject) {
  struct tc {
    std::string in;
    const ErrorId* want;
  };
  const tc cases[] = {
      {"", &errNotJSON},
      {"{\"a\":1} x", &errNotJSON},
      {"{\"a\":\"\xFF\"}", &errNotJSON},
      {"[]", &errBadResponse},
      {"12", &errBadResponse},
      {"\"s\"", &errBadResponse},
      {std::string(513, '[') + std::string(513, ']'), &errBadResponse},
  };
  for (auto& c : cases) {
    auto got = dropSelfHosts(c.in);
    ASSERT_FALSE(got) << c.in.substr(0, 20);
    EXPECT_TRUE(got.error().is(*c.want)) << c.in.substr(0, 20) << ": " << got.error().message();
  }
  // 512 levels still pass.
  std::string deep = "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}";
  EXPECT_TRUE(dropSelfHosts(deep));
}

TEST(DropSelfHosts, EqualsTheDocumentAsJSON) {
  std::string doc =
      R"({"sites":[{"id":"s","name":"Дом","hosts":[{"id":"h1","is_self":false,"cameras":[{"id":"c","fps":12.5}]},)"
      R"({"id":"me","is_self":true}],"extra":{"k":[true,false,null]}}],"t":1734000000123})";
  auto got = dropSelfHosts(doc);
  ASSERT_TRUE(got);
  auto want = Json::parse(doc);
  want["sites"][0]["hosts"].erase(1);
  EXPECT_EQ(Json::parse(*got), want);
}

}  // namespace
}  // namespace krv
