// The fixture environment and the helpers of clip_fixtures.h.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "clip_fixtures.h"
#include "support/tmp_dir.h"

namespace cliptest {

namespace {

fixtures g;

std::string ffmpegCmd(const std::string& args, const std::string& out) {
  return "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + out + "' 2>&1";
}

class fixtureEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // One set per build tree, made by the first test process and shared by the others (ctest
    // runs every test as its own process); a lock serialises the making.
    g.dir = std::string(KRV_BINARY_DIR) + "/clip-fixtures";
    std::filesystem::create_directories(g.dir);
    int lock = ::open((g.dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    struct unlock {
      int fd;
      ~unlock() { ::close(fd); }
    } unlocker{lock};
    const std::string stamp = g.dir + "/.done-v1";
    const bool made = std::filesystem::exists(stamp);
    const std::string video =
        "-f lavfi -i testsrc2=size=640x360:rate=15 -t 12 ";
    const std::string x264 =
        "-c:v libx264 -preset veryfast -profile:v high -level 3.1 -pix_fmt yuv420p -bf 0 -g 15 "
        "-keyint_min 15 -sc_threshold 0 -video_track_timescale 90000 ";
    const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a -c:a aac -b:a 64k -ac 1 ";
    struct job {
      std::string* path;
      std::string name, args;
    } jobs[] = {
        {&g.h264, "h264.mp4", video + x264 + "-f mp4 -movflags empty_moov+default_base_moof+frag_keyframe"},
        {&g.h265, "h265.mp4",
         video +
             "-c:v libx265 -tag:v hvc1 -x265-params keyint=15:min-keyint=15:scenecut=0:bframes=0:level-idc=31:"
             "log-level=error -pix_fmt yuv420p -video_track_timescale 90000 "
             "-f mp4 -movflags empty_moov+default_base_moof+frag_keyframe"},
        {&g.audio, "audio.mp4",
         video + sine + x264 + "-t 12 -f mp4 -movflags empty_moov+default_base_moof+frag_keyframe+separate_moof"},
        {&g.twoTraf, "twotraf.mp4",
         video + sine + x264 + "-t 4 -f mp4 -movflags empty_moov+default_base_moof+frag_keyframe"},
        {&g.baseOff, "baseoff.mp4", video + x264 + "-t 3 -f mp4 -movflags empty_moov+frag_keyframe"},
    };
    for (auto& j : jobs) {
      std::string out = g.dir + "/" + j.name;
      if (!made) {
        auto r = run(ffmpegCmd(j.args, out));
        ASSERT_EQ(r.status, 0) << "ffmpeg failed for " << j.name << ": " << r.out;
      }
      *j.path = out;
    }
    if (!made) writeAll(stamp, {});
    ASSERT_NO_THROW(scratch_.emplace("clips"));
    g.scratch = scratch_->path;
  }
  void TearDown() override { scratch_.reset(); }

 private:
  std::optional<krvtest::tmpDir> scratch_;
};

const auto* env = ::testing::AddGlobalTestEnvironment(new fixtureEnv);

void put(bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

uint32_t type4(std::string_view t) { return rd32(reinterpret_cast<const uint8_t*>(t.data())); }

}  // namespace

const fixtures& fx() { return g; }

bytes readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const std::string& path, const bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::vector<topBox> topBoxes(const bytes& b) {
  std::vector<topBox> out;
  size_t off = 0;
  while (b.size() - off >= 8) {
    uint64_t size = rd32(&b[off]);
    if (size == 1) size = uint64_t(rd32(&b[off + 8])) << 32 | rd32(&b[off + 12]);
    if (size < 8 || size > b.size() - off) break;
    out.push_back({rd32(&b[off + 4]), off, size_t(size)});
    off += size;
  }
  return out;
}

splitFile split(const bytes& file) {
  splitFile s;
  auto boxes = topBoxes(file);
  const uint8_t* p = file.data();
  for (size_t i = 0; i < boxes.size(); i++) {
    const auto& x = boxes[i];
    if (x.type == type4("ftyp") || x.type == type4("moov")) {
      s.init.insert(s.init.end(), p + x.off, p + x.off + x.size);
    } else if (x.type == type4("moof") && i + 1 < boxes.size() && boxes[i + 1].type == type4("mdat")) {
      const auto& m = boxes[i + 1];
      s.frags.push_back({bytes(p + x.off, p + x.off + x.size), bytes(p + m.off, p + m.off + m.size)});
      i++;
    }
  }
  return s;
}

runResult run(const std::string& cmd) {
  runResult r{-1, {}};
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void u8(bytes& b, uint8_t v) { b.push_back(v); }
void u16(bytes& b, uint16_t v) { put(b, v, 2); }
void u32(bytes& b, uint32_t v) { put(b, v, 4); }
void u64(bytes& b, uint64_t v) { put(b, v, 8); }

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes box(std::string_view type, const bytes& body) {
  bytes b;
  u32(b, uint32_t(body.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bytes box64(std::string_view type, const bytes& body) {
  bytes b;
  u32(b, 1);
  b.insert(b.end(), type.begin(), type.end());
  u64(b, body.size() + 16);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bytes fullBox(std::string_view type, uint8_t version, uint32_t flags, const bytes& body) {
  bytes b;
  u8(b, version);
  put(b, flags, 3);
  b.insert(b.end(), body.begin(), body.end());
  return box(type, b);
}

bytes trak(const trackSpec& t) {
  bytes tk;
  u32(tk, 0);
  u32(tk, 0);  // times
  u32(tk, t.id);
  u32(tk, 0);  // reserved
  u32(tk, 0);  // duration
  tk.resize(tk.size() + 60, 0);
  bytes md;
  if (t.timescale) {
    bytes m;
    u32(m, 0);
    u32(m, 0);
    u32(m, t.timescale);
    u32(m, 0);
    u32(m, 0);
    md = fullBox("mdhd", 0, 0, m);
  }
  bytes h;
  u32(h, 0);
  h.insert(h.end(), t.handler.begin(), t.handler.end());
  h.resize(h.size() + 12, 0);
  h.push_back(0);
  bytes entry;
  entry.resize(78, 0);
  if (!t.config.empty()) {
    auto c = box(t.configType, t.config);
    entry.insert(entry.end(), c.begin(), c.end());
  }
  bytes sd;
  u32(sd, 1);
  auto e = box(t.entry, entry);
  sd.insert(sd.end(), e.begin(), e.end());
  auto stbl = box("stbl", fullBox("stsd", 0, 0, sd));
  auto minf = box("minf", stbl);
  auto mdia = box("mdia", cat({md, fullBox("hdlr", 0, 0, h), minf}));
  return box("trak", cat({fullBox("tkhd", 0, 3, tk), mdia}));
}

bytes trex(uint32_t id, uint32_t dur, uint32_t size, uint32_t flags) {
  bytes b;
  u32(b, id);
  u32(b, 1);
  u32(b, dur);
  u32(b, size);
  u32(b, flags);
  return fullBox("trex", 0, 0, b);
}

bytes mvhd() {
  bytes b;
  u32(b, 0);
  u32(b, 0);
  u32(b, 1000);
  u32(b, 0);
  b.resize(b.size() + 76, 0);
  u32(b, 3);  // next track ID
  return fullBox("mvhd", 0, 0, b);
}

bytes ftyp() {
  bytes b{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'a', 'v', 'c', '1'};
  return box("ftyp", b);
}

bytes initOf(const std::vector<trackSpec>& tracks, const std::vector<bytes>& trexes) {
  bytes moov = mvhd();
  for (const auto& t : tracks) {
    auto tr = trak(t);
    moov.insert(moov.end(), tr.begin(), tr.end());
  }
  if (!trexes.empty()) {
    bytes mv;
    for (const auto& t : trexes) mv.insert(mv.end(), t.begin(), t.end());
    auto mvex = box("mvex", mv);
    moov.insert(moov.end(), mvex.begin(), mvex.end());
  }
  return cat({ftyp(), box("moov", moov)});
}

bytes moofOf(const fragSpec& f) {
  bytes mf;
  u32(mf, f.seq);
  bytes th;
  u32(th, f.track);
  for (auto v : f.tfhdFields) u32(th, v);
  bytes td;
  if (f.tfdtVer == 1) u64(td, f.tfdt);
  else u32(td, uint32_t(f.tfdt));
  bytes tr;
  u32(tr, f.count);
  for (auto v : f.trunFields) u32(tr, v);
  bytes traf;
  if (f.tfhd) traf = cat({traf, fullBox("tfhd", 0, f.tfhdFlags, th)});
  if (f.tfdtBox) traf = cat({traf, fullBox("tfdt", f.tfdtVer, 0, td)});
  traf = cat({traf, fullBox("trun", 0, f.trunFlags, tr)});
  bytes body;
  if (f.mfhd) body = fullBox("mfhd", 0, 0, mf);
  for (int i = 0; i < f.trafs; i++) body = cat({body, box("traf", traf)});
  return box("moof", body);
}

}  // namespace cliptest
