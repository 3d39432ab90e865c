#include "remote/dc_proto.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "clipstore/clip_fs.h"
#include "core/json.h"
#include "detection/detect_clips.h"
#include "detection/detect_settings.h"

namespace krv {

namespace {

inline const ErrorId errDCGateShut{"канал данных уже освобождён"};

// A JSON integer that fits int64; null reads as absent (0).
bool readInt(const Json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

bool readString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The whole request, every known member of its declared type; nullopt when it is no request.
std::optional<dcReq> parseReq(const Json& j) {
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  dcReq r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    bool ok = true;
    if (k == "id") ok = readInt(v, r.id);
    else if (k == "op") ok = readString(v, r.op);
    else if (k == "event") ok = readString(v, r.event);
    else if (k == "offset") ok = readInt(v, r.offset);
    else if (k == "ref") ok = readInt(v, r.ref);
    else if (k == "events") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::nullopt;
      r.events.clear();
      for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        r.events.push_back(e.get<std::string>());
      }
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

// Only the id of a text that is no request, when it can be read.
std::optional<int64_t> readOnlyID(const Json& j) {
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("id");
  int64_t id = 0;
  if (it == j.end()) return id;
  if (!readInt(*it, id)) return std::nullopt;
  return id;
}

bool idInRange(int64_t id) { return id >= 1 && id <= dcMaxID; }

// The preview bytes behind the transfer's reader.
class memReader final : public dcClipReader {
 public:
  explicit memReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) override {
    if (off >= b_.size()) return size_t(0);
    size_t k = std::min<uint64_t>(n, b_.size() - off);
    std::memcpy(p, b_.data() + off, k);
    return k;
  }
  void close() override {}

 private:
  std::vector<uint8_t> b_;
};

}  // namespace

std::string dcCodeOf(const Error& e) {
  if (e.is(errClipNotFound) || e.isErrno(ENOENT)) return "not_found";
  if (e.is(errClipRecording)) return "recording";
  if (e.is(errClipUnavailable)) return "unavailable";
  if (e.is(errPreviewTooLarge)) return "too_large";
  if (e.is(errDetectBadValue)) return "bad_request";
  return "internal";
}

// ---- cameraFilter ----

bool cameraFilter::permitted(const std::string& id) {
  auto cam = inner_->eventCamera(id);
  return cam && allowed_.contains(*cam);
}

std::map<std::string, dcClipInfo> cameraFilter::info(const std::vector<std::string>& ids) {
  std::vector<std::string> keep;
  for (const auto& id : ids)
    if (permitted(id)) keep.push_back(id);
  if (keep.empty()) return {};
  auto got = inner_->info(keep);
  // Only what was asked for and permitted leaves the filter.
  std::map<std::string, dcClipInfo> out;
  for (const auto& id : keep)
    if (auto it = got.find(id); it != got.end()) out[id] = it->second;
  return out;
}

Result<dcClipFile> cameraFilter::openClip(const std::string& id) {
  if (!permitted(id)) return fail(errClipNotFound);
  return inner_->openClip(id);
}

Result<dcPreview> cameraFilter::preview(const std::string& id) {
  if (!permitted(id)) return fail(errClipNotFound);
  return inner_->preview(id);
}

std::optional<std::string> cameraFilter::eventCamera(const std::string& id) {
  if (!permitted(id)) return std::nullopt;
  return inner_->eventCamera(id);
}

// ---- dcProto ----

std::shared_ptr<dcProto> newDCProto(std::shared_ptr<dcChannel> ch, std::shared_ptr<clipSource> src, bool clips,
                                    std::function<void()> onFatal, dcProtoOpts o) {
  return std::shared_ptr<dcProto>(new dcProto(std::move(ch), std::move(src), clips, std::move(onFatal), std::move(o)));
}

dcProto::dcProto(std::shared_ptr<dcChannel> ch, std::shared_ptr<clipSource> src, bool clips,
                 std::function<void()> onFatal, dcProtoOpts o)
    : ch_(std::move(ch)),
      src_(std::move(src)),
      clips_(clips),
      now_(o.now ? std::move(o.now) : std::function<TimePoint()>([] { return Clock::now(); })),
      onFatal_(std::move(onFatal)) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
  group_ = std::make_unique<TaskGroup>(ctx_);
  touch();
  ch_->setBufferedAmountLowThreshold(dcLowWater);
  ch_->onBufferedAmountLow([low = low_]() mutable { low.notify(); });
}

dcProto::~dcProto() { wait(); }

void dcProto::touch() { last_.store(now_().time_since_epoch().count(), std::memory_order_relaxed); }

size_t dcProto::transfers() const { return group_->active(); }

void dcProto::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cancel_();
}

void dcProto::wait() {
  close();
  while (!group_->waitFor(std::chrono::hours(1))) {
  }
  std::unique_lock lk(gateMu_);
  gateShut_ = true;
}

Status dcProto::sendText(const std::string& text) {
  std::shared_lock lk(gateMu_);
  if (gateShut_) return fail(errDCGateShut);
  return ch_->sendText(text);
}

Status dcProto::sendBin(std::span<const uint8_t> data) {
  std::shared_lock lk(gateMu_);
  if (gateShut_) return fail(errDCGateShut);
  return ch_->send(data);
}

void dcProto::reply(int64_t id, std::string_view code) {
  // Counted before it is sent: once the viewer sees a refusal, it counts.
  bool fatal = false;
  if (code == "bad_request") {
    std::lock_guard lk(mu_);
    if (++bad_ > dcBadMax && !fatalOnce_) fatal = fatalOnce_ = true;
  }
  OrderedJson j;
  j["code"] = code;
  j["id"] = id;
  j["ok"] = false;
  ignoreError(sendText(dumpJson(j)), "the session is ending: its gate is shut or its channel broke");
  if (fatal && onFatal_) onFatal_();
}

void dcProto::onMessage(std::string_view data, bool isText) {
  touch();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (!isText || data.size() > dcMaxRequest) return reply(0, "bad_request");
  Json j = Json::parse(data.begin(), data.end(), nullptr, false);
  auto req = parseReq(j);
  if (!req) {
    auto id = readOnlyID(j);
    return reply(id && idInRange(*id) ? *id : 0, "bad_request");
  }
  if (!idInRange(req->id)) return reply(0, "bad_request");
  bool limited = false, dup = false;
  {
    std::lock_guard lk(mu_);
    const TimePoint now = now_();
    while (!reqs_.empty() && now - reqs_.front() >= dcRateWindow) reqs_.pop_front();
    if (reqs_.size() >= dcRateMax) {
      limited = true;
    } else {
      reqs_.push_back(now);
      dup = !seen_.insert(req->id).second;
    }
  }
  if (limited) return reply(req->id, "limit");
  if (dup) return reply(req->id, "bad_request");
  handle(*req);
}

void dcProto::handle(const dcReq& r) {
  if (r.op == "info") return opInfo(r);
  if (r.op == "thumb") return opStart(r, true);
  if (r.op == "clip") return opStart(r, false);
  if (r.op == "cancel") return opCancel(r);
  reply(r.id, "bad_request");
}

void dcProto::opInfo(const dcReq& r) {
  if (r.events.empty() || r.events.size() > dcInfoMax) return reply(r.id, "bad_request");
  for (const auto& e : r.events)
    if (!clipIDValid(e)) return reply(r.id, "bad_request");
  auto got = src_->info(r.events);
  OrderedJson clips = OrderedJson::object();
  for (const auto& e : r.events) {
    OrderedJson c;
    auto it = got.find(e);
    if (it == got.end() || (it->second.state != "ready" && it->second.state != "recording" &&
                            it->second.state != "unavailable")) {
      c["state"] = "none";
    } else if (it->second.state == "unavailable") {
      c["state"] = "unavailable";
    } else {
      c["state"] = it->second.state;
      c["codec"] = it->second.codec;
      c["duration_ms"] = it->second.durationMS;
      c["bytes"] = it->second.bytes;
    }
    clips[e] = std::move(c);
  }
  OrderedJson j;
  j["clips"] = std::move(clips);
  j["id"] = r.id;
  j["ok"] = true;
  ignoreError(sendText(dumpJson(j)), "the session is ending: its gate is shut or its channel broke");
}

void dcProto::opCancel(const dcReq& r) {
  if (r.ref < 1) return;
  CancelFunc stop;
  {
    std::lock_guard lk(mu_);
    if (auto it = xfers_.find(r.ref); it != xfers_.end()) stop = it->second;
  }
  if (stop) stop();
}

void dcProto::opStart(const dcReq& r, bool thumb) {
  if (!thumb && !clips_) return reply(r.id, "subscription");
  if (!clipIDValid(r.event) || (!thumb && r.offset < 0)) return reply(r.id, "bad_request");
  const char* refusal = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (thumb ? thumbActive_ : clipActive_) {
      refusal = "busy";
    } else if (thumb && !clips_ && thumbs_ >= dcThumbsNoClips) {
      refusal = "limit";
    } else {
      auto made = Context::withCancel(ctx_);
      Context stop = made.first;
      CancelFunc cancel = made.second;
      (thumb ? thumbActive_ : clipActive_) = true;
      xfers_[r.id] = cancel;
      const int64_t id = r.id, offset = thumb ? 0 : r.offset;
      const std::string event = r.event;
      bool ok = group_->spawn([this, stop, id, thumb, offset, event](const Context&) {
        transfer(stop, id, thumb, offset, event);
      }).has_value();
      if (!ok) {
        (thumb ? thumbActive_ : clipActive_) = false;
        xfers_.erase(r.id);
        cancel();
      }
    }
  }
  if (refusal) reply(r.id, refusal);
}

void dcProto::finish(int64_t id, bool thumb) {
  CancelFunc stop;
  {
    std::lock_guard lk(mu_);
    if (auto it = xfers_.find(id); it != xfers_.end()) {
      stop = it->second;
      xfers_.erase(it);
    }
    (thumb ? thumbActive_ : clipActive_) = false;
  }
  if (stop) stop();
}

void dcProto::transfer(const Context& stop, int64_t id, bool thumb, int64_t offset, const std::string& event) {
  std::unique_ptr<dcClipReader> rd;
  uint64_t size = 0;
  clipMeta meta;
  auto early = [&](std::string_view code) {
    if (rd) rd->close();
    finish(id, thumb);
    reply(id, code);
  };
  if (thumb) {
    auto p = src_->preview(event);
    if (!p) return early(dcCodeOf(p.error()));
    if (p->bytes.size() > dcPreviewMax) return early("too_large");
    if (p->bytes.empty()) return early("not_found");
    size = p->bytes.size();
    meta = std::move(p->meta);
    rd = std::make_unique<memReader>(std::move(p->bytes));
  } else {
    auto f = src_->openClip(event);
    if (!f) return early(dcCodeOf(f.error()));
    rd = std::move(f->reader);
    size = f->size;
    meta = std::move(f->meta);
    if (!rd) return early("internal");
    if (size > dcClipMax) return early("too_large");
    if (uint64_t(offset) >= size) return early("bad_request");
  }
  if (thumb && !clips_) {
    bool over = false;
    {
      std::lock_guard lk(mu_);
      if (thumbs_ >= dcThumbsNoClips || bytesOut_ + size > dcThumbBytesNoClips) {
        over = true;
      } else {
        thumbs_++;
        bytesOut_ += size;
      }
    }
    if (over) return early("limit");
  }
  auto failure = [&](std::string_view code) {
    OrderedJson j;
    j["code"] = code;
    j["done"] = false;
    j["id"] = id;
    ignoreError(sendText(dumpJson(j)), "the session is ending: its gate is shut or its channel broke");
  };
  if (stop.done()) {
    rd->close();
    finish(id, thumb);
    return failure("cancelled");
  }
  {
    OrderedJson h;
    h["id"] = id;
    h["ok"] = true;
    h["size"] = size;
    h["offset"] = offset;
    h["mime"] = "video/mp4";
    h["codec"] = meta.Codec;
    h["duration_ms"] = meta.DurationMS;
    ignoreError(sendText(dumpJson(h)), "the session is ending: its gate is shut or its channel broke");
  }
  std::string code = stream(stop, id, *rd, uint64_t(offset), size);
  rd->close();
  finish(id, thumb);
  if (!code.empty()) return failure(code);
  OrderedJson j;
  j["done"] = true;
  j["id"] = id;
  ignoreError(sendText(dumpJson(j)), "the session is ending: its gate is shut or its channel broke");
}

std::string dcProto::stream(const Context& stop, int64_t id, dcClipReader& rd, uint64_t offset, uint64_t size) {
  std::vector<uint8_t> buf(dcChunkHead + dcChunkData);
  const uint32_t tag = uint32_t(id);
  buf[0] = uint8_t(tag >> 24);
  buf[1] = uint8_t(tag >> 16);
  buf[2] = uint8_t(tag >> 8);
  buf[3] = uint8_t(tag);
  while (offset < size) {
    if (stop.done() || !waitRoom(stop)) return "cancelled";
    const size_t n = size_t(std::min<uint64_t>(dcChunkData, size - offset));
    auto got = rd.readAt(offset, buf.data() + dcChunkHead, n);
    if (!got || *got != n) return "internal";
    if (!sendBin(std::span<const uint8_t>(buf.data(), dcChunkHead + n))) return "internal";
    touch();
    offset += n;
  }
  return {};
}

bool dcProto::waitRoom(const Context& stop) {
  while (ch_->bufferedAmount() > dcHighWater) {
    // The low signal usually ends the wait; the short re-check covers a missed one.
    if (!low_.waitFor(stop, dcRoomRecheck)) return false;
  }
  return !stop.done();
}

}  // namespace krv
