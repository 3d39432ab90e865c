// Fuzz entry point: sync.json as found in the data folder (first byte even) and the cloud's
// answer to the camera sync (odd). A state that decodes encodes back to itself; whatever the
// sync keeps is saved so that a restart reads the same state; both look-ups agree with the map,
// a local name answering with its bytewise smallest cloud id.
#include <cstdlib>
#include <string>

#include "cloud/client.h"
#include "cloud/sync.h"
#include "fuzz_dir.h"

namespace {

void checkLookups(const krv::cloudSync& s) {
  auto st = s.stateCopy();
  std::map<std::string, std::string> smallest;
  for (const auto& [id, name] : st.map) {
    if (s.localKey(id) != name) std::abort();
    if (!smallest.count(name)) smallest[name] = id;
  }
  for (const auto& [name, id] : smallest)
    if (s.publicID(name) != id) std::abort();
}

std::vector<krv::camRecord> records() {
  krv::camRecord a{"cam-1", "Двор", "192.168.1.10", 554, "/s1", "rtsp://192.168.1.10:554/s1", 0, "", ""};
  krv::camRecord b{"cam-2", "", "192.168.1.11", 554, "/s1", "rtsp://192.168.1.11:554/s1", 1, "/s2",
                   "rtsp://192.168.1.11:554/s2"};
  return {a, b};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool reply = data[0] & 1;

  if (!reply) {
    if (auto d = krv::decodeSyncState(text)) {
      auto back = krv::decodeSyncState(krv::encodeSyncState(*d));
      if (!back || back->seq != d->seq || back->map != d->map) std::abort();
    }
  }
  const std::string& dir = reply ? krv::fuzz::freshDataDir() : krv::fuzz::dataDirWith("sync.json", text);
  krv::cloudSync::hooks h;
  h.records = records;
  h.call = [&](const krv::Context&, std::string_view, std::string_view, const krv::Json*,
               krv::Json* out) -> krv::Status {
    auto j = krv::parseJson(text);
    if (!j) return krv::fail(krv::errBadResponse);
    *out = std::move(*j);
    return {};
  };
  krv::cloudSync s(h, dir);
  s.loadState();
  checkLookups(s);
  if (reply) {
    auto st = s.syncOnce(krv::Context::background());
    if (!st && st.error().message().empty()) std::abort();
    if (st && s.stateCopy().seq < 1) std::abort();
    checkLookups(s);
  }
  krv::cloudSync restarted({}, dir);
  restarted.loadState();
  auto a = s.stateCopy(), b = restarted.stateCopy();
  if (a.seq != b.seq || a.map != b.map) std::abort();
  return 0;
}
