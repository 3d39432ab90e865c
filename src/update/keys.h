// The built-in public keys that verify the release descriptor. Decoded once, read-only after.
#pragma once

#include <string_view>

#include "update/descriptor.h"

namespace krv {

// The product's public keys, as Base64 of the 32 key bytes.
inline constexpr std::string_view kProductUpdateKey1 = "UJBtD1C/fbch6jHWvWzI++d2Xdi3Ytp20F1ydU8iqD4=";
inline constexpr std::string_view kProductUpdateKey2 = "CVVimaAv4ayct8SVp1CohmmJNEudqMcRVqIN9E0Ji14=";

// The product table, whatever the build; tests check the test keys are not in it.
const updateKeyTable& productUpdateKeys();
// The built-in key table: k1 and k2, decoded once; a built-in key that is not 32 bytes stops the
// program at start.
const updateKeyTable& updateKeys();
// The key table for a base: the same two keys for every base.
updateKeyTable updateKeysFor(std::string_view base);

}  // namespace krv
