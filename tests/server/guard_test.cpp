#include "server/guard.h"

#include "server/reply_writer.h"

#include <gtest/gtest.h>

namespace krv {
namespace {

struct guardCase {
  const char* name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 0: admitted
  const char* body;
};

// Listening on another loopback address adds that address (and only it) to the allowed hosts.
TEST(RequestGuard, OwnListenAddressIsAllowed) {
  struct c {
    std::string listen, host, origin;
    bool ok;
  };
  std::vector<c> cases = {
      {"127.0.0.2:8080", "127.0.0.2:8080", "", true},
      {"127.0.0.2:8080", "127.0.0.2:8080", "http://127.0.0.2:8080", true},
      {"127.0.0.2:8080", "127.0.0.1:8080", "http://127.0.0.2:8080", true},
      {"127.0.0.2:8080", "localhost:8080", "", true},
      {"127.0.0.2:8080", "127.0.0.3:8080", "", false},
      {"127.0.0.2:8080", "127.0.0.2:8081", "", false},
      {"127.0.0.2:8080", "127.0.0.2:8080", "http://127.0.0.3:8080", false},
      {"127.0.0.1:8080", "127.0.0.2:8080", "", false},
      {"", "127.0.0.2:8080", "", false},
  };
  for (const auto& t : cases) {
    requestGuard g("8080", t.listen);
    HttpRequest req;
    req.method = "GET";
    req.headers.emplace("Host", t.host);
    if (!t.origin.empty()) req.headers.emplace("Origin", t.origin);
    HttpResponse res;
    EXPECT_EQ(g.admit(req, res), t.ok) << t.listen << " " << t.host << " " << t.origin;
  }
}

TEST(RequestGuard, HostOriginAndFetchSiteTable) {
  requestGuard g("8080");
  const std::string host = "127.0.0.1:8080";
  std::vector<guardCase> cases = {
      {"own host", "GET", {{"Host", host}}, 0, ""},
      {"localhost in capitals", "GET", {{"Host", "LOCALHOST:8080"}}, 0, ""},
      {"v6 loopback", "GET", {{"Host", "[::1]:8080"}}, 0, ""},
      {"no port", "GET", {{"Host", "127.0.0.1"}}, 403, "forbidden host\n"},
      {"other loopback", "GET", {{"Host", "127.0.0.2:8080"}}, 403, "forbidden host\n"},
      {"machine name", "GET", {{"Host", "myhost:8080"}}, 403, "forbidden host\n"},
      {"other port", "GET", {{"Host", "127.0.0.1:8081"}}, 403, "forbidden host\n"},
      {"no host", "GET", {}, 403, "forbidden host\n"},
      {"own origin", "POST", {{"Host", host}, {"Origin", "http://127.0.0.1:8080"}}, 0, ""},
      {"v6 origin", "POST", {{"Host", host}, {"Origin", "http://[::1]:8080"}}, 0, ""},
      {"origin host in capitals", "POST", {{"Host", host}, {"Origin", "http://LOCALHOST:8080"}}, 0, ""},
      {"origin trailing slash", "POST", {{"Host", host}, {"Origin", "http://127.0.0.1:8080/"}}, 403, "forbidden origin\n"},
      {"origin scheme capitals", "POST", {{"Host", host}, {"Origin", "HTTP://127.0.0.1:8080"}}, 403, "forbidden origin\n"},
      {"origin null", "POST", {{"Host", host}, {"Origin", "null"}}, 403, "forbidden origin\n"},
      {"origin other site", "GET", {{"Host", host}, {"Origin", "http://evil.example"}}, 403, "forbidden origin\n"},
      {"empty origin", "POST", {{"Host", host}, {"Origin", ""}}, 0, ""},
      {"cross-site navigation", "GET", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 0, ""},
      {"cross-site HEAD navigation", "HEAD", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 0, ""},
      {"cross-site POST navigation", "POST", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403, "forbidden origin\n"},
      {"cross-site cors", "GET", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, 403, "forbidden origin\n"},
      {"cross-site no-cors", "GET", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403, "forbidden origin\n"},
      {"same-site", "POST", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, 0, ""},
      {"none", "POST", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, 0, ""},
      // Names in any case; of a field given twice, the first value counts.
      {"names in small letters", "GET", {{"host", host}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "cors"}}, 403,
       "forbidden origin\n"},
      {"two hosts, the first own", "GET", {{"Host", host}, {"HOST", "evil.example"}}, 0, ""},
      {"two hosts, the first other", "GET", {{"Host", "evil.example"}, {"Host", host}}, 403, "forbidden host\n"},
      {"two origins, the first other", "POST", {{"Host", host}, {"Origin", "http://evil.example"}, {"origin", "http://127.0.0.1:8080"}},
       403, "forbidden origin\n"},
      {"two sites, the first same-site", "GET", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Site", "cross-site"}}, 0,
       ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    for (const auto& [k, v] : c.headers) req.headers.emplace(k, v);
    HttpResponse res;
    bool ok = g.admit(req, res);
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'none'") << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(res.header("Cross-Origin-Opener-Policy"), "same-origin") << c.name;
      EXPECT_EQ(res.header("Cross-Origin-Embedder-Policy"), "require-corp") << c.name;
      EXPECT_EQ(res.header("Cache-Control"), "no-store") << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(res.status, c.status) << c.name;
      EXPECT_EQ(res.body, c.body) << c.name;
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
      EXPECT_FALSE(res.header("Cross-Origin-Opener-Policy")) << c.name;
      EXPECT_FALSE(res.header("Cache-Control")) << c.name;
    }
  }
}

// The guard's headers stand under the handler's: a header the handler sets under one of their
// names goes on the wire in their place, once, and the others stay; a refusal carries the frame
// headers alone. The upgrade hook's list is the same as the wire's.
TEST(RequestGuard, HandlersHeaderTakesTheGuardsPlace) {
  requestGuard g("8080", "");
  auto count = [](const std::string& head, std::string_view line) {
    size_t n = 0;
    for (size_t at = head.find(line); at != std::string::npos; at = head.find(line, at + 1)) ++n;
    return n;
  };
  HttpRequest req;
  req.method = "GET";
  req.path = "/x";
  req.headers.emplace("Host", "127.0.0.1:8080");
  HttpResponse res;
  ASSERT_TRUE(g.admit(req, res));
  res.setHeader("cache-control", "max-age=60");
  res.setHeader("Content-Type", "text/plain");
  std::string head;
  wire::appendHead(head, res, 0, false);
  EXPECT_EQ(count(head, "ache-control: "), 1u) << head;
  EXPECT_EQ(count(head, "Cache-Control: no-store"), 0u) << head;
  for (const char* line : {"\r\ncache-control: max-age=60\r\n", "\r\nX-Frame-Options: DENY\r\n",
                           "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n",
                           "\r\nCross-Origin-Opener-Policy: same-origin\r\n",
                           "\r\nCross-Origin-Embedder-Policy: require-corp\r\n", "\r\nContent-Type: text/plain\r\n"})
    EXPECT_EQ(count(head, line), 1u) << line << "\n" << head;
  EXPECT_EQ(res.header("Cache-Control"), "max-age=60");
  EXPECT_EQ(res.header("x-frame-options"), "DENY");
  const std::vector<std::pair<std::string, std::string>> all = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"cache-control", "max-age=60"},
      {"Content-Type", "text/plain"}};
  EXPECT_EQ(res.allHeaders(), all);

  HttpRequest bad = req;
  bad.headers = {{"Host", "evil.example:8080"}};
  HttpResponse refused;
  ASSERT_FALSE(g.admit(bad, refused));
  std::string rhead;
  wire::appendHead(rhead, refused, refused.body.size(), true);
  EXPECT_TRUE(rhead.starts_with("HTTP/1.1 403 ")) << rhead;
  EXPECT_EQ(count(rhead, "\r\nX-Frame-Options: DENY\r\n"), 1u) << rhead;
  EXPECT_EQ(count(rhead, "frame-ancestors 'none'"), 1u) << rhead;
  EXPECT_EQ(count(rhead, "Cross-Origin"), 0u) << rhead;
  EXPECT_EQ(count(rhead, "Cache-Control"), 0u) << rhead;
}

// Which headers may go on the wire unchecked (the guard's tables are held to it when compiled).
TEST(RequestGuard, PlainHeaders) {
  const struct {
    headerPair h;
    bool plain;
  } cases[] = {
      {{"X-A", "v"}, true},
      {{"X-A", "a: b; c=d"}, true},
      {{"X-A", ""}, true},
      {{"", "v"}, false},
      {{"X:A", "v"}, false},
      {{"X-A", "a\r\nSet-Cookie: x=1"}, false},
      {{"X-A", "a\nb"}, false},
      {{"X-A", "a\rb"}, false},
      {{"X\nA", "v"}, false},
      {{"Content-Length", "1"}, false},
      {{"content-LENGTH", "1"}, false},
      {{"Transfer-Encoding", "chunked"}, false},
      {{"Content-Length-X", "1"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(plainHeader(c.h), c.plain) << c.h.first << ": " << c.h.second;
}

}  // namespace
}  // namespace krv
