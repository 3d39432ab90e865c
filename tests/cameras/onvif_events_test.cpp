// The pure parts of the ONVIF event source and the snapshot address: the address rule, the
// motion topics and the pulled motion states.
#include <gtest/gtest.h>

#include "cameras/onvif_events.h"

using namespace krv;

TEST(CameraURLCheck, OnlyTheCamerasOwnAddress) {
  struct row {
    std::string addr;
    bool https;
    std::optional<std::string> want;
  } rows[] = {
      {" http://127.0.0.5/snap.jpg?a=1#frag ", false, "http://127.0.0.5/snap.jpg?a=1"},
      {"https://127.0.0.5:8443/s", true, "https://127.0.0.5:8443/s"},
      {"https://127.0.0.5/s", false, std::nullopt},
      {"http://[::ffff:127.0.0.5]/s", false, "http://[::ffff:127.0.0.5]/s"},
      {"http://127.0.0.6/s", false, std::nullopt},
      {"http://user:pw@127.0.0.5/s", true, std::nullopt},
      {"http://127.0.0.5:0/s", false, std::nullopt},
      {"http://127.0.0.5:65536/s", false, std::nullopt},
      {"ftp://127.0.0.5/s", true, std::nullopt},
      {"http://camera.local/s", false, std::nullopt},
      {"/relative", false, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(cameraURLCheck("127.0.0.5", r.addr, r.https), r.want) << r.addr;
}

TEST(OnvifEvents, TopicsAndMessages) {
  EXPECT_TRUE(isMotionTopic(" tns1:RuleEngine/CellMotionDetector/Motion "));
  EXPECT_TRUE(isMotionTopic("tns1:VideoSource/MotionAlarm"));
  EXPECT_FALSE(isMotionTopic("tns1:VideoSource/motionalarm"));
  const std::string props = R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"
    xmlns:wstop="http://docs.oasis-open.org/wsn/t-1" xmlns:tns1="http://www.onvif.org/ver10/topics"><s:Body>
    <GetEventPropertiesResponse><wstop:TopicSet><tns1:RuleEngine><CellMotionDetector><Motion/></CellMotionDetector>
    </tns1:RuleEngine></wstop:TopicSet></GetEventPropertiesResponse></s:Body></s:Envelope>)";
  EXPECT_TRUE(hasMotionTopic(props));
  EXPECT_FALSE(hasMotionTopic("<a><TopicSet><Device><Trigger/></Device></TopicSet><CellMotionDetector><Motion/></CellMotionDetector></a>"));
  EXPECT_FALSE(hasMotionTopic("<a><TopicSet>"));

  auto msg = [](const std::string& topic, const std::string& name, const std::string& value) {
    return "<wsnt:NotificationMessage><wsnt:Topic>" + topic + "</wsnt:Topic><wsnt:Message><tt:Message><tt:Data>"
           "<tt:SimpleItem Name=\"" + name + "\" Value=\"" + value + "\"/></tt:Data></tt:Message></wsnt:Message>"
           "</wsnt:NotificationMessage>";
  };
  const std::string body = "<s:Envelope xmlns:s=\"x\" xmlns:wsnt=\"y\" xmlns:tt=\"z\"><s:Body><PullMessagesResponse>" +
                           msg("tns1:RuleEngine/CellMotionDetector/Motion", "IsMotion", "true") +
                           msg("tns1:VideoSource/MotionAlarm", "State", " 0 ") +
                           msg("tns1:VideoSource/MotionAlarm", "State", "yes") +
                           msg("tns1:Device/Trigger", "State", "true") + "</PullMessagesResponse></s:Body></s:Envelope>";
  auto states = parseMotionMessages(body);
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::vector<bool>{true, false}));
  EXPECT_FALSE(parseMotionMessages("<broken"));
  EXPECT_EQ(xmlFindUnder("<a><Media><x><XAddr> http://1/m </XAddr></x></Media><XAddr>no</XAddr></a>", "Media", "XAddr"),
            "http://1/m");
  EXPECT_EQ(xmlFindUnder("<a><Events/><XAddr>no</XAddr></a>", "Events", "XAddr"), "");
}

// A camera may answer with elements nested as deep as the reply's size allows: the readers walk
// such a tree without using the stack for each level, and still find what lies at the bottom.
TEST(OnvifEvents, DeeplyNestedReplies) {
  auto nest = [](std::string_view open, std::string_view close, size_t n, std::string_view inner) {
    std::string s;
    s.reserve(n * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  const size_t n = 120000;  // just under the 1 MiB reply cap
  const std::string motion = "<CellMotionDetector><Motion/></CellMotionDetector>";
  EXPECT_TRUE(hasMotionTopic("<TopicSet>" + nest("<a>", "</a>", n, motion) + "</TopicSet>"));
  EXPECT_FALSE(hasMotionTopic("<TopicSet>" + nest("<a>", "</a>", n, "<Motion/>") + "</TopicSet>"));
  EXPECT_FALSE(hasMotionTopic(nest("<TopicSet>", "</TopicSet>", n / 4, "<Device/>")));
  EXPECT_TRUE(hasMotionTopic(nest("<TopicSet>", "</TopicSet>", n / 4, motion)));
  const std::string events = "<Events>" + nest("<b>", "</b>", 10, "<XAddr> x </XAddr>") + "</Events>";
  EXPECT_EQ(xmlFindUnder(nest("<a>", "</a>", n, events), "Events", "XAddr"), "x");
  EXPECT_EQ(xmlFindUnder("<r><Events>" + nest("<b>", "</b>", n, "") + "</Events><Events><XAddr>y</XAddr></Events></r>",
                         "Events", "XAddr"),
            "y");
}
