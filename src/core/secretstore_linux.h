// The sealing layer: authenticated encryption of small secrets under a random 32-byte key that
// belongs to the user account and lives outside every data directory.
//
// Key: $XDG_STATE_HOME/korvane-seal/key (default ~/.local/state/korvane-seal/key) for a desktop
// user, /var/lib/korvane-seal/key for the service; folder 0700 and file 0600, both owned by the
// user. The key file is made once, on the first seal, from the system's random source; a process
// that loses the race to make it reads the winner's key.
//
// Blob (all sealed blobs are at least kMinSealedBlob = 48 bytes):
//   version (1) = 1 | reserved (3) = 0 | key id (16) | nonce (12) | tag (16) | ciphertext
// AES-256-GCM; the associated data is the first 20 bytes of the blob followed by the label, so a
// blob opens only under the key that sealed it and only with the label it was sealed with.
//
// Failures of unprotect, as the classification of sealed files expects them:
//   - malformed blob or unknown version: dpapiError code 13;
//   - sealed under another key (key id differs, or no key exists yet) or tag mismatch:
//     dpapiError code 0x80090005;
//   - key file present but unreadable now (I/O error, permission, wrong owner or size): an error
//     without a code, which counts as temporary.
//
// Thread safety: protect and unprotect may run from any thread; the loaded key is cached per
// key path under a mutex.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

inline constexpr std::string_view kServiceSealKeyPath = "/var/lib/korvane-seal/key";

// The key file of the current user: under $XDG_STATE_HOME, else under $HOME, else under the
// account's home from the user database. Empty when none is known.
std::string defaultSealKeyPath();
// The key file in use: set once at start (the service sets kServiceSealKeyPath), or by tests.
// Until set, defaultSealKeyPath() is used.
void setSealKeyPath(std::string path);
std::string sealKeyPath();
// Forgets cached keys, so the next call reads the key file again (tests of "a new process").
void forgetSealKeys();

Result<std::string> protect(std::string_view plaintext, std::string_view label);
Result<std::string> unprotect(std::string_view blob, std::string_view label);

}  // namespace krv
