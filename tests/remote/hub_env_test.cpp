#include "remote/hub_env.h"

#include <gtest/gtest.h>

#include "remote/hub.h"
#include "remote/relay.h"

using namespace krv;

TEST(HubEnv, EncodeLeavesOutEmptyMembers) {
  hubEnv hello;
  hello.t = "hello";
  hello.appVersion = "1.2.3";
  hello.go2rtcOK = true;
  hello.caps = {"data2"};
  EXPECT_EQ(encodeHubEnv(hello), R"({"t":"hello","app_version":"1.2.3","go2rtc_ok":true,"caps":["data2"]})");
  hubEnv down;
  down.t = "hello";
  down.appVersion = "1.2.3";
  EXPECT_EQ(encodeHubEnv(down), R"({"t":"hello","app_version":"1.2.3"})") << "false go2rtc_ok is left out";
  hubEnv msg;
  msg.t = "msg";
  msg.sid = "s1";
  msg.m = hubMsg{"webrtc/candidate", ""};
  EXPECT_EQ(encodeHubEnv(msg), R"({"t":"msg","sid":"s1","m":{"type":"webrtc/candidate","value":""}})")
      << "an empty candidate (end of gathering) keeps its empty value";
}

TEST(HubEnv, DecodeTable) {
  struct tc {
    const char* text;
    bool ok;
  };
  const tc cases[] = {
      {R"({"t":"open","sid":"a","kind":"data","cameras":["x"],"clips":true})", true},
      {R"({"t":"close","sid":"a","reason":null})", true},  // null reads as absent
      {R"({"t":"msg","sid":"a","m":{"type":"webrtc/offer","value":"v=0","extra":1}})", true},
      {R"({"t":"msg","sid":"a","m":null})", true},
      {R"({"t":"revoked"})", true},
      {R"({"sid":"a"})", false},                                // no type
      {R"({"t":5})", false},                                    // type of the wrong kind
      {R"({"t":"open","sid":7})", false},                       // sid not a string
      {R"({"t":"open","cameras":"x"})", false},                 // cameras not a list
      {R"({"t":"open","cameras":["x",1]})", false},             // a camera id not a string
      {R"({"t":"open","clips":"yes"})", false},                 // clips not a boolean
      {R"({"t":"msg","m":{"type":"webrtc/offer"}})", false},    // m without value
      {R"({"t":"msg","m":{"type":1,"value":"x"}})", false},     // m.type not a string
      {R"({"t":"msg","m":"text"})", false},                     // m not an object
      {R"(["t","open"])", false},                               // not an object
      {R"({"t":"open")", false},                                // cut short
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHubEnv(c.text).has_value(), c.ok) << c.text;
  auto e = decodeHubEnv(R"({"t":"open","sid":"s","kind":"data","cameras":["a","b"],"clips":true,"quality":"sub"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cameras, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e->clips);
  EXPECT_EQ(e->quality, "sub");
}

TEST(HubEnv, SignalMessagesAreRebuiltFromTypeAndValue) {
  auto m = decodeSignalMsg(R"({"type":"webrtc/answer","value":"v=0\r\n","x":{"deep":[1,2]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(encodeSignalMsg(*m), R"({"type":"webrtc/answer","value":"v=0\r\n"})");
  EXPECT_FALSE(decodeSignalMsg(R"({"type":"webrtc/answer"})"));
  EXPECT_FALSE(decodeSignalMsg(R"({"type":"webrtc/answer","value":3})"));
  EXPECT_FALSE(decodeSignalMsg("not json"));
}

TEST(HubEnv, ReasonIsCutTo32BytesOnACharacterBoundary) {
  EXPECT_EQ(cutReason("go2rtc_closed"), "go2rtc_closed");
  EXPECT_EQ(cutReason(std::string(40, 'a')), std::string(32, 'a'));
  std::string cyr = std::string(31, 'a') + "я";  // 33 bytes: the two-byte letter does not fit
  EXPECT_EQ(cutReason(cyr), std::string(31, 'a'));
}

TEST(HubAddress, SchemesMapToWebSocketSchemes) {
  struct tc {
    const char* base;
    const char* want;
  };
  const tc cases[] = {
      {"https://cloud.example", "wss://cloud.example/api/v1/host/ws"},
      {"https://cloud.example:8443", "wss://cloud.example:8443/api/v1/host/ws"},
      {"http://127.0.0.1:40123", "ws://127.0.0.1:40123/api/v1/host/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(hubAddress(c.base), c.want) << c.base;
}

TEST(RelayURL, StreamNameIsEscaped) {
  EXPECT_EQ(go2rtcSignalURL("127.0.0.1:1984", "cam 1&x"), "ws://127.0.0.1:1984/api/ws?src=cam+1%26x");
  EXPECT_EQ(go2rtcSignalURL("127.0.0.1:1984", "cam-1_sub"), "ws://127.0.0.1:1984/api/ws?src=cam-1_sub");
  // go2rtc's Unix socket has no host of its own: the URL names localhost, the dial the socket.
  EXPECT_EQ(go2rtcSignalURL("/run/user/1000/korvane-go2rtc-x/api.sock", "cam 1"), "ws://localhost/api/ws?src=cam+1");
}
