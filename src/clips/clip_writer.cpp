#include "clips/clip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"

namespace krv {

void clipSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

uint64_t clipTrackBase(uint64_t videoBase, uint32_t videoTS, uint32_t trackTS) {
  if (videoTS == 0) return 0;
  unsigned __int128 num = (unsigned __int128)videoBase * trackTS;
  unsigned __int128 r = (num + videoTS / 2) / videoTS;  // unsigned: halves round up, away from zero
  if (r > (unsigned __int128)1 << 63) return 0;
  return uint64_t(r);
}

clipWriter::clipWriter(std::string id, std::shared_ptr<clipFS> fs, std::function<void()> release,
                       finishedFn finished)
    : id_(std::move(id)), fs_(std::move(fs)), release_(std::move(release)), finished_(std::move(finished)) {
  q_.resize(clipQueueStart);
  batch_.resize(clipWriteBatch);
  iov_.reserve(2 * clipWriteBatch);
  moofAt_.reserve(clipWriteBatch);
}

clipWriter::~clipWriter() {
}

bool clipWriter::enqueue(clipLoan bytes, const frag& f) {
  const size_t n = bytes.size();
  if (queued_.load() + n > limit) return false;
  bool wake = false;
  {
    std::lock_guard lk(qmu_);
    if (qLen_ == q_.size()) {
      if (q_.size() >= clipQueueItems) return false;
      std::vector<clipItem> bigger(std::min(q_.size() * 2, clipQueueItems));
      for (size_t i = 0; i < qLen_; i++) bigger[i] = std::move(q_[(qHead_ + i) % q_.size()]);
      q_ = std::move(bigger);
      qHead_ = 0;
    }
    clipItem& slot = q_[(qHead_ + qLen_) % q_.size()];
    slot.loan = std::move(bytes);
    slot.f = f;
    if (!sentInit_) {
      slot.init = init;
      slot.in = in;
      slot.base = base;
    }
    wake = !writeDue() && (qLen_ + 1 >= clipWriteBatch || qBytes_ + n >= clipWriteBuf);
    qLen_++;
    qBytes_ += n;
    queued_ += n;
  }
  sentInit_ = true;
  if (wake) qcv_.notify_one();
  return true;
}

bool clipWriter::sendFinish(clipFinish fin) {
  {
    std::lock_guard lk(qmu_);
    if (finSent_) return false;
    finSent_ = true;
    fin_ = std::move(fin);
  }
  qcv_.notify_one();
  return true;
}

void clipWriter::recycle(clipItem& it) {
  queued_ -= it.loan.size();
  it.loan.release();  // the ring may store into these bytes again
  it.init.reset();
  it.in.reset();
}

// Moves queued items into the batch (under qmu_): up to clipWriteBatch items or clipWriteBuf
// bytes, at least one when any is queued.
size_t clipWriter::take() {
  size_t n = 0, bytes = 0;
  while (qLen_ > 0 && n < batch_.size() && (n == 0 || bytes + q_[qHead_].loan.size() <= clipWriteBuf)) {
    bytes += q_[qHead_].loan.size();
    batch_[n++] = std::move(q_[qHead_]);
    qHead_ = (qHead_ + 1) % q_.size();
    qLen_--;
  }
  qBytes_ -= bytes;
  return n;
}

bool clipWriter::writeDue() const { return qLen_ >= clipWriteBatch || qBytes_ >= clipWriteBuf; }

void clipWriter::run(const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  });
  clipFinish fin;
  for (;;) {
    size_t n = 0;
    {
      std::unique_lock lk(qmu_);
      // A fragment waits at most clipWriteWait: it is queued after the wait began.
      if (!qcv_.wait_for(lk, clipWriteWait, [&] { return writeDue() || fin_ || ctx.done(); }) && qLen_ == 0)
        continue;
      n = take();
      if (n == 0) {
        if (fin_) fin = *fin_;
        else fin = {"partial", "STOPPED", false};
        finSent_ = true;
        break;
      }
    }
    writeBatch(n);
  }
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lk(qmu_);
      n = take();
    }
    if (n == 0) break;
    writeBatch(n);
  }
  clipWriteResult res = finalize(fin);
  if (finished_) finished_(res);
  if (release_) std::exchange(release_, nullptr)();
}

Status clipWriteAll(clipWritable& f, std::span<iovec> bufs) {
  size_t i = 0;
  for (;;) {
    while (i < bufs.size() && bufs[i].iov_len == 0) i++;
    if (i == bufs.size()) return {};
    auto r = f.writeSome(bufs.subspan(i));
    if (!r) return fail(r.error());
    size_t w = *r;
    if (w == 0) return fail(Error::os(EIO, "write"));
    while (i < bufs.size() && w >= bufs[i].iov_len) w -= bufs[i++].iov_len;
    if (w > 0 && i < bufs.size()) {
      bufs[i].iov_base = static_cast<uint8_t*>(bufs[i].iov_base) + w;
      bufs[i].iov_len -= w;
    }
  }
}

Status clipWriter::open(const clipItem& it) {
  if (!it.init || !it.in) return mp4Fail(errMP4NoVideo);
  const mp4Init& in = *it.in;
  std::vector<uint8_t> stripped;
  bytesView bytes(*it.init);
  if (!audio) {
    bool sound = false;
    for (const auto& t : in.Tracks) sound = sound || t.Handler == "soun";
    if (sound) {
      auto s = stripAudio(*it.init);
      if (!s) return fail(s.error());
      stripped = std::move(*s);
      bytes = stripped;
    }
  }
  const mp4Track* v = in.videoTrack();
  if (!v || v->Timescale == 0) return mp4Fail(errMP4NoVideo);
  wIn_ = in;
  videoTS_ = v->Timescale;
  codec_ = in.Codec;
  tbase_.clear();
  for (const auto& t : in.Tracks)
    if (!tbase_.contains(t.ID))  // a repeated track ID keeps its first track's base
      tbase_[t.ID] = t.ID == in.Video ? it.base : clipTrackBase(it.base, videoTS_, t.Timescale);

  auto f = fs_->Create(id_ + ".mp4.part");
  if (!f) return fail(f.error());
  file_ = std::move(*f);
  if (!origin.empty()) file_->label("event", origin);
  return file_->write(bytes.data(), bytes.size());
}

// Opens the file at the first item, renumbers and rebases each fragment's moof in a copy and
// writes the batch with one gathered write; every item's loan ends on every way out.
void clipWriter::writeBatch(size_t n) {
  struct done {
    clipWriter* w;
    size_t n;
    ~done() {
      for (size_t i = 0; i < n; i++) w->recycle(w->batch_[i]);
    }
  } d{this, n};
  iov_.clear();
  moofs_.clear();
  moofAt_.clear();
  int64_t frags = 0;
  uint64_t videoEnd = videoEnd_;
  for (size_t i = 0; i < n && !err_; i++) {
    clipItem& it = batch_[i];
    if (it.init && !file_ && !openFailed_) {
      if (auto s = open(it); !s) {
        err_ = s.error();
        openFailed_ = true;
        return;
      }
    }
    if (!file_) continue;
    bytesView all = it.loan.span();
    auto h = mp4Header(all, 0, all.size());
    if (!h) continue;
    const size_t moofLen = size_t(h->size);
    auto fr = parseFragment(all.first(moofLen), wIn_);
    if (!fr) continue;
    if (!audio && fr->Track != wIn_.Video) continue;
    auto tb = tbase_.find(fr->Track);
    if (tb == tbase_.end() || fr->Tfdt < tb->second) continue;

    const size_t at = moofs_.size();
    moofs_.insert(moofs_.end(), all.begin(), all.begin() + ptrdiff_t(moofLen));
    uint8_t* p = moofs_.data() + at;
    uint64_t rebased = fr->Tfdt - tb->second;
    putBe32(p + fr->seqPos, ++seq_);
    if (fr->TfdtVer == 1) putBe64(p + fr->tfdtPos, rebased);
    else putBe32(p + fr->tfdtPos, uint32_t(rebased));
    moofAt_.emplace_back(at, moofLen);
    // The moof's place is filled in below, once moofs_ no longer moves.
    iov_.push_back({nullptr, 0});
    iov_.push_back({const_cast<uint8_t*>(all.data()) + moofLen, all.size() - moofLen});
    frags++;
    if (fr->Track == wIn_.Video) {
      uint64_t end = rebased + fr->Dur < rebased ? UINT64_MAX : rebased + fr->Dur;
      if (end > videoEnd) videoEnd = end;
    }
  }
  if (iov_.empty() || err_) return;
  for (size_t k = 0; k < moofAt_.size(); k++) iov_[2 * k] = {moofs_.data() + moofAt_[k].first, moofAt_[k].second};
  if (auto s = clipWriteAll(*file_, iov_); !s) {
    err_ = s.error();
    return;
  }
  frags_ += frags;
  videoEnd_ = videoEnd;
}

clipWriteResult clipWriter::finalize(const clipFinish& fin) {
  clipWriteResult r;
  r.id = id_;
  r.state = fin.state;
  r.reason = fin.reason;
  r.capped = fin.capped;
  r.preMS = preMS;
  r.shortPre = shortPre;
  r.codec = !codec_.empty() ? codec_ : (in ? in->Codec : std::string());
  r.frags = frags_;
  const std::string part = id_ + ".mp4.part", final = id_ + ".mp4";
  auto streamDown = [&] {
    if (r.reason.empty()) r.reason = "STREAM_DOWN";
  };

  if (!file_) {
    r.state = "failed";
    if (openFailed_) r.reason = "DISK_ERROR";
    else streamDown();
    return r;
  }

  Error e = err_;
  // The data must be on the disk before the name says "finished": after a power cut a renamed
  // but short file would pass for a good clip, while a ".part" is repaired.
  if (!e) {
    if (auto s = file_->sync(); !s) e = s.error();
  }
  if (auto s = file_->close(); !s && !e) e = s.error();
  file_.reset();
  if (videoTS_) {
    unsigned __int128 ms = (unsigned __int128)videoEnd_ * 1000 / videoTS_;
    r.durationMS = ms > INT64_MAX ? INT64_MAX : int64_t(ms);
  }

  if (e) {
    r.reason = "DISK_ERROR";
    auto rec = fs_->Recover(part);
    if (!rec) {
      r.state = "failed";
      return r;
    }
    r.frags = rec->frags;
    if (rec->frags == 0) {
      if (auto st = fs_->Remove(part); !st && !st.error().isErrno(ENOENT))
        logf("клип: незавершённый клип не удалён: {}", st.error());
      r.state = "failed";
      return r;
    }
    r.state = "partial";
  } else if (fin.state == "failed" || frags_ == 0) {
    if (auto st = fs_->Remove(part); !st && !st.error().isErrno(ENOENT))
      logf("клип: незавершённый клип не удалён: {}", st.error());
    r.state = "failed";
    streamDown();
    return r;
  }

  if (folderLost) {
    if (std::string why = folderLost(); !why.empty()) {
      r.state = "partial";
      r.reason = std::move(why);
    }
  }
  if (auto s = renameClipFinal(*fs_, part, final, renameSleep); !s) {
    r.state = "failed";
    r.reason = "DISK_ERROR";
    return r;
  }
  if (auto st = fs_->Stat(final)) r.bytes = st->Size;
  return r;
}

Status renameClipFinal(clipFS& fs, std::string_view part, std::string_view final, const clipSleepFn& sleep) {
  Status last;
  for (int i = 0; i < clipRenameTries; i++) {
    if (i > 0) sleep(clipRenameWait);
    last = fs.Rename(part, final);
    if (last || !clipBusy(last.error())) return last;
  }
  return last;
}

namespace {

bool readAt(int fd, uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return true;
}

}  // namespace

Result<clipRecovered> recoverClipFile(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  const uint64_t size = uint64_t(st.st_size);
  uint64_t off = 0, keep = 0, initSum = 0;
  bool moov = false, open = false;
  int64_t pairs = 0;
  while (size - off >= 8) {
    uint8_t h[16];
    if (!readAt(fd, h, 8, off)) break;
    uint64_t bs = be32(h);
    uint32_t type = be32(h + 4);
    uint64_t hl = 8;
    if (bs == 1) {
      if (size - off < 16 || !readAt(fd, h + 8, 8, off + 8)) break;
      bs = be64(h + 8);
      if (bs >= (uint64_t(1) << 63)) break;
      hl = 16;
    }
    if (bs < hl || bs > size - off) break;
    if (!moov && (type == boxFtyp || type == boxMoov)) {
      initSum += bs;
      if (initSum > mp4InitMax) break;
    } else if (bs > mp4Ceiling(type)) {
      break;
    }
    const uint64_t end = off + bs;
    if (type == boxMoov) {
      if (moov) break;
      moov = true;
      keep = end;
    } else if (type == boxMoof) {
      if (!moov || open) break;
      open = true;
    } else if (type == boxMdat && open) {
      open = false;
      pairs++;
      keep = end;
    }
    off = end;
  }
  if (!moov || pairs == 0) return clipRecovered{0, int64_t(size)};
  if (size > keep) {
    if (::ftruncate(fd, off_t(keep)) != 0) return fail(Error::lastOS("truncate"));
    (void)::fdatasync(fd);  // best effort: the truncation stands in the page cache
  }
  return clipRecovered{pairs, int64_t(keep)};
}

Result<clipRecovered> recoverClipPart(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(Error(errClipRejected));
    return fail(Error::lastOS("open", path));
  }
  clipFD f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat", path));
  if (!S_ISREG(st.st_mode)) return fail(Error(errClipRejected));
  auto r = recoverClipFile(fd);
  if (auto c = f.close(); !c && r) return fail(c.error());
  return r;
}

}  // namespace krv
