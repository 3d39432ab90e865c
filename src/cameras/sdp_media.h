// The codecs a camera's stream description names: the SDP body of its answer to DESCRIBE, read
// the way go2rtc reads it, so the add can say what the camera sends without asking go2rtc.
// Pure: depends on nothing but the standard library, safe from any thread; any bytes are safe to
// give it (the body comes from the camera).
#pragma once

#include <string_view>

#include "cameras/go2rtc_media.h"

namespace krv {

// The video and audio codecs of the description's media sections ("m=video …", "m=audio …"), in
// section order and, within a section, in the order of its payload types, each named as go2rtc
// names it: the rtpmap encoding upper-cased ("H264", "H265", "PCMA", "OPUS"), MPEG4-GENERIC and
// MP4A-LATM as "AAC", the static payload types without an rtpmap by their RTP names (0 "PCMU",
// 8 "PCMA", 26 "JPEG" …). `connected` says that the description has a video or audio section.
streamMedia parseSdpMedia(std::string_view sdp);

}  // namespace krv
