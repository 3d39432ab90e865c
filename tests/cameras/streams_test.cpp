// Stream registration against the stand-in, read back from its request log.
#include "cameras/streams.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/sealed.h"
#include "core/secretstore_linux.h"
#include "fakes/go2rtc/standin.h"
#include "support/scoped_override.h"

using namespace krv;
using krv::testing::standIn;
using V = std::vector<std::string>;

namespace {

cameraPtr cam(const std::string& name, bool hasSub, const std::string& sub = "rtsp://10.0.0.1/sub") {
  auto c = std::make_shared<camera>();
  c->name = name;
  c->ip = "10.0.0.1";
  c->port = 554;
  c->rtspURL = "rtsp://10.0.0.1/" + name;
  c->hasSub = hasSub;
  c->subRtspURL = sub;
  return c;
}

std::shared_ptr<go2rtcProc> launch(standIn& si) {
  go2rtcListenAddr = *freeLoopbackAddr();
  auto p = launchGo2rtc(Context::background(), si.opts, go2rtcListenAddr);
  EXPECT_FALSE(p->err) << p->err.message();
  return p;
}

}  // namespace

TEST(Streams, SubRefusedKeepsMainAndMainRefusedSkipsSub) {
  standIn si("patch500=cam-1_sub|cam-2");
  auto p = launch(si);
  auto r1 = registerCamStreams(*p, "cam-1", "rtsp://10.0.0.1/a", "rtsp://10.0.0.1/b");
  EXPECT_TRUE(r1.main);
  EXPECT_FALSE(r1.subOK);
  auto r2 = registerCamStreams(*p, "cam-2", "rtsp://10.0.0.2/a", "rtsp://10.0.0.2/b");
  ASSERT_FALSE(r2.main);
  EXPECT_EQ(r2.main.error().message(), "go2rtc ответил 500");
  auto r3 = registerCamStreams(*p, "cam-3", "rtsp://10.0.0.3/a", "");
  EXPECT_TRUE(r3.main);
  EXPECT_FALSE(r3.subOK);
  EXPECT_EQ(si.streamCalls(p->pid()), (V{"PATCH cam-1", "PATCH cam-1_sub", "PATCH cam-2", "PATCH cam-3"}));
  p->stop();
}

TEST(Streams, RegisterAllHonoursHasSubAndCountsFailures) {
  standIn si("patch500=cam-b");
  auto p = launch(si);
  camTable t;
  for (auto c : {cam("cam-a", true), cam("cam-b", true), cam("cam-c", false)}) t.cams[c->name] = c;
  EXPECT_EQ(registerStreams(t, Context::background(), *p), 1);
  EXPECT_EQ(si.streamCalls(p->pid()), (V{"PATCH cam-a", "PATCH cam-a_sub", "PATCH cam-b", "PATCH cam-c"}));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_EQ(registerStreams(t, ctx, *p), 0);
  EXPECT_EQ(si.streamCalls(p->pid()).size(), 4u) << "a stopped registration sent calls";
  p->stop();
}

TEST(Streams, SyncAfterRestartReRegistersOrCleansUp) {
  standIn si;
  auto old = launch(si);
  auto neu = launch(si);
  camTable t;
  t.g = std::make_shared<go2rtc>(si.opts);
  t.g->publish(old);
  uint64_t e1 = old->epoch;
  t.cams["cam-1"] = cam("cam-1", true);

  syncStreams(t, e1, "cam-1");  // no restart in between: nothing is sent
  EXPECT_TRUE(si.streamCalls(old->pid()).empty());

  t.g->publish(neu);
  syncStreams(t, e1, "cam-1");
  EXPECT_EQ(si.streamCalls(neu->pid()), (V{"DELETE cam-1", "DELETE cam-1_sub", "PATCH cam-1", "PATCH cam-1_sub"}));

  syncStreams(t, e1, "cam-gone");  // deleted meanwhile: both names removed, nothing registered
  auto calls = si.streamCalls(neu->pid());
  EXPECT_EQ(V(calls.begin() + 4, calls.end()), (V{"DELETE cam-gone", "DELETE cam-gone_sub"}));
  EXPECT_TRUE(si.streamCalls(old->pid()).empty());
  old->stop();
  neu->stop();
}

TEST(Streams, StartupLoadRegistersMainAndSubButNotAliases) {
  standIn si;
  auto p = launch(si);
  krvtest::ScopedOverride keyPath(sealKeyPath, setSealKeyPath, si.root + "/key");
  forgetSealKeys();
  std::string file = si.root + "/cameras.dat";
  ASSERT_TRUE(sealToFile(file,
                         R"({"version":1,"cameras":[)"
                         R"({"name":"cam-1","ip":"10.0.0.1","port":554,"rtsp_url":"rtsp://10.0.0.1/main","order":1,"sub_path":"/sub","sub_rtsp_url":"rtsp://10.0.0.1/sub"},)"
                         R"({"name":"cam-2","ip":"10.0.0.2","port":554,"rtsp_url":"rtsp://10.0.0.2/cam%2D1","order":2},)"
                         R"({"name":"cam-3","ip":"10.0.0.3","port":554,"rtsp_url":"rtsp://10.0.0.3/m","order":3,"sub_rtsp_url":"rtsp://10.0.0.3/cam-1_sub"}]})",
                         kCamerasLabel));
  camTable t;
  t.store = std::make_shared<camStore>(file);
  t.g = std::make_shared<go2rtc>(si.opts);
  t.g->publish(p);
  auto n = t.loadStoredCameras();
  EXPECT_EQ(n.loaded, 3);
  EXPECT_EQ(n.unregistered, 1);
  EXPECT_TRUE(t.find("cam-1")->hasSub);
  EXPECT_FALSE(t.find("cam-3")->hasSub) << "a sub address naming another camera's stream was registered";
  EXPECT_EQ(si.streamCalls(p->pid()), (V{"PATCH cam-1", "PATCH cam-1_sub", "PATCH cam-3"}));
  p->stop();
}
