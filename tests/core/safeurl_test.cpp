#include "core/safeurl.h"

#include <gtest/gtest.h>

namespace krv {
namespace {

constexpr const char* cloud = "https://cloud.korvane.app";

TEST(ParseURL, Parts) {
  auto u = parseURL("HTTPS://u:p%40@[::1]:8443/a%20b?x=1#t=%41");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->rawPath, "/a%20b");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->fragment, "t=A");

  auto bare = parseURL("https://h/p?");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->hasQuery);
  EXPECT_EQ(bare->rawQuery, "");

  auto opaque = parseURL("mailto:a@b.example");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque);
  EXPECT_TRUE(opaque->hostname.empty());

  for (const char* bad : {"http://h/\x01", "http://h:80x/", "http://h/%zz", ":x", "http://[::1/", "1a:b",
                          "http://a b/", "https://h/#%"})
    EXPECT_FALSE(parseURL(bad)) << bad;
}

TEST(LoopbackHost, Table) {
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.255.1.2", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  for (const char* no : {"", "128.0.0.1", "localhost.", "::2", "example.com", "[::1]", "127.0.0.1:80", "127.1",
                         "0.0.0.0", "::"})
    EXPECT_FALSE(isLoopbackHost(no)) << no;
}

TEST(SafeURL, Table) {
  struct {
    const char* base;
    const char* addr;
    bool want;
  } cases[] = {
      {cloud, "https://pair.example/p?code=1", true},
      {cloud, "HTTPS://pair.example/", true},
      {cloud, "https://user@pair.example/", false},
      {cloud, "https://user:pw@pair.example/", false},
      {cloud, "https://@pair.example/", false},
      {cloud, "mailto:someone@example.com", false},
      {cloud, "javascript:alert(1)", false},
      {cloud, "file:///etc/passwd", false},
      {cloud, "//pair.example/x", false},
      {cloud, "https:///nohost", false},
      {cloud, "ftp://files.example/", false},
      {cloud, "http://127.0.0.1:8080/x", false},
      {"http://localhost:9000", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.2:9000", "http://localhost/x", true},
      {"http://[::1]:9000", "http://[::1]:1/", true},
      {"http://localhost:9000", "http://example.com/", false},
      {"http://example.com", "http://127.0.0.1/", false},
      {"", "http://127.0.0.1/", false},
      {"", "https://example.com/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safeURL(c.base, c.addr), c.want) << c.base << " " << c.addr;
}

TEST(SafeWebLoginURL, Table) {
  struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"https://cloud.korvane.app/auto-login#t=abc", true},
      {"https://other.example/auto-login#t=x", true},
      {"https://cloud.korvane.app/auto-login?next=1#t=abc", false},
      {"https://cloud.korvane.app/auto-login?#t=abc", false},
      {"https://cloud.korvane.app/auto-login#t=", false},
      {"https://cloud.korvane.app/auto-login#x=abc", false},
      {"https://cloud.korvane.app/auto-login", false},
      {"https://cloud.korvane.app/Auto-Login#t=abc", false},
      {"https://cloud.korvane.app/auto%2Dlogin#t=abc", false},
      {"https://cloud.korvane.app/auto-login/#t=abc", false},
      {"https://u@cloud.korvane.app/auto-login#t=abc", false},
      {"http://cloud.korvane.app/auto-login#t=abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeWebLoginURL(cloud, c.addr), c.want) << c.addr;
}

TEST(ExternalURLAllowed, Table) {
  struct {
    const char* site;
    std::string addr;
    bool want;
  } cases[] = {
      {cloud, "https://any.example/page", true},
      {cloud, "https://cloud.korvane.app/auto-login#t=tok", true},
      {cloud, "https://cloud.korvane.app/auto-login/more#t=tok", false},
      {cloud, "https://cloud.korvane.app/AUTO-LOGIN#t=tok", false},
      {cloud, "https://cloud.korvane.app/auto-loginx", false},
      {cloud, "https://cloud.korvane.app/auto-login?a#t=tok", false},
      {cloud, "http://127.0.0.1/", false},
      {"", "https://any.example/page", false},
      {cloud, "", false},
      {cloud, "https://a.example/" + std::string(4096 - 18, 'x'), true},
      {cloud, "https://a.example/" + std::string(4097 - 18, 'x'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(externalURLAllowed(c.site, c.addr), c.want) << c.site << " " << c.addr.substr(0, 60) << " len "
                                                           << c.addr.size();
}

TEST(ValidSiteBase, Table) {
  const std::string long512 = "https://a.example/" + std::string(512 - 18, 'x');
  ASSERT_EQ(long512.size(), 512u);
  struct {
    std::string in;
    bool kept;
  } cases[] = {
      {"https://cloud.korvane.app", true},
      {"http://127.0.0.1:5000", true},
      {"http://localhost", true},
      {long512, true},
      {long512 + "x", false},
      {"ftp://cloud.korvane.app", false},
      {"http://cloud.korvane.app", false},
      {"https://user@cloud.korvane.app", false},
      {"https://", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSiteBase(c.in), c.kept ? c.in : "") << c.in.substr(0, 60);
}

}  // namespace
}  // namespace krv
