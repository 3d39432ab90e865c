#include "core/reply.h"

#include <gtest/gtest.h>

namespace krv {
namespace {

TEST(WriteJSON, EscapesHtmlCharactersAndEndsWithNewline) {
  HttpResponse res;
  writeJSON(res, 201, Json{{"t", "<b>&</b>"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"t\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

TEST(WriteErr, MasksUrlPasswordsInTheText) {
  HttpResponse res;
  writeCodeErr(res, 502, "go2rtc_down", "нет ответа от rtsp://admin:s3cret@10.0.0.5:554/stream1", "ip");
  auto j = Json::parse(res.body);
  EXPECT_EQ(j["error"], "нет ответа от rtsp://admin:***@10.0.0.5:554/stream1");
  EXPECT_EQ(j["code"], "go2rtc_down");
  EXPECT_EQ(j["field"], "ip");

  HttpResponse plain;
  writeErr(plain, 400, "rtsp://u:p@h/x");
  EXPECT_EQ(Json::parse(plain.body), (Json{{"error", "rtsp://u:***@h/x"}}));

  HttpResponse nofield;
  writeCodeErr(nofield, 400, "X", "t");
  EXPECT_FALSE(Json::parse(nofield.body).contains("field"));
}

TEST(DecodeStrict, AcceptsExactlyOneObjectOfKnownMembersWithinTheLimit) {
  struct tc {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"outcome":"live","detail":"tile"})", true},
      {R"({"outcome":"live","detail":"tile"}   )" "\n", true},
      {R"({"outcome":"live","count":3})", true},
      {R"({"outcome":null})", true},
      {R"({"outcome":"live"}{"outcome":"live"})", false},
      {R"({"outcome":"live"} 1)", false},
      {R"({"outcome":"live","extra":1})", false},
      {R"({"outcome":1})", false},
      {R"({"count":"1"})", false},
      {R"({"count":1.5})", false},
      {R"({"count":18446744073709551615})", false},
      {R"(["live"])", false},
      {R"("live")", false},
      {"", false},
      {"{", false},
      {"{\"outcome\":\"" + std::string(300, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.body = c.body;
    HttpResponse res;
    std::string outcome, detail;
    std::optional<int64_t> count;
    bool ok = decodeStrict(res, req, 256, {{"outcome", &outcome}, {"detail", &detail}, {"count", &count}});
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(res.status, 400) << c.body;
      EXPECT_EQ(Json::parse(res.body), (Json{{"error", "некорректный JSON"}})) << c.body;
    }
  }
}

TEST(DecodeStrict, LimitCountsBytesAndANegativeLimitIsZero) {
  std::string body = R"({"outcome":")";
  body += std::string(256 - body.size() - 2, 'a');
  body += "\"}";
  ASSERT_EQ(body.size(), 256u);
  std::string outcome;
  HttpRequest req;
  req.body = body;
  HttpResponse res;
  EXPECT_TRUE(decodeStrict(res, req, 256, {{"outcome", &outcome}}));
  req.body = body + " ";
  EXPECT_FALSE(decodeStrict(res, req, 256, {{"outcome", &outcome}})) << "257 bytes, valid JSON";
  req.body = "{}";
  EXPECT_FALSE(decodeStrict(res, req, -5, {{"outcome", &outcome}}));
}

TEST(DecodeStrict, RefusedBodyLeavesTheDestinationAlone) {
  HttpRequest req;
  req.body = R"({"outcome":"x","bad":1})";
  HttpResponse res;
  std::string outcome = "before";
  EXPECT_FALSE(decodeStrict(res, req, 256, {{"outcome", &outcome}}));
  EXPECT_EQ(outcome, "before");
}

}  // namespace
}  // namespace krv
