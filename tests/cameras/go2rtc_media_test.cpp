// The codecs of a stream as go2rtc 1.9.14 reports them: the replies below were captured from it
// (`GET /api/streams?src=N&video=all&audio=all`, GStreamer's RTSP server as the camera; the SDPs
// shortened), and one stream before any consumer made it connect.
#include <gtest/gtest.h>

#include <string>

#include "cameras/go2rtc_media.h"

namespace krv {
namespace {

// One producer in the probe's reply, with the probe consumer go2rtc lists beside it (whose
// "sendonly, ALL" medias are not the camera's).
std::string probeReply(const std::string& medias, const std::string& receivers) {
  return R"({
  "producers": [
    {
      "id": 2,
      "format_name": "rtsp",
      "protocol": "rtsp+tcp",
      "remote_addr": "127.0.0.1:8554",
      "url": "rtsp://admin:secret@127.0.0.1:8554/11",
      "sdp": "v=0\r\nm=video 0 RTP/AVP 96\r\n",
      "user_agent": "go2rtc/1.9.14",
      "medias": [)" +
         medias + R"(],
      "receivers": [)" +
         receivers + R"(]
    }
  ],
  "consumers": [
    {
      "id": 1,
      "format_name": "probe",
      "protocol": "http",
      "remote_addr": "127.0.0.1:54120",
      "user_agent": "curl/7.88.1",
      "medias": [
        "video, sendonly, ALL",
        "audio, sendonly, ALL"
      ],
      "senders": []
    }
  ]
})";
}

const char* kH264 =
    R"({"id": 3, "codec": {"codec_name": "h264", "codec_type": "video", "level": 21, "profile": "Baseline"}, "childs": [4]})";

TEST(Go2rtcMedia, ReadsTheProducersCodecsFromGo2rtcsReply) {
  struct tcase {
    const char* what;
    std::string reply;
    streamMedia want;
  };
  const tcase cases[] = {
      {"H.264 with AAC (RTSP's MPEG4-GENERIC)",
       probeReply(R"("video, recvonly, H264", "audio, recvonly, MPEG4-GENERIC/16000")",
                  std::string(kH264) +
                      R"(, {"id": 5, "codec": {"codec_name": "aac", "codec_type": "audio", "sample_rate": 16000}, "childs": [6]})"),
       {true, {"H264"}, {"AAC"}}},
      {"H.265 only",
       probeReply(R"("video, recvonly, H265")", R"({"id": 9, "codec": {"codec_name": "hevc", "codec_type": "video"}, "childs": [10]})"),
       {true, {"H265"}, {}}},
      {"H.264 with G.711 A-law",
       probeReply(R"("video, recvonly, H264", "audio, recvonly, PCMA/8000")",
                  std::string(kH264) +
                      R"(, {"id": 15, "codec": {"codec_name": "pcm_alaw", "codec_type": "audio", "sample_rate": 8000}, "childs": [16]})"),
       {true, {"H264"}, {"PCMA"}}},
      {"G.711 mu-law, MP4A-LATM and a repeated track",
       probeReply(R"("video, recvonly, H264", "audio, recvonly, PCMU/8000", "audio, recvonly, MP4A-LATM/48000/2", "audio, recvonly, PCMU/8000")",
                  kH264),
       {true, {"H264"}, {"PCMU", "AAC"}}},
      // `?src=N` without the probe, after the last consumer left: the producer is its url alone.
      {"not connected", R"({
  "producers": [
    {
      "url": "rtsp://admin:secret@127.0.0.1:8552/11"
    }
  ],
  "consumers": []
})",
       {false, {}, {}}},
      {"no producers at all", R"({"producers": null, "consumers": null})", {false, {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = parseStreamMedia(c.reply);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->connected, c.want.connected) << c.what;
    EXPECT_EQ(got->video, c.want.video) << c.what;
    EXPECT_EQ(got->audio, c.want.audio) << c.what;
  }
}

// What go2rtc answers a probe of a camera it cannot reach is its dial error as plain text: no
// media, and no guess.
TEST(Go2rtcMedia, ARefusalOrAStrangeShapeIsAnErrorNotAnEmptyStream) {
  for (const char* reply : {"streams: dial tcp 127.0.0.1:8559: connect: connection refused\n", "[]",
                            R"({"producers": {"url": "rtsp://x"}})"}) {
    EXPECT_FALSE(parseStreamMedia(reply)) << reply;
  }
}

}  // namespace
}  // namespace krv
