// Fuzz entry point: what self-update reads before and after the signature check. The input's
// first byte picks the reader; the rest is:
//   0: the signature text (first line) and latest.json (the rest): a signature that does not
//      belong to the descriptor is refused, whatever the descriptor holds;
//   1: latest.json alone, signed here under a key of the run's own: verification accepts it
//      exactly when it decodes, and one changed byte of it makes it refused;
//   2: a Base64 text and a publication time (as freshness.json keeps it): what decodes encodes
//      back to the same text, and a time that reads writes back to the same second;
//   3: the body of the apply request.
// A decoded descriptor keeps to its rules: a version that reads, a 64-digit lower-case digest,
// a size from 1 byte to the installer cap, notes only at a structural address.
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "core/semver.h"
#include "core/text.h"
#include "update/descriptor.h"
#include "update/updater_routes.h"
#include "fuzz_lines.h"

namespace {

struct signer {
  EVP_PKEY* key = nullptr;
  krv::updateKeyTable keys;
  signer() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    std::string pub(32, '\0');
    size_t n = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1) std::abort();
    keys["k1"] = pub;
  }
  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t n = sig.size();
    if (EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(c);
    return R"({"kid":"k1","sig":")" + krv::base64Encode(sig) + R"("})";
  }
};

void checkDescriptor(const krv::descriptor& d) {
  if (!krv::parseSemver(d.version)) std::abort();
  if (d.art.sha256.size() != 64 || d.art.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    std::abort();
  if (d.art.size < 1 || d.art.size > krv::kInstallerMax) std::abort();
  if (!d.notesURL.empty() && !krv::structuralURL(d.notesURL)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const signer s;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0: {
      auto [sig, raw] = krv::fuzz::lines<2>(data + 1, size - 1);
      if (auto d = krv::decodeDescriptor(raw)) checkDescriptor(*d);
      if (krv::verifyDescriptor(raw, sig, s.keys)) std::abort();
      break;
    }
    case 1: {
      auto d = krv::decodeDescriptor(rest);
      if (d) checkDescriptor(*d);
      const std::string sig = s.sign(rest);
      auto v = krv::verifyDescriptor(rest, sig, s.keys);
      if (rest.size() <= krv::kDescMax && v.has_value() != d.has_value()) std::abort();
      if (!rest.empty()) {
        std::string changed(rest);
        changed[(data[0] >> 2) % changed.size()] ^= 0x20;
        if (krv::verifyDescriptor(changed, sig, s.keys)) std::abort();
      }
      break;
    }
    case 2: {
      auto [b64, when] = krv::fuzz::lines<2>(data + 1, size - 1);
      if (auto b = krv::decodeBase64Strict(b64); b && krv::base64Encode(*b) != b64) std::abort();
      if (auto t = krv::parsePublishedString(when)) {
        auto back = krv::parsePublishedString(krv::fmtPublished(*t));
        if (!back || *back != std::chrono::floor<std::chrono::seconds>(*t)) std::abort();
      }
      break;
    }
    default: {
      static const krv::HttpHandler apply = krv::updateApplyRoute({});
      krv::HttpRequest req;
      req.method = "POST";
      req.body = std::string(rest);
      krv::HttpResponse res;
      apply(req, res);
      if (res.status < 400) std::abort();  // no updater: nothing is applied
      break;
    }
  }
  return 0;
}
