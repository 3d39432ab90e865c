// The configuration folders of go2rtc as the launcher and a record's stop use them; the start-up
// removal of orphaned folders (`cleanOrphanGo2rtcDirs`) is declared in go2rtc.h.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace krv {

// A fresh configuration folder, locked (flock) for as long as this host holds it: a starting host
// removes only the folders nobody holds, so the API password of a host that died does not stay on
// disk, and a live host's folder is never touched. The folder is made under a hidden name and
// renamed once locked, so no other host ever sees it unlocked. Returns the path and the
// descriptor that holds the lock.
Result<std::pair<std::string, int>> makeLockedGo2rtcDir(const std::string& root);
// Removes a folder and what it holds, never following a link or crossing a mount; empty: nothing.
void removeTree(const std::string& dir);

}  // namespace krv
