// Fragmented MP4 boxes: the small reader and rewriter that every clip component uses.
//
// It reads box headers inside a byte buffer, parses an init segment (ftyp + moov) into its
// track list and video codec string, parses one moof into the facts recording needs, and cuts
// every track but the video track out of an init. It never looks at sample data and keeps no
// state: every function is pure over the bytes it is given and safe from any thread.
//
// All size arithmetic is done in 64 bits with explicit fit checks, so a hostile box never makes
// a read leave the buffer. Every error wraps errStreamBad (see mp4Error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace krv {

using bytesView = std::span<const uint8_t>;

constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

inline constexpr uint32_t boxFtyp = fourCC("ftyp"), boxMoov = fourCC("moov"), boxMoof = fourCC("moof"),
                          boxMdat = fourCC("mdat"), boxMfhd = fourCC("mfhd"), boxTraf = fourCC("traf"),
                          boxTfhd = fourCC("tfhd"), boxTfdt = fourCC("tfdt"), boxTrun = fourCC("trun"),
                          boxTrak = fourCC("trak"), boxTkhd = fourCC("tkhd"), boxMdia = fourCC("mdia"),
                          boxMdhd = fourCC("mdhd"), boxHdlr = fourCC("hdlr"), boxMinf = fourCC("minf"),
                          boxStbl = fourCC("stbl"), boxStsd = fourCC("stsd"), boxMvex = fourCC("mvex"),
                          boxTrex = fourCC("trex"), boxAvcC = fourCC("avcC"), boxHvcC = fourCC("hvcC");

// Box ceilings (total size, header included) for boxes read from a stream or a file.
inline constexpr uint64_t mp4MdatMax = 8'388'624;  // 8 MiB of payload plus a 16-byte header
inline constexpr uint64_t mp4BoxMax = 65'536;      // every other box
inline constexpr uint64_t mp4InitMax = 65'536;     // ftyp and moov together
// Per fragment: at most this many samples and this many sample bytes.
inline constexpr uint64_t mp4SamplesMax = 8'388'608;
inline constexpr uint64_t mp4BytesMax = 8'388'608;

// The ceiling for a box of this type.
constexpr uint64_t mp4Ceiling(uint32_t type) { return type == boxMdat ? mp4MdatMax : mp4BoxMax; }

inline const ErrorId errStreamBad{"поток fMP4 некорректен"};
// Own texts of the stream errors; build the error itself with mp4Error, which prefixes
// errStreamBad's text and wraps it.
inline const ErrorId errMP4Box{"бокс выходит за границу или короче заголовка"};
inline const ErrorId errMP4SizeZero{"бокс «до конца потока» (size 0)"};
inline const ErrorId errMP4TooBig{"бокс больше потолка"};
inline const ErrorId errMP4NotMoof{"ожидался moof"};
inline const ErrorId errMP4Traf{"во фрагменте не один traf"};
inline const ErrorId errMP4BaseOff{"фрагмент с base_data_offset"};
inline const ErrorId errMP4NoTfhd{"во фрагменте нет tfhd"};
inline const ErrorId errMP4NoTfdt{"во фрагменте нет tfdt"};
inline const ErrorId errMP4NoMfhd{"во фрагменте нет mfhd"};
inline const ErrorId errMP4Field{"поле за границей бокса"};
inline const ErrorId errMP4NoVideo{"в init нет видеотрека"};
inline const ErrorId errMP4NoMoov{"в init нет ftyp или moov"};
inline const ErrorId errMP4Timescale{"у трека нулевой timescale"};
inline const ErrorId errMP4Samples{"сэмплов или их байтов больше, чем помещается в mdat"};
inline const ErrorId errMP4TfdtBack{"tfdt видео меньше, чем у прошлого видеофрагмента соединения"};

// "поток fMP4 некорректен: <own text>"; is(errStreamBad) and is(id) both hold.
Error mp4Error(const ErrorId& id);
inline std::unexpected<Error> mp4Fail(const ErrorId& id) { return std::unexpected<Error>(mp4Error(id)); }

struct mp4Track {
  uint32_t ID = 0;
  uint32_t Timescale = 0;  // 0 when mdhd is missing or empty
  std::string Handler;     // "vide", "soun", ... or empty
  std::string Entry;       // first sample entry of stsd ("avc1", "mp4a", ...) or empty
  std::string Codec;       // codec string, else Entry
  bool HasTrex = false;
  uint32_t DefDur = 0, DefSize = 0, DefFlags = 0;
};

struct mp4Init {
  std::vector<mp4Track> Tracks;  // in trak order
  uint32_t Video = 0;            // ID of the first "vide" track
  std::string Codec;             // that track's Codec

  // The first track with this ID (IDs are unique in a well-formed init).
  const mp4Track* track(uint32_t id) const {
    for (const auto& t : Tracks)
      if (t.ID == id) return &t;
    return nullptr;
  }
  // The track Video and Codec come from: the first "vide" track.
  const mp4Track* videoTrack() const {
    for (const auto& t : Tracks)
      if (t.Handler == "vide") return &t;
    return nullptr;
  }
};

struct mp4Frag {
  uint32_t Seq = 0;
  uint32_t Track = 0;
  uint8_t TfdtVer = 0;  // 1: 64-bit decode time, otherwise 32-bit
  uint64_t Tfdt = 0;
  uint32_t Samples = 0;
  uint64_t Dur = 0;    // saturating
  uint64_t Bytes = 0;  // payload the following mdat must hold at least
  bool Key = false;
  size_t seqPos = 0;   // offset in the moof of mfhd's 4-byte sequence number
  size_t tfdtPos = 0;  // offset in the moof of tfdt's decode time (4 or 8 bytes by TfdtVer)
};

struct mp4Box {
  uint32_t type = 0;
  uint32_t hdr = 0;   // 8 or 16
  uint64_t size = 0;  // total, header included
};

struct mp4Found {
  size_t body = 0;  // start of the body (after the header)
  size_t end = 0;   // end of the box
  bool found = false;
};

// Header of the box at off inside the region [off, end) of b. No per-type ceiling here.
Result<mp4Box> mp4Header(bytesView b, size_t off, size_t end);
// First box of `type` among the sibling boxes of [from, to).
Result<mp4Found> mp4Child(bytesView b, size_t from, size_t to, uint32_t type);

Result<mp4Init> parseInit(bytesView init);
Result<mp4Track> parseTrak(bytesView b, size_t from, size_t to);
std::string avcCodecString(std::string_view entry, bytesView avcC);
std::string hevcCodecString(std::string_view entry, bytesView hvcC);
// A new init segment with only the video track (its trak and trex).
Result<std::vector<uint8_t>> stripAudio(bytesView init);
// The new body of the moov whose body is [from, to), keeping only track `video`.
Result<std::vector<uint8_t>> stripMoov(bytesView b, size_t from, size_t to, uint32_t video);
// b holds exactly one moof box; `in` is the parsed init of its stream.
Result<mp4Frag> parseFragment(bytesView moof, const mp4Init& in);

// Big-endian helpers shared by the clip code (callers check bounds).
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void putBe64(uint8_t* p, uint64_t v) {
  putBe32(p, uint32_t(v >> 32));
  putBe32(p + 4, uint32_t(v));
}

}  // namespace krv
