// The ONVIF client against a fake device. The device listens on the fixed ONVIF ports, so each
// test runs in a private network namespace of its own (nothing outside it is reached).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "cameras/onvif.h"
#include "cameras/onvif_events.h"
#include "cameras/rtsp.h"
#include "cameras/soap.h"
#include "fakes/gst_rtsp.h"
#include "fakes/netns.h"
#include "fakes/onvif_fake.h"
#include "fakes/rtsp_camera.h"
#include "fakes/tcp_fake.h"
#include "support/hand_clock.h"

using namespace krv;
using namespace std::chrono_literals;
using krvtest::OnvifDevice;
using krvtest::TcpFake;

namespace {

// Runs the block in a private network namespace, or skips the test when none can be made.
#define IN_NETNS(...)                                                               \
  do {                                                                              \
    std::string why_;                                                               \
    if (!krvtest::InFreshNetns([&] { __VA_ARGS__; }, &why_)) GTEST_SKIP() << why_; \
  } while (0)

struct Device {
  OnvifDevice dev;
  std::unique_ptr<TcpFake> http;
  explicit Device(int port) {
    http = std::make_unique<TcpFake>([this](krvtest::FakeConn& c) { dev.serve(c); }, port);
  }
};

}  // namespace

// ---- pure parts ----

TEST(Soap, EnvelopeWithTokenAndAddressing) {
  usernameToken t{"ad<min", "p&w", false, std::string(16, '\x01'), "2024-05-01T12:00:00Z"};
  wsaHeader w{"http://10.0.0.2/onvif/sub?x=1&y=2", "urn:act"};
  std::string e = soapEnvelope("<X/>", &t, &w);
  auto d = parseCameraXML(e);
  ASSERT_TRUE(d);
  auto env = rootLocal(*d, "Envelope");
  ASSERT_TRUE(env);
  auto sec = pathLocal(env, {"Header", "Security"});
  EXPECT_STREQ(sec.attribute("s:mustUnderstand").value(), "1");
  auto tok = childLocal(sec, "UsernameToken");
  EXPECT_EQ(trimmedText(childLocal(tok, "Username")), "ad<min");
  auto pw = childLocal(tok, "Password");
  EXPECT_TRUE(std::string(pw.attribute("Type").value()).ends_with("#PasswordDigest"));
  EXPECT_EQ(trimmedText(pw), wsseDigest(t.nonce, t.created, "p&w"));
  EXPECT_EQ(trimmedText(childLocal(tok, "Created")), "2024-05-01T12:00:00Z");
  EXPECT_EQ(trimmedText(pathLocal(env, {"Header", "To"})), w.to);
  EXPECT_TRUE(pathLocal(env, {"Body", "X"}));
  // The header order is part of the format: Security, To, Action.
  EXPECT_LT(e.find("<Security"), e.find("<wsa:To"));
  EXPECT_LT(e.find("<wsa:To"), e.find("<wsa:Action"));

  t.plain = true;
  auto plain = parseCameraXML(soapEnvelope("<X/>", &t, nullptr));
  auto ppw = pathLocal(rootLocal(*plain, "Envelope"), {"Header", "Security", "UsernameToken", "Password"});
  EXPECT_EQ(trimmedText(ppw), "p&w");
  EXPECT_TRUE(std::string(ppw.attribute("Type").value()).ends_with("#PasswordText"));

  // No user: no header at all.
  usernameToken anon{};
  EXPECT_EQ(soapEnvelope("<X/>", &anon, nullptr).find("Header"), std::string::npos);
}

namespace {

using krvtest::handClock;

std::string tokenCreated(const onvifClient& c) {
  auto d = parseCameraXML(c.envelopeWSA("<X/>", true, std::nullopt));
  if (!d) return "";
  return trimmedText(pathLocal(rootLocal(*d, "Envelope"), {"Header", "Security", "UsernameToken", "Created"}));
}

}  // namespace

// The token's time is the camera's: the offset learned at the start, then the time that passed.
// A step of the local clock either way (NTP after a boot without a real-time clock) does not
// move it, so the camera does not refuse the next pull and lose the motion it held.
TEST(Onvif, TokenTimeIgnoresAStepOfTheLocalClock) {
  auto clk = std::make_shared<handClock>();
  // 20000 days after the epoch is 2024-10-04; the camera runs 7 minutes ahead.
  onvifClient c("admin", "pw", 7min, onvifHTTP(onvifCallTimeout), clk);
  EXPECT_EQ(tokenCreated(c), "2024-10-04T00:07:00Z");
  clk->advance(90s);
  EXPECT_EQ(tokenCreated(c), "2024-10-04T00:08:30Z");
  for (Duration step : {Duration(2h), Duration(-72h), Duration(86400s * 40)}) {
    clk->stepWall(step);
    EXPECT_EQ(tokenCreated(c), "2024-10-04T00:08:30Z") << step.count();
  }
  clk->advance(10s);
  EXPECT_EQ(tokenCreated(c), "2024-10-04T00:08:40Z");
}

TEST(Soap, XmlEscaping) {
  EXPECT_EQ(xmlEsc("a&<>\"'\t\n\r"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;");
  EXPECT_EQ(xmlEsc(std::string("x\x01y", 3)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(xmlEsc("\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(xmlEsc("пароль"), "пароль");
}

TEST(Soap, RefusesDoctypeAndReadsByLocalName) {
  EXPECT_FALSE(parseCameraXML(R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "b">]><x>&a;</x>)"));
  EXPECT_FALSE(parseCameraXML("<a><b></a>"));
  auto t = parseDateTime(
      "<e:Envelope xmlns:e='x'><e:Body><q:GetSystemDateAndTimeResponse><q:SystemDateAndTime><q:UTCDateTime>"
      "<q:Date><q:Year>2024</q:Year><q:Month>5</q:Month><q:Day>1</q:Day></q:Date><q:Time><q:Hour>12</q:Hour>"
      "<q:Minute>0</q:Minute><q:Second>7</q:Second></q:Time></q:UTCDateTime></q:SystemDateAndTime>"
      "</q:GetSystemDateAndTimeResponse></e:Body></e:Envelope>");
  EXPECT_TRUE(t.envelope);
  ASSERT_TRUE(t.utc);
  EXPECT_EQ(wsseTime(*t.utc), "2024-05-01T12:00:07Z");
  // Fields out of range are no time (a far year would overflow the time point), but the port
  // still counts as ONVIF.
  for (const char* date : {"<q:Year>99999</q:Year><q:Month>5</q:Month><q:Day>1</q:Day>",
                           "<q:Year>2024</q:Year><q:Month>5</q:Month><q:Day>99999</q:Day>",
                           "<q:Year>1</q:Year><q:Month>1</q:Month><q:Day>1</q:Day>"}) {
    auto bad = parseDateTime(std::string("<e:Envelope xmlns:e='x'><e:Body><q:GetSystemDateAndTimeResponse>"
                                         "<q:SystemDateAndTime><q:UTCDateTime><q:Date>") +
                             date + "</q:Date></q:UTCDateTime></q:SystemDateAndTime></q:GetSystemDateAndTimeResponse>"
                                    "</e:Body></e:Envelope>");
    EXPECT_TRUE(bad.envelope) << date;
    EXPECT_FALSE(bad.utc) << date;
  }
  auto fault = parseDateTime("<s:Envelope xmlns:s='x'><s:Body><s:Fault/></s:Body></s:Envelope>");
  EXPECT_TRUE(fault.envelope);
  EXPECT_FALSE(fault.utc);
  EXPECT_FALSE(parseDateTime("<html/>").envelope);
}

TEST(Onvif, RtspReferences) {
  struct Case {
    const char* uri;
    bool ok;
    const char* path;
    int port;
  } cases[] = {
      {"rtsp://192.168.1.10/Streaming/Channels/101", true, "/Streaming/Channels/101", 554},
      {"RTSP://u:p@cam.local:8554/live?ch=1&sub=0", true, "/live?ch=1&sub=0", 8554},
      {"rtsp://10.0.0.2:554", true, "/", 554},
      {"rtsp://10.0.0.2/a b", true, "/a%20b", 554},
      {"http://10.0.0.2/x", false, "", 0},
      {"rtsp://10.0.0.2/a\r\nX: y", false, "", 0},
      // A port no connection can use makes the reference unusable.
      {"rtsp://10.0.0.2:0/live", false, "", 0},
      {"rtsp://10.0.0.2:65536/live", false, "", 0},
      {"rtsp://10.0.0.2:0000554/live", false, "", 0},
      {"rtsp://10.0.0.2:65535/live", true, "/live", 65535},
  };
  for (const auto& c : cases) {
    auto r = parseRtspRef(c.uri);
    ASSERT_EQ(r.has_value(), c.ok) << c.uri;
    if (!r) continue;
    EXPECT_EQ(r->path, c.path) << c.uri;
    EXPECT_EQ(r->port, c.port) << c.uri;
  }
}

// The readers of the three SOAP answers stream resolution uses; a media address is always
// re-pointed at the camera's own IP.
TEST(Onvif, AnswerReaders) {
  const std::string env = "<s:Envelope xmlns:s='x' xmlns:t='y'><s:Body>";
  auto caps = [&](const std::string& xaddr) {
    return capabilitiesMediaURL(env + "<t:GetCapabilitiesResponse><t:Capabilities><t:Media><t:XAddr> " + xaddr +
                                    " </t:XAddr></t:Media></t:Capabilities></t:GetCapabilitiesResponse></s:Body></s:Envelope>",
                                "10.0.0.2");
  };
  EXPECT_EQ(caps("http://192.168.9.9:8080/onvif/media?x=1"), "http://10.0.0.2:8080/onvif/media?x=1");
  EXPECT_EQ(caps("http://cam/onvif/media"), "http://10.0.0.2:80/onvif/media");
  EXPECT_EQ(caps("https://cam/onvif/media"), std::nullopt);
  EXPECT_EQ(caps("http://cam:0/onvif/media"), std::nullopt);
  EXPECT_EQ(caps("http://cam:70000/onvif/media"), std::nullopt);
  EXPECT_EQ(caps("http://cam?x=1"), "http://10.0.0.2:80/?x=1") << "a query never runs into the port";
  EXPECT_EQ(capabilitiesMediaURL("<html/>", "10.0.0.2"), std::nullopt);

  auto profiles = parseProfiles(env +
                                "<m:GetProfilesResponse xmlns:m='z'><m:Profiles token='p0'><t:VideoEncoderConfiguration>"
                                "<t:Encoding> H264 </t:Encoding></t:VideoEncoderConfiguration></m:Profiles>"
                                "<m:Profiles token='p1'/></m:GetProfilesResponse></s:Body></s:Envelope>");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].token, "p0");
  EXPECT_EQ(profiles[0].encoding, "H264");
  EXPECT_EQ(profiles[1].token, "p1");
  EXPECT_EQ(profiles[1].encoding, "");
  EXPECT_TRUE(parseProfiles("<!DOCTYPE a><a/>").empty());

  EXPECT_EQ(parseStreamUri(env + "<m:GetStreamUriResponse xmlns:m='z'><m:MediaUri><t:Uri>\n rtsp://10.0.0.2/live "
                                 "</t:Uri></m:MediaUri></m:GetStreamUriResponse></s:Body></s:Envelope>"),
            "rtsp://10.0.0.2/live");
  EXPECT_EQ(parseStreamUri(env + "</s:Body></s:Envelope>"), "");
}

TEST(Onvif, AuthFailureDetection) {
  EXPECT_TRUE(isAuthFail(401, ""));
  EXPECT_TRUE(isAuthFail(403, ""));
  EXPECT_TRUE(isAuthFail(400, "<s:Fault>ter:NotAuthorized</s:Fault>"));
  EXPECT_TRUE(isAuthFail(500, "<Fault>Sender not Authorized</Fault>"));
  EXPECT_FALSE(isAuthFail(500, "<Fault>ActionNotSupported</Fault>"));
  EXPECT_FALSE(isAuthFail(200, "NotAuthorized but no f-word"));
}

// Only a fault that refuses the digest form itself lets the password go once more as text.
TEST(Onvif, TokenFormRefusal) {
  struct Case {
    const char* body;
    bool unsupported;
  } cases[] = {
      {"<s:Fault><s:Value>wsse:UnsupportedSecurityToken</s:Value></s:Fault>", true},
      {"<Fault><Reason>PasswordDigest is not supported</Reason></Fault>", true},
      {"<Fault><Reason>unsupported password type PasswordDigest</Reason></Fault>", true},
      {"<s:Fault>ter:NotAuthorized</s:Fault>", false},
      {"<s:Fault>wsse:FailedAuthentication</s:Fault>", false},
      {"<s:Fault>wsse:InvalidSecurityToken</s:Fault>", false},
      {"", false},
      {"UnsupportedSecurityToken in a body of another kind", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenFormUnsupported(c.body), c.unsupported) << c.body;
}

// ---- against the fake device ----

TEST(OnvifDevice, DigestTokenFollowsTheCameraClock) {
  IN_NETNS({
    Device d(8000);
    d.dev.user = "admin";
    d.dev.pass = "pw";
    d.dev.clockAhead = 7min;
    d.dev.profiles = {{"main", "H264", "rtsp://10.9.9.9:8554/ch1/main?x=1"}, {"sub", "H264", "rtsp://10.9.9.9:8554/ch1/sub"}};
    auto det = detectOnvif(Context::background(), "127.0.0.1");
    ASSERT_TRUE(det);
    EXPECT_EQ(det->port, 8000);
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(det->offset).count(), 420, 2);

    auto r = onvifStreams(Context::background(), "127.0.0.1", "admin", "pw", true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, "/ch1/main?x=1");
    EXPECT_EQ(r->port, 8554);
    ASSERT_TRUE(r->sub);
    EXPECT_EQ(r->sub->path, "/ch1/sub");
    for (auto& s : d.dev.log()) {
      EXPECT_TRUE(s.authOK) << s.action;
      if (s.action != "GetSystemDateAndTime") {
        EXPECT_EQ(s.passwordType, "PasswordDigest") << s.action;
      }
    }
  });
}

TEST(OnvifDevice, PlainTextFallbackIsKeptForTheClient) {
  IN_NETNS({
    Device d(2020);
    d.dev.user = "admin";
    d.dev.pass = "pw";
    d.dev.textOnly = true;
    d.dev.profiles = {{"p0", "H264", "rtsp://127.0.0.1/live"}};
    auto r = onvifStreams(Context::background(), "127.0.0.1", "admin", "pw", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, "/live");
    auto log = d.dev.log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1].action, "GetCapabilities");
    EXPECT_EQ(log[1].passwordType, "PasswordDigest");
    EXPECT_FALSE(log[1].authOK);
    EXPECT_EQ(log[2].passwordType, "PasswordText");
    for (size_t i = 2; i < log.size(); ++i) EXPECT_EQ(log[i].passwordType, "PasswordText") << log[i].action;
  });
}

// The password never goes out as text once the device asked for HTTP Digest or refused a
// digest token: a refused digest is a wrong password (or an ONVIF user apart from the RTSP one),
// and the path search decides. Stream resolution and the event session's calls alike; only a
// device that calls the digest form unsupported gets the text form (the test above).
TEST(OnvifDevice, NoPasswordInClearOnceDigestIsAskedOrRefused) {
  const std::string typed = "Typed-S3cret";
  struct Case {
    const char* what;
    std::function<void(OnvifDevice&)> setup;
  } cases[] = {
      {"HTTP Digest refusing the password", [](OnvifDevice& d) { d.httpDigest = true; }},
      {"a digest token refused", [](OnvifDevice&) {}},
      {"an ONVIF user apart from the RTSP user", [](OnvifDevice& d) { d.user = "onvif"; }},
      {"the password changed on the device", [&](OnvifDevice& d) {
         d.pass = typed;
         d.refuseTokens = true;
       }},
  };
  for (const auto& c : cases) {
    IN_NETNS({
      SCOPED_TRACE(c.what);
      Device d(80);
      d.dev.user = "admin";
      d.dev.pass = "0nvif-pw";
      d.dev.profiles = {{"p0", "H264", "rtsp://127.0.0.1/live"}};
      c.setup(d.dev);
      auto r = onvifStreams(Context::background(), "127.0.0.1", "admin", typed, false);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(errAuth)) << r.error().message();

      onvifCam cam{"127.0.0.1", "http://127.0.0.1:80",
                   onvifClient("admin", typed, Duration{0}, onvifHTTP(onvifCallTimeout))};
      for (int i = 0; i < 2; ++i) {
        auto e = cam.call(Context::background(), cam.base + std::string(onvifDevicePath),
                          "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().is(errAuth)) << e.error().message();
      }

      std::vector<std::string> bodies;
      {
        std::lock_guard lk(d.dev.mu);
        bodies = d.dev.bodiesSeen;
      }
      EXPECT_GE(bodies.size(), 4u) << "the calls reached the device";
      for (const auto& b : bodies) EXPECT_EQ(b.find(typed), std::string::npos) << "the password in clear: " << b;
      for (const auto& s : d.dev.log()) EXPECT_NE(s.passwordType, "PasswordText") << s.action;
    });
  }
}

// A device that asks for HTTP Digest: the challenge is answered, what was learnt goes with the
// later calls at once (the nonce count growing), a stale nonce is answered once more, and a
// wrong password ends in errAuth after a bounded number of requests.
TEST(OnvifDevice, HttpDigestChallengeIsAnsweredAndKept) {
  IN_NETNS({
    Device d(8000);
    d.dev.user = "admin";
    d.dev.pass = "pw";
    d.dev.httpDigest = true;
    d.dev.profiles = {{"main", "H264", "rtsp://127.0.0.1:8554/live"}};
    auto r = onvifStreams(Context::background(), "127.0.0.1", "admin", "pw", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, "/live");
    EXPECT_EQ(d.dev.httpRefused, 1);
    EXPECT_EQ(d.dev.actions(), (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities", "GetProfiles",
                                                         "GetStreamUri"}));
    auto authz = d.dev.authzSeen;
    ASSERT_FALSE(authz.empty());
    EXPECT_NE(authz.back().find("nc=00000003"), std::string::npos) << authz.back();
    EXPECT_NE(authz.back().find("uri=\"/onvif/media_service\""), std::string::npos) << authz.back();

    struct Case {
      const char* what;
      int stale;
      const char* pass;
      bool ok;
      int refused;  // 401s the device gave
    } cases[] = {
        {"a stale nonce once", 1, "pw", true, 2},
        // Refused with Digest asked for: no second attempt with the password as text.
        {"stale for ever", -1, "pw", false, 3},
        {"a wrong password", 0, "wrong", false, 2},
    };
    for (const auto& c : cases) {
      d.dev.httpStale = c.stale;
      d.dev.httpRefused = 0;
      onvifClient cl("admin", c.pass, Duration{0}, onvifHTTP(onvifCallTimeout));
      auto got = cl.callHdr(Context::background(), "http://127.0.0.1:8000/onvif/device_service",
                            "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
      EXPECT_EQ(bool(got), c.ok) << c.what;
      if (!c.ok) {
        EXPECT_TRUE(got.error().is(errAuth)) << c.what << ": " << got.error().message();
      }
      EXPECT_EQ(d.dev.httpRefused, c.refused) << c.what;
    }
  });
}

// A device whose HTTP Digest is SHA-256 only (RFC 7616) is answered in SHA-256. One that asks
// only in an algorithm the host does not speak gets no credentials, and when the path search
// finds no path either, the reply names the algorithm rather than a missing path.
TEST(OnvifDevice, Sha256OnlyHttpDigestIsAnsweredAndAnUnsupportedOneIsNamed) {
  for (const char* algo : {"SHA-256", "SHA-256-sess"}) {
    IN_NETNS({
      SCOPED_TRACE(algo);
      Device d(8000);
      d.dev.user = "admin";
      d.dev.pass = "pw";
      d.dev.httpDigest = true;
      d.dev.httpAlgorithm = algo;
      d.dev.profiles = {{"main", "H264", "rtsp://127.0.0.1:8554/live"}};
      auto r = onvifStreams(Context::background(), "127.0.0.1", "admin", "pw", false);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->path, "/live");
      EXPECT_EQ(d.dev.httpRefused, 1);
      EXPECT_NE(d.dev.authzSeen.back().find(std::string("algorithm=") + algo), std::string::npos)
          << d.dev.authzSeen.back();
    });
  }
  IN_NETNS({
    Device d(8000);
    d.dev.user = "admin";
    d.dev.pass = "pw";
    d.dev.httpDigest = true;
    d.dev.httpAlgorithm = "SHA-512-256";
    d.dev.profiles = {{"main", "H264", "rtsp://127.0.0.1:8554/live"}};
    krvtest::RtspCamera rtsp;
    rtsp.paths = {"/a-path-outside-the-table"};
    TcpFake rtspSrv([&](krvtest::FakeConn& c) { rtsp.serve(c); });
    auto r = resolveStreams(Context::background(), "127.0.0.1", rtspSrv.port(), "admin", "pw", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "камера отвечает, но алгоритм Digest SHA-512-256 не поддерживается (подходят MD5 и SHA-256)");
    EXPECT_EQ(camFailureOutcome(r.error()), "auth_failed");
    EXPECT_GT(rtsp.pathsSeen().size(), 10u) << "the path search ran";
    for (const auto& a : d.dev.authzSeen) EXPECT_EQ(a, "");
    EXPECT_EQ(d.dev.count("GetProfiles"), 0u);
  });
}

// Every kind of camera is found by address and password alone, and a wrong password is
// "auth_failed" for each of them: ONVIF refusing the credentials goes on to the path search,
// whose own refusals decide. Real RTSP (GStreamer's server, Digest) wherever it can play the
// camera; the scripted camera where the habit is one GStreamer does not have.
TEST(OnvifDevice, EveryKindIsFoundAndAWrongPasswordIsAuthFailed) {
  enum kind { rtspOnly, onvifToken, onvifDigest, onvifOtherUser, staleNonce, bigSdp };
  struct Case {
    const char* what;
    kind k;
    bool viaOnvif;
    const char* path;
  } cases[] = {
      {"RTSP without ONVIF", rtspOnly, false, "/11"},
      {"ONVIF with a UsernameToken", onvifToken, true, "/11"},
      {"ONVIF with HTTP Digest only", onvifDigest, true, "/11"},
      {"an ONVIF user apart from the RTSP user", onvifOtherUser, false, "/11"},
      {"RTSP refusing the first answer as stale", staleNonce, false, "/"},
      {"RTSP with an SDP over 64 KiB", bigSdp, false, "/stream1"},
  };
  for (const auto& c : cases)
    for (bool right : {true, false}) {
      IN_NETNS({
        SCOPED_TRACE(std::string(c.what) + (right ? ", right password" : ", wrong password"));
        std::unique_ptr<krvtest::GstRtsp> gst;
        krvtest::RtspCamera fake;
        std::unique_ptr<TcpFake> fakeSrv;
        int port = 0;
        if (c.k == staleNonce || c.k == bigSdp) {
          fake.user = "admin";
          fake.pass = "pw";
          fake.paths = {c.path};
          if (c.k == staleNonce) fake.staleAnswers = 1;
          else fake.sdpBytes = 100000;
          fakeSrv = std::make_unique<TcpFake>([&](krvtest::FakeConn& conn) { fake.serve(conn); });
          port = fakeSrv->port();
        } else {
          gst = std::make_unique<krvtest::GstRtsp>(krvtest::GstRtspOpts{.auth = "digest", .user = "admin", .password = "pw"});
          if (!gst->ok()) {
            GTEST_SKIP() << gst->why();
            return;
          }
          port = gst->port();
        }
        std::unique_ptr<Device> onvif;
        if (c.k == onvifToken || c.k == onvifDigest || c.k == onvifOtherUser) {
          onvif = std::make_unique<Device>(80);
          onvif->dev.user = c.k == onvifOtherUser ? "onvif" : "admin";
          onvif->dev.pass = c.k == onvifOtherUser ? "0nvif-pw" : "pw";
          onvif->dev.httpDigest = c.k == onvifDigest;
          std::string base = "rtsp://127.0.0.1:" + std::to_string(port);
          onvif->dev.profiles = {{"m", "H264", base + "/11"}, {"s", "H264", base + "/12"}};
        }
        auto r = resolveStreams(Context::background(), "127.0.0.1", port, "admin", right ? "pw" : "wrong", true);
        if (right) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->viaOnvif, c.viaOnvif);
          EXPECT_EQ(r->path, c.path);
          EXPECT_EQ(r->port, port);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(camFailureOutcome(r.error()), "auth_failed") << r.error().message();
        }
        if (onvif) {
          EXPECT_GT(onvif->dev.authzSeen.size(), 1u) << "ONVIF was not asked past its clock";
        }
      });
    }
}

TEST(OnvifDevice, MediaAddressIsRepointedAtTheCameraIP) {
  IN_NETNS({
    Device dev(80);
    dev.dev.mediaXAddr = "http://192.0.2.50:8080/onvif/Media";
    Device media(8080);
    media.dev.profiles = {{"p", "H264", "rtsp://127.0.0.1/m"}};
    auto r = onvifStreams(Context::background(), "127.0.0.1", "", "", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, "/m");
    EXPECT_EQ(media.dev.count("GetProfiles"), 1u);
    EXPECT_EQ(dev.dev.count("GetProfiles"), 0u);
  });
}

TEST(OnvifDevice, DetectionRules) {
  IN_NETNS({
    {
      auto t0 = Clock::now();
      EXPECT_FALSE(detectOnvif(Context::background(), "127.0.0.1"));
      EXPECT_LT(Clock::now() - t0, 1300ms);
    }
    {
      // A port that holds the connection open and never answers does not delay the winner.
      TcpFake silent([](krvtest::FakeConn& c) { c.waitClosed(3s); }, 80);
      Device d(8899);
      d.dev.timeFault = true;
      auto t0 = Clock::now();
      auto det = detectOnvif(Context::background(), "127.0.0.1");
      ASSERT_TRUE(det);
      EXPECT_EQ(det->port, 8899);
      EXPECT_EQ(det->offset.count(), 0);
      EXPECT_LT(Clock::now() - t0, 1s);
    }
  });
}

TEST(OnvifDevice, RefusedAnswersFailTheCandidate) {
  IN_NETNS({
    Device d(8000);
    d.dev.profiles = {{"p", "H264", "rtsp://127.0.0.1/m"}};
    onvifClient c("", "", Duration{0}, onvifHTTP(onvifCallTimeout));
    const std::string url = "http://127.0.0.1:8000/onvif/device_service";

    d.dev.redirectAction = "GetProfiles";
    auto red = c.streamURIs(Context::background(), url, false);
    ASSERT_FALSE(red);
    EXPECT_TRUE(red.error().is(errOnvifRedirect));

    d.dev.redirectAction.clear();
    d.dev.hugeAction = "GetProfiles";
    auto big = c.streamURIs(Context::background(), url, false);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "ONVIF: нет профилей");

    d.dev.hugeAction.clear();
    d.dev.fault200Action = "GetProfiles";
    auto f = c.callHdr(Context::background(), url, "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>");
    ASSERT_FALSE(f);
    ASSERT_TRUE(f.error().as<onvifStatusError>());
    EXPECT_EQ(f.error().as<onvifStatusError>()->code, 200);
    EXPECT_EQ(f.error().message(), "ONVIF: ответ 200");

    // All candidates refused: the error of the last one.
    d.dev.fault200Action.clear();
    d.dev.redirectAction = "GetProfiles";
    auto all = onvifStreams(Context::background(), "127.0.0.1", "", "", false);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().is(errOnvifRedirect));
  });
}

TEST(OnvifDevice, SecondProfileRules) {
  IN_NETNS({
    Device d(80);
    d.dev.profiles = {{"a", "H264", "rtsp://127.0.0.1/a"}, {"b", "H265", "rtsp://127.0.0.1/b"}};
    auto r = onvifStreams(Context::background(), "127.0.0.1", "", "", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->sub);
    EXPECT_EQ(d.dev.count("GetStreamUri"), 1u);  // an H.265 second profile is not asked

    d.dev.profiles = {{"a", "H.264", "rtsp://127.0.0.1/a"}, {"b", "h.264", "rtsp://127.0.0.1/a"}};
    r = onvifStreams(Context::background(), "127.0.0.1", "", "", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->sub);  // the same path twice is no sub-stream

    d.dev.profiles = {{"a", "H264", "rtsp://127.0.0.1:554/a"}, {"b", "H264", "rtsp://127.0.0.1:8554/b"}};
    r = onvifStreams(Context::background(), "127.0.0.1", "", "", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->sub);  // another RTSP port is no sub-stream either
  });
}

// End to end: ONVIF names the streams of GStreamer's RTSP server, which checks the Digest
// credentials itself; a camera clock minutes ahead still authenticates.
TEST(OnvifDevice, ResolvesStreamsThroughOnvifAndChecksThemOverRtsp) {
  IN_NETNS({
    krvtest::GstRtsp cam({.auth = "digest", .user = "admin", .password = "pw"});
    if (!cam.ok()) {
      GTEST_SKIP() << cam.why();
      return;
    }
    Device d(8080);
    d.dev.user = "admin";
    d.dev.pass = "pw";
    d.dev.clockAhead = -9min;
    std::string base = "rtsp://127.0.0.1:" + std::to_string(cam.port());
    d.dev.profiles = {{"m", "H264", base + "/11"}, {"s", "H264", base + "/12"}};
    auto r = resolveStreams(Context::background(), "127.0.0.1", 554, "admin", "pw", true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->viaOnvif);
    EXPECT_EQ(r->path, "/11");
    EXPECT_EQ(r->port, cam.port());
    EXPECT_TRUE(r->hasSub);
    EXPECT_EQ(r->subPath, "/12");

    // The ONVIF path does not open: the path search runs on the port the user gave.
    d.dev.profiles = {{"m", "H264", base + "/nothing"}};
    auto fallback = resolveStreams(Context::background(), "127.0.0.1", cam.port(), "admin", "pw", false);
    ASSERT_TRUE(fallback) << fallback.error().message();
    EXPECT_FALSE(fallback->viaOnvif);
    EXPECT_EQ(fallback->path, "/11");
  });
}
