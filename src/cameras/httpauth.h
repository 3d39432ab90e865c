// HTTP authentication towards cameras, shared by the RTSP prober, the ONVIF SOAP client and the
// HTTP snapshot requests: challenges read by the grammar of RFC 7235 and RFC 7230 (tokens,
// quoted strings), Basic (RFC 7617) and Digest in the form of RFC 2617 (MD5, qop "auth",
// opaque echoed) or of RFC 7616 with SHA-256 and SHA-256-sess, and the state one client keeps
// between its requests.
//
// Pure code: no I/O. A Digest challenge that says stale=true (RFC 7616) means the credentials
// were right and only the nonce had expired: `authTries` answers it once more.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace krv {

// A token character of RFC 7230: letters, digits and "!#$%&'*+-.^_`|~".
bool httpTokenChar(unsigned char c);

// The Digest algorithms the host speaks: MD5 (also a challenge naming none) and SHA-256, each
// plain; SHA-256 also in its "-sess" form, whose HA1 covers the nonce and client nonce too.
enum class digestHash { md5, sha256 };
struct digestAlgorithm {
  digestHash hash = digestHash::md5;
  bool sess = false;
};
// The algorithm a challenge's "algorithm" value names (empty: MD5); none for one the host does
// not speak (MD5-sess, SHA-512-256, …).
std::optional<digestAlgorithm> digestAlgorithmOf(std::string_view name);

enum class authScheme { none, basic, digest };
struct authChoice {
  authScheme scheme = authScheme::none;
  std::map<std::string, std::string> params;  // the Digest challenge, names lower-cased
  // With no scheme: the algorithm named by the first Digest challenge that only its algorithm
  // made unusable (token characters, at most 32), so that the refusal can say so.
  std::string unsupportedAlgorithm;
  // A Digest challenge that marks the nonce of the refused request as expired.
  bool stale() const;
};
// A usable Digest challenge, else Basic when no value offers Digest at all: a camera that offers
// only an unusable Digest is never sent Basic credentials. Of several usable Digest challenges
// the first MD5 one is taken (what cameras answered to before SHA-256 was spoken), else the
// first one in the camera's order.
authChoice pickAuth(std::span<const std::string> challenges);
// The Basic Authorization value of user:pass (the joined credentials are wiped after use).
std::string basicAuth(std::string_view user, std::string_view pass);
// The Digest Authorization value; nullopt when the challenge is unusable (or the credentials
// hold control characters, which no header may carry).
std::optional<std::string> digestHeader(const std::map<std::string, std::string>& params, std::string_view user,
                                        std::string_view pass, std::string_view method, std::string_view uri,
                                        std::string_view nc);
std::optional<std::map<std::string, std::string>> parseDigestChallenge(std::string_view text);
bool offersDigest(std::string_view challenge);
// The hexadecimal "response" of a Digest answer in `algo` (qop empty: the RFC 2069 form).
std::string digestResponse(digestAlgorithm algo, std::string_view user, std::string_view realm, std::string_view pass,
                           std::string_view method, std::string_view uri, std::string_view nonce,
                           std::string_view nc, std::string_view cnonce, std::string_view qop);
std::string md5hex(std::string_view s);
std::string sha256hex(std::string_view s);

// True when a credential may be written into a request: no control character (C0, DEL).
bool credentialCharsOK(std::string_view s);

// The request target of an HTTP URL, as a Digest "uri" names it: the path as written ("/" when
// empty) with "?" and the query when it has one. Empty when the URL does not parse.
std::string requestTarget(std::string_view url);
// The same of a URL already split (urlParts of core/safeurl.h or camURL of cameras/camurl.h).
template <class URL>
std::string requestTarget(const URL& u) {
  std::string s = u.rawPath.empty() ? "/" : u.rawPath;
  if (u.hasQuery) s += "?" + u.rawQuery;
  return s;
}

// The WWW-Authenticate values of an HTTP reply, in reply order.
std::vector<std::string> challengesOf(const HeaderMap& headers);

// What one HTTP client answers challenges with, kept across its requests so that a camera asked
// again gets the credentials at once; the Digest nonce count grows with every request.
struct httpAuth {
  authScheme scheme = authScheme::none;
  std::map<std::string, std::string> ch;
  int64_t nc = 0;

  // The Authorization value of the next request (empty before any challenge was learnt).
  std::string header(std::string_view user, std::string_view pass, std::string_view method, std::string_view uri);
  // Takes the challenge; false when it is none.
  bool learn(authChoice c);
  bool learn(std::span<const std::string> challenges) { return learn(pickAuth(challenges)); }
};

// The challenges of one request: the first usable one is answered, and one more only when it
// says stale=true; any other refusal after an answer stands. Basic only with `basicToo`.
class authTries {
 public:
  explicit authTries(bool basicToo = true) : basicToo_(basicToo) {}
  // True when the request is to be sent again with what `a` now holds.
  bool answer(httpAuth& a, std::span<const std::string> challenges);

 private:
  bool basicToo_;
  bool answered_ = false;
  bool staleUsed_ = false;
};

}  // namespace krv
