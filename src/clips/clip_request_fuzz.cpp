// Fuzz entry point: the request headers of the clip route. The input's first byte picks the
// file's size and method; the lines after it are Range, If-Range, If-Modified-Since and an
// HTTP date read on its own. A plan never sends a byte past the file, its length is what its
// pieces add up to, a range reply keeps to the satisfiable ranges, and a date that reads writes
// back to the same second.
#include <cstdlib>
#include <string>

#include "clips/clip_serve.h"
#include "fuzz_lines.h"

namespace {

constexpr uint64_t kSizes[] = {0, 1, 100, 1000, 1ull << 33, UINT64_MAX};
constexpr int64_t kMtime = 1700000000;

void checkRanges(const std::optional<std::vector<krv::byteRange>>& rs, uint64_t size) {
  if (!rs) return;
  if (rs->size() > krv::clipServeRangesMax + 1) std::abort();
  for (const auto& r : *rs)
    if (r.first > r.last || r.last >= size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t fileSize = kSizes[(data[0] & 0x0f) % std::size(kSizes)];
  auto [range, ifRange, ims, date] = krv::fuzz::lines<4>(data + 1, size - 1);

  checkRanges(krv::parseByteRanges(range, fileSize), fileSize);
  if (auto t = krv::parseHTTPDate(date)) {
    auto back = krv::parseHTTPDate(krv::formatHTTPDate(*t));
    if (!back || *back != *t) std::abort();
  }

  krv::HttpRequest req;
  req.method = data[0] & 0x10 ? "HEAD" : "GET";
  if (!range.empty()) req.headers.emplace("Range", std::string(range));
  if (data[0] & 0x20) req.headers.emplace("If-Range", std::string(ifRange));
  if (data[0] & 0x40) req.headers.emplace("If-Modified-Since", std::string(ims));
  auto p = krv::planClipReply(req, fileSize, kMtime, "krvboundary");
  uint64_t sum = 0;
  for (const auto& piece : p.body) {
    sum += piece.text.size();
    if (piece.file) {
      if (piece.file->first > piece.file->last || piece.file->last >= fileSize) std::abort();
      sum += piece.file->last - piece.file->first + 1;
    }
  }
  switch (p.status) {
    case 200: if (p.length != fileSize) std::abort(); break;
    case 206: if (!req.header("Range")) std::abort(); break;
    case 304: case 416: if (!p.body.empty()) std::abort(); break;
    default: std::abort();
  }
  if (sum != p.length) std::abort();
  return 0;
}
