// Fuzz entry point: a reply as go2rtc's API sends it (the input after its first byte), read three
// ways: as the API client reads it, arriving in pieces of a few bytes (their sizes taken from
// the first byte), and as a stream with a small read buffer and no cap. How the bytes arrive
// must not change whether a reply is accepted or what it holds, an accepted reply keeps to the
// body cap, and the stream gives exactly the body the client accepts.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cameras/go2rtc_reply.h"

namespace {

// A byte source over the input; `step` (0: as much as asked for) bounds each receive.
krv::go2rtcRecv source(std::string_view& in, size_t step, size_t& calls) {
  return [&in, step, &calls, most = in.size() + 2](char* buf, size_t n) -> krv::Result<size_t> {
    // Each call but the last gives a byte; a reader that kept asking after the end would spin
    // until its time-out in the host.
    if (++calls > most) std::abort();
    size_t k = std::min({n, in.size(), step ? step : n});
    std::copy_n(in.data(), k, buf);
    in.remove_prefix(k);
    return k;
  };
}

krv::Result<krv::go2rtcReply> asClient(std::string_view in, size_t step) {
  size_t calls = 0;
  return krv::readGo2rtcReply(source(in, step, calls));
}

krv::Result<std::string> asStream(std::string_view in, size_t step, size_t room, int& status) {
  size_t calls = 0;
  auto recv = source(in, step, calls);
  krv::go2rtcReplyReader rd(std::nullopt);
  if (auto st = rd.readHead(recv); !st) return std::unexpected(st.error());
  status = rd.status();
  std::string body;
  char buf[8];
  for (;;) {
    auto n = rd.readBody(buf, room, recv);
    if (!n) return std::unexpected(n.error());
    if (*n > room) std::abort();
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + (data[0] & 0x0f);
  const size_t room = 1 + (data[0] >> 5);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = asClient(in, 0);
  auto pieces = asClient(in, step);
  if (whole.has_value() != pieces.has_value()) std::abort();
  // Which fault is named first may depend on the pieces (a head is judged once it is whole);
  // that there is one may not.
  if (!whole) {
    if (whole.error().message().empty() || pieces.error().message().empty()) std::abort();
  } else {
    if (whole->status < 0 || whole->status > 999) std::abort();
    if (whole->body.size() > krv::kGo2rtcMaxReply) std::abort();
    if (whole->status != pieces->status || whole->body != pieces->body) std::abort();
  }

  // Inputs are far below the cap, so the uncapped stream accepts exactly what the client does.
  int status = -1;
  auto stream = asStream(in, step, room, status);
  if (stream.has_value() != whole.has_value()) std::abort();
  if (whole && (status != whole->status || *stream != whole->body)) std::abort();
  return 0;
}
