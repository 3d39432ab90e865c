#include "server/router.h"

#include <algorithm>
#include <array>

namespace krv {

namespace {
// Splits "/a/b/" into {"a","b",""}; the path is canonical, so only a trailing segment is empty.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}
}  // namespace

void router::handle(std::string method, std::string_view pattern, HttpHandler h, handlerKind kind) {
  handle(std::move(method), pattern, std::move(h), handlerKindRule{});
  routes_.back().kind = kind;
}

void router::handle(std::string method, std::string_view pattern, HttpHandler h, handlerKindRule kind) {
  route r{std::move(method), {}, std::move(h), handlerKind::blocking, std::move(kind)};
  for (auto s : segments(pattern)) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
      r.segs.push_back({std::string(s.substr(1, s.size() - 2)), true});
    else
      r.segs.push_back({std::string(s), false});
  }
  const bool fixed = std::ranges::none_of(r.segs, &seg::param);
  std::string path(pattern);
  routes_.push_back(std::move(r));
  if (!fixed) return;
  // Found by its path only while no route before it takes its requests.
  HttpRequest probe;
  probe.method = routes_.back().method;
  probe.path = path;
  if (walk(probe, routes_.size() - 1)) return;
  fixed_[path].push_back(routes_.size() - 1);
}

const router::route* router::walk(HttpRequest& req, size_t before) const {
  // The path's segments, counted and then walked without a list.
  const std::string_view path = req.path;
  const size_t nsegs = path.starts_with('/') ? size_t(std::ranges::count(path, '/')) : 0;
  const std::string_view segText = nsegs ? path.substr(1) : std::string_view{};
  auto matches = [&](const route& r) {
    std::string_view rest = segText;
    for (const auto& s : r.segs) {
      auto slash = rest.find('/');
      auto seg = rest.substr(0, slash);
      if (s.param ? seg.empty() : s.text != seg) return false;
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
  };
  for (size_t i = 0; i < before; ++i) {
    const route& r = routes_[i];
    if (r.segs.size() != nsegs) continue;
    if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
    if (!matches(r)) continue;
    req.pathParams.clear();
    std::string_view rest = segText;
    for (const auto& s : r.segs) {
      auto slash = rest.find('/');
      if (s.param) req.pathParams[s.text] = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return &r;
  }
  return nullptr;
}

void router::subtree(std::string prefix, HttpHandler h) {
  subtrees_.emplace_back(std::move(prefix), std::move(h));
  // Longest prefix first, so a nested subtree wins over its parent.
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void router::fallback(HttpHandler h, handlerKind kind) {
  fallback_ = std::move(h);
  fallbackKind_ = kind;
}

router::found router::find(HttpRequest& req, bool wantKind) const {
  // This runs for every request (the screen's match; the dispatch when it had none).
  const route* r = nullptr;
  if (req.method != "HEAD") {
    if (auto it = fixed_.find(std::string_view(req.path)); it != fixed_.end()) {
      for (size_t i : it->second)
        if (routes_[i].method == req.method) {
          r = &routes_[i];
          req.pathParams.clear();
          break;
        }
    }
  }
  if (!r) r = walk(req, routes_.size());
  // Only the screen asks for the kind; a route's rule is not run again for its dispatch.
  if (r) return {&r->h, wantKind && r->rule ? r->rule(req) : r->kind};
  for (const auto& [prefix, h] : subtrees_)
    if (req.path.starts_with(prefix)) return {&h, handlerKind::blocking};
  return {};
}

router::matchResult router::match(HttpRequest& req) const {
  auto f = find(req, true);
  req.matched = {this, f.h};
  if (f.h) return {true, f.kind};
  return {false, fallback_ ? fallbackKind_ : handlerKind::nonBlocking};
}

void router::dispatch(HttpRequest& req, HttpResponse& res) const {
  const HttpHandler* h = req.matched.by == this ? req.matched.h : find(req, false).h;
  if (h) {
    (*h)(req, res);
    return;
  }
  if (fallback_) {
    fallback_(req, res);
    return;
  }
  res.status = 404;
}

namespace {
// Whether a path is canonical as it stands, in one pass: it begins with "/", and it has no
// escape, no character a segment may not hold, no empty segment but a trailing one, and no "."
// or ".." segment. Most targets are; the others go through the segment-by-segment reading.
bool alreadyCanonical(std::string_view raw) {
  // The bytes that end a segment or that only the full reading takes or refuses.
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("/%#\\\0", 5)) t[c] = true;
    return t;
  }();
  const size_t n = raw.size();
  if (n == 0 || raw[0] != '/') return false;
  size_t segStart = 1;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && !kStop[static_cast<unsigned char>(raw[i])]) continue;
    if (i < n && raw[i] != '/') return false;
    // The segment [segStart, i) ends here: empty only as the last one, never "." or "..".
    const size_t len = i - segStart;
    if (len == 0 && i < n) return false;
    if (len > 0 && len <= 2 && raw[segStart] == '.' && raw[i - 1] == '.') return false;
    segStart = i + 1;
  }
  return true;
}
}  // namespace

std::optional<canonTarget> canonicalTarget(std::string_view target) {
  canonTarget out;
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  if (alreadyCanonical(raw)) {
    out.path.assign(raw);
    return out;
  }
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  if (raw.find('#') != std::string_view::npos) return std::nullopt;
  out.path.reserve(raw.size());
  raw.remove_prefix(1);
  while (true) {
    auto slash = raw.find('/');
    auto seg = raw.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty() && !last) return std::nullopt;
    // A segment without escapes is its own decoding (most are): no decoded copy is made.
    std::optional<std::string> decoded;
    if (seg.find('%') != std::string_view::npos && !(decoded = decodePathComponent(seg))) return std::nullopt;
    std::string_view dec = decoded ? std::string_view(*decoded) : seg;
    if (dec == "." || dec == ".." || dec.find('/') != std::string_view::npos || dec.find('\0') != std::string_view::npos ||
        dec.find('\\') != std::string_view::npos)
      return std::nullopt;
    out.path.push_back('/');
    out.path += dec;
    if (last) break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace krv
