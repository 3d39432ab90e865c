// The snapshot source against a scripted HTTP camera on its own loopback address, with the
// fake clock: authentication, size limits, the address pin, redirects, bad pictures, pacing.
#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "cameras/rtsp.h"
#include "detection/detect_fakes.h"
#include "detection/detect_snapshot.h"
#include "fakes/tcp_fake.h"

using namespace krv;
using namespace detect_test;

namespace {

// Answers each request with the next scripted reply (the last one repeats); records the heads.
struct httpCam {
  std::mutex mu;
  std::deque<std::string> replies;
  std::string last;
  std::vector<std::string> heads;
  std::vector<bool> ends;  // per connection: the client closed it (else it idled out)
  krvtest::TcpFake srv;

  explicit httpCam(const char* addr = "127.0.0.5")
      : srv([this](krvtest::FakeConn& c) {
          while (auto h = c.readHead(std::chrono::seconds(3))) {
            std::string r;
            {
              std::lock_guard lk(mu);
              heads.push_back(*h);
              if (!replies.empty()) {
                last = replies.front();
                replies.pop_front();
              }
              r = last;
            }
            if (!c.send(r)) break;
          }
          bool closed = c.waitClosed(std::chrono::milliseconds(0));
          std::lock_guard lk(mu);
          ends.push_back(closed);
        }, 0, addr) {}
  void script(std::vector<std::string> rs) {
    std::lock_guard lk(mu);
    for (auto& r : rs) replies.push_back(std::move(r));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return heads;
  }
  std::string url(const std::string& path = "/snap.jpg") const {
    return "http://127.0.0.5:" + std::to_string(srv.port()) + path;
  }
};

std::string ok(const std::string& body, bool length = true) {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n";
  if (length) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  else h += "Connection: close\r\n";
  return h + "\r\n" + body;
}

std::string status(int code, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n" + extra + "\r\n";
}

camRecord camAt(const std::string& user = "") {
  camRecord r;
  r.name = "cam";
  r.ip = "127.0.0.5";
  r.port = 554;
  r.rtspURL = user.empty() ? "rtsp://127.0.0.5:554/s" : "rtsp://" + user + ":pw@127.0.0.5:554/s";
  return r;
}

struct harness {
  std::shared_ptr<fakeClock> clk = std::make_shared<fakeClock>();
  std::vector<sourceReport> reports;
  std::mutex mu;
  sourceEnv env() {
    sourceEnv e;
    e.Clock = clk;
    e.Report = [this](const sourceReport& r) {
      std::lock_guard lk(mu);
      reports.push_back(r);
    };
    return e;
  }
};

std::string reasonOf(const Status& st) {
  if (st) return "ok";
  auto d = asDetectError(st.error());
  return d ? d->Status + "/" + d->Reason : st.error().message();
}

}  // namespace

TEST(SnapshotFetch, DigestLearnedOnceThenCounted) {
  httpCam cam;
  ASSERT_TRUE(cam.srv.ok());
  std::string jpg = makeJpeg(64, 48, "ycbcr");
  cam.script({status(401, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\n"), ok(jpg)});
  harness h;
  snapshotSource s(camAt("admin"), h.env(), newSnapshotHTTP(10s, "127.0.0.5"));
  for (int i = 0; i < 3; ++i) {
    auto r = s.fetch(Context::background(), cam.url("/snap.jpg?x=1"), "admin", "pw");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, jpg);
  }
  auto heads = cam.seen();
  ASSERT_EQ(heads.size(), 4u);  // the first turn needed two requests
  EXPECT_EQ(heads[0].find("Authorization"), std::string::npos);
  EXPECT_NE(heads[1].find("nc=00000001"), std::string::npos);
  EXPECT_NE(heads[2].find("nc=00000002"), std::string::npos);
  EXPECT_NE(heads[3].find("nc=00000003"), std::string::npos);
  EXPECT_NE(heads[3].find("uri=\"/snap.jpg?x=1\""), std::string::npos);
  EXPECT_NE(heads[1].find("GET /snap.jpg?x=1 HTTP/1.1"), std::string::npos);
}

// A 401 to the answered challenge that says stale=true is answered once more with its nonce; a
// second stale refusal, or a plain one, is a wrong password.
TEST(SnapshotFetch, StaleNonceIsAnsweredOnceMore) {
  const std::string challenge = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\n";
  const std::string stale = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"def\", qop=\"auth\", stale=TRUE\r\n";
  std::string jpg = makeJpeg(64, 48, "ycbcr");
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    bool ok;
    size_t requests;
  } cases[] = {
      {"stale once", {status(401, challenge), status(401, stale), ok(jpg)}, true, 3},
      {"stale twice", {status(401, challenge), status(401, stale), status(401, stale), ok(jpg)}, false, 3},
      {"refused", {status(401, challenge), status(401, challenge), ok(jpg)}, false, 2},
  };
  for (const auto& c : cases) {
    httpCam cam;
    ASSERT_TRUE(cam.srv.ok());
    cam.script(c.replies);
    harness h;
    snapshotSource s(camAt("admin"), h.env(), newSnapshotHTTP(10s, "127.0.0.5"));
    auto r = s.fetch(Context::background(), cam.url(), "admin", "pw");
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (!r) {
      EXPECT_TRUE(r.error().is(errAuth)) << c.what << ": " << r.error().message();
    }
    auto heads = cam.seen();
    ASSERT_EQ(heads.size(), c.requests) << c.what;
    if (c.requests == 3) {
      EXPECT_NE(heads[2].find("nonce=\"def\""), std::string::npos) << c.what;
      EXPECT_NE(heads[2].find("nc=00000001"), std::string::npos) << c.what << ": a new nonce counts from one";
    }
  }
}

TEST(SnapshotFetch, StatusesAndSizes) {
  const std::string fourMiB(kSnapMaxBytes, 'x');
  struct row {
    std::string name;
    std::vector<std::string> replies;
    std::string user;
    std::string want;  // "ok", "auth", "http404", "too_large", "redirect"
  } rows[] = {
      {"401 without a user name", {status(401, "WWW-Authenticate: Basic realm=\"x\"\r\n")}, "", "auth"},
      {"401 twice", {status(401, "WWW-Authenticate: Basic realm=\"x\"\r\n")}, "admin", "auth"},
      {"403", {status(403)}, "admin", "auth"},
      {"404", {status(404)}, "", "http404"},
      {"declared 5 MiB", {"HTTP/1.1 200 OK\r\nContent-Length: 5242880\r\n\r\n"}, "", "too_large"},
      {"4 MiB + 1 without a length", {ok(fourMiB + "y", false)}, "", "too_large"},
      {"exactly 4 MiB", {ok(fourMiB)}, "", "ok"},
      {"redirect", {status(302, "Location: https://127.0.0.5/x\r\n")}, "", "redirect"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    httpCam cam;
    cam.script(r.replies);
    harness h;
    snapshotSource s(camAt(r.user), h.env(), newSnapshotHTTP(10s, "127.0.0.5"));
    auto got = s.fetchAt(Context::background(), cam.url(), r.user, "pw");
    std::string kind = "ok";
    if (!got) {
      const Error& e = got.error();
      if (e.is(errAuth)) kind = "auth";
      else if (auto he = e.as<snapHTTPError>()) kind = "http" + std::to_string(he->code);
      else if (auto d = asDetectError(e); d && d->Reason == "SNAPSHOT_TOO_LARGE") kind = "too_large";
      else if (e.as<snapRedirect>()) kind = "redirect";
      else kind = e.message();
    }
    EXPECT_EQ(kind, r.want);
    if (r.want == "ok") {
      EXPECT_EQ(got->size(), kSnapMaxBytes);
    }
  }
}

TEST(SnapshotFetch, PinnedToTheCameraAndNoProxy) {
  httpCam other("127.0.0.6");
  httpCam proxy("127.0.0.7");
  other.script({ok("x")});
  proxy.script({ok("from proxy")});
  std::string proxyURL = "http://127.0.0.7:" + std::to_string(proxy.srv.port());
  setenv("http_proxy", proxyURL.c_str(), 1);
  setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  harness h;
  snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"));
  auto r = s.fetchAt(Context::background(), "http://127.0.0.6:" + std::to_string(other.srv.port()) + "/s.jpg", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSnapNotCamera);
  // The camera itself is reached directly, never through the proxy of the environment.
  httpCam cam;
  cam.script({ok("pic")});
  auto r2 = s.fetchAt(Context::background(), cam.url(), "", "");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(*r2, "pic");
  // The source's kept session remembers the address that passed; another host is still refused
  // by it, and the camera is still reached after that refusal.
  auto r4 = s.fetchAt(Context::background(), "http://127.0.0.6:" + std::to_string(other.srv.port()) + "/s.jpg", "", "");
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), kSnapNotCamera);
  cam.script({ok("pic2")});
  auto r5 = s.fetchAt(Context::background(), cam.url(), "", "");
  ASSERT_TRUE(r5) << r5.error().message();
  EXPECT_EQ(*r5, "pic2");
  EXPECT_TRUE(other.seen().empty());
  EXPECT_TRUE(proxy.seen().empty());
  // A camera IP that is no IP address matches nothing.
  camRecord bad = camAt();
  bad.ip = "camera.local";
  snapshotSource s2(bad, h.env(), newSnapshotHTTP(10s, bad.ip));
  auto r3 = s2.fetchAt(Context::background(), cam.url(), "", "");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), kSnapNotCamera);
}

TEST(SnapshotFetch, RedirectRules) {
  harness h;
  snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"));
  struct row {
    std::string loc;
    std::optional<std::string> host;
  } rows[] = {
      {"https://127.0.0.5/snap?a=1", "127.0.0.5"},
      {"https://127.0.0.5:8443/other", "127.0.0.5:8443"},
      {"  https://[::ffff:127.0.0.5]/x ", "[::ffff:127.0.0.5]"},
      {"https://127.0.0.6/snap", std::nullopt},
      {"http://127.0.0.5/snap", std::nullopt},
      {"/relative", std::nullopt},
      {"https://user:pw@127.0.0.5/snap", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(s.httpsRedirectHost("http://127.0.0.5/s", r.loc), r.host) << r.loc;
  // A redirect to another IP ends the source as UNSAFE_URI.
  httpCam cam;
  cam.script({status(302, "Location: https://127.0.0.6/x\r\n")});
  auto got = s.fetch(Context::background(), cam.url(), "", "");
  ASSERT_FALSE(got);
  auto d = asDetectError(got.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Reason, "UNSAFE_URI");
}

TEST(SnapshotPacing, IntervalSteps) {
  // Medium with 800 ms of work: 1 s, 1.5 s, 2.25 s, and there it stays.
  Duration c = 1s;
  std::vector<Duration> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(c = nextSnapInterval(c, 1s, 800ms));
  EXPECT_EQ(seen, (std::vector<Duration>{1500ms, 2250ms, 2250ms, 2250ms}));
  EXPECT_EQ(effectiveSnapInterval(2250ms, 3), 6750ms);
  EXPECT_EQ(effectiveSnapInterval(5s, 3), 10s);
  EXPECT_EQ(effectiveSnapInterval(2s, 0.5), 2s);
  // Shorter only when the work is under a quarter, never below the base, never above 5 s.
  EXPECT_EQ(nextSnapInterval(3s, 1s, 100ms), 2s);
  EXPECT_EQ(nextSnapInterval(1200ms, 1s, 100ms), 1s);
  EXPECT_EQ(nextSnapInterval(4s, 1s, 3s), 5s);
  EXPECT_EQ(nextSnapInterval(1s, 2s, 10ms), 2s);
  EXPECT_FALSE(frameGap(std::nullopt, 100s, 1s));
  EXPECT_TRUE(frameGap(0s, 40s, 1s));
  EXPECT_FALSE(frameGap(0s, 13s, 1s));
}

TEST(SnapshotRun, PictureOutcomes) {
  std::string good = makeJpeg(320, 180, "ycbcr");
  std::string truncated = good.substr(0, good.size() / 2);
  std::string cmyk = makeJpeg(64, 48, "cmyk");
  struct row {
    std::string name;
    std::vector<std::string> pics;
    std::string want;
    size_t signals;
  } rows[] = {
      {"too wide", {makeJpeg(4097, 16, "gray")}, "unsupported/SNAPSHOT_TOO_LARGE", 0},
      {"five truncated", {truncated, truncated, truncated, truncated, truncated}, "unsupported/NO_SNAPSHOT", 0},
      {"five CMYK", {cmyk, cmyk, cmyk, cmyk, cmyk}, "unsupported/NO_SNAPSHOT", 0},
      {"four bad, a good one, five bad", {"junk", "junk", "junk", "junk", good, "junk", "junk", "junk", "junk", "junk"},
       "unsupported/NO_SNAPSHOT", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    httpCam cam;
    std::vector<std::string> replies;
    for (const auto& p : r.pics) replies.push_back(ok(p));
    cam.script(replies);
    harness h;
    std::string url = cam.url();
    snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"),
                     [url](const Context&, const camRecord&) -> Result<std::string> { return url; });
    signalQueue q(64);
    auto st = s.run(Context::background(), q);
    EXPECT_EQ(reasonOf(st), r.want);
    EXPECT_EQ(q.size(), r.signals);
  }
  // A 4096 x 4096 picture is accepted.
  httpCam cam;
  cam.script({ok(makeJpeg(4096, 4096, "gray", 50, [](int, int) { return uint8_t(7); })), ok("junk")});
  harness h;
  std::string url = cam.url();
  snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"),
                   [url](const Context&, const camRecord&) -> Result<std::string> { return url; });
  signalQueue q(64);
  EXPECT_EQ(reasonOf(s.run(Context::background(), q)), "unsupported/NO_SNAPSHOT");
  EXPECT_EQ(q.size(), 1u);
}

TEST(SnapshotRun, FailuresBackOffReportAndLookUpAgain) {
  httpCam cam;
  harness h;
  std::string url = cam.url();
  int lookups = 0;
  cam.script({status(404), status(500), status(500), ok(makeJpeg(64, 48, "gray")), status(401)});
  snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"),
                   [&](const Context&, const camRecord&) -> Result<std::string> {
                     ++lookups;
                     return url;
                   });
  signalQueue q(64);
  auto st = s.run(Context::background(), q);
  EXPECT_EQ(reasonOf(st), "auth_failed/");
  EXPECT_TRUE(st.error().is(errAuth));
  EXPECT_EQ(lookups, 2);  // the 404 made the next turn ask again
  auto sleeps = h.clk->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 5s);
  EXPECT_EQ(sleeps[1], 10s);
  EXPECT_EQ(sleeps[2], 20s);
  std::lock_guard lk(h.mu);
  ASSERT_GE(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[0], (sourceReport{"unreachable", "", "snapshot", 0}));  // the third failure
  EXPECT_EQ(h.reports[1].Status, "running");
  EXPECT_EQ(h.reports[1].IntervalMS, 1000);
}

TEST(SnapshotRun, OneConnectionPerRunClosedOnReturn) {
  httpCam cam;
  std::string a = makeJpeg(64, 48, "gray"), b = makeJpeg(64, 48, "gray", 85, [](int x, int) { return uint8_t(x * 4); });
  cam.script({ok(a), ok(b), ok(a), ok("junk"), ok("junk"), ok("junk"), ok("junk"), ok("junk")});
  harness h;
  std::string url = cam.url();
  snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"),
                   [url](const Context&, const camRecord&) -> Result<std::string> { return url; });
  signalQueue q(64);
  EXPECT_EQ(reasonOf(s.run(Context::background(), q)), "unsupported/NO_SNAPSHOT");
  EXPECT_EQ(cam.seen().size(), 8u);
  EXPECT_EQ(cam.srv.accepted(), 1);
  // The camera sees the connection closed by the source, not left to idle out.
  std::vector<bool> ends;
  for (int i = 0; i < 400 && ends.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    std::lock_guard lk(cam.mu);
    ends = cam.ends;
  }
  EXPECT_EQ(ends, std::vector<bool>{true});
}

TEST(SnapshotRun, UnsafeAddressFromTheLookup) {
  harness h;
  snapshotSource s(camAt(), h.env(), newSnapshotHTTP(10s, "127.0.0.5"),
                   [](const Context&, const camRecord&) -> Result<std::string> { return "http://127.0.0.9/snap"; });
  signalQueue q;
  EXPECT_EQ(reasonOf(s.run(Context::background(), q)), "unsupported/UNSAFE_URI");
}
