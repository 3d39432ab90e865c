// The signed release descriptor of self-update and its checks: the strict Base64 of the
// signature, the address and installer-name rules, the publication time, the decoding of
// latest.json and its verification under a key table; with the updater's base and User-Agent.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace krv {

inline const ErrorId errDescSchema{"дескриптор не соответствует схеме"};
inline const ErrorId errDescSignature{"подпись дескриптора не сошлась"};

inline constexpr size_t kDescMax = 65536;      // latest.json
inline constexpr size_t kDescSigMax = 4096;    // latest.json.sig
inline constexpr size_t kFreshnessMax = 4096;  // freshness.json
inline constexpr int64_t kInstallerMax = 209715200;  // 200 MiB
// The platform whose artifact a descriptor must carry; the same published descriptor serves
// every build, so the name is the publisher's, not this system's.
inline constexpr std::string_view kUpdatePlatform = "windows-amd64";

struct descArtifact {
  std::string kind;
  std::string url;
  std::string sha256;  // 64 lower-case hex
  int64_t size = 0;
};

struct descriptor {
  int64_t schema = 0;
  std::string channel;
  std::string version;
  descArtifact art;  // the kUpdatePlatform member of `artifacts`
  std::string notesURL;  // empty unless a structural address
  std::optional<WallTime> published;
};

struct descSig {
  std::string kid;
  std::string sig;  // standard Base64, padded
};

// Key id ("k1", "k2") to the 32 bytes of an Ed25519 public key.
using updateKeyTable = std::map<std::string, std::string>;

// Strict standard Base64 with padding: the alphabet only, length a multiple of 4, at most two
// "=" and only at the end, unused bits zero. nullopt for anything else.
std::optional<std::string> decodeBase64Strict(std::string_view text);

// 1 to 2048 characters, no "#", parses, scheme https or http, a host name, no user information,
// not opaque; a query is allowed.
bool structuralURL(std::string_view text);
// Any https address; an http one only from a loopback base and on exactly the base's host:port.
bool urlAllowed(std::string_view base, std::string_view address);
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\.exe$, no "..", not a reserved device name before a dot.
bool validInstallerName(std::string_view name);
// The last element of an address's path ("" when it has none).
std::string installerNameOf(std::string_view url);

// RFC 3339 (fractional seconds accepted, any offset) in UTC; nullopt for anything else.
std::optional<WallTime> parsePublishedString(std::string_view text);
std::optional<WallTime> parsePublishedAt(const Json& member);
// RFC 3339 in UTC without fractional seconds, or "нет".
std::string fmtPublished(std::optional<WallTime> t);

Result<descriptor> decodeDescriptor(std::string_view raw);
// Caps first, then the signature, then the content: a badly signed descriptor is refused for its
// signature whatever it holds.
Result<descriptor> verifyDescriptor(std::string_view raw, std::string_view sig, const updateKeyTable& keys);

// The built-in base when the update-base setting is empty.
inline constexpr std::string_view kBuiltinUpdateBase = "https://downloads.korvane.app/downloads/desktop";

// The updater's base: the update-base setting without trailing "/", or the built-in https base.
std::string updateBaseFrom(std::string_view setting);

// "korvane-host/" and the running version.
std::string updateUserAgent(std::string_view version);
}  // namespace krv
