// The RTSP path templates tried when a camera is added without a path, and the realm texts by
// which a camera's first 401 reveals its make. Both are data: adding a make is one table row.
//
// Templates may hold the placeholders "USER" and "PASS", filled in (escaped) only on the wire.
#pragma once

#include <span>
#include <string_view>

namespace krv {

// The search order of stream paths (first to last).
std::span<const std::string_view> rtspPaths();

// A realm substring and the paths it puts first. Rows are tested in table order; in one
// challenge the first matching row decides, and a later challenge that matches replaces it.
struct realmHint {
  std::span<const std::string_view> needles;  // any of them, as a case-sensitive substring
  std::span<const std::string_view> firstPaths;
};
std::span<const realmHint> realmHints();

// A realm holding this text comes from a LIVE555-based server (see preferLive555Main).
inline constexpr std::string_view live555Mark = "LIVE555";
// The main path of the LIVE555-based cameras that also answer on "/".
inline constexpr std::string_view live555MainPath = "/h264Preview_01_main";

}  // namespace krv
