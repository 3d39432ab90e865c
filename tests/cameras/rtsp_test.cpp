// The RTSP prober against a scripted peer (exact bytes) and GStreamer's RTSP server (an
// independent Digest implementation).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include "cameras/rtsp.h"
#include "fakes/gst_rtsp.h"
#include "fakes/rtsp_camera.h"
#include "fakes/tcp_fake.h"

using namespace krv;
using namespace std::chrono_literals;
using krvtest::FakeConn;
using krvtest::parseAuthz;
using krvtest::TcpFake;
using Camera = krvtest::RtspCamera;

namespace {

// A peer that answers every request with the same bytes.
TcpFake fixedReply(std::string bytes) {
  return TcpFake([bytes](FakeConn& c) {
    while (c.readHead()) c.send(bytes);
  });
}

}  // namespace

// ---- pure parts ----

TEST(DigestChallenge, Grammar) {
  struct Case {
    const char* text;
    bool ok;
    const char* realm;
  } cases[] = {
      {R"(realm="cam", nonce="abc", qop="auth")", true, "cam"},
      {R"(  ,, realm = cam , nonce=abc,)", true, "cam"},
      {R"(REALM="x y", Nonce="n")", true, "x y"},
      {R"(realm="a\b", nonce="n")", false, ""},        // backslash: no escapes allowed
      {R"(realm="a", realm="b", nonce="n")", false, ""},  // a parameter twice
      {R"(realm="unterminated)", false, ""},
      {R"(realm=, nonce="n")", false, ""},  // empty bare value
      {R"(realm="a" nonce="n")", false, ""},  // no comma between parameters
      {"realm=\"a\tb\", nonce=\"n\"", true, "a\tb"},
      {"realm=\"a\x01\", nonce=\"n\"", false, ""},
  };
  for (const auto& c : cases) {
    auto m = parseDigestChallenge(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m && c.ok) { EXPECT_EQ((*m)["realm"], c.realm) << c.text; }
  }
}

TEST(PickAuth, ChoosesUsableDigestAndNeverFallsBackToBasicBesideDigest) {
  struct Case {
    std::vector<std::string> challenges;
    authScheme want;
  } cases[] = {
      {{R"(Digest realm="r", nonce="n", qop="auth")"}, authScheme::digest},
      {{"Basic realm=\"r\""}, authScheme::basic},
      {{"basic"}, authScheme::basic},
      {{"Basically"}, authScheme::none},
      {{R"(Digest realm="r", nonce="n", algorithm=SHA-256)", "Basic realm=\"r\""}, authScheme::digest},
      {{R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)", "Basic realm=\"r\""}, authScheme::none},
      {{R"(Digest realm="r", nonce="n", algorithm=MD5-sess)"}, authScheme::none},
      {{R"(Digest realm="r", nonce="n", algorithm=SHA-256-sess)"}, authScheme::none},  // -sess needs qop
      {{R"(Digest realm="r", nonce="n", qop=auth, algorithm=SHA-256-sess)"}, authScheme::digest},
      {{R"(Digest realm="r", nonce="n", algorithm=md5)"}, authScheme::digest},
      {{R"(Digest realm="r", nonce="n", qop="auth-int")"}, authScheme::none},
      {{R"(Digest realm="r", nonce="n", qop="auth-int, auth")"}, authScheme::digest},
      {{R"(Digest realm="r\x", nonce="n")", "Basic realm=\"r\""}, authScheme::none},
      {{R"(Digest nonce="n")"}, authScheme::none},  // no realm
      {{"Digest", "Basic realm=\"r\""}, authScheme::none},  // an unparsable offer blocks Basic
      {{R"(Negotiate abc, digest)", "Basic realm=\"r\""}, authScheme::none},
      {{R"(Digest realm="r", nonce="bad\", qop=auth)", R"(Digest realm="r", nonce="ok")"}, authScheme::digest},
  };
  for (const auto& c : cases) {
    auto a = pickAuth(c.challenges);
    EXPECT_EQ(a.scheme, c.want) << c.challenges[0];
  }
}

// Of several Digest challenges MD5 is answered where it is offered (as always), else the first
// one the host speaks; one it does not speak is named, so that the refusal can say why.
TEST(PickAuth, DigestAlgorithmChoiceAndTheUnsupportedName) {
  const std::string md5 = R"(Digest realm="r", nonce="m", qop="auth")";
  const std::string sha = R"(Digest realm="r", nonce="s", qop="auth", algorithm=SHA-256)";
  const std::string sess = R"(Digest realm="r", nonce="ss", qop="auth", algorithm=SHA-256-sess)";
  const std::string sha512 = R"(Digest realm="r", nonce="x", qop="auth", algorithm=SHA-512-256)";
  struct Case {
    std::vector<std::string> challenges;
    const char* nonce;        // of the chosen challenge; empty: none chosen
    const char* unsupported;  // the name kept when none was chosen
  } cases[] = {
      {{sha, md5}, "m", ""},
      {{md5, sha}, "m", ""},
      {{sha512, sess, sha}, "ss", ""},
      {{sha512, sha}, "s", ""},
      {{sha512}, "", "SHA-512-256"},
      {{sha512, R"(Digest realm="r", nonce="y", algorithm=MD5-sess)"}, "", "SHA-512-256"},
      {{R"(Digest realm="r", nonce="x", algorithm="SHA 512\")"}, "", ""},  // does not parse
      {{R"(Digest nonce="x", algorithm=SHA-512-256)"}, "", ""},  // no realm either: not for the algorithm alone
      {{R"(Digest realm="r", nonce="x", algorithm="SHA-512-256 {x}")"}, "", "SHA-512-256x"},  // shown as tokens
      {{"Basic realm=\"r\""}, "", ""},
  };
  for (const auto& c : cases) {
    auto a = pickAuth(c.challenges);
    std::string nonce = a.scheme == authScheme::digest ? a.params["nonce"] : "";
    EXPECT_EQ(nonce, c.nonce) << c.challenges[0];
    EXPECT_EQ(a.unsupportedAlgorithm, c.unsupported) << c.challenges[0];
  }
}

TEST(BasicAuth, JoinsWithAColonAndKeepsEveryByte) {
  EXPECT_EQ(basicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuth("u", ":p:"), "Basic dTo6cDo=");  // colons after the first belong to the password
  EXPECT_EQ(basicAuth("", ""), "Basic Og==");
}

TEST(DigestHeader, ResponseFieldsAndQuoting) {
  auto m = *parseDigestChallenge(R"(realm="cam", nonce="xyz", qop="auth", opaque="op1")");
  // A user name with a quote and a backslash stays one quoted string.
  std::string user = R"(ad"m\in)";
  auto v = digestHeader(m, user, "pw", "DESCRIBE", "rtsp://10.0.0.1:554/a", "00000001");
  ASSERT_TRUE(v);
  auto p = parseAuthz(*v);
  EXPECT_EQ(p["username"], user);
  EXPECT_EQ(p["qop"], "auth");
  EXPECT_EQ(p["nc"], "00000001");
  EXPECT_EQ(p["opaque"], "op1");
  EXPECT_EQ(p["cnonce"].size(), 16u);
  EXPECT_EQ(p["response"], digestResponse({}, user, "cam", "pw", "DESCRIBE", "rtsp://10.0.0.1:554/a", "xyz",
                                          "00000001", p["cnonce"], "auth"));
  EXPECT_EQ(v->find("Digest username=\"ad\\\"m\\\\in\", realm=\"cam\", nonce=\"xyz\", uri="), 0u) << *v;
  EXPECT_TRUE(v->ends_with(", opaque=\"op1\"")) << *v;

  // Without qop: the RFC 2069 form, no nc/cnonce.
  auto m2 = *parseDigestChallenge(R"(realm="cam", nonce="xyz")");
  auto v2 = *digestHeader(m2, "u", "p", "GET", "/", "00000001");
  EXPECT_EQ(v2.find("qop"), std::string::npos);
  EXPECT_EQ(parseAuthz(v2)["response"], md5hex(md5hex("u:cam:p") + ":xyz:" + md5hex("GET:/")));

  // A control character in a credential could start a header line of its own.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("a\tb")}) {
    EXPECT_FALSE(digestHeader(m, bad, "pw", "DESCRIBE", "/", "00000001"));
    EXPECT_FALSE(digestHeader(m, "u", bad, "DESCRIBE", "/", "00000001"));
  }
}

// The published examples: RFC 2617's MD5 and RFC 7616's MD5 and SHA-256 (section 3.9.1); the
// SHA-256-sess line is the RFC 7616 example in its -sess form, computed apart (Python hashlib).
TEST(DigestResponse, PublishedVectors) {
  const std::string n7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const std::string c7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Case {
    const char* what;
    digestAlgorithm algo;
    std::string realm, pass, nonce, cnonce, want;
  } cases[] = {
      {"RFC 2617, MD5", {digestHash::md5, false}, "testrealm@host.com", "Circle Of Life",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
      {"RFC 7616, MD5", {digestHash::md5, false}, "http-auth@example.org", "Circle of Life", n7616, c7616,
       "8ca523f5e9506fed4657c9700eebdbec"},
      {"RFC 7616, SHA-256", {digestHash::sha256, false}, "http-auth@example.org", "Circle of Life", n7616, c7616,
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"RFC 7616's example as SHA-256-sess", {digestHash::sha256, true}, "http-auth@example.org", "Circle of Life",
       n7616, c7616, "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digestResponse(c.algo, "Mufasa", c.realm, c.pass, "GET", "/dir/index.html", c.nonce, "00000001",
                             c.cnonce, "auth"),
              c.want)
        << c.what;
  EXPECT_EQ(sha256hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Name {
    const char* name;
    bool ok;
    digestHash hash;
    bool sess;
  } names[] = {
      {"", true, digestHash::md5, false},          {"MD5", true, digestHash::md5, false},
      {"md5", true, digestHash::md5, false},       {"SHA-256", true, digestHash::sha256, false},
      {"sha-256", true, digestHash::sha256, false}, {"SHA-256-sess", true, digestHash::sha256, true},
      {"MD5-sess", false, {}, false},              {"SHA-512-256", false, {}, false},
      {"SHA256", false, {}, false},
  };
  for (const auto& n : names) {
    auto a = digestAlgorithmOf(n.name);
    ASSERT_EQ(a.has_value(), n.ok) << n.name;
    if (!a) continue;
    EXPECT_EQ(a->hash, n.hash) << n.name;
    EXPECT_EQ(a->sess, n.sess) << n.name;
  }
}

// A SHA-256 answer names its algorithm and proves itself to the fakes' own Digest server; an
// MD5 one stays as it always was, without an algorithm parameter.
TEST(DigestHeader, Sha256AnswersNameTheAlgorithm) {
  for (std::string algo : {"", "MD5", "SHA-256", "SHA-256-sess"}) {
    auto m = *parseDigestChallenge(R"(realm="cam", nonce="xyz", qop="auth")" +
                                   (algo.empty() ? std::string() : ", algorithm=" + algo));
    auto v = digestHeader(m, "admin", "pw", "DESCRIBE", "rtsp://10.0.0.1:554/a", "00000001");
    ASSERT_TRUE(v) << algo;
    auto a = parseAuthz(*v);
    EXPECT_EQ(a["algorithm"], algo == "MD5" ? "" : algo) << *v;
    EXPECT_TRUE(krvtest::digestProves(a, "DESCRIBE", "rtsp://10.0.0.1:554/a", "admin", "pw", "cam", algo)) << *v;
    EXPECT_FALSE(krvtest::digestProves(a, "DESCRIBE", "rtsp://10.0.0.1:554/a", "admin", "other", "cam", algo)) << *v;
  }
}

TEST(RtspPaths, SubPathCandidates) {
  struct Case {
    const char* main;
    std::vector<std::string> want;
  } cases[] = {
      {"/Streaming/Channels/101", {"/Streaming/Channels/102"}},
      {"/Streaming/Channels/201", {"/Streaming/Channels/202"}},
      {"/Streaming/Channels/01", {"/Streaming/Channels/02"}},
      {"/h265Preview_02_main", {"/h264Preview_02_sub"}},
      {"/h264Preview_01_main", {"/h264Preview_01_sub"}},
      {"/cam/realmonitor?channel=1&subtype=0", {"/cam/realmonitor?channel=1&subtype=1"}},
      {"/11", {"/12"}},
      {"/user=USER_password=PASS_channel=1_stream=0.sdp?real_stream",
       {"/user=USER_password=PASS_channel=1_stream=1.sdp?real_stream"}},
      {"/live", {}},
      {"/Streaming/Channels/1x01", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(subPathCandidates(c.main), c.want) << c.main;
}

TEST(RtspPaths, SubstituteEscapesAsQueryValues) {
  EXPECT_EQ(substitute("/user=USER_password=PASS_channel=1_stream=0.sdp?real_stream", "a b", "p&q"),
            "/user=a+b_password=p%26q_channel=1_stream=0.sdp?real_stream");
  // A user name that contains "PASS" is not filled in a second time.
  EXPECT_EQ(substitute("/USER/PASS", "PASS", "x"), "/PASS/x");
  EXPECT_EQ(rtspURI("::1", 554, "/"), "rtsp://[::1]:554/");
  EXPECT_EQ(rtspURI("10.0.0.2", 8554, "/a?b"), "rtsp://10.0.0.2:8554/a?b");
}

TEST(CamFailure, Outcomes) {
  Error na(errNoAnswer);
  EXPECT_EQ(camFailureOutcome(Error(errAuth)), "auth_failed");
  EXPECT_EQ(camFailureOutcome(Error::wrap("x", na)), "no_rtsp_answer");
  EXPECT_EQ(camFailureOutcome(makeCamFailure("no_rtsp_answer", "m", nullptr)), "no_rtsp_answer");
  EXPECT_EQ(camFailureOutcome(Error::text("other")), "unreachable");
  auto f = makeCamFailure("unreachable", "нет связи", &na);
  EXPECT_EQ(f.message(), "нет связи");
  EXPECT_EQ(camFailureOutcome(f), "unreachable");  // the failure's own outcome comes first
  EXPECT_TRUE(f.is(errNoAnswer));                  // and its cause stays reachable
}

// ---- replies over a connection (the reply rules alone: rtsp_codec_test) ----

TEST(RtspReply, SilenceIsNoAnswerWithinTheBudget) {
  TcpFake silent([](FakeConn& c) { c.waitClosed(5s); });
  auto t0 = Clock::now();
  auto r = describe(Context::background(), "127.0.0.1", silent.port(), "rtsp://127.0.0.1/", "");
  auto took = Clock::now() - t0;
  EXPECT_TRUE(r.err.is(errNoAnswer));
  EXPECT_LT(took, probeTimeout + 500ms);
  EXPECT_GE(took, probeTimeout - 100ms);
}

TEST(RtspReply, ByteBudgetEndsAnEndlessHeader) {
  TcpFake endless([](FakeConn& c) {
    c.readHead();
    c.send("RTSP/1.0 200 OK\r\nX-Long: ");
    std::string chunk(8192, 'a');
    for (int i = 0; i < 20 && c.send(chunk); ++i) {
    }
  });
  auto r = describe(Context::background(), "127.0.0.1", endless.port(), "rtsp://127.0.0.1/", "");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err);
}

// ---- probes and the search ----

TEST(RtspProbe, DigestOnOneConnection) {
  Camera cam;
  cam.user = "admin";
  cam.pass = "pw";
  cam.paths = {"/live"};
  TcpFake fake([&](FakeConn& c) { cam.serve(c); });
  auto r = probePathSameConn(Context::background(), "127.0.0.1", fake.port(), "/live", "admin", "pw");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(fake.accepted(), 1);
  ASSERT_EQ(cam.seen.size(), 2u);
  EXPECT_EQ(cam.seen[0].header("cseq"), "1");
  EXPECT_EQ(cam.seen[0].header("authorization"), "");
  EXPECT_EQ(cam.seen[1].header("cseq"), "2");
  EXPECT_EQ(cam.seen[0].header("user-agent"), "korvane-host");
  EXPECT_EQ(cam.seen[0].header("accept"), "application/sdp");
}

TEST(RtspProbe, CloseAfter401RepeatsOnFreshConnections) {
  Camera cam;
  cam.user = "admin";
  cam.pass = "pw";
  cam.paths = {"/live"};
  cam.closeAfter401 = true;
  TcpFake fake([&](FakeConn& c) { cam.serve(c); });
  auto r = probePathSameConn(Context::background(), "127.0.0.1", fake.port(), "/live", "admin", "pw");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(fake.accepted(), 3);  // the first, then an unauthenticated and an authenticated one
  ASSERT_EQ(cam.seen.size(), 3u);
  EXPECT_EQ(cam.seen[2].header("cseq"), "1");
  EXPECT_NE(cam.seen[2].header("authorization"), "");
}

TEST(RtspProbe, NoCredentialsOrNoUsableSchemeIs401WithoutSecondRequest) {
  Camera cam;
  cam.user = "admin";
  cam.pass = "pw";
  cam.challenges = {R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)", "Basic realm=\"r\""};
  TcpFake fake([&](FakeConn& c) { cam.serve(c); });
  for (auto probe : {probePathSameConn, probePath}) {
    auto withCreds = probe(Context::background(), "127.0.0.1", fake.port(), "/", "admin", "pw");
    EXPECT_EQ(withCreds.code, 401);
    EXPECT_EQ(withCreds.digestAlgo, "SHA-512-256");  // why the credentials did not go out
    auto without = probe(Context::background(), "127.0.0.1", fake.port(), "/", "", "");
    EXPECT_EQ(without.code, 401);
    EXPECT_EQ(without.digestAlgo, "");
  }
  EXPECT_EQ(cam.seen.size(), 4u);
}

// A camera that refuses a correct answer as stale (a new nonce, stale=TRUE) gets it once more
// with the new nonce, on the same connection or on a fresh one; never a second time, and a
// wrong password is no stale nonce.
TEST(RtspProbe, StaleNonceIsAnsweredOnceMore) {
  struct Case {
    const char* what;
    int stale;
    bool closeAfter401;
    bool fresh;  // the probe on fresh connections
    const char* pass;
    int code;
    size_t requests;
    int conns;
  } cases[] = {
      {"stale once", 1, false, false, "pw", 200, 3, 1},
      {"stale once, closing after each 401", 1, true, false, "pw", 200, 4, 4},
      {"stale once, on fresh connections", 1, false, true, "pw", 200, 3, 3},
      {"stale for ever", -1, false, false, "pw", 401, 3, 1},
      {"a wrong password", 1, false, false, "wrong", 401, 2, 1},
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.user = "admin";
    cam.pass = "pw";
    cam.paths = {"/live"};
    cam.staleAnswers = c.stale;
    cam.closeAfter401 = c.closeAfter401;
    TcpFake fake([&](FakeConn& conn) { cam.serve(conn); });
    auto probe = c.fresh ? probePath : probePathSameConn;
    auto r = probe(Context::background(), "127.0.0.1", fake.port(), "/live", "admin", c.pass);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_FALSE(r.err) << c.what;
    ASSERT_EQ(cam.seen.size(), c.requests) << c.what;
    EXPECT_EQ(fake.accepted(), c.conns) << c.what;
    if (c.requests > 2) {
      EXPECT_EQ(parseAuthz(cam.seen.back().header("authorization"))["nonce"], "n0nce-1") << c.what;
      if (c.conns == 1) {
        EXPECT_EQ(cam.seen[2].header("cseq"), "3") << c.what;
      }
    }
  }
}

// The authorised DESCRIBE answered 200 with an SDP longer than the byte budget: the path is
// found, not refused.
TEST(RtspProbe, LargeSdpAfterTheAuthorisedDescribeIsFound) {
  Camera cam;
  cam.user = "admin";
  cam.pass = "pw";
  cam.paths = {"/live"};
  cam.sdpBytes = 100000;
  TcpFake fake([&](FakeConn& conn) { cam.serve(conn); });
  EXPECT_EQ(probePathSameConn(Context::background(), "127.0.0.1", fake.port(), "/live", "admin", "pw").code, 200);
  EXPECT_EQ(fake.accepted(), 1);
  auto found = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "pw");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "/live");

  // A 401 whose body uses the connection's whole budget leaves nothing for the second reply:
  // that one goes on a fresh connection.
  std::atomic<int> conns{0};
  TcpFake spender([&](FakeConn& c) {
    ++conns;
    while (auto head = c.readHead()) {
      if (!krvtest::parseHead(*head).header("authorization").empty()) {
        c.send("RTSP/1.0 200 OK\r\n\r\n");
        continue;
      }
      std::string h = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 00000\r\n\r\n";
      std::string n = std::to_string(rtspReplyBudget - h.size());
      h.replace(h.find("00000"), 5, n);
      c.send(h + std::string(rtspReplyBudget - h.size(), 'b'));
    }
  });
  EXPECT_EQ(probePathSameConn(Context::background(), "127.0.0.1", spender.port(), "/", "u", "p").code, 200);
  EXPECT_EQ(conns, 3);
}

// The 200 that finds a stream hands back its SDP (what the camera sends), on one connection, on
// fresh ones after a close, and through the path search; a 401's body is never taken for it.
TEST(RtspProbe, TheFoundStreamsDescriptionComesBack) {
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
  for (bool close : {false, true}) {
    Camera cam;
    cam.user = "admin";
    cam.pass = "pw";
    cam.paths = {"/live"};
    cam.sdp = sdp;
    cam.closeAfter401 = close;
    TcpFake fake([&](FakeConn& conn) { cam.serve(conn); });
    auto r = probePathSameConn(Context::background(), "127.0.0.1", fake.port(), "/live", "admin", "pw");
    EXPECT_EQ(r.code, 200) << close;
    EXPECT_EQ(r.sdp, sdp) << close;
    std::string found;
    auto tpl = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "pw", &found);
    ASSERT_TRUE(tpl) << tpl.error().message();
    EXPECT_EQ(found, sdp) << close;
  }
  auto refusing =
      fixedReply("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 3\r\n\r\nm=v");
  auto r = probePathSameConn(Context::background(), "127.0.0.1", refusing.port(), "/", "u", "p");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.sdp, "");
}

TEST(RtspSearch, TheLastTemplateIsFilledOnTheWireAndReturnedWithPlaceholders) {
  Camera cam;
  cam.user = "ad min";
  cam.pass = "p&w";
  cam.paths = {"/user=ad+min_password=p%26w_channel=1_stream=0.sdp?real_stream"};
  TcpFake fake([&](FakeConn& c) { cam.serve(c); });
  auto r = findStream(Context::background(), "127.0.0.1", fake.port(), "ad min", "p&w");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "/user=USER_password=PASS_channel=1_stream=0.sdp?real_stream");
}

TEST(RtspSearch, RefusalsEndTheSearchAfterFour) {
  Camera cam;
  cam.user = "admin";
  cam.pass = "right";
  cam.paths = {"/onvif1"};
  TcpFake fake([&](FakeConn& c) { cam.serve(c); });
  auto r = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "wrong");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errAuth));
  EXPECT_EQ(camFailureOutcome(r.error()), "auth_failed");
  auto seen = cam.pathsSeen();
  // The root hint, then four paths of two requests each.
  EXPECT_EQ(seen.size(), 1u + 4 * 2);

  auto ok = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "right");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "/onvif1");
}

// A camera whose Digest is SHA-256 only (RFC 7616) is found with the right password and refuses
// a wrong one; one that asks only in an algorithm the host does not speak is told as that, not
// as a wrong password, and no credentials go to it.
TEST(RtspSearch, Sha256OnlyDigestIsAnsweredAndAnUnsupportedOneIsNamed) {
  for (const char* algo : {"SHA-256", "SHA-256-sess"}) {
    SCOPED_TRACE(algo);
    Camera cam;
    cam.user = "admin";
    cam.pass = "pw";
    cam.algorithm = algo;
    cam.paths = {"/onvif1"};
    TcpFake fake([&](FakeConn& c) { cam.serve(c); });
    auto r = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "pw");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "/onvif1");
    EXPECT_EQ(parseAuthz(cam.seen.back().header("authorization"))["algorithm"], algo);
    auto wrong = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(errAuth));
    EXPECT_FALSE(wrong.error().is(errDigestAlgo));
  }

  Camera cam;
  cam.user = "admin";
  cam.pass = "pw";
  cam.paths = {"/onvif1"};
  cam.challenges = {R"(Digest realm="cam", nonce="n0nce", qop="auth", algorithm=SHA-512-256)"};
  TcpFake fake([&](FakeConn& c) { cam.serve(c); });
  auto r = findStream(Context::background(), "127.0.0.1", fake.port(), "admin", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "камера отвечает, но алгоритм Digest SHA-512-256 не поддерживается (подходят MD5 и SHA-256)");
  EXPECT_EQ(camFailureOutcome(r.error()), "auth_failed");
  EXPECT_TRUE(r.error().is(errDigestAlgo));
  EXPECT_TRUE(r.error().is(errAuth));
  for (auto& h : cam.seen) EXPECT_EQ(h.header("authorization"), "") << h.line;
}

TEST(RtspSearch, RealmPutsTheMakersPathsFirst) {
  struct Case {
    std::vector<std::string> challenges;
    std::vector<std::string> first;  // the paths probed first, in order
    size_t total;                    // paths probed in all
  } cases[] = {
      {{"Digest realm=\"BC Streaming Media\", nonce=\"n\""}, {"/h264Preview_01_main", "/h265Preview_01_main", "/"}, 16},
      {{"Basic realm=\"DS-2CD2042\""}, {"/Streaming/Channels/101", "/", "/stream1"}, 15},
      {{"Basic realm=\"Hikvision\"", "Digest realm=\"DH-IPC\", nonce=\"n\""},
       {"/cam/realmonitor?channel=1&subtype=0", "/"}, 15},
      {{"Basic realm=\"dahua\""}, {"/", "/stream1"}, 15},  // matching is case-sensitive
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> seen;
    TcpFake fake([&](FakeConn& conn) {
      // The root answers 401 with the realms; every other path 404.
      while (auto head = conn.readHead()) {
        std::lock_guard lk(mu);
        auto line = krvtest::parseHead(*head).line;
        std::string uri = line.substr(9, line.rfind(' ') - 9);
        seen.push_back(uri.substr(uri.find('/', 7)));
        if (seen.size() == 1) {
          std::string r = "RTSP/1.0 401 Unauthorized\r\n";
          for (auto& ch : c.challenges) r += "WWW-Authenticate: " + ch + "\r\n";
          conn.send(r + "\r\n");
        } else {
          conn.send("RTSP/1.0 404 Not Found\r\n\r\n");
        }
      }
    });
    auto r = findStream(Context::background(), "127.0.0.1", fake.port(), "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(camFailureOutcome(r.error()), "unreachable");
    EXPECT_NE(r.error().message().find("не удалось найти RTSP-путь"), std::string::npos);
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1 + c.total) << c.challenges[0];
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(seen[1 + i], c.first[i]) << c.challenges[0];
    for (const auto& p : c.first) EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), p), 1) << p;
  }
}

TEST(RtspSearch, Live555RootPrefersTheMainPath) {
  for (bool mainOpens : {true, false}) {
    Camera cam;
    cam.user = "u";
    cam.pass = "p";
    cam.realm = "LIVE555 Streaming Media";
    cam.paths = {"/"};
    if (mainOpens) cam.paths.insert("/h264Preview_01_main");
    TcpFake fake([&](FakeConn& c) { cam.serve(c); });
    auto r = findStream(Context::background(), "127.0.0.1", fake.port(), "u", "p");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, mainOpens ? "/h264Preview_01_main" : "/");
  }
}

TEST(RtspSearch, SilenceClosedPortAndForeignService) {
  {
    TcpFake silent([](FakeConn& c) { c.waitClosed(5s); });
    auto t0 = Clock::now();
    auto r = findStream(Context::background(), "127.0.0.1", silent.port(), "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(camFailureOutcome(r.error()), "no_rtsp_answer");
    EXPECT_TRUE(r.error().is(errNoAnswer));
    EXPECT_LT(Clock::now() - t0, probeTimeout + 1s);
  }
  {
    int port;
    {
      TcpFake gone([](FakeConn&) {});
      port = gone.port();
    }
    auto r = findStream(Context::background(), "127.0.0.1", port, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(camFailureOutcome(r.error()), "unreachable");
    EXPECT_NE(r.error().message().find("нет связи с 127.0.0.1:"), std::string::npos) << r.error().message();
  }
  {
    auto http = fixedReply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    auto r = findStream(Context::background(), "127.0.0.1", http.port(), "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(camFailureOutcome(r.error()), "unreachable");
    EXPECT_NE(r.error().message().find("не удалось найти RTSP-путь"), std::string::npos);
  }
}

TEST(RtspSearch, CancelledContextStopsTheSearch) {
  TcpFake silent([](FakeConn& c) { c.waitClosed(5s); });
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto t0 = Clock::now();
  auto r = findStream(ctx, "127.0.0.1", silent.port(), "", "");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 1s);
}

// ---- against GStreamer's RTSP server ----

class GstProbe : public ::testing::TestWithParam<const char*> {};

TEST_P(GstProbe, FindsMainAndSubAndRefusesAWrongPassword) {
  krvtest::GstRtsp cam({.auth = GetParam(), .user = "admin", .password = "s3cret", .realm = "IP Camera"});
  if (!cam.ok()) GTEST_SKIP() << cam.why();
  auto ctx = Context::background();
  auto main = findStream(ctx, "127.0.0.1", cam.port(), "admin", "s3cret");
  ASSERT_TRUE(main) << main.error().message();
  EXPECT_EQ(*main, "/11");
  auto sub = findSub(ctx, "127.0.0.1", cam.port(), "admin", "s3cret", *main, false);
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, "/12");

  auto wrong = findStream(ctx, "127.0.0.1", cam.port(), "admin", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(camFailureOutcome(wrong.error()), "auth_failed");
  EXPECT_EQ(wrong.error().message(), "камера отвечает, но логин/пароль не подошли");
}
INSTANTIATE_TEST_SUITE_P(Auth, GstProbe, ::testing::Values("basic", "digest"));

TEST(RtspProbe, BytesLeftAfterThe401MeanAFreshConnection) {
  // A camera that pipelines junk after its 401 cannot be trusted with the second request on
  // the same connection.
  std::atomic<int> conns{0};
  TcpFake fake([&](FakeConn& c) {
    ++conns;
    while (auto head = c.readHead()) {
      if (krvtest::parseHead(*head).header("authorization").empty())
        c.send("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nJUNK");
      else
        c.send("RTSP/1.0 200 OK\r\n\r\n");
    }
  });
  auto r = probePathSameConn(Context::background(), "127.0.0.1", fake.port(), "/", "u", "p");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(conns, 3);
}

TEST(RtspProbe, IPv6LiteralIsBracketed) {
  int lfd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) {
    ::close(lfd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  std::string line;
  std::thread srv([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return;
    int fd = ::accept(lfd, nullptr, nullptr);
    std::atomic<bool> stop{false};
    FakeConn c(fd, stop);
    if (auto h = c.readHead()) line = krvtest::parseHead(*h).line;
    c.send("RTSP/1.0 200 OK\r\n\r\n");
  });
  auto r = describe(Context::background(), "::1", port, rtspURI("::1", port, "/x"), "");
  srv.join();
  ::close(lfd);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(line, "DESCRIBE rtsp://[::1]:" + std::to_string(port) + "/x RTSP/1.0");
}
