// Fuzz entry point: WWW-Authenticate values (one per line of the input). The challenge parser
// must refuse or accept any text without reading past it, give lower-case token names and
// values without line breaks, the Authorization value built from the choice must stay on one
// header line and never carry a credential with a control character, and the name of an
// algorithm the host does not speak must be a short token.
#include <cstdlib>
#include <string>
#include <vector>

#include "cameras/rtsp.h"

namespace {

bool oneLine(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

void checkParams(const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) {
    if (k.empty() || !oneLine(v)) std::abort();
    for (unsigned char c : k)
      if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = krv::parseDigestChallenge(in)) checkParams(*m);
  std::vector<std::string> challenges;
  for (size_t start = 0; start <= in.size() && challenges.size() < 64;) {
    size_t nl = in.find('\n', start);
    challenges.emplace_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  krv::authChoice a = krv::pickAuth(challenges);
  if (a.scheme == krv::authScheme::digest) {
    checkParams(a.params);
    if (!a.params.contains("realm") || !a.params.contains("nonce")) std::abort();
  }
  // The name of an algorithm not spoken goes into log lines and replies: tokens only, and short.
  if (a.scheme != krv::authScheme::none && !a.unsupportedAlgorithm.empty()) std::abort();
  if (a.unsupportedAlgorithm.size() > 32) std::abort();
  for (unsigned char c : a.unsupportedAlgorithm)
    if (!krv::httpTokenChar(c)) std::abort();
  for (auto [user, pass] : {std::pair<std::string_view, std::string_view>{"admin", "pw"}, {"ad\"min", "p\\w"}}) {
    std::string authz = krv::buildAuth(challenges, user, pass, "rtsp://10.0.0.1:554/live?a=1");
    if (!oneLine(authz)) std::abort();
    if (a.scheme == krv::authScheme::none && !authz.empty()) std::abort();
    if (a.scheme == krv::authScheme::digest && !authz.empty() && !authz.starts_with("Digest ")) std::abort();
  }
  // A credential with a line break never reaches a Digest header.
  if (a.scheme == krv::authScheme::digest &&
      !krv::buildAuth(challenges, "admin\r\nX-Injected: 1", "pw", "rtsp://10.0.0.1:554/live").empty())
    std::abort();
  return 0;
}
