// Doubles for the data-channel protocol: a channel that records what is sent and models its send
// buffer, and a clip source over in-memory clips with gates that hold a call where a test wants
// a transfer to stand still.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "detection/detect_clips.h"
#include "remote/dc_proto.h"

namespace dctest {

using namespace krv;
using namespace std::chrono_literals;

inline const ErrorId errFakeSend{"канал закрыт"};

// One message the protocol sent.
struct sent {
  bool text = false;
  std::string data;
  Json json() const { return text ? Json::parse(data, nullptr, false) : Json(); }
};

// A gate a call waits at until the test opens it; `entered` tells that a call is waiting.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;
  // Shuts the gate and forgets earlier passes.
  void close() {
    std::lock_guard lk(mu);
    open = false;
    entered = 0;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lk(mu);
    entered++;
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return open; });
  }
  bool waitEntered(int n = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return entered >= n; });
  }
};

// The send buffer is a byte count: every send adds its size, `drain` takes bytes out (as the
// network would) and fires the low callback when the count falls to the threshold, unless
// `lowSignals` is off. `release` frees the channel's engine state the way a data session
// releases the engine's channel; any later call of the protocol then reads freed memory, which
// AddressSanitizer reports.
class fakeChannel final : public dcChannel {
 public:
  fakeChannel() : engine_(new uint64_t[4]{}) {}
  ~fakeChannel() override {
    if (!released_) delete[] engine_;
  }

  uint64_t bufferedAmount() override {
    std::lock_guard lk(mu_);
    touchEngine();
    return buffered_;
  }
  void close() override {
    std::lock_guard lk(mu_);
    touchEngine();
    closed_ = true;
  }
  void onBufferedAmountLow(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    low_ = std::move(fn);
  }
  Status send(std::span<const uint8_t> data) override {
    return put(false, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  Status sendText(std::string_view text) override { return put(true, std::string(text)); }
  void setBufferedAmountLowThreshold(uint64_t n) override {
    std::lock_guard lk(mu_);
    threshold_ = n;
  }

  // ---- test side ----
  std::vector<sent> all() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::vector<Json> texts() {
    std::vector<Json> v;
    for (auto& s : all())
      if (s.text) v.push_back(s.json());
    return v;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return out_.size();
  }
  // Waits until a text message satisfies pred; returns it.
  template <class P>
  std::optional<Json> waitText(P pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::optional<Json> got;
    cv_.wait_for(lk, limit, [&] {
      for (auto& s : out_)
        if (s.text) {
          auto j = s.json();
          if (pred(j)) {
            got = j;
            return true;
          }
        }
      return false;
    });
    return got;
  }
  // Waits for the end message (done true or false) of request id.
  std::optional<Json> waitEnd(int64_t id) {
    return waitText([&](const Json& j) { return j.contains("done") && j.value("id", int64_t(-1)) == id; });
  }
  void drain(uint64_t n) {
    std::function<void()> fire;
    {
      std::lock_guard lk(mu_);
      const uint64_t before = buffered_;
      buffered_ = n >= buffered_ ? 0 : buffered_ - n;
      if (lowSignals && before > threshold_ && buffered_ <= threshold_) fire = low_;
    }
    if (fire) fire();
  }
  void setBuffered(uint64_t n) {
    std::lock_guard lk(mu_);
    buffered_ = n;
  }
  uint64_t peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }
  uint64_t threshold() {
    std::lock_guard lk(mu_);
    return threshold_;
  }
  bool hasLowCallback() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(low_);
  }
  void release() {
    std::lock_guard lk(mu_);
    delete[] engine_;  // the pointer stays: a later use is a use after free
    released_ = true;
  }
  // Sends that reached the channel after `release` (without AddressSanitizer to catch them).
  int afterRelease() {
    std::lock_guard lk(mu_);
    return afterRelease_;
  }
  std::atomic<bool> lowSignals{true};
  std::atomic<bool> failSends{false};
  std::atomic<bool> failBinary{false};
  // On: every send adds to the buffer, which only `drain` empties (off: sends leave it as it is,
  // as a network faster than the sender would).
  std::atomic<bool> accountBuffer{false};

 private:
  Status put(bool text, std::string data) {
    std::lock_guard lk(mu_);
    touchEngine();
    if (failSends || (!text && failBinary)) return fail(errFakeSend);
    if (accountBuffer) buffered_ += data.size();
    peak_ = std::max(peak_, buffered_);
    out_.push_back({text, std::move(data)});
    cv_.notify_all();
    return {};
  }
  void touchEngine() {
    if (released_) afterRelease_++;
    // Freed after release: AddressSanitizer stops the test right here.
    engine_[0]++;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t* engine_;
  bool released_ = false;
  int afterRelease_ = 0;
  bool closed_ = false;
  uint64_t buffered_ = 0, peak_ = 0, threshold_ = 0;
  std::function<void()> low_;
  std::vector<sent> out_;
};

// A clip of the fake source.
struct fakeClip {
  std::string camera = "cam-1";
  std::string state = "ready";   // what "info" reports ("" for no entry)
  std::vector<uint8_t> file;     // the clip's bytes
  uint64_t size = 0;             // the announced size; 0: file.size()
  std::vector<uint8_t> preview;  // the preview's bytes
  clipMeta meta{"avc1.64001f", 4000};
  std::optional<Error> openErr, previewErr;
  std::optional<uint64_t> readFailAt;  // a read at or past this offset fails
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 31 + seed + i / 251);
  return v;
}

class fakeSource final : public clipSource {
 public:
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu_);
    infoCalls++;
    asked = ids;
    std::map<std::string, dcClipInfo> out;
    for (auto& id : ids)
      if (auto it = clips_.find(id); it != clips_.end() && !it->second.state.empty())
        out[id] = {it->second.state, it->second.meta.Codec, it->second.meta.DurationMS,
                   int64_t(it->second.file.size())};
    return out;
  }
  Result<dcClipFile> openClip(const std::string& id) override {
    openGate.pass();
    std::lock_guard lk(mu_);
    openCalls++;
    auto it = clips_.find(id);
    if (it == clips_.end()) return fail(errClipNotFound);
    if (it->second.openErr) return fail(*it->second.openErr);
    dcClipFile f;
    f.size = it->second.size ? it->second.size : it->second.file.size();
    f.meta = it->second.meta;
    f.reader = std::make_unique<reader>(this, it->second.file, it->second.readFailAt);
    opened++;
    return f;
  }
  Result<dcPreview> preview(const std::string& id) override {
    previewGate.pass();
    std::lock_guard lk(mu_);
    previewCalls++;
    auto it = clips_.find(id);
    if (it == clips_.end()) return fail(errClipNotFound);
    if (it->second.previewErr) return fail(*it->second.previewErr);
    return dcPreview{it->second.preview, it->second.meta};
  }
  std::optional<std::string> eventCamera(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = clips_.find(id);
    if (it == clips_.end()) return std::nullopt;
    return it->second.camera;
  }

  void add(const std::string& id, fakeClip c) {
    std::lock_guard lk(mu_);
    clips_[id] = std::move(c);
  }
  int readersOpen() { return opened.load() - closed.load(); }

  gate openGate, previewGate, readGate;
  std::atomic<uint64_t> readGateAt{UINT64_MAX};  // reads at or past this offset pass readGate
  std::atomic<int> openCalls{0}, previewCalls{0}, infoCalls{0}, opened{0}, closed{0};
  std::vector<std::string> asked;

 private:
  class reader final : public dcClipReader {
   public:
    reader(fakeSource* s, std::vector<uint8_t> b, std::optional<uint64_t> failAt)
        : s_(s), b_(std::move(b)), failAt_(failAt) {}
    ~reader() override { close(); }
    Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) override {
      if (off >= s_->readGateAt.load()) s_->readGate.pass();
      if (failAt_ && off + n > *failAt_) return fail(Error::os(EIO, "чтение клипа"));
      if (off >= b_.size()) return size_t(0);
      size_t k = std::min<uint64_t>(n, b_.size() - off);
      std::memcpy(p, b_.data() + off, k);
      return k;
    }
    void close() override {
      if (!closed_) {
        closed_ = true;
        s_->closed++;
      }
    }

   private:
    fakeSource* s_;
    std::vector<uint8_t> b_;
    std::optional<uint64_t> failAt_;
    bool closed_ = false;
  };
  std::mutex mu_;
  std::map<std::string, fakeClip> clips_;
};

// A hand-set steady clock.
struct fakeClock {
  std::atomic<int64_t> ns{int64_t(1) << 40};
  TimePoint now() const { return TimePoint(Duration(ns.load())); }
  void advance(Duration d) { ns.fetch_add(d.count()); }
};

}  // namespace dctest
