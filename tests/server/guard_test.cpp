#include "server/guard.h"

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

}  // namespace
}  // namespace krv
