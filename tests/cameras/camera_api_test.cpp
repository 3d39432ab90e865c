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
      // A label with a byte that is not UTF-8 is no reason to refuse the body.
      {"{\"ip\":\"10.0.0.5\",\"name\":\"Cam\xFF\"}", 503, "go2rtc_down", ""},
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
                                                "invalid_input", "invalid_input", "go2rtc_down", "go2rtc_down"}));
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

// Edit refusals that need neither a camera nor go2rtc: each answers its code and field, records
// its usage outcome, leaves the entry in place and drops the reservation. A label-only edit is
// applied without go2rtc and records nothing.
TEST(CameraAPI, PatchRefusalsAndLabelOnly) {
  camTable t;
  camApi api{t, {}};
  auto put = [&](const char* name, const char* ip, const char* path, const char* url) {
    auto c = std::make_shared<camera>();
    c->name = name;
    c->ip = ip;
    c->port = 554;
    c->path = path;
    c->rtspURL = url;
    t.cams[name] = c;
  };
  put("cam-10-0-0-2", "10.0.0.2", "/live", "rtsp://admin:pw@10.0.0.2:554/live");
  // A stored address that carries the old password in its path cannot be rebuilt for new credentials.
  put("cam-10-0-0-7", "10.0.0.7", "/live?pwd=***", "rtsp://admin:pw@10.0.0.7:554/live?pwd=pw");
  std::vector<std::string> outcomes;
  api.hooks.record = [&](std::string_view step, std::string_view o, std::string_view detail, int count) {
    EXPECT_EQ(step, "camera_patch");
    EXPECT_EQ(detail, "");
    EXPECT_LT(count, 0);
    outcomes.emplace_back(o);
  };
  struct {
    std::string name, body;
    int status;
    std::string code, field, outcome;
  } cases[] = {
      {"cam-10-0-0-2", R"({"label":5})", 400, "invalid_input", "", "invalid_input"},
      {"cam-10-0-0-2", R"({"remove_sub":true,"sub":"/s"})", 400, "invalid_input", "sub", "invalid_input"},
      {"cam-10-0-0-2", R"({"remove_sub":true})", 400, "invalid_input", "remove_sub", "invalid_input"},
      {"cam-10-0-0-2", R"({"user":"bob"})", 400, "pass_required", "pass", "invalid_input"},
      {"cam-10-0-0-2", R"({"user":"bob","pass":""})", 400, "pass_required", "pass", "invalid_input"},
      {"cam-10-0-0-2", R"({"pass":"a\nb"})", 400, "invalid_input", "pass", "invalid_input"},
      {"cam-10-0-0-2", R"({"ip":"8.8.8.8"})", 400, "not_private", "ip", "invalid_input"},
      {"cam-10-0-0-2", R"({"port":0})", 400, "invalid_input", "port", "invalid_input"},
      {"cam-10-0-0-2", R"({"main":"rtsp://10.0.0.9/x"})", 400, "bad_stream_path", "main", "invalid_input"},
      {"cam-10-0-0-7", R"({"user":"admin","pass":"new"})", 400, "bad_stream_path", "main", "invalid_input"},
      // A real stream change with go2rtc not running: refused after the checks, before any probe.
      {"cam-10-0-0-2", R"({"ip":"10.0.0.3"})", 503, "go2rtc_down", "", "go2rtc_down"},
      {"cam-10-0-0-9", R"({"label":"x"})", 404, "CAMERA_NOT_FOUND", "", ""},
  };
  for (auto& c : cases) {
    auto before = t.cams.count(c.name) ? t.cams.at(c.name) : nullptr;
    outcomes.clear();
    HttpRequest r;
    r.body = c.body;
    r.pathParams["name"] = c.name;
    HttpResponse out;
    api.patchCamera(r, out);
    EXPECT_EQ(out.status, c.status) << c.body << " " << out.body;
    auto j = parseJson(out.body);
    ASSERT_TRUE(j) << out.body;
    EXPECT_EQ((*j)["code"], c.code) << c.body;
    EXPECT_EQ(j->value("field", ""), c.field) << c.body;
    EXPECT_EQ(outcomes, c.outcome.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.outcome}) << c.body;
    EXPECT_TRUE(t.pending.empty()) << c.body;
    if (before) {
      EXPECT_EQ(t.cams.at(c.name), before) << c.body;
    }
  }

  outcomes.clear();
  HttpRequest r;
  r.body = R"({"label":"  Сад\u0001","ip":null,"port":null})";
  r.pathParams["name"] = "cam-10-0-0-2";
  HttpResponse out;
  api.patchCamera(r, out);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(t.cams.at("cam-10-0-0-2")->label, "Сад");
  EXPECT_EQ(t.cams.at("cam-10-0-0-2")->rtspURL, "rtsp://admin:pw@10.0.0.2:554/live");
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(t.pending.empty());

  // Bytes that are not UTF-8 reach the label rules as U+FFFD, one per byte; a valid U+FFFD stays.
  r.body = "{\"label\":\"Сад\xFF\xC0\xEF\xBF\xBD\"}";
  HttpResponse again;
  api.patchCamera(r, again);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(t.cams.at("cam-10-0-0-2")->label, "Сад\uFFFD\uFFFD\uFFFD");
}

// A delete while go2rtc is not running still removes the camera (the failure is only logged).
TEST(CameraAPI, DeleteWithoutGo2rtc) {
  camTable t;
  camApi api{t, {}};
  auto c = std::make_shared<camera>();
  c->name = "cam-10-0-0-2";
  c->hasSub = true;
  t.cams[c->name] = c;
  HttpRequest r;
  r.pathParams["name"] = c->name;
  HttpResponse out;
  api.deleteCamera(r, out);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"status\":\"deleted\"}\n");
  EXPECT_TRUE(t.cams.empty());
  EXPECT_TRUE(t.pending.empty());
}
