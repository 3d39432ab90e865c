#include "clips/clip_preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clips/clip_serve.h"

namespace krv {

namespace {

uint64_t satAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Exactly n bytes at off: the read's own error, or errClipFileShort when the file ends sooner.
Status readExact(const clipReaderAt& r, uint64_t off, uint8_t* p, size_t n) {
  auto got = r.readAt(off, p, n);
  if (!got) return fail(got.error());
  if (*got < n) return fail(errClipFileShort);
  return {};
}

// Whether a key frame at decode time `tfdt` lies at or after the wanted moment, measured from
// the first video fragment's decode time `ref`.
bool reachedAt(uint64_t tfdt, uint64_t ref, int64_t wantMS, uint32_t timescale) {
  if (wantMS <= 0) return true;
  const uint64_t d = tfdt > ref ? tfdt - ref : 0;
  if (d > UINT64_MAX / 1000) return true;
  return d * 1000 >= uint64_t(std::min(wantMS, pvMaxWantMS)) * timescale;
}

}  // namespace

Result<size_t> clipFDReader::readAt(uint64_t off, uint8_t* p, size_t n) const {
  size_t done = 0;
  while (done < n) {
    if (off + done > uint64_t(INT64_MAX)) break;
    ssize_t r = ::pread(fd_, p + done, n - done, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::lastOS("чтение клипа"));
    if (r == 0) break;
    done += size_t(r);
  }
  return done;
}

Result<mp4Box> pvBox(const clipReaderAt& r, uint64_t pos, uint64_t fileSize) {
  if (pos >= fileSize || fileSize - pos < 8) return mp4Fail(errMP4Box);
  uint8_t h[16];
  const size_t avail = size_t(std::min<uint64_t>(16, fileSize - pos));
  if (auto st = readExact(r, pos, h, avail); !st) return fail(st.error());
  mp4Box b{be32(h + 4), 8, be32(h)};
  if (b.size == 0) return mp4Fail(errMP4SizeZero);
  if (b.size == 1) {
    if (avail < 16) return mp4Fail(errMP4Box);
    b.hdr = 16;
    b.size = be64(h + 8);
  }
  if (b.size < b.hdr || b.size > fileSize - pos) return mp4Fail(errMP4Box);
  if (b.size > mp4Ceiling(b.type)) return mp4Fail(errMP4TooBig);
  return b;
}

Result<pvScan> pvScanClip(const clipReaderAt& r, uint64_t fileSize, int64_t wantMS, bool stopAtPick) {
  pvScan s;
  bool parsed = false, haveRef = false;
  uint64_t ref = 0;
  uint32_t timescale = 0;
  std::vector<uint8_t> moof;  // one buffer for every moof of the file
  uint64_t pos = 0;
  while (pos < fileSize) {
    auto b = pvBox(r, pos, fileSize);
    if (!b) return fail(b.error());
    if (b->type == boxFtyp || b->type == boxMoov) {
      if (parsed || s.initRaw.size() + b->size > mp4InitMax) return mp4Fail(errMP4TooBig);
      const size_t at = s.initRaw.size();
      s.initRaw.resize(at + size_t(b->size));
      if (auto st = readExact(r, pos, s.initRaw.data() + at, size_t(b->size)); !st) return fail(st.error());
    } else if (b->type == boxMoof) {
      if (!parsed) {
        auto in = parseInit(s.initRaw);
        if (!in) return fail(in.error());
        s.in = std::move(*in);
        if (const mp4Track* v = s.in.videoTrack()) timescale = v->Timescale;
        parsed = true;
      }
      moof.resize(size_t(b->size));
      if (auto st = readExact(r, pos, moof.data(), moof.size()); !st) return fail(st.error());
      auto f = parseFragment(moof, s.in);
      if (!f) return fail(f.error());
      const uint64_t next = pos + b->size;
      if (fileSize - next < 8) return mp4Fail(errPreviewLayout);
      auto m = pvBox(r, next, fileSize);
      if (!m) return fail(m.error());
      if (m->type != boxMdat) return mp4Fail(errPreviewLayout);
      if (f->Track == s.in.Video) {
        if (++s.frags > pvMaxFrags) return mp4Fail(errPreviewFrags);
        if (!haveRef) ref = f->Tfdt, haveRef = true;
        s.dur = satAdd(s.dur, f->Dur);
        if (f->Key && !s.reached) {
          s.pick = pvFrag{pos, b->size, m->size, *f};
          s.reached = reachedAt(f->Tfdt, ref, wantMS, timescale);
          if (s.reached && stopAtPick) {
            s.done = true;
            return s;
          }
        }
      }
      pos = next + m->size;
      continue;
    }
    pos += b->size;
  }
  if (!parsed) return mp4Fail(errPreviewNoFrag);
  return s;
}

Result<clipPreview> buildClipPreview(const clipReaderAt& r, uint64_t fileSize, int64_t wantMS) {
  auto s = pvScanClip(r, fileSize, wantMS, true);
  if (!s) return fail(s.error());
  if (!s->pick) return mp4Fail(errPreviewNoKey);
  auto init = stripAudio(s->initRaw);
  if (!init) return fail(init.error());
  const pvFrag& p = *s->pick;
  const uint64_t total = init->size() + p.moofSize + p.mdatSize;
  if (total > pvMaxBytes) return fail(errPreviewTooLarge);

  clipPreview out;
  out.bytes = std::move(*init);
  const size_t moofAt = out.bytes.size();
  out.bytes.resize(size_t(total));
  if (auto st = readExact(r, p.moofOff, out.bytes.data() + moofAt, size_t(p.moofSize)); !st) return fail(st.error());
  // The fragment was parsed from these very bytes, so both field positions lie inside them.
  putBe32(out.bytes.data() + moofAt + p.frag.seqPos, 1);
  if (p.frag.TfdtVer == 1)
    putBe64(out.bytes.data() + moofAt + p.frag.tfdtPos, 0);
  else
    putBe32(out.bytes.data() + moofAt + p.frag.tfdtPos, 0);
  if (auto st = readExact(r, p.moofOff + p.moofSize, out.bytes.data() + moofAt + p.moofSize, size_t(p.mdatSize)); !st)
    return fail(st.error());
  out.codec = s->in.Codec;
  return out;
}

Result<clipMeta> clipScanMeta(const clipReaderAt& r, uint64_t fileSize) {
  auto s = pvScanClip(r, fileSize, 0, false);
  if (!s) return fail(s.error());
  clipMeta m;
  m.Codec = s->in.Codec;
  const mp4Track* v = s->in.videoTrack();
  const uint32_t ts = v ? v->Timescale : 0;
  if (ts != 0 && s->dur <= 9'223'372'036'854'775ULL) m.DurationMS = int64_t(s->dur * 1000 / ts);
  return m;
}

Result<clipPreview> previewFor(clipAccess& m, const std::string& id) {
  auto c = m.openForRead(id);
  if (!c) return fail(c.error());
  struct stat st{};
  if (::fstat(c->fd(), &st) != 0) return fail(Error::lastOS("клип"));
  const int64_t pre = m.storedPreMS(id);
  return buildClipPreview(clipFDReader(c->fd()), uint64_t(st.st_size), pre);
}

}  // namespace krv
