#include <gtest/gtest.h>

#include "cameras/camera_api.h"

using namespace krv;

TEST(CameraAPI, CanonIPv4) {
  struct {
    const char* in;
    const char* ip;
    const char* code;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10", ""},
      {"  10.0.0.2\t", "10.0.0.2", ""},
      {"172.16.0.1", "172.16.0.1", ""},
      {"172.31.255.255", "172.31.255.255", ""},
      {"127.0.0.1", "127.0.0.1", ""},
      {"::ffff:192.168.1.10", "192.168.1.10", ""},
      {"172.32.0.1", "", "not_private"},
      {"8.8.8.8", "", "not_private"},
      {"::ffff:8.8.8.8", "", "not_private"},
      {"fe80::1", "", "not_ipv4"},
      {"192.168.001.010", "", "not_ipv4"},  // a leading zero does not parse
      {"10.1", "", "not_ipv4"},             // inet_aton would take it as 10.0.0.1
      {"0x0a.0.0.1", "", "not_ipv4"},
      {"", "", "not_ipv4"},
      {"camera.local", "", "not_ipv4"},
  };
  for (auto& c : cases) {
    auto r = canonIPv4(c.in);
    EXPECT_EQ(r.ip, c.ip) << c.in;
    EXPECT_EQ(r.code, c.code) << c.in;
  }
}

TEST(CameraAPI, CleanLabel) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  Вход  ", "Вход"},
      {"Га\x07раж", "Гараж"},
      {"yard \x01", "yard "},  // trimming comes first: the space before the control stays
      {"a\xC2\x85" "b", "ab"},  // C1 control U+0085
      {"bad\xFFutf", "bad\xEF\xBF\xBDutf"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "дом", std::string(63, 'x') + "д"},
      {"\t\n", ""},
  };
  for (auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << c.in;
}

TEST(CameraAPI, RefusalOutcomes) {
  for (auto code : {"not_ipv4", "not_private", "invalid_input", "pass_required", "bad_stream_path"})
    EXPECT_EQ(refusalOutcome(code), "invalid_input");
  EXPECT_EQ(refusalOutcome("auth_failed"), "auth_failed");
  EXPECT_EQ(refusalOutcome("no_rtsp_answer"), "no_rtsp_answer");
  EXPECT_EQ(refusalOutcome("duplicate"), "unreachable");
}

TEST(CameraAPI, ViewHidesCredentials) {
  camera c;
  c.name = "cam-10-0-0-2";
  c.ip = "10.0.0.2";
  c.port = 554;
  c.path = "/live?user=USER&pass=PASS";
  c.rtspURL = "rtsp://admin:s3cret@10.0.0.2:554/live?user=admin&pass=s3cret";
  c.subRtspURL = "rtsp://admin:s3cret@10.0.0.2:554/sub";
  auto text = dumpJson(cameraView(c));
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"name":"cam-10-0-0-2","label":"","ip":"10.0.0.2","port":554,)", 0), 0u);
}

// Listing and the table-level refusals need no camera and no go2rtc.
TEST(CameraAPI, ListSortedAndRefusals) {
  camTable t;
  camApi api{t, {}};
  for (auto name : {"cam-10-0-0-2", "cam-10-0-0-10"}) {
    auto c = std::make_shared<camera>();
    c->name = name;
    t.cams[name] = c;
  }
  HttpRequest req;
  HttpResponse res;
  api.listCameras(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(res.body.find("cam-10-0-0-10"), res.body.find("cam-10-0-0-2"));

  std::vector<std::string> outcomes;
  api.hooks.record = [&](std::string_view, std::string_view o, std::string_view, int) { outcomes.emplace_back(o); };
  struct {
    std::string body;
    int status;
    std::string code, field;
  } cases[] = {
      {"{", 400, "invalid_input", ""},
      {R"({"ip":1})", 400, "invalid_input", ""},
      {R"({"ip":"8.8.8.8"})", 400, "not_private", "ip"},
      {R"({"ip":"fe80::1"})", 400, "not_ipv4", "ip"},
      {R"({"ip":"10.0.0.5","port":70000})", 400, "invalid_input", "port"},
      {R"({"ip":"10.0.0.5","user":"a\r\nX: 1","pass":"p"})", 400, "invalid_input", "user"},
      {R"({"ip":"10.0.0.5"} trailing is not read)", 503, "go2rtc_down", ""},
  };
  for (auto& c : cases) {
    HttpRequest r;
    r.body = c.body;
    HttpResponse out;
    api.addCamera(r, out);
    EXPECT_EQ(out.status, c.status) << c.body;
    auto j = parseJson(out.body);
    ASSERT_TRUE(j) << out.body;
    EXPECT_EQ((*j)["code"], c.code) << c.body;
    EXPECT_EQ(j->value("field", ""), c.field) << c.body;
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"invalid_input", "invalid_input", "invalid_input", "invalid_input",
                                                "invalid_input", "invalid_input", "go2rtc_down"}));
  // Nothing stays reserved after a refusal.
  EXPECT_TRUE(t.pending.empty());

  HttpRequest del;
  del.pathParams["name"] = "cam-10-0-0-99";
  HttpResponse out;
  api.deleteCamera(del, out);
  EXPECT_EQ(out.status, 404);
  t.pending["cam-10-0-0-2"] = true;
  HttpRequest patch;
  patch.body = R"({"label":"x"})";
  patch.pathParams["name"] = "cam-10-0-0-2";
  api.patchCamera(patch, out);
  EXPECT_EQ(out.status, 409);
  EXPECT_NE(out.body.find("CAMERA_BUSY"), std::string::npos);
}
