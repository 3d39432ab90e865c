// Where the host keeps its files, the version peek of JSON state files, the install identity in
// install.json and random version-4 UUIDs.
//
// Desktop data directory: the data-dir flag (made absolute and cleaned), else
// $LOCALAPPDATA/korvane-host when that variable is set, else $XDG_CONFIG_HOME/korvane-host
// ($HOME/.config when XDG_CONFIG_HOME is unset or relative). The tray agent keeps its state in
// "Korvane" under the same parent; the service uses /var/lib/Korvane ($ProgramData replaces
// /var/lib when set). None of these functions keeps state; all are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

// The desktop data directory for a data-dir flag value, without creating anything.
// Error: "каталог данных не определён: <cause>".
Result<std::string> dataDirPath(std::string_view flag);
// dataDirPath, then creates the directory and missing parents with mode 0700.
// Error: "каталог данных: <cause>".
Result<std::string> resolveDataDir(std::string_view flag);
// The tray agent's state directory (not created). Error: "каталог состояния агента не определён: <cause>".
Result<std::string> agentStateDir();
// The service data directory; never fails.
std::string serviceDataDir();

// Lexical clean of a path ("a//b/./c/.." -> "a/b"), and the absolute clean form against the
// current directory.
std::string cleanPath(std::string_view path);
Result<std::string> absPath(std::string_view path);

// The top-level "version" of a JSON document: a JSON number, or a string holding a valid JSON
// number. nullopt for anything else (no object, no member, another type, invalid JSON).
std::optional<double> peekVersion(std::string_view doc);

// A new random version-4 UUID in lower-case hex, 36 characters.
Result<std::string> newUUIDv4();
// True when the text has the exact lower-case version-4 UUID form.
bool isUUIDv4(std::string_view s);

struct installIdentity {
  std::string id;
  bool newer = false;  // install.json was written by a newer format and is left untouched
};
// The install identifier of a data directory, creating or replacing install.json when it is
// missing or unusable. Errors carry the prefix "install.json: ".
Result<installIdentity> loadInstallID(const std::string& dataDir);

}  // namespace krv
