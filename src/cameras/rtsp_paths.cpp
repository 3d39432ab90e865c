#include "cameras/rtsp_paths.h"

#include <array>

namespace krv {

namespace {
constexpr std::array<std::string_view, 15> kPaths = {
    "/",
    "/stream1",
    "/stream2",
    "/live",
    "/live/ch0",
    "/h264",
    "/h264Preview_01_main",
    "/Streaming/Channels/101",
    "/cam/realmonitor?channel=1&subtype=0",
    "/axis-media/media.amp",
    "/videoMain",
    "/11",
    "/ch0_0.264",
    "/onvif1",
    "/user=USER_password=PASS_channel=1_stream=0.sdp?real_stream",
};

constexpr std::array<std::string_view, 1> kReolinkNeedles = {"BC Streaming Media"};
constexpr std::array<std::string_view, 2> kReolinkPaths = {"/h264Preview_01_main", "/h265Preview_01_main"};
constexpr std::array<std::string_view, 2> kHikNeedles = {"Hikvision", "DS-"};
constexpr std::array<std::string_view, 1> kHikPaths = {"/Streaming/Channels/101"};
constexpr std::array<std::string_view, 2> kDahuaNeedles = {"Dahua", "DH-"};
constexpr std::array<std::string_view, 1> kDahuaPaths = {"/cam/realmonitor?channel=1&subtype=0"};

const std::array<realmHint, 3> kHints = {{
    {kReolinkNeedles, kReolinkPaths},
    {kHikNeedles, kHikPaths},
    {kDahuaNeedles, kDahuaPaths},
}};
}  // namespace

std::span<const std::string_view> rtspPaths() { return kPaths; }
std::span<const realmHint> realmHints() { return kHints; }

}  // namespace krv
