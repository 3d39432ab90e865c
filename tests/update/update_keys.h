// Ed25519 pairs made by the test itself, and signing with them, for descriptor and updater tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "update/descriptor.h"

namespace krvtest {

inline std::string base64(std::string_view b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    o += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  if (b.size() - i == 1) {
    uint32_t n = uint8_t(b[i]) << 16;
    o += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    uint32_t n = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
    o += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return o;
}

struct testKey {
  std::shared_ptr<EVP_PKEY> k;
  testKey() : k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string pub() const {
    unsigned char b[32];
    size_t n = sizeof b;
    EVP_PKEY_get_raw_public_key(k.get(), b, &n);
    return std::string(reinterpret_cast<char*>(b), n);
  }
  std::string sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    auto* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k.get());
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
  // The private key as PEM, for the fake update server.
  bool writePem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
  }
};

inline std::string sigFile(const std::string& kid, std::string_view sigBytes) {
  return "{\"kid\":\"" + kid + "\",\"sig\":\"" + base64(sigBytes) + "\"}";
}

}  // namespace krvtest
