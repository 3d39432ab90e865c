// Clip previews and clip metadata, read from a finished clip file without loading it whole.
//
// A scan walks the file's top-level boxes with positioned reads: it reads the init (ftyp + moov)
// and every moof, and passes over every mdat by position. A preview is the clip's video-only
// init followed by one video key-frame fragment (the first at or after the wanted pre-roll in
// media time, else the clip's last key frame), renumbered as fragment 1 at decode time 0: a
// complete fragmented MP4 of at most `pvMaxBytes` that a decoder opens on its own. The same scan
// run to the end gives the codec string and the video duration.
//
// Nothing here writes, logs or keeps state; readers only read at positions, so previews and
// downloads of one clip run at once. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clips/clip_mp4.h"
#include "core/error.h"

namespace krv {

class clipAccess;

inline constexpr uint64_t pvMaxBytes = 524'288;
inline constexpr int64_t pvMaxFrags = 20'000;
inline constexpr int64_t pvMaxWantMS = 120'000;

inline const ErrorId errPreviewNoKey{"в клипе нет ключевого видеокадра"};
inline const ErrorId errPreviewNoFrag{"в клипе нет фрагментов"};
inline const ErrorId errPreviewLayout{"за moof нет mdat"};
inline const ErrorId errPreviewFrags{"слишком много фрагментов"};
// Not a malformed stream: the clip is fine, its key frame is only too large for a preview.
inline const ErrorId errPreviewTooLarge{"превью больше потолка"};
// The file ended inside bytes its own boxes announced (it shrank under the reader).
inline const ErrorId errClipFileShort{"файл клипа оборвался при чтении"};

// Positioned reads of one clip file.
class clipReaderAt {
 public:
  virtual ~clipReaderAt() = default;
  // Up to n bytes at off: fewer only where the file ends; an error for a failed read.
  virtual Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) const = 0;
};

// pread on a descriptor the caller keeps open.
class clipFDReader final : public clipReaderAt {
 public:
  explicit clipFDReader(int fd) : fd_(fd) {}
  Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) const override;

 private:
  int fd_;
};

// The picked fragment.
struct pvFrag {
  uint64_t moofOff = 0;
  uint64_t moofSize = 0;
  uint64_t mdatSize = 0;
  mp4Frag frag;
};

struct pvScan {
  std::vector<uint8_t> initRaw;
  mp4Init in;
  std::optional<pvFrag> pick;
  bool reached = false;  // the pick lies at or after the wanted moment
  int64_t frags = 0;     // video fragments seen
  uint64_t dur = 0;      // their durations, saturating
  bool done = false;     // the scan stopped at the pick
};

struct clipMeta {
  std::string Codec;
  int64_t DurationMS = 0;
};

struct clipPreview {
  std::vector<uint8_t> bytes;
  std::string codec;
};

// The box at pos of a file of fileSize bytes, checked against the fMP4 ceilings.
Result<mp4Box> pvBox(const clipReaderAt& r, uint64_t pos, uint64_t fileSize);
Result<pvScan> pvScanClip(const clipReaderAt& r, uint64_t fileSize, int64_t wantMS, bool stopAtPick);
Result<clipPreview> buildClipPreview(const clipReaderAt& r, uint64_t fileSize, int64_t wantMS);
Result<clipMeta> clipScanMeta(const clipReaderAt& r, uint64_t fileSize);

// The preview of clip `id`: opened through the manager (whose refusals are returned as they are),
// wanted at the event's stored pre-roll; the clip is closed on every path.
Result<clipPreview> previewFor(clipAccess& m, const std::string& id);

}  // namespace krv
