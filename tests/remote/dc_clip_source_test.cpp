// The host's clip source under the data-channel protocol: a real clip made by ffmpeg in the
// default clip folder of a temporary data directory, read through the detection manager's clip
// manager and event journal and the camera filter. The clip arrives byte for byte, its preview
// is a file ffprobe reads, its metadata come from the event or from the file, and cameras
// outside the allow-list, or a host without running clip recording, see nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "clips/clip_manager.h"
#include "dc_fakes.h"
#include "detection/detect_manager.h"
#include "remote/clip_source.h"
#include "support/tmp_dir.h"

namespace dctest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStored = "0b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";   // codec stored in the event
constexpr const char* kScanned = "1b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";  // no codec stored: scanned
constexpr const char* kOtherCam = "2b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";
constexpr const char* kNoFile = "3b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A data directory with a running detection manager and clip manager, and one ffmpeg clip.
struct hostRig {
  krvtest::tmpDir tmp{"dcsrc"};
  std::string dir = tmp.path, clip;
  std::shared_ptr<detectManager> dm;

  hostRig() {
    detectManagerOpts o;
    o.clipsFactory = [](const std::shared_ptr<detectCore>& c, const std::string& dataDir) {
      clipManagerDeps d;
      d.settings = c->settingsP;
      d.store = c->store;
      d.clock = c->clk;
      d.dataDir = dataDir;
      d.freeFn = [](const std::string&) -> Result<uint64_t> { return uint64_t(100) << 30; };
      return std::static_pointer_cast<clipManager>(newClipManager(std::move(d)));
    };
    dm = detectManager::create(detectHooks{}, dir, std::move(o));
    dm->start(Context::background());
    const std::string clips = dir + "/events/clips";
    fs::create_directories(clips);
    clip = dir + "/source.mp4";
    run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=15 -t 4 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 "
        "-video_track_timescale 90000 -f mp4 -movflags empty_moov+default_base_moof+frag_keyframe '" +
        clip + "' 2>&1");
    for (const char* id : {kStored, kScanned, kOtherCam}) fs::copy_file(clip, clips + "/" + id + ".mp4");
    const auto size = int64_t(fs::file_size(clip));
    event(kStored, "cam-1", {.State = "ready", .DurationMS = 1234, .Bytes = size, .Codec = "avc1.stored"});
    event(kScanned, "cam-1", {.State = "ready", .Bytes = size});
    event(kOtherCam, "cam-2", {.State = "ready", .DurationMS = 4000, .Bytes = size, .Codec = "avc1.64000d"});
    event(kNoFile, "cam-1", {.State = "ready", .DurationMS = 4000, .Bytes = size, .Codec = "avc1.64000d"});
    // The hourly sweep indexes the files, as it would have found them.
    auto m = std::dynamic_pointer_cast<clipMgr>(dm->core()->clips);
    EXPECT_TRUE(m);
    if (m) m->sweepClips();
  }
  ~hostRig() {
    dm->stop();
  }
  void event(const char* id, const char* cam, clipInfo c) {
    detectEvent ev;
    ev.ID = id;
    ev.Camera = cam;
    ev.Kind = "motion";
    ev.Source = "camera";
    ev.Cloud = "local";
    ev.StartedAt = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    ev.Clip = std::make_shared<clipInfo>(c);
    ASSERT_TRUE(dm->core()->store->create(ev));
  }
  std::shared_ptr<clipSource> source() {
    return newAppClipSource([d = dm] { return d; });
  }
};

struct session {
  std::shared_ptr<fakeChannel> ch = std::make_shared<fakeChannel>();
  std::shared_ptr<dcProto> p;
  explicit session(std::shared_ptr<clipSource> src) {
    p = newDCProto(ch, std::make_shared<cameraFilter>(std::move(src), std::set<std::string>{"cam-1"}), true, [] {});
  }
  ~session() { p.reset(); }
  // The header, the body and the end of transfer id.
  struct got {
    Json header, end;
    std::string body;
  };
  got fetch(int64_t id, const char* op, const char* ev) {
    p->onMessage(Json{{"id", id}, {"op", op}, {"event", ev}}.dump(), true);
    got g;
    auto e = ch->waitEnd(id);
    if (!e) return g;
    g.end = *e;
    for (auto& s : ch->all()) {
      if (s.text) {
        auto j = s.json();
        if (j.value("id", int64_t(-1)) == id && j.contains("size")) g.header = j;
      } else if (s.data.size() > 4 && uint8_t(s.data[3]) == id) {
        g.body += s.data.substr(4);
      }
    }
    return g;
  }
};

TEST(DCClipSource, RealClipAndPreviewThroughTheProtocol) {
  hostRig h;
  const std::string file = readFile(h.clip);
  ASSERT_GT(file.size(), 16380u * 3) << "ffmpeg made no clip";
  session s(h.source());

  s.p->onMessage(Json{{"id", 1}, {"op", "info"}, {"events", {kStored, kScanned, kOtherCam, kNoFile}}}.dump(), true);
  auto info = s.ch->waitText([](const Json& j) { return j.value("id", 0) == 1; });
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["clips"][kStored], Json({{"state", "ready"}, {"codec", "avc1.stored"}, {"duration_ms", 1234},
                                            {"bytes", int64_t(file.size())}}));
  EXPECT_EQ((*info)["clips"][kOtherCam], Json({{"state", "none"}}));
  EXPECT_EQ((*info)["clips"][kNoFile], Json({{"state", "none"}}));  // its file is gone: deleted

  // The whole clip, metadata from the event.
  auto a = s.fetch(2, "clip", kStored);
  ASSERT_TRUE(a.end.value("done", false)) << a.end.dump();
  EXPECT_EQ(a.header["size"], file.size());
  EXPECT_EQ(a.header["codec"], "avc1.stored");
  EXPECT_EQ(a.header["duration_ms"], 1234);
  EXPECT_TRUE(a.body == file);

  // No codec stored: codec and duration are scanned from the file.
  auto b = s.fetch(3, "clip", kScanned);
  ASSERT_TRUE(b.end.value("done", false)) << b.end.dump();
  EXPECT_EQ(b.header["codec"].get<std::string>().rfind("avc1.", 0), 0u) << b.header.dump();
  EXPECT_NEAR(b.header["duration_ms"].get<int64_t>(), 4000, 100);
  EXPECT_TRUE(b.body == file);

  // The preview is a small MP4 of its own that ffprobe reads as H.264.
  auto t = s.fetch(4, "thumb", kStored);
  ASSERT_TRUE(t.end.value("done", false)) << t.end.dump();
  EXPECT_EQ(t.header["offset"], 0);
  EXPECT_EQ(t.header["mime"], "video/mp4");
  EXPECT_EQ(t.header["size"], t.body.size());
  EXPECT_LT(t.body.size(), file.size());
  const std::string pv = h.dir + "/preview.mp4";
  {
    std::ofstream o(pv, std::ios::binary);
    o.write(t.body.data(), std::streamsize(t.body.size()));
  }
  EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + pv + "'"),
            "h264\n");

  // Outside the allow-list, or without a file: not found, without touching the file.
  s.p->onMessage(Json{{"id", 5}, {"op", "clip"}, {"event", kOtherCam}}.dump(), true);
  s.p->onMessage(Json{{"id", 6}, {"op", "thumb"}, {"event", kNoFile}}.dump(), true);
  auto e5 = s.ch->waitText([](const Json& j) { return j.value("id", 0) == 5; });
  auto e6 = s.ch->waitText([](const Json& j) { return j.value("id", 0) == 6; });
  ASSERT_TRUE(e5 && e6);
  EXPECT_EQ((*e5)["code"], "not_found");
  EXPECT_EQ((*e6)["code"], "not_found");

  // Every clip opened for a transfer was closed again: the file can be removed.
  auto m = std::dynamic_pointer_cast<clipMgr>(h.dm->core()->clips);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->remove(kStored));
}

TEST(DCClipSource, NothingWithoutRunningClipRecording) {
  auto none = newAppClipSource([] { return std::shared_ptr<detectManager>(); });
  EXPECT_TRUE(none->info({kStored}).empty());
  EXPECT_TRUE(none->openClip(kStored).error().is(errClipNotFound));
  EXPECT_TRUE(none->preview(kStored).error().is(errClipNotFound));

  hostRig h;
  auto src = h.source();
  EXPECT_EQ(src->eventCamera(kOtherCam), "cam-2");
  EXPECT_EQ(src->info({kStored}).size(), 1u);
  h.dm->stop();
  EXPECT_TRUE(src->info({kStored}).empty());
  EXPECT_TRUE(src->openClip(kStored).error().is(errClipNotFound));
  EXPECT_TRUE(src->preview(kStored).error().is(errClipNotFound));
}

}  // namespace
}  // namespace dctest
