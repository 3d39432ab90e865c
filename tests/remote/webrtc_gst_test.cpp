// GStreamer's engine pays its start within the first peer's making: the plugins of webrtcbin's
// transports and the process's DTLS certificate, which webrtcbin would otherwise load and make
// inside the first offer's set-remote-description, where each step of the answer is bounded and
// the session's ICE limit already runs. On a busy machine that start takes seconds.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include "fakes/netns.h"
#include "remote/webrtc_engine.h"

namespace krv {
namespace {

bool pluginLoaded(const char* name) {
  GstPlugin* p = gst_registry_find_plugin(gst_registry_get(), name);
  if (!p) return false;
  bool loaded = gst_plugin_is_loaded(p);
  gst_object_unref(p);
  return loaded;
}

TEST(DataEngine, FirstPeerLoadsWhatTheFirstAnswerNeeds) {
  // ctest runs each case in a process of its own; after another case has answered an offer
  // everything is loaded already, and this case would show nothing.
  if (gst_is_initialized()) GTEST_SKIP() << "GStreamer was started by an earlier case of this process";
  std::string why;
  bool ran = krvtest::InFreshNetns([&] {
    gstEngineConfig cfg;
    cfg.allowLoopback = true;
    auto engine = newGstEngine(cfg);
    auto peer = engine->newPeer();
    ASSERT_TRUE(peer) << peer.error().message();
    for (const char* p : {"dtls", "srtp", "sctp", "nice", "rtp"}) EXPECT_TRUE(pluginLoaded(p)) << p << " is left to the first answer";
    // The dtls plugin registers its certificate's type when it makes the process's certificate.
    EXPECT_NE(g_type_from_name("GstDtlsCertificate"), G_TYPE_INVALID) << "the DTLS certificate is left to the first answer";
    (*peer)->close();
  }, &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace krv
