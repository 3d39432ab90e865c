// Semantic Versioning 2.0.0 versions: parsing (at most 64 bytes, no "v" prefix, build metadata
// checked and dropped) and precedence order. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv {

struct semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  bool operator==(const semver&) const = default;
};

std::optional<semver> parseSemver(std::string_view text);
// -1, 0 or 1.
int compareSemver(const semver& a, const semver& b);
// A dot-separated list of non-empty [0-9A-Za-z-] identifiers; with `noLeadingZeros`, numeric
// identifiers other than "0" must not start with "0".
bool validIdents(std::string_view text, bool noLeadingZeros);
int comparePreIdent(std::string_view a, std::string_view b);

}  // namespace krv
