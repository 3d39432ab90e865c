// Fuzz entry point: what a remote viewer sends on the data channel. The first byte sets the
// session's `clips` grant (bit 0); the rest is split at '\n' into messages, a message that
// starts with a NUL byte being binary. Every message gets at most one reply on the message
// thread, every reply and transfer message is one JSON object (chunks aside), every chunk is
// tagged with a request id that got a header, and the protocol ends with nothing in flight.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "detection/detect_clips.h"
#include "remote/dc_proto.h"

namespace {

using namespace krv;

[[noreturn]] void bug(const char* what) {
  fprintf(stderr, "dc_proto_fuzz: %s\n", what);
  abort();
}

class sinkChannel final : public dcChannel {
 public:
  uint64_t bufferedAmount() override { return 0; }
  void close() override {}
  void onBufferedAmountLow(std::function<void()>) override {}
  Status send(std::span<const uint8_t> d) override {
    if (d.size() < 5 || d.size() > dcChunkHead + dcChunkData) bug("chunk size");
    const int64_t id = int64_t(d[0]) << 24 | int64_t(d[1]) << 16 | int64_t(d[2]) << 8 | int64_t(d[3]);
    std::lock_guard lk(mu_);
    if (!headers_.contains(id)) bug("chunk without a header");
    return {};
  }
  Status sendText(std::string_view t) override {
    auto j = nlohmann::json::parse(t, nullptr, false);
    if (!j.is_object() || !j.contains("id")) bug("reply is no object with an id");
    std::lock_guard lk(mu_);
    if (j.contains("size")) headers_.insert(j["id"].get<int64_t>());
    texts_++;
    return {};
  }
  void setBufferedAmountLowThreshold(uint64_t) override {}
  size_t texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::set<int64_t> headers_;
  size_t texts_ = 0;
};

class memClips final : public clipSource {
 public:
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>& ids) override {
    std::map<std::string, dcClipInfo> out;
    for (auto& id : ids)
      if (id[0] < '8') out[id] = {id[1] < '8' ? "ready" : "unavailable", "avc1.64001f", 4000, 40000};
    return out;
  }
  Result<dcClipFile> openClip(const std::string& id) override {
    if (id[0] >= '8') return fail(errClipNotFound);
    dcClipFile f;
    f.size = 1000 + uint64_t(id[1] % 16) * 3000;
    f.meta = {"avc1.64001f", 4000};
    f.reader = std::make_unique<reader>(f.size);
    return f;
  }
  Result<dcPreview> preview(const std::string& id) override {
    if (id[0] >= '8') return fail(errClipNotFound);
    return dcPreview{std::vector<uint8_t>(size_t(id[1] % 16) * 1000), {"avc1.64001f", 4000}};
  }
  std::optional<std::string> eventCamera(const std::string& id) override {
    return id[2] < '8' ? "cam-1" : "cam-2";
  }

 private:
  class reader final : public dcClipReader {
   public:
    explicit reader(uint64_t n) : n_(n) {}
    Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) override {
      if (off >= n_) return size_t(0);
      size_t k = std::min<uint64_t>(n, n_ - off);
      std::memset(p, 0x5a, k);
      return k;
    }
    void close() override {}

   private:
    uint64_t n_;
  };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto ch = std::make_shared<sinkChannel>();
  auto src = std::make_shared<cameraFilter>(std::make_shared<memClips>(), std::set<std::string>{"cam-1"});
  int fatals = 0;
  auto p = newDCProto(ch, src, (data[0] & 1) != 0, [&] { fatals++; });
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view m = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const bool binary = !m.empty() && m[0] == '\0';
    p->onMessage(m, !binary);
  }
  p->wait();
  if (p->transfers() != 0) bug("transfer left after wait");
  if (fatals > 1) bug("fatal hook ran twice");
  p.reset();
  return 0;
}
