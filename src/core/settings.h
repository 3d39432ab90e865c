// Process-wide settings. The command line writes them once, while it parses the flags and before
// any task exists; everything else only reads them, so no lock guards them.
#pragma once

#include <string>
#include <string_view>

namespace krv {

// Build settings: the cloud service's own addresses, used when no flag names others.
inline constexpr std::string_view defaultAPIHost = "cloud.korvane.app";
inline constexpr std::string_view defaultAPIBase = "https://cloud.korvane.app";
inline constexpr std::string_view defaultSTUNURL = "stun:stun.korvane.app:3478";

// go2rtc's API listen address: a loopback "host:port" only when the command line gave one; empty
// (the default) serves the API on a Unix socket in go2rtc's private folder, in both modes.
inline std::string go2rtcListenAddr;
// go2rtc's WebRTC port (TCP and UDP) for remote viewing.
inline int webrtcPort = 8555;
// STUN server for remote viewing; empty means none.
inline std::string stunURL{defaultSTUNURL};
// Simultaneous remote main-quality sessions, 1 or 2.
inline int maxMainSessions = 1;
// Base address of update checks; empty means the built-in one.
inline std::string updateBase;

}  // namespace krv
