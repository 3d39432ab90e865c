// Fuzz entry point: the head of a reply from go2rtc as the live-view proxy passes it on (the
// input, cut at its first blank line as the proxy cuts it). An accepted head has a three-digit
// status from 100 to 599, ends at one blank line, carries no lone CR or LF that a client would
// read as a line break, keeps the guard's headers, and names "Connection: close" unless it is
// an upgrade.
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "server/proxy.h"

namespace {

bool hasHeader(std::string_view head, std::string_view name) {
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) {
    std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    auto c = line.find(':');
    if (c != std::string_view::npos && krv::equalsAsciiCaseless(line.substr(0, c), name)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto he = in.find("\r\n\r\n");
  if (he == std::string_view::npos) return 0;
  const std::vector<std::pair<std::string, std::string>> guard = {{"X-Frame-Options", "DENY"}};
  auto r = krv::proxyReplyHead(in.substr(0, he + 4), guard);
  if (!r) return 0;
  const auto& [code, out] = *r;
  if (code < 100 || code > 599) std::abort();
  if (out.find("\r\n\r\n") != out.size() - 4) std::abort();
  for (size_t i = 0; i < out.size(); ++i)
    if ((out[i] == '\r' && out[i + 1] != '\n') || (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))) std::abort();
  if (out.substr(9, 3) != std::to_string(code)) std::abort();
  if (!hasHeader(out, "X-Frame-Options")) std::abort();
  if (code != 101 && !out.ends_with("\r\nConnection: close\r\n\r\n")) std::abort();
  return 0;
}
