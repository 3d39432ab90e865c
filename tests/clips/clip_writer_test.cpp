// The clip writer against real encoder output checked by ffprobe/ffmpeg, its final results over a
// fault-injecting folder, and the repair of files cut at many offsets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "clip_fixtures.h"
#include "clips/clip_origin.h"
#include "clips/clip_writer.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace krv {
namespace {

using namespace cliptest;
namespace fs = std::filesystem;

const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Lends bytes as the recorder does: each is stored in a ring and lent from there.
struct lender {
  clipRing ring;
  clipLoan operator()(bytesView b) {
    ring.push(b, {}, frag{});
    return ring.lend(ring.at(ring.len() - 1));
  }
};

std::string freshDir(const std::string& name) {
  std::string d = fx().scratch + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::shared_ptr<pathFS> plainFS(const std::string& dir) {
  return std::make_shared<pathFS>(dir, recoverClipFile);
}

// A plain folder whose calls a test may intercept: each forwards to the real folder.
class forwardFS : public clipFS {
 public:
  explicit forwardFS(std::string dir) : real(dir, recoverClipFile) {}
  pathFS real;
  Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override { return real.Create(n); }
  Status FixAccess(std::string_view n) override { return real.FixAccess(n); }
  Result<std::vector<clipEnt>> List() override { return real.List(); }
  Result<clipFD> Open(std::string_view n) override { return real.Open(n); }
  Result<clipRecovered> Recover(std::string_view n) override { return real.Recover(n); }
  Status Remove(std::string_view n) override { return real.Remove(n); }
  Status Rename(std::string_view a, std::string_view b) override { return real.Rename(a, b); }
  Result<clipEnt> Stat(std::string_view n) override { return real.Stat(n); }
};

// A folder whose files fail to write after `budget` bytes, whose renames report "busy" a given
// number of times, and which records the order of sync, close and rename.
class faultFS final : public clipFS {
 public:
  explicit faultFS(std::string dir) : real(dir, recoverClipFile) {}
  pathFS real;
  int64_t budget = -1;  // -1: no write fault
  bool createFails = false;
  bool removeFails = false;
  int busyRenames = 0;
  std::vector<std::string> events;

  class file final : public clipWritable {
   public:
    file(std::unique_ptr<clipWritable> w, faultFS* fs) : w_(std::move(w)), fs_(fs) {}
    Status write(const uint8_t* p, size_t n) override {
      if (fs_->budget >= 0) {
        if (int64_t(n) > fs_->budget) {
          (void)w_->write(p, size_t(fs_->budget));  // the disk fills in the middle of the write
          fs_->budget = 0;
          return fail(Error::os(ENOSPC, "write"));
        }
        fs_->budget -= int64_t(n);
      }
      return w_->write(p, n);
    }
    Status sync() override {
      fs_->events.push_back("sync");
      return w_->sync();
    }
    Status close() override {
      fs_->events.push_back("close");
      return w_->close();
    }

   private:
    std::unique_ptr<clipWritable> w_;
    faultFS* fs_;
  };

  Result<std::unique_ptr<clipWritable>> Create(std::string_view name) override {
    if (createFails) return fail(Error::os(EACCES, "create"));
    auto w = real.Create(name);
    if (!w) return w;
    return std::unique_ptr<clipWritable>(std::make_unique<file>(std::move(*w), this));
  }
  Status FixAccess(std::string_view n) override { return real.FixAccess(n); }
  Result<std::vector<clipEnt>> List() override { return real.List(); }
  Result<clipFD> Open(std::string_view n) override { return real.Open(n); }
  Result<clipRecovered> Recover(std::string_view n) override {
    events.push_back("recover");
    return real.Recover(n);
  }
  Status Remove(std::string_view n) override {
    events.push_back("remove");
    if (removeFails) return fail(Error::os(EACCES, "unlink"));
    return real.Remove(n);
  }
  Status Rename(std::string_view a, std::string_view b) override {
    events.push_back("rename");
    if (busyRenames > 0) {
      busyRenames--;
      return fail(Error::os(EBUSY, "rename"));
    }
    return real.Rename(a, b);
  }
  Result<clipEnt> Stat(std::string_view n) override { return real.Stat(n); }
};

struct clipRun {
  clipWriteResult res;
  int released = 0;
};

// Feeds the writer the fragments of a split fixture from fragment `from` on (which must be a
// video key frame), the way the cutting logic does, then the final request, then runs it.
clipRun writeClip(std::shared_ptr<clipFS> fs, const splitFile& s, size_t from, bool audio, clipFinish fin,
                  size_t count = SIZE_MAX, uint32_t seqStart = 512, const clipSleepFn& renameSleep = clipSleep,
                  const std::string& origin = {}) {
  auto in = std::make_shared<mp4Init>(*parseInit(s.init));
  clipRun out;
  clipWriter w(kID, fs, [&] { out.released++; }, [&](const clipWriteResult& r) { out.res = r; });
  w.renameSleep = renameSleep;
  w.origin = origin;
  w.audio = audio;
  w.init = std::make_shared<std::vector<uint8_t>>(s.init);
  w.in = in;
  w.preMS = 1234;
  w.shortPre = false;
  bool started = false;
  uint32_t seq = seqStart;
  lender lend;
  for (size_t i = from; i < s.frags.size() && count > 0; i++) {
    bytes item = cat({s.frags[i].moof, s.frags[i].mdat});
    auto f = parseFragment(s.frags[i].moof, *in);
    EXPECT_TRUE(f);
    putBe32(item.data() + f->seqPos, seq++);  // a connection that has run for a while
    if (!started) {
      if (f->Track != in->Video || !f->Key) continue;
      started = true;
      w.started = true;
      w.base = f->Tfdt;
    }
    frag e{0, uint32_t(item.size()), clipTime{}, f->Track, f->Key, f->Tfdt, fragDur(f->Dur)};
    EXPECT_TRUE(w.enqueue(lend(item), e));
    count--;
  }
  w.sendFinish(fin);
  w.run(Context::background());
  return out;
}

struct walked {
  std::vector<uint32_t> seqs;
  std::vector<uint64_t> tfdts;
  std::vector<uint32_t> tracks;
  int traks = 0;
};

// An independent look at a written file: mfhd sequence numbers and tfdt values, by a plain scan.
walked walk(const bytes& file) {
  walked w;
  auto rd = [&](size_t o) { return be32(&file[o]); };
  for (const auto& b : topBoxes(file)) {
    std::string t{char(b.type >> 24), char(b.type >> 16), char(b.type >> 8), char(b.type)};
    if (t == "moov") {
      for (size_t o = b.off + 8; o + 8 <= b.off + b.size; o += rd(o))
        if (rd(o + 4) == fourCC("trak")) w.traks++;
    }
    if (t != "moof") continue;
    size_t o = b.off + 8;
    w.seqs.push_back(rd(o + 12));  // mfhd is the first child
    size_t traf = o + rd(o);
    size_t tfhd = traf + 8;
    w.tracks.push_back(rd(tfhd + 12));
    size_t tfdt = tfhd + rd(tfhd);
    bool v1 = file[tfdt + 8] == 1;
    w.tfdts.push_back(v1 ? be64(&file[tfdt + 12]) : rd(tfdt + 12));
  }
  return w;
}

std::string firstPacket(const std::string& path) {
  auto r = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time,flags -of csv=p=0 '" +
               path + "' | head -1");
  return r.out;
}

int decodeStrict(const std::string& path) {
  return run("ffmpeg -v error -xerror -nostdin -i '" + path + "' -f null - 2>&1").status;
}

TEST(ClipWriter, ClipFromKeyFrameStartsAtZeroAndDecodes) {
  auto s = split(readAll(fx().h264));
  std::string dir = freshDir("plain");
  auto r = writeClip(plainFS(dir), s, 4, false, {"ready", "", false});
  EXPECT_EQ(r.res.state, "ready");
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(r.res.codec, "avc1.64001f");
  EXPECT_EQ(r.res.preMS, 1234);
  EXPECT_EQ(r.res.frags, int64_t(s.frags.size() - 4));
  EXPECT_EQ(r.res.durationMS, int64_t(s.frags.size() - 4) * 1000);
  std::string path = dir + "/" + kID + ".mp4";
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_EQ(r.res.bytes, int64_t(fs::file_size(path)));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto w = walk(readAll(path));
  ASSERT_EQ(w.seqs.size(), s.frags.size() - 4);
  for (size_t i = 0; i < w.seqs.size(); i++) {
    EXPECT_EQ(w.seqs[i], i + 1);
    EXPECT_EQ(w.tfdts[i], i * 90000) << "rebased to the first key frame";
  }
  EXPECT_EQ(firstPacket(path), "0.000000,0.000000,K_\n");
  EXPECT_EQ(decodeStrict(path), 0);

  // The test of the browser (tests/e2e) asks for a copy of this clip at a known place.
  if (const char* out = std::getenv("KRV_CLIP_OUT")) fs::copy_file(path, out, fs::copy_options::overwrite_existing);
}

// The finished file keeps its event's origin beside its bytes (where the file system keeps
// labels), so that a start can list it again when the journal lost the event; the bytes are
// those of a clip without it.
TEST(ClipWriter, FinishedFileKeepsItsEventsOrigin) {
  auto s = split(readAll(fx().h264));
  std::string dir = freshDir("origin");
  detectEvent ev;
  ev.Camera = "porch";
  ev.Kind = "motion";
  ev.Source = "camera";
  ev.StartedAt = *parseRFC3339("2026-12-18T01:02:03.5Z");
  auto r = writeClip(plainFS(dir), s, 4, false, {"ready", "", false}, SIZE_MAX, 512, clipSleep, encodeClipOrigin(ev));
  ASSERT_EQ(r.res.state, "ready");
  const std::string path = dir + "/" + kID + ".mp4";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string label = clipLabel(fd, "event");
  ::close(fd);
  if (label.empty() && ::setxattr(path.c_str(), "user.korvane.probe", "x", 1, 0) != 0)
    GTEST_SKIP() << "this file system keeps no labels";
  auto o = decodeClipOrigin(label);
  ASSERT_TRUE(o) << label;
  EXPECT_EQ(o->camera, "porch");
  EXPECT_EQ(o->kind, "motion");
  EXPECT_EQ(o->source, "camera");
  EXPECT_EQ(o->start, ev.StartedAt);
  EXPECT_EQ(decodeStrict(path), 0);
  EXPECT_FALSE(decodeClipOrigin("{\"camera\":\"x\"}")) << "no start";
  EXPECT_FALSE(decodeClipOrigin("not json"));
}

// Fragments lent from a recorder's ring are written as their copies are, by two writers at once
// from different key frames, each renumbering and rebasing its own moofs: the ring's bytes,
// which both read and the next clips will, stay as they were.
TEST(ClipWriter, LentFragmentsLandTheFileCopiesDo) {
  auto s = split(readAll(fx().h264));
  auto in = std::make_shared<mp4Init>(*parseInit(s.init));
  clipRing ring;
  ring.reset(in->Video);
  std::vector<bytes> stored;
  for (size_t i = 0; i < s.frags.size(); i++) {
    bytes moof = s.frags[i].moof;
    auto f = parseFragment(moof, *in);
    ASSERT_TRUE(f);
    putBe32(moof.data() + f->seqPos, uint32_t(512 + i));  // as writeClip numbers them
    ASSERT_FALSE(ring.push(moof, s.frags[i].mdat, frag{0, 0, clipTime{}, f->Track, f->Key, f->Tfdt, fragDur(f->Dur)}));
    stored.push_back(cat({moof, s.frags[i].mdat}));
  }
  std::vector<clipWriteResult> res(2);
  std::vector<std::unique_ptr<clipWriter>> ws;
  std::vector<std::string> dirs;
  std::vector<size_t> froms;  // the first two video key frames
  for (size_t i = 0; i < ring.len() && froms.size() < 2; i++)
    if (ring.at(i).key && ring.at(i).track == in->Video) froms.push_back(i);
  ASSERT_EQ(froms.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    dirs.push_back(freshDir("lent" + std::to_string(k)));
    auto w = std::make_unique<clipWriter>(kID, plainFS(dirs[k]), nullptr,
                                          [&res, k](const clipWriteResult& r) { res[k] = r; });
    w->init = std::make_shared<std::vector<uint8_t>>(s.init);
    w->in = in;
    w->preMS = 1234;
    w->shortPre = false;
    w->base = ring.at(froms[k]).tfdt;
    ws.push_back(std::move(w));
  }
  for (size_t i = 0; i < ring.len(); i++)
    for (size_t k = 0; k < 2; k++)
      if (i >= froms[k]) {
        ASSERT_TRUE(ws[k]->enqueue(ring.lend(ring.at(i)), ring.at(i)));
      }
  std::vector<std::thread> runs;
  for (size_t k = 0; k < 2; k++) {
    ws[k]->sendFinish({"ready", "", false});
    runs.emplace_back([w = ws[k].get()] { w->run(Context::background()); });
  }
  for (auto& t : runs) t.join();
  for (size_t k = 0; k < 2; k++) {
    SCOPED_TRACE(froms[k]);
    EXPECT_EQ(res[k].state, "ready");
    std::string copies = freshDir("copies" + std::to_string(k));
    ASSERT_EQ(writeClip(plainFS(copies), s, froms[k], false, {"ready", "", false}).res.state, "ready");
    EXPECT_EQ(readAll(dirs[k] + "/" + kID + ".mp4"), readAll(copies + "/" + kID + ".mp4"));
  }
  ASSERT_EQ(ring.len(), stored.size());
  for (size_t i = 0; i < ring.len(); i++) {
    auto b = ring.bytes(ring.at(i));
    EXPECT_EQ(bytes(b.begin(), b.end()), stored[i]) << "ring entry " << i;
  }
}

TEST(ClipWriter, HevcClipDecodes) {
  auto s = split(readAll(fx().h265));
  std::string dir = freshDir("hevc");
  auto r = writeClip(plainFS(dir), s, 2, false, {"partial", "STREAM_LOST", false});
  EXPECT_EQ(r.res.state, "partial");
  EXPECT_EQ(r.res.reason, "STREAM_LOST");
  EXPECT_EQ(r.res.codec, "hvc1.1.6.L93.90");
  std::string path = dir + "/" + kID + ".mp4";
  EXPECT_EQ(firstPacket(path), "0.000000,0.000000,K_\n");
  EXPECT_EQ(decodeStrict(path), 0);
}

TEST(ClipWriter, AudioSwitch) {
  auto s = split(readAll(fx().audio));
  auto in = *parseInit(s.init);
  size_t firstVideoKey = 0;
  for (size_t i = 0; i < s.frags.size(); i++) {
    auto f = parseFragment(s.frags[i].moof, in);
    if (f->Track == in.Video && f->Key && f->Tfdt > 0) {
      firstVideoKey = i;
      break;
    }
  }
  ASSERT_GT(firstVideoKey, 0u);
  for (bool audio : {false, true}) {
    std::string dir = freshDir(audio ? "with-audio" : "no-audio");
    auto r = writeClip(plainFS(dir), s, firstVideoKey, audio, {"ready", "", false});
    ASSERT_EQ(r.res.state, "ready");
    std::string path = dir + "/" + kID + ".mp4";
    bytes file = readAll(path);
    auto w = walk(file);
    auto probe = run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "'");
    if (audio) {
      EXPECT_TRUE(std::equal(s.init.begin(), s.init.end(), file.begin())) << "init written byte for byte";
      EXPECT_EQ(w.traks, 2);
      EXPECT_EQ(probe.out, "video\naudio\n");
      bool audioSeen = false;
      for (size_t i = 0; i < w.tracks.size(); i++)
        if (w.tracks[i] != in.Video) {
          audioSeen = true;
          EXPECT_LT(w.tfdts[i], 48000u * 60) << "audio rebased too";
        }
      EXPECT_TRUE(audioSeen);
    } else {
      EXPECT_EQ(w.traks, 1);
      EXPECT_EQ(probe.out, "video\n");
      for (auto t : w.tracks) EXPECT_EQ(t, in.Video);
    }
    EXPECT_EQ(firstPacket(path), "0.000000,0.000000,K_\n");
    EXPECT_EQ(decodeStrict(path), 0);
  }
}

TEST(ClipWriter, TrackBases) {
  EXPECT_EQ(clipTrackBase(900000, 90000, 48000), 480000u);
  EXPECT_EQ(clipTrackBase(1, 90000, 45000), 1u) << "half rounds away from zero";
  EXPECT_EQ(clipTrackBase(1, 90000, 44999), 0u);
  EXPECT_EQ(clipTrackBase(UINT64_MAX, 1, 2), 0u) << "above 2^63 counts as 0";
}

// Crafted streams: 32- and 64-bit decode times, an audio track with its own timescale.
TEST(ClipWriter, RebasesInTheReceivedWidth) {
  trackSpec v{.id = 1, .config = {1, 0x64, 0, 0x1f}};
  trackSpec a{.id = 2, .handler = "soun", .timescale = 48000, .entry = "mp4a"};
  bytes init = initOf({v, a}, {});
  auto in = std::make_shared<mp4Init>(*parseInit(init));
  struct item {
    uint32_t track;
    uint8_t ver;
    uint64_t tfdt;
    bool written;
    uint64_t want;
  } items[] = {
      {1, 0, 900000, true, 0},        {1, 0, 450000, false, 0},     {2, 1, 479000, false, 0},
      {2, 1, 480000, true, 0},        {1, 1, 990000, true, 90000},  {9, 1, 990000, false, 0},
      {2, 0, 528000, true, 48000},    {1, 0, 1080000, true, 180000},
  };
  std::string dir = freshDir("crafted");
  clipWriteResult res;
  clipWriter w(kID, plainFS(dir), nullptr, [&](const clipWriteResult& r) { res = r; });
  w.audio = true;
  w.init = std::make_shared<std::vector<uint8_t>>(init);
  w.in = in;
  w.base = 900000;
  lender lend;
  for (const auto& it : items) {
    bytes m = moofOf({.seq = 77, .track = it.track, .tfdtVer = it.ver, .tfdt = it.tfdt, .count = 1});
    bytes b = cat({m, box("mdat", {})});
    ASSERT_TRUE(w.enqueue(lend(b), frag{}));
  }
  w.sendFinish({"ready", "", true});
  w.run(Context::background());
  EXPECT_EQ(res.state, "ready");
  EXPECT_TRUE(res.capped);
  bytes file = readAll(dir + "/" + kID + ".mp4");
  EXPECT_TRUE(std::equal(init.begin(), init.end(), file.begin()));
  auto got = walk(file);
  std::vector<uint64_t> want;
  std::vector<uint32_t> seqs;
  for (const auto& it : items)
    if (it.written) want.push_back(it.want), seqs.push_back(uint32_t(seqs.size() + 1));
  EXPECT_EQ(got.tfdts, want);
  EXPECT_EQ(got.seqs, seqs);
  // Sizes never change: each 32-bit field stayed 32-bit.
  EXPECT_EQ(file.size(), init.size() + [&] {
    size_t n = 0;
    for (const auto& it : items)
      if (it.written) n += moofOf({.tfdtVer = it.ver, .count = 1}).size() + 8;
    return n;
  }());
}

TEST(ClipWriter, FinalResults) {
  auto s = split(readAll(fx().h264));
  const size_t initLen = s.init.size();
  auto pairLen = [&](size_t i) { return s.frags[i].moof.size() + s.frags[i].mdat.size(); };
  struct {
    const char* name;
    clipFinish fin;
    size_t frags;         // fragments offered (from a key frame)
    int64_t budget;       // bytes the disk takes before failing, -1 unlimited
    bool createFails;
    int busy;
    std::string state, reason;
    bool finalFile, partFile;
  } cases[] = {
      {"ready", {"ready", "", false}, 3, -1, false, 0, "ready", "", true, false},
      {"never a key frame", {"ready", "", false}, 0, -1, false, 0, "failed", "STREAM_DOWN", false, false},
      {"never a key frame keeps reason", {"failed", "STORE", false}, 0, -1, false, 0, "failed", "STORE", false, false},
      {"open failed", {"ready", "", false}, 2, -1, true, 0, "failed", "DISK_ERROR", false, false},
      {"request failed", {"failed", "", false}, 2, -1, false, 0, "failed", "STREAM_DOWN", false, false},
      {"disk fails mid-clip", {"ready", "", false}, 6, int64_t(initLen + pairLen(4) + pairLen(5) + 1000), false, 0, "partial",
       "DISK_ERROR", true, false},
      {"disk fails in first pair", {"ready", "", false}, 6, int64_t(initLen + 100), false, 0, "failed", "DISK_ERROR",
       false, false},
      {"busy four times", {"partial", "STOPPED", false}, 2, -1, false, 4, "partial", "STOPPED", true, false},
      {"busy five times", {"ready", "", false}, 2, -1, false, 5, "failed", "DISK_ERROR", false, true},
  };
  int sleeps = 0;
  const clipSleepFn countSleeps = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, clipRenameWait);
    sleeps++;
  };
  for (const auto& c : cases) {
    std::string dir = freshDir("final");
    auto f = std::make_shared<faultFS>(dir);
    f->budget = c.budget;
    f->createFails = c.createFails;
    f->busyRenames = c.busy;
    sleeps = 0;
    auto r = writeClip(f, s, 4, false, c.fin, c.frags, 512, countSleeps);
    EXPECT_EQ(r.res.state, c.state) << c.name;
    EXPECT_EQ(r.res.reason, c.reason) << c.name;
    EXPECT_EQ(r.released, 1) << c.name;
    EXPECT_EQ(fs::exists(dir + "/" + kID + ".mp4"), c.finalFile) << c.name;
    EXPECT_EQ(fs::exists(dir + "/" + kID + ".mp4.part"), c.partFile) << c.name;
    if (c.busy) { EXPECT_EQ(sleeps, std::min(c.busy, clipRenameTries - 1)) << c.name; }
    if (std::string(c.name) == "disk fails mid-clip") {
      EXPECT_EQ(r.res.frags, 2);
      EXPECT_EQ(decodeStrict(dir + "/" + kID + ".mp4"), 0);
    }
    if (c.state != "failed" || c.busy) {
      // The data reaches the disk before the file is renamed to its final name.
      auto& ev = f->events;
      auto sync = std::find(ev.begin(), ev.end(), "sync"), ren = std::find(ev.begin(), ev.end(), "rename");
      if (c.budget < 0) { EXPECT_LT(sync - ev.begin(), ren - ev.begin()) << c.name; }
    }
  }
}

// A failed clip's ".part" that cannot be removed stays on the disk: the log says so, for the
// request that failed outright and for a disk error that left no whole fragment.
TEST(ClipWriter, PartLeftBehindIsLogged) {
  auto s = split(readAll(fx().h264));
  struct {
    const char* name;
    clipFinish fin;
    int64_t budget;
  } cases[] = {
      {"request failed", {"failed", "", false}, -1},
      {"disk fails in first pair", {"ready", "", false}, int64_t(s.init.size() + 100)},
  };
  for (const auto& c : cases) {
    std::string dir = freshDir("part-left");
    auto f = std::make_shared<faultFS>(dir);
    f->budget = c.budget;
    f->removeFails = true;
    krvtest::logCapture log;
    auto r = writeClip(f, s, 4, false, c.fin, 2);
    EXPECT_EQ(r.res.state, "failed") << c.name;
    EXPECT_TRUE(fs::exists(dir + "/" + kID + ".mp4.part")) << c.name;
    EXPECT_EQ(log.count("клип: незавершённый клип не удалён"), 1u) << c.name << ": " << log.text();
  }
}

// A file that takes at most the next allowance of its script per gathered write (the last one
// repeats), the way a disk short on space or a signal cuts a writev; -1 is an error.
class shortFile final : public clipWritable {
 public:
  explicit shortFile(std::vector<int64_t> script) : script_(std::move(script)) {}
  Status write(const uint8_t* p, size_t n) override {
    out.insert(out.end(), p, p + n);
    return {};
  }
  Result<size_t> writeSome(std::span<const iovec> bufs) override {
    calls++;
    int64_t allow = script_[std::min(next_++, script_.size() - 1)];
    if (allow < 0) return fail(Error::os(ENOSPC, "write"));
    size_t n = 0;
    for (const iovec& b : bufs) {
      size_t k = std::min(b.iov_len, size_t(allow) - n);
      auto* p = static_cast<const uint8_t*>(b.iov_base);
      out.insert(out.end(), p, p + k);
      n += k;
      if (n == size_t(allow)) break;
    }
    return n;
  }
  Status sync() override { return {}; }
  Status close() override { return {}; }

  bytes out;
  int calls = 0;

 private:
  std::vector<int64_t> script_;
  size_t next_ = 0;
};

TEST(ClipWriter, ShortWritesResumeWhereTheyStopped) {
  const bytes a = {1, 2, 3, 4, 5}, b = {6, 7, 8}, c = {9, 10, 11, 12};
  const bytes all = cat({a, b, c});
  struct row {
    const char* name;
    std::vector<int64_t> script;
    size_t want;  // bytes that land
    bool ok;
  } rows[] = {
      {"one call", {100}, all.size(), true},
      {"one byte at a time", {1}, all.size(), true},
      {"cut at a buffer's end", {5, 3, 4}, all.size(), true},
      {"cut inside buffers", {2, 4, 1, 5}, all.size(), true},
      {"cut across two buffers", {7, 100}, all.size(), true},
      {"takes nothing", {3, 0}, 3, false},
      {"fails after a short write", {6, -1}, 6, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    bytes x = a, y = b, z = c, none;
    std::vector<iovec> iov = {{x.data(), x.size()}, {none.data(), 0}, {y.data(), y.size()}, {z.data(), z.size()}};
    shortFile f(r.script);
    auto st = clipWriteAll(f, iov);
    EXPECT_EQ(bool(st), r.ok);
    EXPECT_EQ(f.out, bytes(all.begin(), all.begin() + ptrdiff_t(r.want)));
    EXPECT_LE(f.calls, int(all.size()) + 1) << "no spin";
  }
  bytes empty;
  std::vector<iovec> nothing = {{empty.data(), 0}};
  shortFile f({0});
  EXPECT_TRUE(clipWriteAll(f, nothing));
  EXPECT_EQ(f.calls, 0);
}

// The writer over files that take a few bytes per call: the same file lands as with whole writes.
TEST(ClipWriter, ShortWritesLandTheSameFile) {
  auto s = split(readAll(fx().h264));
  std::string dir = freshDir("whole");
  auto whole = writeClip(plainFS(dir), s, 4, true, {"ready", "", false});
  ASSERT_EQ(whole.res.state, "ready");
  const bytes want = readAll(dir + "/" + kID + ".mp4");

  class cutFS final : public forwardFS {
   public:
    using forwardFS::forwardFS;
    int calls = 0;
    struct file final : clipWritable {
      std::unique_ptr<clipWritable> w;
      cutFS* fs;
      Status write(const uint8_t* p, size_t n) override { return w->write(p, n); }
      Result<size_t> writeSome(std::span<const iovec> bufs) override {
        // 1, 1000, 4097, ... bytes: cuts fall inside boxes and between fragments.
        size_t allow = std::min<size_t>(bufs[0].iov_len, size_t(1 + (fs->calls++ % 3) * 2048));
        if (auto st = w->write(static_cast<const uint8_t*>(bufs[0].iov_base), allow); !st) return fail(st.error());
        return allow;
      }
      Status sync() override { return w->sync(); }
      Status close() override { return w->close(); }
    };
    Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override {
      auto w = real.Create(n);
      if (!w) return w;
      auto f = std::make_unique<file>();
      f->w = std::move(*w);
      f->fs = this;
      return std::unique_ptr<clipWritable>(std::move(f));
    }
  };
  std::string cutDir = freshDir("cut");
  auto cut = std::make_shared<cutFS>(cutDir);
  auto r = writeClip(cut, s, 4, true, {"ready", "", false});
  EXPECT_EQ(r.res.state, "ready");
  EXPECT_EQ(r.res.frags, whole.res.frags);
  EXPECT_GT(cut->calls, int(s.frags.size())) << "the writes were cut";
  EXPECT_TRUE(readAll(cutDir + "/" + kID + ".mp4") == want) << "a different file landed";
}

TEST(ClipWriter, QueueRefusals) {
  auto s = split(readAll(fx().h264));
  clipWriter w(kID, plainFS(freshDir("queue")), nullptr, nullptr);
  bytes item = cat({s.frags[0].moof, s.frags[0].mdat});
  w.limit = item.size() * 2;
  lender lend;
  EXPECT_TRUE(w.enqueue(lend(item), frag{}));
  EXPECT_TRUE(w.enqueue(lend(item), frag{}));
  EXPECT_FALSE(w.enqueue(lend(item), frag{})) << "over the byte limit";
  EXPECT_EQ(w.queued(), item.size() * 2);

  clipWriter many(kID, plainFS(freshDir("queue2")), nullptr, nullptr);
  bytes tiny(16, 0);
  many.limit = SIZE_MAX;
  for (size_t i = 0; i < clipQueueItems; i++) ASSERT_TRUE(many.enqueue(lend(tiny), frag{}));
  EXPECT_FALSE(many.enqueue(lend(tiny), frag{})) << "item queue full";
  EXPECT_EQ(many.queued(), clipQueueItems * 16);
  EXPECT_TRUE(many.sendFinish({"failed", "STORE", false}));
  EXPECT_FALSE(many.sendFinish({"ready", "", false})) << "one final request only";
}

// A writer of the h264 fixture's clip whose worker runs on its own thread from the start.
struct liveWriter {
  splitFile s = split(readAll(fx().h264));
  std::shared_ptr<mp4Init> in = std::make_shared<mp4Init>(*parseInit(s.init));
  std::string dir;
  clipWriteResult res;
  clipWriter w;
  std::thread worker;
  explicit liveWriter(const std::string& name)
      : dir(freshDir(name)), w(kID, plainFS(dir), nullptr, [this](const clipWriteResult& r) { res = r; }) {
    w.init = std::make_shared<std::vector<uint8_t>>(s.init);
    w.in = in;
    w.base = 0;
    worker = std::thread([this] { w.run(Context::background()); });
  }
  ~liveWriter() {
    if (worker.joinable()) finish({"failed", "STOPPED", false});
  }
  void finish(clipFinish fin) {
    w.sendFinish(std::move(fin));
    worker.join();
  }
};

// The recorder feeds while the worker writes: every fragment lands once, in order.
TEST(ClipWriter, FeedWhileWriting) {
  liveWriter lw("concurrent");
  auto& [s, in, dir, res, w, worker] = lw;
  lender lend;
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < s.frags.size(); i++) {
      bytes item = cat({s.frags[i].moof, s.frags[i].mdat});
      auto f = parseFragment(s.frags[i].moof, *in);
      // Later rounds continue the decode times, as a longer stream would.
      uint64_t t = f->Tfdt + uint64_t(round) * s.frags.size() * 90000;
      putBe64(item.data() + f->tfdtPos, t);
      EXPECT_TRUE(w.enqueue(lend(item), frag{}));  // no ASSERT: the worker must still be joined
      if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  lw.finish({"ready", "", false});
  EXPECT_EQ(res.state, "ready");
  auto got = walk(readAll(dir + "/" + kID + ".mp4"));
  ASSERT_EQ(got.seqs.size(), 3 * s.frags.size());
  for (size_t i = 0; i < got.seqs.size(); i++) {
    EXPECT_EQ(got.seqs[i], i + 1);
    EXPECT_EQ(got.tfdts[i], i * 90000);
  }
  EXPECT_EQ(w.queued(), 0u);
}

// The queue grows while the worker holds a batch: the items that wrapped around its end keep
// their order through the growth.
TEST(ClipWriter, QueueGrowsPastItsStartInOrder) {
  class gateFS final : public forwardFS {
   public:
    using forwardFS::forwardFS;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
      return real.Create(n);
    }
  };
  auto s = split(readAll(fx().h264));
  auto in = std::make_shared<mp4Init>(*parseInit(s.init));
  const std::string dir = freshDir("grow");
  auto gate = std::make_shared<gateFS>(dir);
  clipWriteResult res;
  clipWriter w(kID, gate, nullptr, [&](const clipWriteResult& r) { res = r; });
  w.init = std::make_shared<std::vector<uint8_t>>(s.init);
  w.in = in;
  w.base = 0;
  w.limit = SIZE_MAX;
  size_t sent = 0;
  lender lend;
  auto feed = [&](size_t n) {
    for (size_t k = 0; k < n; k++, sent++) {
      const auto& fr = s.frags[sent % s.frags.size()];
      bytes item = cat({fr.moof, fr.mdat});
      auto f = parseFragment(fr.moof, *in);
      putBe64(item.data() + f->tfdtPos, f->Tfdt + uint64_t(sent / s.frags.size()) * s.frags.size() * 90000);
      EXPECT_TRUE(w.enqueue(lend(item), frag{}));
    }
  };
  std::thread worker([&] { w.run(Context::background()); });
  feed(clipWriteBatch);  // a full batch: the worker takes it and opens the file
  {
    std::unique_lock lk(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  feed(clipQueueStart + 40);  // past the queue's end (its head is a batch in) and past its start length
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  w.sendFinish({"ready", "", false});
  worker.join();
  EXPECT_EQ(res.state, "ready");
  auto got = walk(readAll(dir + "/" + kID + ".mp4"));
  ASSERT_EQ(got.seqs.size(), sent);
  for (size_t i = 0; i < got.seqs.size(); i++) {
    ASSERT_EQ(got.seqs[i], i + 1);
    ASSERT_EQ(got.tfdts[i], i * 90000) << "fragment " << i;
  }
}

// A clip whose stream brings less than a full write still reaches its file while it runs, with
// no final request to wake the worker (a crash then loses at most the last moment).
TEST(ClipWriter, FewFragmentsReachTheFileWithoutAFinalRequest) {
  liveWriter lw("trickle");
  auto& [s, in, dir, res, w, worker] = lw;
  size_t want = s.init.size();
  lender lend;
  for (size_t i = 0; i < 2; i++) {
    bytes item = cat({s.frags[i].moof, s.frags[i].mdat});
    want += item.size();
    EXPECT_TRUE(w.enqueue(lend(item), frag{}));
  }
  EXPECT_LT(want, clipWriteBuf) << "the fixture's fragments must stay below a full write";
  const std::string part = dir + "/" + kID + ".mp4.part";
  EXPECT_TRUE(krvtest::eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == want && !ec;
  }));
  EXPECT_EQ(w.queued(), 0u);
  lw.finish({"ready", "", false});
  EXPECT_EQ(res.state, "ready");
  EXPECT_EQ(res.frags, 2);
}

TEST(ClipWriter, CancelledContextFinishesAsStopped) {
  clipWriteResult res;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  clipWriter w(kID, plainFS(freshDir("cancel")), nullptr, [&](const clipWriteResult& r) { res = r; });
  cancel();
  w.run(ctx);
  EXPECT_EQ(res.state, "failed");
  EXPECT_EQ(res.reason, "STOPPED");
}

// ---- repair ----

TEST(ClipRecover, CutsAtTwentyOffsets) {
  auto s = split(readAll(fx().h264));
  std::string dir = freshDir("recover-src");
  writeClip(plainFS(dir), s, 0, false, {"ready", "", false});
  bytes clip = readAll(dir + "/" + kID + ".mp4");
  auto boxes = topBoxes(clip);
  size_t initEnd = 0;
  std::vector<size_t> pairEnds, moofs, mdats;
  for (size_t i = 0; i < boxes.size(); i++) {
    if (boxes[i].type == fourCC("moov")) initEnd = boxes[i].off + boxes[i].size;
    if (boxes[i].type == fourCC("moof")) moofs.push_back(i);
    if (boxes[i].type == fourCC("mdat")) mdats.push_back(i), pairEnds.push_back(boxes[i].off + boxes[i].size);
  }
  ASSERT_GE(mdats.size(), 10u);
  struct cut {
    size_t at;
    bool payload;  // inside an mdat's samples
  };
  std::vector<cut> cuts = {{initEnd, false}, {initEnd + 5, false}};
  for (size_t k : {0, 3, 6}) {
    const auto& mf = boxes[moofs[k]];
    const auto& md = boxes[mdats[k]];
    cuts.push_back({mf.off + 3, false});            // inside the moof header
    cuts.push_back({mf.off + mf.size / 2, false});  // mid-moof
    cuts.push_back({md.off + 4, false});            // mid-mdat header
    cuts.push_back({md.off + 8 + 100, true});       // just into the payload
    cuts.push_back({md.off + md.size / 2, true});   // mid-payload
    cuts.push_back({md.off + md.size - 1, true});   // one byte short
  }
  ASSERT_EQ(cuts.size(), 20u);

  std::string rdir = freshDir("recover");
  auto folder = plainFS(rdir);
  const std::string part = kID + ".mp4.part";
  for (const auto& c : cuts) {
    bytes cutFile(clip.begin(), clip.begin() + long(c.at));
    writeAll(rdir + "/" + part, cutFile);
    if (c.payload) { EXPECT_NE(decodeStrict(rdir + "/" + part), 0) << "cut at " << c.at << " decodes unrepaired"; }
    size_t complete = 0;
    while (complete < pairEnds.size() && pairEnds[complete] <= c.at) complete++;
    auto r = folder->Recover(part);
    ASSERT_TRUE(r) << r.error().message();
    size_t want = complete ? pairEnds[complete - 1] : c.at;
    EXPECT_EQ(r->frags, int64_t(complete)) << "cut at " << c.at;
    EXPECT_EQ(r->size, int64_t(want)) << "cut at " << c.at;
    EXPECT_EQ(fs::file_size(rdir + "/" + part), want);
    if (complete) { EXPECT_EQ(decodeStrict(rdir + "/" + part), 0) << "cut at " << c.at; }
  }
  // A whole file is kept as it is.
  writeAll(rdir + "/" + part, clip);
  auto whole = folder->Recover(part);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->frags, int64_t(mdats.size()));
  EXPECT_EQ(whole->size, int64_t(clip.size()));
}

TEST(ClipRecover, Shapes) {
  bytes init = initOf({{.config = {1, 0x64, 0, 0x1f}}}, {});
  bytes moof = moofOf({.count = 1});
  bytes pair = cat({moof, box("mdat", bytes(10, 1))});
  bytes bigMdat;
  u32(bigMdat, uint32_t(mp4MdatMax + 1));
  bigMdat.insert(bigMdat.end(), {'m', 'd', 'a', 't'});
  bytes huge64;
  u32(huge64, 1);
  huge64.insert(huge64.end(), {'m', 'd', 'a', 't'});
  u64(huge64, uint64_t(1) << 63);
  bytes bigInit = cat({ftyp(), box("free", {}), box("moov", bytes(65536, 0))});
  struct {
    const char* name;
    bytes file;
    int64_t frags, size;
  } cases[] = {
      {"init only", init, 0, int64_t(init.size())},
      {"no moov", cat({ftyp(), pair}), 0, int64_t(ftyp().size() + pair.size())},
      {"moof before moov ends the walk", cat({ftyp(), pair, init, pair}), 0, -1},
      {"two pairs and a moof", cat({init, pair, pair, moof}), 2, int64_t(init.size() + 2 * pair.size())},
      {"stray mdat and free are passed over", cat({init, box("mdat", {}), pair, box("free", {1}), pair}), 2, -2},
      {"second moov ends the walk", cat({init, pair, box("moov", {}), pair}), 1, int64_t(init.size() + pair.size())},
      {"moof after moof ends the walk", cat({init, pair, moof, pair}), 1, int64_t(init.size() + pair.size())},
      {"box over its ceiling", cat({init, pair, box("free", bytes(65536, 0)), pair}), 1, int64_t(init.size() + pair.size())},
      {"mdat past the end", cat({init, pair, moof, bigMdat, bytes(100, 0)}), 1, int64_t(init.size() + pair.size())},
      {"64-bit size at 2^63", cat({init, pair, moof, huge64}), 1, int64_t(init.size() + pair.size())},
      {"size 0", cat({init, pair, bytes{0, 0, 0, 0, 'm', 'o', 'o', 'f'}}), 1, int64_t(init.size() + pair.size())},
      {"init over 64 KiB", cat({bigInit, pair}), 0, -1},
  };
  std::string dir = freshDir("shapes");
  for (const auto& c : cases) {
    std::string p = dir + "/" + kID + ".mp4.part";
    writeAll(p, c.file);
    auto r = recoverClipPart(p);
    ASSERT_TRUE(r) << c.name;
    int64_t want = c.size == -1 ? int64_t(c.file.size()) : c.size == -2 ? int64_t(c.file.size()) : c.size;
    EXPECT_EQ(r->frags, c.frags) << c.name;
    EXPECT_EQ(r->size, want) << c.name;
    EXPECT_EQ(int64_t(fs::file_size(p)), want) << c.name;
  }
}

TEST(ClipRecover, RefusesLinksAndNonFiles) {
  std::string dir = freshDir("recover-links");
  writeAll(dir + "/target", bytes(100, 1));
  fs::create_symlink(dir + "/target", dir + "/link");
  fs::create_directory(dir + "/sub");
  for (const char* n : {"link", "sub"}) {
    auto r = recoverClipPart(dir + "/" + n);
    ASSERT_FALSE(r) << n;
  }
  EXPECT_TRUE(recoverClipPart(dir + "/link").error().is(errClipRejected));
  EXPECT_EQ(fs::file_size(dir + "/target"), 100u);
}

}  // namespace
}  // namespace krv
