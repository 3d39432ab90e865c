#include "server/router.h"

#include <gtest/gtest.h>

#include <span>

namespace krv {
namespace {

// Handlers that each write their name and the "{name}" segments they got into `hit`.
auto marker(std::string& hit) {
  return [&hit](std::string name) {
    return [&hit, name](HttpRequest& req, HttpResponse&) {
      hit = name;
      for (const auto& [k, v] : req.pathParams) hit += " " + k + "=" + v;
    };
  };
}

// A request and the handler it must reach ("static" for the fallback).
struct routeCase {
  const char* method;
  const char* path;
  const char* want;
};

// Each request reaches its handler, whether the dispatch finds the route itself or the screen's
// match found it first; the match calls no handler, and no "{name}" segment of an earlier request
// stays with a request its route takes.
void expectRoutes(const router& r, std::string& hit, std::span<const routeCase> cases) {
  for (const auto& c : cases) {
    for (bool matchedFirst : {false, true}) {
      HttpRequest req;
      req.method = c.method;
      req.path = c.path;
      req.pathParams["name"] = "of an earlier request";
      HttpResponse res;
      hit.clear();
      if (matchedFirst) {
        // The server reads a body only for a routed request; the fallback never gets one.
        EXPECT_EQ(r.routed(req), std::string_view(c.want) != "static") << c.method << " " << c.path;
        EXPECT_EQ(hit, "") << "matching calls no handler";
      }
      r.dispatch(req, res);
      EXPECT_EQ(hit, c.want) << c.method << " " << c.path << (matchedFirst ? ", matched first" : "");
    }
  }
}

TEST(CanonicalTarget, RefusesEverySpellingThatCouldDodgeTheSessionCheck) {
  const char* refused[] = {
      "//api/cameras",      "/x/../api/cameras", "/./api/cameras",   "/api/%2e%2e/api",
      "/api%2fcameras",     "/api/cameras/%2F",  "/a/%00",           "api/cameras",
      "http://h/api/x",     "*",                 "/api/%zz",         "/api/.",
      "/api//cameras",      "/%2e/api/cameras",  "/api\\..\\cameras",
      // Without any escape, each refused in the first pass over the path as in the full reading.
      "/.",                 "/..",               "/a/..",            "/api/x#y",
      "/api\\x",            "/api/health/.?x=1", "/a//",
  };
  for (auto t : refused) EXPECT_FALSE(canonicalTarget(t)) << t;
  EXPECT_FALSE(canonicalTarget(std::string_view("/api/a\0b", 8))) << "a NUL in a segment";

  struct ok {
    const char* target;
    const char* path;
    const char* query;
  } accepted[] = {
      {"/", "/", ""},
      {"/api/cameras?x=1&y=%20", "/api/cameras", "x=1&y=%20"},
      {"/api/cameras/cam%2D1", "/api/cameras/cam-1", ""},
      {"/%61pi/health", "/api/health", ""},
      {"/js/", "/js/", ""},
      {"/a.b/..c", "/a.b/..c", ""},
      {"/api/health", "/api/health", ""},
      {"/.a/b./.../", "/.a/b./.../", ""},
      {"/api/x?", "/api/x", ""},
  };
  for (const auto& c : accepted) {
    auto r = canonicalTarget(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->rawQuery, c.query);
  }
}

TEST(Router, MethodPatternsSubtreesAndFallbackWithoutAny405) {
  router r;
  std::string hit;
  auto mark = marker(hit);
  r.handle("GET", "/api/cameras", mark("list"));
  r.handle("POST", "/api/cameras", mark("add"));
  r.handle("PATCH", "/api/cameras/{name}", mark("patch"));
  r.handle("DELETE", "/api/cameras/{name}", mark("delete"));
  r.subtree("/go2rtc/", [&](HttpRequest&, HttpResponse&) { hit = "proxy"; });
  r.fallback([&](HttpRequest&, HttpResponse&) { hit = "static"; });

  const routeCase cases[] = {
      {"GET", "/api/cameras", "list"},
      {"HEAD", "/api/cameras", "list"},
      {"POST", "/api/cameras", "add"},
      {"PUT", "/api/cameras", "static"},
      {"PATCH", "/api/cameras/cam-1", "patch name=cam-1"},
      {"POST", "/api/cameras/cam-1", "static"},
      {"PATCH", "/api/cameras/", "static"},
      {"PATCH", "/api/cameras/a/b", "static"},
      {"GET", "/api/nothing", "static"},
      {"POST", "/go2rtc/api/ws", "proxy"},
      {"GET", "/go2rtc", "static"},
      {"GET", "/index.html", "static"},
  };
  expectRoutes(r, hit, cases);
}

// A route of a fixed path is found by its path without walking the table, but only as the walk
// would find it: the first route that takes the request wins, a "{name}" route before it
// included, and no "{name}" segment of an earlier request stays with the request.
TEST(Router, AFixedPathGoesToTheFirstRouteThatTakesIt) {
  router r;
  std::string hit;
  auto mark = marker(hit);
  r.handle("GET", "/api/cameras/{name}", mark("camera"));
  r.handle("GET", "/api/cameras/scan", mark("scan, behind the camera route"));
  r.handle("POST", "/api/cameras/scan", mark("scan"));
  r.handle("GET", "/api/x", mark("x"));
  r.handle("GET", "/api/x", mark("x again"));
  r.handle("GET", "/api/y/", mark("y/"));
  r.fallback([&](HttpRequest&, HttpResponse&) { hit = "static"; });
  const routeCase cases[] = {
      {"GET", "/api/cameras/scan", "camera name=scan"},
      {"HEAD", "/api/cameras/scan", "camera name=scan"},
      {"POST", "/api/cameras/scan", "scan"},
      {"GET", "/api/x", "x"},
      {"HEAD", "/api/x", "x"},
      {"GET", "/api/y/", "y/"},
      {"GET", "/api/y", "static"},
      {"DELETE", "/api/x", "static"},
  };
  expectRoutes(r, hit, cases);
}

// The server answers a request on an event loop only when the table marked its route so: the
// mark follows the matched route (HEAD with its GET), a subtree is always blocking, and a request
// no route takes has the fallback's mark.
TEST(Router, MatchCarriesTheMarkOfTheRouteOrOfTheFallback) {
  auto nothing = [](HttpRequest&, HttpResponse&) {};
  for (auto fallbackKind : {handlerKind::blocking, handlerKind::nonBlocking}) {
    router r;
    r.handle("GET", "/api/health", nothing, handlerKind::nonBlocking);
    r.handle("POST", "/api/health", nothing);
    r.handle("GET", "/api/cameras/{name}", nothing);
    r.subtree("/go2rtc/", nothing);
    r.fallback(nothing, fallbackKind);
    struct tc {
      const char* method;
      const char* path;
      bool routed;
      handlerKind kind;
    } cases[] = {
        {"GET", "/api/health", true, handlerKind::nonBlocking},
        {"HEAD", "/api/health", true, handlerKind::nonBlocking},
        {"POST", "/api/health", true, handlerKind::blocking},
        {"GET", "/api/cameras/a", true, handlerKind::blocking},
        {"GET", "/go2rtc/api/ws", true, handlerKind::blocking},
        {"GET", "/index.html", false, fallbackKind},
        {"PUT", "/api/health", false, fallbackKind},
    };
    for (const auto& c : cases) {
      HttpRequest req;
      req.method = c.method;
      req.path = c.path;
      auto m = r.match(req);
      EXPECT_EQ(m.routed, c.routed) << c.method << " " << c.path;
      EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    }
  }
}

TEST(Router, AKindRuleDecidesPerRequest) {
  auto nothing = [](HttpRequest&, HttpResponse&) {};
  bool waits = false;
  int asked = 0;
  router r;
  r.handle("GET", "/api/health", nothing, [&](const HttpRequest&) {
    ++asked;
    return waits ? handlerKind::blocking : handlerKind::nonBlocking;
  });
  r.handle("GET", "/api/other", nothing, handlerKind::nonBlocking);
  HttpRequest req;
  req.method = "GET";
  req.path = "/api/health";
  EXPECT_EQ(r.match(req).kind, handlerKind::nonBlocking);
  waits = true;
  EXPECT_EQ(r.match(req).kind, handlerKind::blocking);
  req.path = "/api/other";
  EXPECT_EQ(r.match(req).kind, handlerKind::nonBlocking) << "a fixed mark stays as it was given";
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace krv
