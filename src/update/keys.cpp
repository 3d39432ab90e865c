// The two public keys whose private halves sign the published descriptors. The test build
// compiles its own pairs' public halves instead (made by the build, see CMakeLists.txt); nothing
// changes the keys at run time.
#include <cstdlib>

#include "core/log.h"
#include "update/keys.h"

namespace krv {

namespace {

#ifdef KRV_UPDATE_TEST_KEYS
#include "update_test_keys.h"
#endif

std::string mustUpdatePublicKey(std::string_view kid, std::string_view b64) {
  auto k = decodeBase64Strict(b64);
  if (b64.size() != 44 || !k || k->size() != 32) {
    logf("обновления: встроенный ключ {} не разобран", kid);
    std::abort();
  }
  return *k;
}

}  // namespace

const updateKeyTable& productUpdateKeys() {
  static const updateKeyTable t = {
      {"k1", mustUpdatePublicKey("k1", kProductUpdateKey1)},
      {"k2", mustUpdatePublicKey("k2", kProductUpdateKey2)},
  };
  return t;
}

const updateKeyTable& updateKeys() {
#ifdef KRV_UPDATE_TEST_KEYS
  static const updateKeyTable t = {
      {"k1", mustUpdatePublicKey("k1", kTestUpdateKey1)},
      {"k2", mustUpdatePublicKey("k2", kTestUpdateKey2)},
  };
  return t;
#else
  return productUpdateKeys();
#endif
}

updateKeyTable updateKeysFor(std::string_view) { return updateKeys(); }

}  // namespace krv
