#include "cameras/httpauth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "cameras/camurl.h"
#include "core/files.h"
#include "core/text.h"

namespace krv {

namespace {

// Quoted-string contents: backslash and double quote escaped.
std::string quoted(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  o += '"';
  return o;
}

std::string hexLower(const unsigned char* p, size_t n) {
  static const char* hx = "0123456789abcdef";
  std::string o;
  o.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    o += hx[p[i] >> 4];
    o += hx[p[i] & 15];
  }
  return o;
}

}  // namespace

bool httpTokenChar(unsigned char c) {
  if (c >= 0x80) return false;
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool credentialCharsOK(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

namespace {

std::string hexDigest(const EVP_MD* md, std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
  return hexLower(d, n);
}

}  // namespace

// The digests are fetched once: EVP_md5() and EVP_sha256() make every digest look their
// implementation up again, which costs more than the digest of a Digest line itself. Never
// freed, like the provider they come from.
std::string md5hex(std::string_view s) {
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m ? m : EVP_md5();
  }();
  return hexDigest(md, s);
}

std::string sha256hex(std::string_view s) {
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return hexDigest(md, s);
}

std::optional<digestAlgorithm> digestAlgorithmOf(std::string_view name) {
  if (name.empty() || equalsAsciiCaseless(name, "MD5")) return digestAlgorithm{digestHash::md5, false};
  if (equalsAsciiCaseless(name, "SHA-256")) return digestAlgorithm{digestHash::sha256, false};
  if (equalsAsciiCaseless(name, "SHA-256-sess")) return digestAlgorithm{digestHash::sha256, true};
  return std::nullopt;
}

bool offersDigest(std::string_view v) {
  for (size_t i = 0; i + 6 <= v.size(); ++i) {
    if (!equalsAsciiCaseless(v.substr(i, 6), "digest")) continue;
    bool left = i == 0 || !httpTokenChar(static_cast<unsigned char>(v[i - 1]));
    bool right = i + 6 == v.size() || !httpTokenChar(static_cast<unsigned char>(v[i + 6]));
    if (left && right) return true;
  }
  return false;
}

std::optional<std::map<std::string, std::string>> parseDigestChallenge(std::string_view s) {
  std::map<std::string, std::string> m;
  size_t i = 0;
  auto skipWS = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  for (;;) {
    skipWS();
    while (i < s.size() && s[i] == ',') {
      ++i;
      skipWS();
    }
    if (i >= s.size()) return m;
    size_t ns = i;
    while (i < s.size() && httpTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    if (i == ns) return std::nullopt;
    std::string name = asciiLower(s.substr(ns, i - ns));
    skipWS();
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipWS();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      size_t vs = i;
      for (;; ++i) {
        if (i >= s.size()) return std::nullopt;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') break;
        bool ok = c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7e && c != '\\') || c >= 0x80;
        if (!ok) return std::nullopt;
      }
      value = std::string(s.substr(vs, i - vs));
      ++i;
    } else {
      size_t vs = i;
      while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == '\\') break;
        ++i;
      }
      if (i == vs) return std::nullopt;
      value = std::string(s.substr(vs, i - vs));
    }
    if (m.contains(name)) return std::nullopt;
    m.emplace(std::move(name), std::move(value));
    skipWS();
    if (i >= s.size()) return m;
    if (s[i] != ',') return std::nullopt;
  }
}

std::string digestResponse(digestAlgorithm algo, std::string_view user, std::string_view realm, std::string_view pass,
                           std::string_view method, std::string_view uri, std::string_view nonce,
                           std::string_view nc, std::string_view cnonce, std::string_view qop) {
  auto H = algo.hash == digestHash::sha256 ? sha256hex : md5hex;
  std::string ha1 = H(std::string(user) + ":" + std::string(realm) + ":" + std::string(pass));
  if (algo.sess) ha1 = H(ha1 + ":" + std::string(nonce) + ":" + std::string(cnonce));
  std::string ha2 = H(std::string(method) + ":" + std::string(uri));
  if (qop.empty()) return H(ha1 + ":" + std::string(nonce) + ":" + ha2);
  return H(ha1 + ":" + std::string(nonce) + ":" + std::string(nc) + ":" + std::string(cnonce) + ":" +
           std::string(qop) + ":" + ha2);
}

std::optional<std::string> digestHeader(const std::map<std::string, std::string>& p, std::string_view user,
                                        std::string_view pass, std::string_view method, std::string_view uri,
                                        std::string_view nc) {
  auto realm = p.find("realm"), nonce = p.find("nonce");
  if (realm == p.end() || nonce == p.end()) return std::nullopt;
  auto named = p.find("algorithm");
  auto algo = digestAlgorithmOf(named == p.end() ? std::string_view() : std::string_view(named->second));
  if (!algo) return std::nullopt;
  std::string qop;
  if (auto q = p.find("qop"); q != p.end()) {
    std::string_view rest = q->second;
    bool hasAuth = false;
    while (true) {
      size_t c = rest.find(',');
      std::string_view item = rest.substr(0, c);
      item = trimSpace(item);
      if (equalsAsciiCaseless(item, "auth")) hasAuth = true;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (!hasAuth) return std::nullopt;
    qop = "auth";
  }
  // A "-sess" answer rests on the client nonce, which only goes out with a quality.
  if (algo->sess && qop.empty()) return std::nullopt;
  // A control character in a credential or the URI would end the header line early and let the
  // rest become header lines of its own.
  if (!credentialCharsOK(user) || !credentialCharsOK(pass) || !credentialCharsOK(uri)) return std::nullopt;
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return std::nullopt;
  std::string cnonce = hexLower(rnd, sizeof rnd);
  std::string resp = digestResponse(*algo, user, realm->second, pass, method, uri, nonce->second, nc, cnonce, qop);
  std::string v = "Digest username=" + quoted(user) + ", realm=" + quoted(realm->second) +
                  ", nonce=" + quoted(nonce->second) + ", uri=" + quoted(uri) + ", response=" + quoted(resp);
  // An MD5 answer stays as it always was; another algorithm is named, as RFC 7616 asks.
  if (algo->hash == digestHash::sha256) v += algo->sess ? ", algorithm=SHA-256-sess" : ", algorithm=SHA-256";
  if (!qop.empty()) v += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoted(cnonce);
  if (auto o = p.find("opaque"); o != p.end()) v += ", opaque=" + quoted(o->second);
  return v;
}

namespace {

// The algorithm name as it may be shown: token characters only, at most 32 of them.
std::string algorithmShown(std::string_view name) {
  std::string out;
  for (char c : name)
    if (httpTokenChar(static_cast<unsigned char>(c)) && out.size() < 32) out += c;
  return out.empty() ? std::string("?") : out;
}

}  // namespace

authChoice pickAuth(std::span<const std::string> challenges) {
  bool anyDigest = false;
  std::optional<authChoice> other;  // the first usable Digest challenge in another algorithm than MD5
  std::string unsupported;
  for (const auto& v : challenges) {
    if (offersDigest(v)) anyDigest = true;
    if (v.size() > 7 && startsWithCaseless(v, "digest ")) {
      auto m = parseDigestChallenge(std::string_view(v).substr(7));
      if (!m) continue;
      if (digestHeader(*m, "", "", "GET", "/", "00000001")) {
        auto a = m->find("algorithm");
        if (a == m->end() || digestAlgorithmOf(a->second)->hash == digestHash::md5)
          return {authScheme::digest, std::move(*m), {}};
        if (!other) other = authChoice{authScheme::digest, std::move(*m), {}};
        continue;
      }
      // Unusable: was it for the algorithm alone?
      if (auto a = m->find("algorithm"); a != m->end() && unsupported.empty() && !digestAlgorithmOf(a->second)) {
        std::string name = algorithmShown(a->second);
        m->erase("algorithm");
        if (digestHeader(*m, "", "", "GET", "/", "00000001")) unsupported = std::move(name);
      }
    }
  }
  if (other) return std::move(*other);
  if (!anyDigest)
    for (const auto& v : challenges)
      if (equalsAsciiCaseless(v, "basic") || (v.size() >= 6 && startsWithCaseless(v, "basic ")))
        return {authScheme::basic, {}, {}};
  return {authScheme::none, {}, std::move(unsupported)};
}

std::string basicAuth(std::string_view user, std::string_view pass) {
  std::string joined;
  joined.reserve(user.size() + 1 + pass.size());
  joined.append(user).append(":").append(pass);
  std::string v = "Basic " + base64Encode(joined);
  zero(joined);
  return v;
}

bool authChoice::stale() const {
  if (scheme != authScheme::digest) return false;
  auto s = params.find("stale");
  return s != params.end() && equalsAsciiCaseless(s->second, "true");
}

std::string requestTarget(std::string_view url) {
  auto u = parseCamURL(url);
  return u ? requestTarget(*u) : std::string();
}

std::vector<std::string> challengesOf(const HeaderMap& headers) {
  std::vector<std::string> out;
  auto [b, e] = headers.equal_range("WWW-Authenticate");
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::string httpAuth::header(std::string_view user, std::string_view pass, std::string_view method,
                             std::string_view uri) {
  if (scheme == authScheme::basic) return basicAuth(user, pass);
  if (scheme == authScheme::digest) {
    ++nc;
    return digestHeader(ch, user, pass, method, uri, fmt::format("{:08x}", nc)).value_or("");
  }
  return {};
}

bool httpAuth::learn(authChoice c) {
  if (c.scheme == authScheme::none) return false;
  scheme = c.scheme;
  ch = std::move(c.params);
  nc = 0;
  return true;
}

bool authTries::answer(httpAuth& a, std::span<const std::string> challenges) {
  auto c = pickAuth(challenges);
  if (c.scheme == authScheme::none || (c.scheme == authScheme::basic && !basicToo_)) return false;
  if (answered_) {
    if (staleUsed_ || !c.stale()) return false;
    staleUsed_ = true;
  }
  answered_ = true;
  return a.learn(std::move(c));
}

}  // namespace krv
