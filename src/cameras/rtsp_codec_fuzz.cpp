// Fuzz entry point: the RTSP message codec alone, with no connection. The first input byte says
// how the rest reaches the reader: in pieces of 1 to 128 bytes (its low bits) and, with its
// high bit, ending in the deadline rather than in the peer's close. The rest is what a camera
// sends on one connection, read as up to four replies the way a probe reads them. The reader
// must stay within its budget and give the same replies whatever the pieces; a deadline may only
// turn an unfinished reply into "no answer"; whatever challenges it gathers must give
// Authorization values and a request that stay on their lines.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/rtsp_codec.h"
#include "core/net.h"

namespace {

constexpr int kReplies = 4;
constexpr std::string_view kURI = "rtsp://10.0.0.1:554/live";

bool oneLine(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The replies of one connection whose bytes are `in`, handed at most `piece` bytes per read;
// the source then closes, or times out with `timeout`.
std::vector<krv::describeResult> readAll(std::string_view in, size_t piece, bool timeout) {
  size_t at = 0;
  krv::rtspReader rd([&](char* buf, size_t n) -> krv::Result<size_t> {
    if (at == in.size()) {
      if (timeout) return krv::fail(krv::Error(krv::errIOTimeout));
      return 0;
    }
    size_t k = std::min({n, piece, in.size() - at});
    std::copy_n(in.data() + at, k, buf);
    at += k;
    return k;
  });
  std::vector<krv::describeResult> out;
  while (int(out.size()) < kReplies) {
    out.push_back(krv::readResponse(rd));
    const auto& r = out.back();
    if (rd.count() > int64_t(krv::rtspReplyBudget) || size_t(rd.count()) > in.size()) std::abort();
    if (r.code != 0 && (r.code < 100 || r.code > 599 || r.err)) std::abort();
    if (r.err && !r.err.is(krv::errNoAnswer)) std::abort();  // the source ends in no other way
    if (r.challenges.size() > size_t(krv::rtspMaxHeaderLines)) std::abort();
    if (r.code == 0) break;  // a spent budget ends the next one
  }
  return out;
}

bool same(const krv::describeResult& a, const krv::describeResult& b) {
  return a.code == b.code && a.challenges == b.challenges && bool(a.err) == bool(b.err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than the budget is never read; the run's -max_len keeps inputs near it.
  if (size < 1 || size > krv::rtspReplyBudget + 4096) return 0;
  const size_t piece = 1 + (data[0] & 0x7f);
  const bool timeout = (data[0] & 0x80) != 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = readAll(in, in.size() + 1, false);
  auto pieces = readAll(in, piece, timeout);
  // The pieces change nothing; the deadline changes only the last reply, and only one that the
  // close left without a status.
  if (pieces.size() != whole.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    const auto& w = whole[i];
    const auto& p = pieces[i];
    if (w.err) std::abort();  // a close is never "no answer"
    if (p.err) {
      if (i + 1 != whole.size() || w.code != 0 || !w.challenges.empty() || p.code != 0) std::abort();
      continue;
    }
    if (!same(w, p)) std::abort();
  }

  for (const auto& r : whole) {
    std::string authz = krv::buildAuth(r.challenges, "admin", "pw", kURI);
    if (!oneLine(authz)) std::abort();
    if (!authz.empty() && !authz.starts_with("Basic ") && !authz.starts_with("Digest ")) std::abort();
    std::string again = krv::staleAuthz(r, "admin", "pw", kURI);
    if (!oneLine(again) || (!again.empty() && (r.code != 401 || !again.starts_with("Digest ")))) std::abort();
    // The request carries the value as one header line and ends with the blank line.
    std::string req = krv::describeRequest(kURI, authz, 2);
    if (!req.starts_with("DESCRIBE rtsp://10.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\n")) std::abort();
    if (req.find("\r\n\r\n") != req.size() - 4) std::abort();
    if (!authz.empty() && req.find("\r\nAuthorization: " + authz + "\r\n") == std::string::npos) std::abort();
  }
  return 0;
}
