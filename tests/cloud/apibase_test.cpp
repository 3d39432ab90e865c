#include "cloud/apibase.h"

#include <gtest/gtest.h>

namespace krv {
namespace {

constexpr const char* shapeErr = "--api-base: нужен адрес вида https://cloud.korvane.app";
constexpr const char* httpErr = "--api-base: http:// разрешён только для loopback-хоста";
constexpr const char* schemeErr = "--api-base: нужна схема https://";

TEST(ValidateAPIBase, Table) {
  struct {
    const char* in;
    const char* want;  // the reduced base, or the error text
    bool ok;
  } cases[] = {
      {"https://cloud.korvane.app", "https://cloud.korvane.app", true},
      {"https://cloud.korvane.app/", "https://cloud.korvane.app", true},
      {"HTTPS://Cloud.Example:8443/", "https://Cloud.Example:8443", true},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", true},
      {"http://LOCALHOST:9", "http://LOCALHOST:9", true},
      {"http://[::1]:9/", "http://[::1]:9", true},
      {"http://example.com", httpErr, false},
      {"http://10.0.0.1:80/", httpErr, false},
      {"ftp://example.com", schemeErr, false},
      {"ws://127.0.0.1:9", schemeErr, false},
      {"https://cloud.example/api", shapeErr, false},
      {"https://user@cloud.example", shapeErr, false},
      {"https://cloud.example?x=1", shapeErr, false},
      {"https://cloud.example/?", shapeErr, false},
      {"https://cloud.example#frag", shapeErr, false},
      {"https://", shapeErr, false},
      {"cloud.example", shapeErr, false},
      {"", shapeErr, false},
      {"mailto:a@b", shapeErr, false},
      {"https://cloud.example:99x", shapeErr, false},
  };
  for (const auto& c : cases) {
    auto r = validateAPIBase(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace krv
