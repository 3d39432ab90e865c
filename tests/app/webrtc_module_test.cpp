// The host's WebRTC engine: GStreamer, webrtcbin and libnice are mapped into the process only
// when the first peer is asked for, from the module beside the executable; the engine made then
// answers every later peer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/netns.h"
#include "remote/webrtc_engine.h"

namespace krv {
namespace {

bool mapped(const std::string& lib) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(lib) != std::string::npos) return true;
  return false;
}

TEST(WebrtcModule, GStreamerIsMappedAtTheFirstPeer) {
  EXPECT_FALSE(mapped("libgstwebrtc")) << "mapped before any engine";
  gstEngineConfig cfg;
  cfg.allowLoopback = true;
  auto engine = newGstEngine(cfg);
  EXPECT_FALSE(mapped("libgstwebrtc")) << "mapped by the engine's making";
  std::string why;
  // The peer's ICE agent lives in a namespace of the test's own, with loopback only.
  bool ran = krvtest::InFreshNetns([&] {
    for (int i = 0; i < 2; ++i) {
      auto peer = engine->newPeer();
      ASSERT_TRUE(peer) << peer.error().message();
      (*peer)->close();
    }
  }, &why);
  if (!ran) GTEST_SKIP() << why;
  EXPECT_TRUE(mapped("libgstwebrtc")) << "not mapped after the first peer";
  EXPECT_TRUE(mapped("korvane-webrtc.so"));
}

}  // namespace
}  // namespace krv
