// What a camera's stream description says it sends, read as go2rtc reads it. The H.264 + G.711
// and H.265 + AAC descriptions are GStreamer's RTSP server's answers to DESCRIBE (the test
// camera of tests/fakes, shortened by their ssrc and clock lines); the others are cut from them.
#include <gtest/gtest.h>

#include <string>

#include "cameras/sdp_media.h"

namespace krv {
namespace {

std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kHead =
    "v=0\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\n"
    "s=Session streamed with GStreamer\n"
    "t=0 0\n"
    "a=tool:GStreamer\n"
    "a=control:*\n";
const std::string kH264 =
    "m=video 0 RTP/AVP 96\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtpmap:96 H264/90000\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42c015;level-asymmetry-allowed=1\n"
    "a=control:stream=0\n";
const std::string kH265 =
    "m=video 0 RTP/AVP 96\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtpmap:96 H265/90000\n"
    "a=fmtp:96 sprop-vps=QAEMAf//BAgAAAMAmAgAAAMAAD+6AkA=\n"
    "a=control:stream=0\n";
const std::string kPCMA =
    "m=audio 0 RTP/AVP 8\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=control:stream=1\n";
const std::string kAAC =
    "m=audio 0 RTP/AVP 97\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtpmap:97 MPEG4-GENERIC/16000/1\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1408\n"
    "a=control:stream=1\n";

TEST(SdpMedia, NamesTheCodecsAsGo2rtcDoes) {
  struct tcase {
    const char* what;
    std::string sdp;
    streamMedia want;
  };
  const tcase cases[] = {
      {"H.264 with G.711 A-law", kHead + kH264 + kPCMA, {true, {"H264"}, {"PCMA"}}},
      {"H.265 with AAC", kHead + kH265 + kAAC, {true, {"H265"}, {"AAC"}}},
      {"H.265 alone", kHead + kH265, {true, {"H265"}, {}}},
      {"audio alone: no video", kHead + kPCMA, {true, {}, {"PCMA"}}},
      // A static payload type needs no rtpmap line (RFC 3551): 0 is G.711 mu-law.
      {"G.711 mu-law without rtpmap", kHead + kH264 + "m=audio 0 RTP/AVP 0\na=control:stream=1\n",
       {true, {"H264"}, {"PCMU"}}},
      {"upper-cased, two payload types in the m= order",
       kHead + "m=video 0 RTP/AVP 98 96\na=rtpmap:96 h264/90000\na=rtpmap:98 H265/90000\n",
       {true, {"H265", "H264"}, {}}},
      // An ONVIF metadata section is no video or audio; an rtpmap before any m= line is the session's.
      {"metadata section and a stray session rtpmap",
       "v=0\na=rtpmap:96 H265/90000\nm=application 0 RTP/AVP 107\na=rtpmap:107 vnd.onvif.metadata/90000\n" + kH264,
       {true, {"H264"}, {}}},
      {"no media sections", kHead, {}},
      {"not an SDP", std::string(120, 'v'), {}},
      {"a cut m= line", kHead + "m=video 0\n", {}},
      {"empty", "", {}},
  };
  // Cameras end their lines with CRLF, as the standard asks; some with LF alone.
  for (const auto& c : cases) {
    EXPECT_EQ(parseSdpMedia(crlf(c.sdp)), c.want) << c.what;
    EXPECT_EQ(parseSdpMedia(c.sdp), c.want) << c.what << " (LF)";
  }
}

}  // namespace
}  // namespace krv
