// What go2rtc knows of a stream's media: the codecs its producers receive from the camera, read
// from a `GET /api/streams?src=N` reply. Pure: depends on the JSON helpers only, safe from any
// thread.
//
// go2rtc lists a producer's medias only once it has connected to the camera ("video, recvonly,
// H264", "audio, recvonly, PCMA/8000"); before that a producer is its `url` alone. A request
// with `video` and `audio` in its query attaches a probe consumer for the reply, which makes
// go2rtc connect first (`go2rtcProc::streamMedia`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace krv {

struct streamMedia {
  bool connected = false;          // some producer lists its medias
  std::vector<std::string> video;  // codec names in go2rtc's words: "H264", "H265", "MJPEG" …
  std::vector<std::string> audio;  // "AAC" (RTSP's MPEG4-GENERIC, MP4A-LATM), "PCMA", "PCMU", "OPUS" …

  bool operator==(const streamMedia&) const = default;
};

// The media of one stream's reply (an object with "producers"); errBadJSON when it is not one.
Result<streamMedia> parseStreamMedia(std::string_view reply);

}  // namespace krv
