// Test support for the clip tests: fixtures made once per test binary run by Debian's ffmpeg
// (a GoogleTest environment, see fixtures_test.cpp), an independent top-level box walker (not
// the product's reader), a small box builder for boxes no encoder writes, and process helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cliptest {

using bytes = std::vector<uint8_t>;

// Paths of the generated fixtures (empty before the environment has run).
struct fixtures {
  std::string dir;      // the shared, read-only fixture folder
  std::string scratch;  // this process's own temporary folder, removed at the end
  std::string h264;     // 640x360, 15 fps, 12 s, 1-s GOPs, one fragment per GOP, avc1.64001f
  std::string h265;     // the same as HEVC, tagged hvc1
  std::string audio;    // H.264 plus AAC, one traf per moof
  std::string twoTraf;  // H.264 plus AAC without separate moofs: two trafs per moof
  std::string baseOff;  // H.264 without default-base-is-moof: tfhd with base data offset
};
const fixtures& fx();

bytes readAll(const std::string& path);
void writeAll(const std::string& path, const bytes& b);

// Top-level boxes of a file, by an independent walker (32-bit and 64-bit sizes only).
struct topBox {
  uint32_t type;
  size_t off, size;
};
std::vector<topBox> topBoxes(const bytes& b);

// A fixture split into its init (ftyp + moov bytes) and its moof/mdat pairs.
struct splitFile {
  bytes init;
  struct pair {
    bytes moof, mdat;
  };
  std::vector<pair> frags;
};
splitFile split(const bytes& file);

// Runs a shell command; returns its exit status and captured standard output.
struct runResult {
  int status;
  std::string out;
};
runResult run(const std::string& cmd);

// Box builder.
void u8(bytes& b, uint8_t v);
void u16(bytes& b, uint16_t v);
void u32(bytes& b, uint32_t v);
void u64(bytes& b, uint64_t v);
bytes cat(std::initializer_list<bytes> parts);
bytes box(std::string_view type, const bytes& body);
bytes box64(std::string_view type, const bytes& body);  // size 1 with a 64-bit size
bytes fullBox(std::string_view type, uint8_t version, uint32_t flags, const bytes& body);

// A complete track: tkhd, mdia(mdhd, hdlr, minf(stbl(stsd(entry)))).
struct trackSpec {
  uint32_t id = 1;
  std::string handler = "vide";
  uint32_t timescale = 90000;  // 0: no mdhd at all
  std::string entry = "avc1";
  bytes config;                // avcC / hvcC body; empty: no configuration box
  std::string configType = "avcC";
};
bytes trak(const trackSpec& t);
bytes trex(uint32_t id, uint32_t dur, uint32_t size, uint32_t flags);
bytes mvhd();
bytes ftyp();
// ftyp + moov(mvhd, traks, mvex(trexes)) (mvex left out when no trex is given).
bytes initOf(const std::vector<trackSpec>& tracks, const std::vector<bytes>& trexes);

// A moof with one traf: mfhd(seq), tfhd(track, flags, defaults), tfdt, one trun.
struct fragSpec {
  uint32_t seq = 1;
  uint32_t track = 1;
  uint32_t tfhdFlags = 0x020000;  // default-base-is-moof
  std::vector<uint32_t> tfhdFields;  // values for the optional tfhd fields, in order
  uint8_t tfdtVer = 1;
  uint64_t tfdt = 0;
  uint32_t trunFlags = 0;
  uint32_t count = 0;
  std::vector<uint32_t> trunFields;  // data offset / first flags, then the sample records
  int trafs = 1;
  bool mfhd = true, tfhd = true, tfdtBox = true;
};
bytes moofOf(const fragSpec& f);

}  // namespace cliptest
