// Fuzz entry point: what a local client puts in a request: the target (first line), Host,
// Origin and Cookie (the next lines). A canonical path never holds a form the router could
// read two ways, escaping a segment again gives the same path back (and so does escaping the
// first byte of the target before it is read), query values decode the
// same through both readers, and an admitted Host is one of the server's own names.
#include <cstdlib>
#include <string>

#include "core/urlcodec.h"
#include "fuzz_lines.h"
#include "server/guard.h"
#include "server/router.h"
#include "server/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto part = krv::fuzz::lines<4>(data, size);

  if (auto t = krv::canonicalTarget(part[0])) {
    const std::string& p = t->path;
    if (p.empty() || p.front() != '/' || p.find("//") != std::string::npos || p.find('\0') != std::string::npos ||
        p.find('\\') != std::string::npos)
      std::abort();
    std::string again;
    std::string_view rest(p);
    while (!rest.empty()) {
      rest.remove_prefix(1);
      size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg == "." || seg == "..") std::abort();
      again += '/';
      again += krv::pathEscape(seg);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    auto back = krv::canonicalTarget(again + (t->rawQuery.empty() ? "" : "?" + t->rawQuery));
    if (!back || back->path != p || back->rawQuery != t->rawQuery) std::abort();

    krv::HttpRequest req;
    req.rawQuery = t->rawQuery;
    for (std::string_view name : {"t", "limit", "src"}) {
      auto one = req.query(name);
      auto all = req.queryAll(name);
      if (one.has_value() != !all.empty() || (one && *one != all.front())) std::abort();
      for (const auto& v : all) {
        auto dec = krv::percentDecode(krv::queryEscape(v), true);
        if (!dec || *dec != v) std::abort();
      }
    }
  }

  // A path read in one pass reads as it does with an escape in it (the segment-by-segment
  // reading): the first byte of the path, escaped, changes nothing.
  if (std::string_view t = part[0]; t.size() >= 2 && t[0] == '/' && t[1] != '/' && t[1] != '%' && t[1] != '#' && t[1] != '?') {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(t[1]);
    std::string escaped = std::string("/%") + kHex[b >> 4] + kHex[b & 15] + std::string(t.substr(2));
    auto plain = krv::canonicalTarget(t), viaEscape = krv::canonicalTarget(escaped);
    if (plain.has_value() != viaEscape.has_value()) std::abort();
    if (plain && (plain->path != viaEscape->path || plain->rawQuery != viaEscape->rawQuery)) std::abort();
  }

  if (auto u = krv::splitURL(part[0])) {
    auto dec = krv::percentDecode(krv::percentEscape(u->path, krv::urlKeepPath, false), false);
    if (!dec || *dec != u->path) std::abort();
  }

  krv::requestGuard guard("8080", "127.0.0.2:8080");
  if (guard.hostAllowed(part[1])) {
    std::string h(part[1]);
    for (auto& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (h != "127.0.0.1:8080" && h != "localhost:8080" && h != "[::1]:8080" && h != "127.0.0.2:8080") std::abort();
  }
  if (guard.originAllowed(part[2]) && (!part[2].starts_with("http://") || !guard.hostAllowed(part[2].substr(7))))
    std::abort();

  const std::string cookie = krv::sessionCookieName("8080");
  if (auto v = krv::cookieValue(part[3], cookie)) {
    if (v->find(';') != std::string::npos) std::abort();
  }
  return 0;
}
