// The server side of HTTP Digest (MD5, SHA-256 or SHA-256-sess; qop "auth" or none) for the
// fake cameras, written apart from the host's own code so that a fault there cannot hide itself:
// the Authorization value read the way a server reads it (quoted strings with escapes) and the
// response checked in the algorithm the server offered.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <string>

namespace krvtest {

// The parameters of a Digest Authorization value (empty when it is not one).
inline std::map<std::string, std::string> parseAuthz(const std::string& v) {
  std::map<std::string, std::string> m;
  if (v.rfind("Digest ", 0) != 0) return m;
  size_t i = 7;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string::npos) break;
    std::string k = v.substr(i, eq - i), val;
    i = eq + 1;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        val += v[i];
      }
      ++i;
    } else {
      while (i < v.size() && v[i] != ',') val += v[i++];
    }
    m[k] = val;
  }
  return m;
}

inline std::string hexOf(const EVP_MD* md, const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
  static const char* hx = "0123456789abcdef";
  std::string o;
  for (unsigned i = 0; i < n; ++i) {
    o += hx[d[i] >> 4];
    o += hx[d[i] & 15];
  }
  return o;
}
inline std::string md5Hex(const std::string& s) { return hexOf(EVP_md5(), s); }

// True when the Authorization value `a` proves user:pass for this method and URI under the
// realm, with whatever nonce it names (the caller checks that nonce is one it gave out), in the
// algorithm the server offered ("" for a challenge that named none: MD5), which an answer in
// another than MD5 must name.
inline bool digestProves(const std::map<std::string, std::string>& a, const std::string& method,
                         const std::string& uri, const std::string& user, const std::string& pass,
                         const std::string& realm, const std::string& algorithm = "") {
  auto get = [&](const char* k) {
    auto it = a.find(k);
    return it == a.end() ? std::string() : it->second;
  };
  if (get("username") != user || get("realm") != realm || get("uri") != uri) return false;
  bool md5 = algorithm.empty() || algorithm == "MD5";
  if (md5 ? !(get("algorithm").empty() || get("algorithm") == "MD5") : get("algorithm") != algorithm) return false;
  const EVP_MD* md = md5 ? EVP_md5() : algorithm.starts_with("SHA-256") ? EVP_sha256() : nullptr;
  if (!md) return false;
  auto H = [&](const std::string& s) { return hexOf(md, s); };
  std::string ha1 = H(user + ":" + realm + ":" + pass), ha2 = H(method + ":" + uri);
  if (algorithm.ends_with("-sess")) {
    if (get("cnonce").empty()) return false;
    ha1 = H(ha1 + ":" + get("nonce") + ":" + get("cnonce"));
  }
  std::string want = get("qop").empty() ? H(ha1 + ":" + get("nonce") + ":" + ha2)
                                        : H(ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":" +
                                            get("qop") + ":" + ha2);
  return get("response") == want;
}

}  // namespace krvtest
