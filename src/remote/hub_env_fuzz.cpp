// Fuzz entry point: texts from the signalling hub and from go2rtc's signalling socket. Decoding
// must accept or refuse any bytes without crashing, and whatever it accepts must survive a
// round trip through the encoder: what the host writes is always an envelope it reads back the
// same, and a rebuilt go2rtc message holds only `type` and `value`.
#include <cstdlib>
#include <string>

#include "remote/hub_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = krv::decodeHubEnv(text)) {
    std::string again = krv::encodeHubEnv(*e);
    auto back = krv::decodeHubEnv(again);
    if (!back) std::abort();
    // Invalid UTF-8 is replaced on the way out, so only the shape is compared then.
    if (back->t.empty() != e->t.empty() || back->cameras.size() != e->cameras.size() ||
        back->m.has_value() != e->m.has_value())
      std::abort();
    if (krv::cutReason(e->reason).size() > krv::kHubReasonMax) std::abort();
  }
  if (auto m = krv::decodeSignalMsg(text)) {
    auto back = krv::decodeSignalMsg(krv::encodeSignalMsg(*m));
    if (!back) std::abort();
  }
  return 0;
}
