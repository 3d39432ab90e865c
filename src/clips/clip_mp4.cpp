#include "clips/clip_mp4.h"

#include <limits>

namespace krv {

namespace {

constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();

uint64_t satAdd(uint64_t a, uint64_t b) { return a > u64max - b ? u64max : a + b; }
uint64_t satMul(uint64_t a, uint64_t b) { return (a != 0 && b > u64max / a) ? u64max : a * b; }

std::string typeText(uint32_t t) {
  std::string s(4, ' ');
  s[0] = char(t >> 24);
  s[1] = char(t >> 16);
  s[2] = char(t >> 8);
  s[3] = char(t);
  return s;
}

uint32_t flags24(const uint8_t* p) { return uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// Walks the sibling boxes of [from, to), calling fn(box, start, body, end) for each; fn returns a
// Status to stop with an error. A malformed box ends the walk with its error.
template <class F>
Status walk(bytesView b, size_t from, size_t to, F&& fn) {
  size_t off = from;
  while (off < to) {
    auto h = mp4Header(b, off, to);
    if (!h) return fail(h.error());
    size_t end = off + size_t(h->size);
    if (auto st = fn(*h, off, off + h->hdr, end); !st) return st;
    off = end;
  }
  return {};
}

}  // namespace

Error mp4Error(const ErrorId& id) {
  Error e = Error::withCause(std::string(errStreamBad.text) + ": " + std::string(id.text), Error(errStreamBad));
  e.setId(id);
  return e;
}

Result<mp4Box> mp4Header(bytesView b, size_t off, size_t end) {
  if (off > end || end > b.size() || end - off < 8) return mp4Fail(errMP4Box);
  const uint8_t* p = b.data() + off;
  uint64_t size = be32(p);
  mp4Box box{be32(p + 4), 8, size};
  if (size == 0) return mp4Fail(errMP4SizeZero);
  if (size == 1) {
    if (end - off < 16) return mp4Fail(errMP4Box);
    box.hdr = 16;
    box.size = be64(p + 8);
  }
  // Compared as unsigned 64-bit values before anything is narrowed.
  if (box.size < box.hdr || box.size > uint64_t(end - off)) return mp4Fail(errMP4Box);
  return box;
}

Result<mp4Found> mp4Child(bytesView b, size_t from, size_t to, uint32_t type) {
  // Stops at the first match, so boxes after it are never judged; an error before it wins.
  size_t off = from;
  while (off < to) {
    auto h = mp4Header(b, off, to);
    if (!h) return fail(h.error());
    size_t end = off + size_t(h->size);
    if (h->type == type) return mp4Found{off + h->hdr, end, true};
    off = end;
  }
  return mp4Found{};
}

std::string avcCodecString(std::string_view entry, bytesView c) {
  if (c.size() < 4) return std::string(entry);
  return fmt::format("{}.{:02x}{:02x}{:02x}", entry, c[1], c[2], c[3]);
}

std::string hevcCodecString(std::string_view entry, bytesView c) {
  if (c.size() < 13) return std::string(entry);
  uint8_t b1 = c[1];
  unsigned space = b1 >> 6, tier = (b1 >> 5) & 1, profile = b1 & 0x1f;
  uint32_t compat = be32(c.data() + 2);
  uint32_t rev = 0;
  for (int i = 0; i < 32; i++)
    if (compat & (1u << i)) rev |= 1u << (31 - i);
  std::string s(entry);
  s += '.';
  if (space >= 1 && space <= 3) s += char('A' + space - 1);
  s += fmt::format("{}.{:X}.{}{}", profile, rev, tier ? 'H' : 'L', unsigned(c[12]));
  int last = 5;
  while (last >= 0 && c[6 + last] == 0) last--;
  for (int i = 0; i <= last; i++) s += fmt::format(".{:X}", unsigned(c[6 + i]));
  return s;
}

Result<mp4Track> parseTrak(bytesView b, size_t from, size_t to) {
  mp4Track t;
  auto tkhd = mp4Child(b, from, to, boxTkhd);
  if (!tkhd) return fail(tkhd.error());
  if (!tkhd->found) return mp4Fail(errMP4Field);
  {
    size_t n = tkhd->end - tkhd->body;
    if (n < 1) return mp4Fail(errMP4Field);
    const uint8_t* p = b.data() + tkhd->body;
    if (p[0] == 1) {
      if (n < 24) return mp4Fail(errMP4Field);
      t.ID = be32(p + 20);
    } else {
      if (n < 16) return mp4Fail(errMP4Field);
      t.ID = be32(p + 12);
    }
  }
  auto mdia = mp4Child(b, from, to, boxMdia);
  if (!mdia) return fail(mdia.error());
  if (!mdia->found) return mp4Fail(errMP4Field);

  auto mdhd = mp4Child(b, mdia->body, mdia->end, boxMdhd);
  if (!mdhd) return fail(mdhd.error());
  if (mdhd->found && mdhd->end > mdhd->body) {
    size_t n = mdhd->end - mdhd->body;
    const uint8_t* p = b.data() + mdhd->body;
    if (p[0] == 1) {
      if (n < 24) return mp4Fail(errMP4Field);
      t.Timescale = be32(p + 20);
    } else {
      if (n < 16) return mp4Fail(errMP4Field);
      t.Timescale = be32(p + 12);
    }
  }
  auto hdlr = mp4Child(b, mdia->body, mdia->end, boxHdlr);
  if (!hdlr) return fail(hdlr.error());
  if (hdlr->found) {
    if (hdlr->end - hdlr->body < 12) return mp4Fail(errMP4Field);
    t.Handler = typeText(be32(b.data() + hdlr->body + 8));
  }

  auto minf = mp4Child(b, mdia->body, mdia->end, boxMinf);
  if (!minf) return fail(minf.error());
  if (!minf->found) return t;
  auto stbl = mp4Child(b, minf->body, minf->end, boxStbl);
  if (!stbl) return fail(stbl.error());
  if (!stbl->found) return t;
  auto stsd = mp4Child(b, stbl->body, stbl->end, boxStsd);
  if (!stsd) return fail(stsd.error());
  if (!stsd->found) return t;
  if (stsd->end - stsd->body < 8) return mp4Fail(errMP4Field);
  size_t entryAt = stsd->body + 8;
  if (entryAt >= stsd->end) return t;
  auto entry = mp4Header(b, entryAt, stsd->end);
  if (!entry) return fail(entry.error());
  t.Entry = typeText(entry->type);
  t.Codec = t.Entry;
  if (t.Handler != "vide") return t;

  size_t entryEnd = entryAt + size_t(entry->size);
  size_t cfg = entryAt + entry->hdr + 78;
  if (cfg > entryEnd) return mp4Fail(errMP4Field);
  uint32_t want = 0;
  if (entry->type == fourCC("avc1") || entry->type == fourCC("avc3")) want = boxAvcC;
  if (entry->type == fourCC("hev1") || entry->type == fourCC("hvc1")) want = boxHvcC;
  if (!want) return t;
  auto conf = mp4Child(b, cfg, entryEnd, want);
  if (!conf) return fail(conf.error());
  if (conf->found) {
    bytesView body = b.subspan(conf->body, conf->end - conf->body);
    t.Codec = want == boxAvcC ? avcCodecString(t.Entry, body) : hevcCodecString(t.Entry, body);
  }
  return t;
}

Result<mp4Init> parseInit(bytesView b) {
  if (b.size() > mp4InitMax) return mp4Fail(errMP4TooBig);
  bool ftyp = false;
  mp4Found moov;
  auto st = walk(b, 0, b.size(), [&](const mp4Box& h, size_t, size_t body, size_t end) -> Status {
    if (h.type == boxFtyp) ftyp = true;
    if (h.type == boxMoov && !moov.found) moov = {body, end, true};
    return {};
  });
  if (!st) return fail(st.error());
  if (!ftyp || !moov.found) return mp4Fail(errMP4NoMoov);

  mp4Init in;
  st = walk(b, moov.body, moov.end, [&](const mp4Box& h, size_t, size_t body, size_t end) -> Status {
    if (h.type != boxTrak) return {};
    auto t = parseTrak(b, body, end);
    if (!t) return fail(t.error());
    in.Tracks.push_back(std::move(*t));
    return {};
  });
  if (!st) return fail(st.error());

  auto mvex = mp4Child(b, moov.body, moov.end, boxMvex);
  if (!mvex) return fail(mvex.error());
  if (mvex->found) {
    st = walk(b, mvex->body, mvex->end, [&](const mp4Box& h, size_t, size_t body, size_t end) -> Status {
      if (h.type != boxTrex) return {};
      if (end - body < 24) return mp4Fail(errMP4Field);
      const uint8_t* p = b.data() + body;
      uint32_t id = be32(p + 4);
      for (auto& t : in.Tracks) {
        if (t.ID != id) continue;
        t.HasTrex = true;
        t.DefDur = be32(p + 12);
        t.DefSize = be32(p + 16);
        t.DefFlags = be32(p + 20);
      }
      return {};
    });
    if (!st) return fail(st.error());
  }

  for (const auto& t : in.Tracks)
    if (t.Timescale == 0) return mp4Fail(errMP4Timescale);
  for (const auto& t : in.Tracks) {
    if (t.Handler == "vide") {
      in.Video = t.ID;
      in.Codec = t.Codec;
      return in;
    }
  }
  return mp4Fail(errMP4NoVideo);
}

Result<std::vector<uint8_t>> stripMoov(bytesView b, size_t from, size_t to, uint32_t video) {
  std::vector<uint8_t> out;
  out.reserve(to - from);
  auto st = walk(b, from, to, [&](const mp4Box& h, size_t start, size_t body, size_t end) -> Status {
    if (h.type == boxTrak) {
      auto t = parseTrak(b, body, end);
      if (!t) return fail(t.error());
      if (t->ID == video) out.insert(out.end(), b.begin() + start, b.begin() + end);
      return {};
    }
    if (h.type == boxMvex) {
      size_t at = out.size();
      out.resize(at + 8);
      auto inner = walk(b, body, end, [&](const mp4Box& c, size_t cs, size_t cb, size_t ce) -> Status {
        if (c.type == boxTrex) {
          if (ce - cb < 8) return mp4Fail(errMP4Field);
          if (be32(b.data() + cb + 4) != video) return {};
        }
        out.insert(out.end(), b.begin() + cs, b.begin() + ce);
        return {};
      });
      if (!inner) return inner;
      putBe32(out.data() + at, uint32_t(out.size() - at));
      putBe32(out.data() + at + 4, boxMvex);
      return {};
    }
    out.insert(out.end(), b.begin() + start, b.begin() + end);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<uint8_t>> stripAudio(bytesView b) {
  auto in = parseInit(b);
  if (!in) return fail(in.error());
  std::vector<uint8_t> out;
  out.reserve(b.size());
  bool moovDone = false;
  auto st = walk(b, 0, b.size(), [&](const mp4Box& h, size_t start, size_t body, size_t end) -> Status {
    if (h.type != boxMoov) {
      out.insert(out.end(), b.begin() + start, b.begin() + end);
      return {};
    }
    // Only the first moov is the movie; later ones are ignored by parseInit and are not copied,
    // so a player never sees a second, unstripped movie.
    if (moovDone) return {};
    moovDone = true;
    auto m = stripMoov(b, body, end, in->Video);
    if (!m) return fail(m.error());
    uint8_t hdr[8];
    putBe32(hdr, uint32_t(m->size() + 8));
    putBe32(hdr + 4, boxMoov);
    out.insert(out.end(), hdr, hdr + 8);
    out.insert(out.end(), m->begin(), m->end());
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<mp4Frag> parseFragment(bytesView b, const mp4Init& in) {
  if (b.size() > mp4BoxMax) return mp4Fail(errMP4TooBig);
  auto top = mp4Header(b, 0, b.size());
  if (!top || top->type != boxMoof || top->size != b.size()) return mp4Fail(errMP4NotMoof);

  mp4Frag f;
  bool mfhd = false;
  int trafs = 0;
  size_t trafBody = 0, trafEnd = 0;
  auto st = walk(b, top->hdr, b.size(), [&](const mp4Box& h, size_t, size_t body, size_t end) -> Status {
    if (h.type == boxMfhd) {
      if (end - body < 8) return mp4Fail(errMP4Field);
      mfhd = true;
      f.seqPos = body + 4;
      f.Seq = be32(b.data() + f.seqPos);
    } else if (h.type == boxTraf) {
      trafs++;
      trafBody = body;
      trafEnd = end;
    }
    return {};
  });
  if (!st) return fail(st.error());
  if (trafs != 1) return mp4Fail(errMP4Traf);
  if (!mfhd) return mp4Fail(errMP4NoMfhd);

  bool tfhd = false, tfdt = false, firstTrun = true;
  bool hasDefDur = false, hasDefSize = false, hasDefFlags = false, hasFirst = false;
  uint32_t defDur = 0, defSize = 0, defFlags = 0, firstFlags = 0;
  const mp4Track* track = nullptr;
  uint64_t samples = 0;

  st = walk(b, trafBody, trafEnd, [&](const mp4Box& h, size_t, size_t body, size_t end) -> Status {
    const uint8_t* p = b.data();
    if (h.type == boxTfhd) {
      if (end - body < 8) return mp4Fail(errMP4Field);
      uint32_t fl = flags24(p + body);
      if (fl & 0x000001) return mp4Fail(errMP4BaseOff);
      tfhd = true;
      f.Track = be32(p + body + 4);
      track = in.track(f.Track);
      hasDefDur = hasDefSize = hasDefFlags = false;
      size_t at = body + 8;
      auto take = [&](uint32_t bit, bool* has, uint32_t* v) -> bool {
        if (!(fl & bit)) return true;
        if (end - at < 4) return false;
        if (has) {
          *has = true;
          *v = be32(p + at);
        }
        at += 4;
        return true;
      };
      if (!take(0x000002, nullptr, nullptr) || !take(0x000008, &hasDefDur, &defDur) ||
          !take(0x000010, &hasDefSize, &defSize) || !take(0x000020, &hasDefFlags, &defFlags))
        return mp4Fail(errMP4Field);
    } else if (h.type == boxTfdt) {
      if (end - body < 8) return mp4Fail(errMP4Field);
      tfdt = true;
      f.TfdtVer = p[body];
      f.tfdtPos = body + 4;
      if (f.TfdtVer == 1) {
        if (end - body < 12) return mp4Fail(errMP4Field);
        f.Tfdt = be64(p + f.tfdtPos);
      } else {
        f.Tfdt = be32(p + f.tfdtPos);
      }
    } else if (h.type == boxTrun) {
      if (!tfhd) return mp4Fail(errMP4NoTfhd);
      if (end - body < 8) return mp4Fail(errMP4Field);
      uint32_t fl = flags24(p + body);
      uint64_t count = be32(p + body + 4);
      size_t at = body + 8;
      if (fl & 0x000001) {
        if (end - at < 4) return mp4Fail(errMP4Field);
        at += 4;
      }
      if (fl & 0x000004) {
        if (end - at < 4) return mp4Fail(errMP4Field);
        if (firstTrun) {
          hasFirst = true;
          firstFlags = be32(p + at);
        }
        at += 4;
      }
      const bool sDur = fl & 0x100, sSize = fl & 0x200, sFlags = fl & 0x400, sCto = fl & 0x800;
      const uint64_t rec = 4 * (uint64_t(sDur) + sSize + sFlags + sCto);
      const uint64_t room = end - at;
      if (rec != 0 && count > room / rec) return mp4Fail(errMP4Field);
      if (samples + count > mp4SamplesMax) return mp4Fail(errMP4Samples);
      samples += count;

      uint32_t dDur = hasDefDur ? defDur : (track && track->HasTrex ? track->DefDur : 0);
      uint32_t dSize = hasDefSize ? defSize : (track && track->HasTrex ? track->DefSize : 0);
      if (!sSize) {
        f.Bytes += count * dSize;  // count <= 2^23, size < 2^32: no overflow
        if (f.Bytes > mp4BytesMax) return mp4Fail(errMP4Samples);
      }
      if (!sDur) f.Dur = satAdd(f.Dur, satMul(count, dDur));
      if (sDur || sSize || (sFlags && firstTrun && !hasFirst && count > 0)) {
        const uint8_t* r = p + at;
        for (uint64_t i = 0; i < count; i++, r += rec) {
          size_t k = 0;
          if (sDur) f.Dur = satAdd(f.Dur, be32(r + 4 * k++));
          if (sSize) {
            f.Bytes += be32(r + 4 * k++);
            if (f.Bytes > mp4BytesMax) return mp4Fail(errMP4Samples);
          }
          if (sFlags && i == 0 && firstTrun && !hasFirst) {
            hasFirst = true;
            firstFlags = be32(r + 4 * k);
          }
          if (!sDur && !sSize) break;  // only the first sample's flags were wanted
        }
      }
      firstTrun = false;
    }
    return {};
  });
  if (!st) return fail(st.error());
  if (!tfhd) return mp4Fail(errMP4NoTfhd);
  if (!tfdt) return mp4Fail(errMP4NoTfdt);

  f.Samples = uint32_t(samples);
  uint32_t first = 0;
  if (hasFirst) first = firstFlags;
  else if (hasDefFlags) first = defFlags;
  else if (track && track->HasTrex) first = track->DefFlags;
  f.Key = (first & 0x10000) == 0;
  return f;
}

}  // namespace krv
