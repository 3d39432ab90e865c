// The GStreamer engine: one pipeline with one webrtcbin per peer.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/handoff.h"
#include "core/log.h"
#include "remote/webrtc_engine.h"

namespace krv {

namespace {

void discardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// What webrtcbin would otherwise load at a peer's first remote description: the plugins of its
// transports, and the DTLS certificate (an RSA key), which GStreamer makes at the first DTLS
// decoder and shares with every later one in the process. On a busy machine these take seconds,
// against a fraction of one for the same step afterwards; made here, within the first peer's
// making, they count neither against the first answer's bounded steps (10 s each) nor against
// its session's ICE limit, which starts once the peer exists.
void loadTransports() {
  for (const char* name : {"coreelements", "dtls", "srtp", "sctp", "nice", "rtp"})
    if (GstPlugin* p = gst_plugin_load_by_name(name)) gst_object_unref(p);
  if (GstElement* dec = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(gst_object_ref_sink(dec));
}

void initGst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The engine's own logging stays out of the host's log and standard error.
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    for (const char* d : {"libnice", "libnice-stun", "libnice-socket", "GStreamer-WebRTC"})
      g_log_set_handler(d, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), discardLog, nullptr);
    loadTransports();
  });
}

// What signal handlers reach. Each handler holds its own reference, dropped by GLib when the
// handler's closure goes, which is after any emission running it has returned: a late event
// on an engine thread never touches freed memory.
template <class Events>
struct eventHub {
  std::mutex mu;
  std::condition_variable cv;
  Events ev;
  bool closing = false;
  int running = 0;

  // The hub whose event this thread is running, if any: a peer or channel released inside one
  // of its own events (its last reference held by that event) must not wait for itself.
  static inline thread_local const void* current = nullptr;

  // Runs f(events) unless closing; counts it so that `shut` can wait for it.
  template <class F>
  void dispatch(F&& f) {
    Events copy;
    {
      std::lock_guard lk(mu);
      if (closing) return;
      ++running;
      copy = ev;
    }
    const void* outer = current;
    current = this;
    f(copy);
    current = outer;
    copy = Events{};  // the event's captures go before the count does
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  // No event starts after this; returns once those running on other threads have ended.
  void shut() {
    std::unique_lock lk(mu);
    closing = true;
    const int self = current == this ? 1 : 0;
    cv.wait(lk, [&] { return running <= self; });
  }
};

// The reference a handler holds is made on the connecting thread, read on the engine's threads
// and dropped on whichever ends the handler last.
template <class T>
gpointer holdRef(const std::shared_ptr<T>& p) {
  auto* ref = new std::shared_ptr<T>(p);
  handOver(ref);
  return ref;
}
template <class T>
void dropRefNotify(gpointer data) {
  takeOver(data);
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
void dropRef(gpointer data, GClosure*) {
  dropRefNotify<T>(data);
}
// A handler's hold on its hub for one call: what the call does comes after the reference was
// made and before it is dropped, which GLib and GStreamer order (core/handoff.h).
template <class T>
class hubIn {
 public:
  explicit hubIn(gpointer data) : data_(data) { takeOver(data_); }
  ~hubIn() { handOver(data_); }
  hubIn(const hubIn&) = delete;
  hubIn& operator=(const hubIn&) = delete;
  const std::shared_ptr<T>& ref() const { return *static_cast<std::shared_ptr<T>*>(data_); }
  T* operator->() const { return ref().get(); }

 private:
  gpointer data_;
};

template <class T>
gulong connectHub(gpointer obj, const char* sig, GCallback cb, const std::shared_ptr<T>& hub) {
  return g_signal_connect_data(obj, sig, cb, holdRef(hub), dropRef<T>, GConnectFlags(0));
}

using channelHub = eventHub<rtcChannel::events>;

class gstChannel final : public rtcChannel {
 public:
  explicit gstChannel(GstWebRTCDataChannel* ch) : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))) {
    handlers_.push_back(connectHub(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
      std::string_view text = s ? s : "";
      hubIn<channelHub>(d)->dispatch([&](auto& ev) {
        if (ev.onMessage) ev.onMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
      });
    }), hub_));
    handlers_.push_back(connectHub(ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
      gsize n = 0;
      auto* p = b ? static_cast<const uint8_t*>(g_bytes_get_data(b, &n)) : nullptr;
      hubIn<channelHub>(d)->dispatch([&](auto& ev) {
        if (ev.onMessage) ev.onMessage(std::span(p, p ? n : 0), false);
      });
    }), hub_));
    handlers_.push_back(connectHub(ch_, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
      hubIn<channelHub>(d)->dispatch([](auto& ev) {
        if (ev.onBufferedAmountLow) ev.onBufferedAmountLow();
      });
    }), hub_));
    handlers_.push_back(connectHub(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
      hubIn<channelHub>(d)->dispatch([](auto& ev) {
        if (ev.onClose) ev.onClose();
      });
    }), hub_));
  }
  ~gstChannel() override {
    hub_->shut();
    for (gulong h : handlers_) g_signal_handler_disconnect(ch_, h);
    gst_object_unref(ch_);
  }
  std::string label() const override {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    std::string out = l ? l : "";
    g_free(l);
    return out;
  }
  uint64_t bufferedAmount() const override {
    guint64 n = 0;
    g_object_get(ch_, "buffered-amount", &n, nullptr);
    return n;
  }
  void setBufferedAmountLowThreshold(uint64_t n) override {
    g_object_set(ch_, "buffered-amount-low-threshold", guint64(n), nullptr);
  }
  Status send(std::span<const uint8_t> data) override {
    GBytes* b = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    return result(ok, err);
  }
  Status sendText(std::string_view text) override {
    std::string s(text);
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err);
    return result(ok, err);
  }
  void close() override { gst_webrtc_data_channel_close(ch_); }
  void setEvents(events ev) override {
    std::lock_guard lk(hub_->mu);
    hub_->ev = std::move(ev);
  }

 private:
  static Status result(gboolean ok, GError* err) {
    if (ok) return {};
    std::string msg = err && err->message ? err->message : "канал закрыт";
    if (err) g_error_free(err);
    return fail(Error::withCause("канал данных: " + msg, Error(errRtcEngine)));
  }
  GstWebRTCDataChannel* ch_;
  std::shared_ptr<channelHub> hub_ = std::make_shared<channelHub>();
  std::vector<gulong> handlers_;
};

const char* candType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

struct peerHub : eventHub<rtcPeerEvents> {
  GstElement* wb = nullptr;  // not owned; valid while the peer lives
  std::mutex pairMu;
  std::string pair;
  // Promise completion.
  std::mutex pmu;
  std::condition_variable pcv;

  // What the close watches on the wire: the channels handed out (own references, each with
  // its ready-state handler) and what the DTLS encoder pushed. Every change bumps `gen`.
  std::mutex wireMu;
  std::condition_variable wireCv;
  uint64_t gen = 0;
  std::vector<std::pair<GstWebRTCDataChannel*, gulong>> chans;
  std::chrono::steady_clock::time_point lastOut{};
  // The close_notify on its way out: the ICE sink (not owned; set while the close waits), the
  // buffers that sink had sent when the alert record left the encoder, and whether it has.
  GstElement* iceSink = nullptr;
  guint64 sentBeforeAlert = 0;
  bool alertOut = false;

  template <class F>
  void bump(F&& f) {
    {
      std::lock_guard lk(wireMu);
      f();
      ++gen;
    }
    wireCv.notify_all();
  }
  // Waits until pred holds or `until` passes. pred runs without the lock, since it may read
  // GStreamer objects whose own locks an event holds while it bumps; it is tried again at
  // least every 10 ms, so that it may depend on time too.
  template <class P>
  bool waitWire(std::chrono::steady_clock::time_point until, P pred) {
    for (;;) {
      uint64_t g;
      {
        std::lock_guard lk(wireMu);
        g = gen;
      }
      if (pred()) return true;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      std::unique_lock lk(wireMu);
      wireCv.wait_until(lk, std::min(until, now + std::chrono::milliseconds(10)), [&] { return gen != g; });
    }
  }
};

// Whether a buffer of the DTLS encoder's stream is an alert record (the close_notify).
bool isAlert(GstBuffer* b) {
  constexpr guint8 alertRecord = 21;  // the DTLS content type of alerts
  guint8 type = 0;
  return b && gst_buffer_extract(b, 0, &type, 1) == 1 && type == alertRecord;
}

// The buffers a sink has rendered so far (its "stats").
guint64 buffersSent(GstElement* sink) {
  GstStructure* st = nullptr;
  g_object_get(sink, "stats", &st, nullptr);
  guint64 n = 0;
  if (st) {
    gst_structure_get_uint64(st, "rendered", &n);
    gst_structure_free(st);
  }
  return n;
}

// The first element that `factory` made inside bin, at any depth (a reference), or null.
GstElement* findByFactory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  GstElement* found = nullptr;
  for (bool more = true; more && !found;) {
    switch (gst_iterator_next(it, &v)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0)
          found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&v);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return found;
}

GstPad* firstSinkPad(GstElement* e) {
  GstPad* p = nullptr;
  GST_OBJECT_LOCK(e);
  if (e->sinkpads) p = GST_PAD(gst_object_ref(e->sinkpads->data));
  GST_OBJECT_UNLOCK(e);
  return p;
}

class gstPeer final : public rtcPeer {
 public:
  static Result<std::shared_ptr<rtcPeer>> make(const gstEngineConfig& cfg) {
    auto addrs = dataLocalAddrs(cfg.ifaces ? cfg.ifaces() : systemIfaceAddrs(), cfg.allowLoopback);
    // Without one given address libnice would gather on every interface: refuse instead.
    if (addrs.empty()) return fail(errRtcNoAddress);
    auto p = std::shared_ptr<gstPeer>(new gstPeer());
    if (auto st = p->build(cfg, addrs); !st) {
      p->close();
      return fail(st.error());
    }
    return p;
  }
  ~gstPeer() override { close(); }

  void setEvents(rtcPeerEvents ev) override {
    std::lock_guard lk(hub_->mu);
    hub_->ev = std::move(ev);
  }

  Result<std::string> answer(std::string_view offerSDP) override {
    std::lock_guard op(opMu_);
    if (down_) return fail(errRtcEngine);
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(std::string(offerSDP).c_str(), &sdp) != GST_SDP_OK || !sdp)
      return fail(errRtcOffer);
    if (gst_sdp_message_medias_len(sdp) == 0) {
      gst_sdp_message_free(sdp);
      return fail(errRtcOffer);
    }
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    auto r = call("set-remote-description", offer);
    gst_webrtc_session_description_free(offer);
    if (!r) return fail(errRtcOffer);
    if (*r) gst_structure_free(*r);

    auto ans = call("create-answer", nullptr);
    if (!ans) return fail(errRtcEngine);
    GstWebRTCSessionDescription* desc = nullptr;
    if (*ans) gst_structure_get(*ans, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (*ans) gst_structure_free(*ans);
    if (!desc) return fail(errRtcEngine);
    auto set = call("set-local-description", desc);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    if (!set) return fail(errRtcEngine);
    if (*set) gst_structure_free(*set);
    return out;
  }

  void addRemoteCandidate(std::string_view line) override {
    std::lock_guard op(opMu_);
    if (down_ || !wb_) return;
    std::string s(line);
    g_signal_emit_by_name(wb_, "add-ice-candidate", 0u, s.c_str());
  }

  std::string selectedPair() const override {
    std::lock_guard lk(hub_->pairMu);
    return hub_->pair.empty() ? "пара не определена" : hub_->pair;
  }

  void close() override {
    {
      std::lock_guard lk(hub_->pmu);
      stopping_ = true;
    }
    hub_->pcv.notify_all();
    // Released inside one of the engine's events, the peer cannot wait for the engine.
    const bool inEvent = peerHub::current || channelHub::current;
    hub_->shut();
    std::lock_guard op(opMu_);
    if (down_) return;
    down_ = true;
    if (pipe_ && wb_ && !inEvent) farewell();
    if (pipe_) gst_element_set_state(pipe_, GST_STATE_NULL);
    releaseChannels();
    if (agent_) {
      if (pairHandler_) g_signal_handler_disconnect(agent_, pairHandler_);
      g_object_unref(agent_);
      agent_ = nullptr;
    }
    if (ice_) {
      gst_object_unref(ice_);
      ice_ = nullptr;
    }
    for (gulong h : handlers_) g_signal_handler_disconnect(wb_, h);
    handlers_.clear();
    if (pipe_) gst_object_unref(pipe_);
    pipe_ = nullptr;
    wb_ = nullptr;
  }

 private:
  gstPeer() = default;

  // The longest the goodbye may hold the pipeline up, and the part of it the channels may take:
  // a viewer that answers takes a few round trips; one that has gone must not keep the
  // close_notify from going out.
  static constexpr auto farewellBound = std::chrono::seconds(2);
  static constexpr auto channelsBound = std::chrono::seconds(1);

  // Ends the connection on the wire, so that the viewer learns of it at once rather than when
  // its ICE checks go unanswered: every channel is closed (an SCTP stream reset, which the
  // viewer answers with its own), what SCTP still has queued goes out, and the DTLS encoder
  // ends its stream, which sends close_notify. Only while the peer is connected, and each wait
  // ends when the viewer closes DTLS itself; the pipeline keeps running meanwhile.
  void farewell() {
    GstWebRTCPeerConnectionState pcState = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(wb_, "connection-state", &pcState, nullptr);
    if (pcState != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
    GstElement* enc = findByFactory(pipe_, "dtlsenc");
    if (!enc) return;
    GstPad* src = gst_element_get_static_pad(enc, "src");
    GstPad* sink = firstSinkPad(enc);
    gint connected = -1;
    if (GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(enc), "connection-state");
        ps && G_IS_PARAM_SPEC_ENUM(ps)) {
      if (GEnumValue* v = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(ps)->enum_class, "connected")) connected = v->value;
    }
    auto dtlsUp = [&] {
      gint st = -1;
      g_object_get(enc, "connection-state", &st, nullptr);
      return st == connected;
    };
    gulong stateHandler = connectHub(enc, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
      hubIn<peerHub>(d)->bump([] {});
    }), hub_);
    const auto start = std::chrono::steady_clock::now();
    if (src && sink && connected >= 0 && dtlsUp()) {
      closeChannels(start + channelsBound, dtlsUp);
      if (dtlsUp()) closeDTLS(src, sink, start + farewellBound, dtlsUp);
    }
    g_signal_handler_disconnect(enc, stateHandler);
    if (sink) gst_object_unref(sink);
    if (src) gst_object_unref(src);
    gst_object_unref(enc);
  }

  // Closes every channel handed out and waits until each is closed both ways, the viewer's
  // reset included.
  template <class Up>
  void closeChannels(std::chrono::steady_clock::time_point until, Up& dtlsUp) {
    std::vector<GstWebRTCDataChannel*> chans;
    {
      std::lock_guard lk(hub_->wireMu);
      for (auto& [ch, h] : hub_->chans) chans.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
    }
    for (auto* ch : chans) gst_webrtc_data_channel_close(ch);
    hub_->waitWire(until, [&] {
      return !dtlsUp() || std::ranges::all_of(chans, [](GstWebRTCDataChannel* ch) {
        GstWebRTCDataChannelState rs = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(ch, "ready-state", &rs, nullptr);
        return rs != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && rs != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
      });
    });
    for (auto* ch : chans) gst_object_unref(ch);
  }

  // Ends the DTLS encoder's stream once the wire has fallen quiet (the answer to the viewer's
  // reset may still sit in SCTP's queue), and waits until the ICE sink has sent the close_notify
  // alert. The encoder's pad sees the alert before the sink does: a pipeline stopped in between
  // would hold the alert in the paused sink and drop it, so the wait is for the sink's own count
  // of buffers sent to pass the count it had when the alert left the encoder (the encoder pushes
  // from one thread, so every buffer before the alert was through the sink by then).
  template <class Up>
  void closeDTLS(GstPad* src, GstPad* sink, std::chrono::steady_clock::time_point until, Up& dtlsUp) {
    GstElement* iceSink = findByFactory(pipe_, "nicesink");
    // A sink that keeps no count leaves the wait at the alert's push.
    if (iceSink && !g_object_class_find_property(G_OBJECT_GET_CLASS(iceSink), "stats")) {
      gst_object_unref(iceSink);
      iceSink = nullptr;
    }
    {
      std::lock_guard lk(hub_->wireMu);
      hub_->lastOut = std::chrono::steady_clock::now();
      hub_->iceSink = iceSink;
    }
    GstPad* lagged = iceSink && alertLag_.count() > 0 ? gst_element_get_static_pad(iceSink, "sink") : nullptr;
    gulong lag = 0;
    if (lagged) {
      lag = gst_pad_add_probe(lagged, GST_PAD_PROBE_TYPE_BUFFER, +[](GstPad*, GstPadProbeInfo* info, gpointer d) {
        if (isAlert(GST_PAD_PROBE_INFO_BUFFER(info))) g_usleep(GPOINTER_TO_UINT(d) * G_TIME_SPAN_MILLISECOND);
        return GST_PAD_PROBE_OK;
      }, GUINT_TO_POINTER(guint(alertLag_.count())), nullptr);
    }
    gulong probe = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, +[](GstPad*, GstPadProbeInfo* info, gpointer d) {
      const bool alert = isAlert(GST_PAD_PROBE_INFO_BUFFER(info));
      hubIn<peerHub> h(d);
      GstElement* iceSink = nullptr;
      if (alert) {
        std::lock_guard lk(h->wireMu);
        iceSink = h->iceSink;
      }
      const guint64 sent = iceSink ? buffersSent(iceSink) : 0;
      h->bump([&] {
        h->lastOut = std::chrono::steady_clock::now();
        if (alert && !h->alertOut) h->sentBeforeAlert = sent;
        h->alertOut = h->alertOut || alert;
      });
      return GST_PAD_PROBE_OK;
    }, holdRef(hub_), dropRefNotify<peerHub>);
    hub_->waitWire(until, [&] {
      std::lock_guard lk(hub_->wireMu);
      return std::chrono::steady_clock::now() - hub_->lastOut >= std::chrono::milliseconds(30);
    });
    if (dtlsUp()) {
      gst_pad_send_event(sink, gst_event_new_eos());
      hub_->waitWire(until, [&] {
        guint64 before;
        {
          std::lock_guard lk(hub_->wireMu);
          if (!hub_->alertOut) return false;
          if (!iceSink) return true;
          before = hub_->sentBeforeAlert;
        }
        return buffersSent(iceSink) > before;
      });
    }
    gst_pad_remove_probe(src, probe);
    if (lagged) {
      gst_pad_remove_probe(lagged, lag);
      gst_object_unref(lagged);
    }
    {
      std::lock_guard lk(hub_->wireMu);
      hub_->iceSink = nullptr;
    }
    if (iceSink) gst_object_unref(iceSink);
  }

  void releaseChannels() {
    std::vector<std::pair<GstWebRTCDataChannel*, gulong>> chans;
    {
      std::lock_guard lk(hub_->wireMu);
      chans.swap(hub_->chans);
    }
    for (auto& [ch, h] : chans) {
      g_signal_handler_disconnect(ch, h);
      gst_object_unref(ch);
    }
  }

  Status build(const gstEngineConfig& cfg, const std::vector<ifaceAddr>& addrs) {
    alertLag_ = cfg.alertLag;
    pipe_ = gst_pipeline_new(nullptr);
    wb_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !wb_) {
      if (wb_) gst_object_unref(wb_);
      wb_ = nullptr;
      return fail(Error::withCause("webrtcbin недоступен", Error(errRtcEngine)));
    }
    gst_bin_add(GST_BIN(pipe_), wb_);  // the pipeline owns webrtcbin from here on
    hub_->wb = wb_;
    g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!cfg.stunServer.empty()) g_object_set(wb_, "stun-server", cfg.stunServer.c_str(), nullptr);

    // The agent is a floating object inside webrtcbin; g_object_get hands out a full
    // reference, kept until close.
    g_object_get(wb_, "ice-agent", &ice_, nullptr);
    if (!ice_) return fail(Error::withCause("нет ICE-агента", Error(errRtcEngine)));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_), "ice-tcp"))
      g_object_set(ice_, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    else
      return fail(Error::withCause("ICE-агент не отключает TCP", Error(errRtcEngine)));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_), "agent")) g_object_get(ice_, "agent", &agent_, nullptr);
    if (!agent_) return fail(Error::withCause("нет агента libnice", Error(errRtcEngine)));
    g_object_set(agent_, "upnp", FALSE, nullptr);
    for (const auto& a : addrs) {
      std::string text = candidateAddrText(a);
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice_, "add-local-ip-address", text.c_str(), &ok);
    }
    pairHandler_ = connectHub(agent_, "new-selected-pair-full",
        G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer d) {
          hubIn<peerHub> h(d);
          if (!l || !r) return;
          std::lock_guard lk(h->pairMu);
          h->pair = std::string("локальный ") + candType(l->type) + ", удалённый " + candType(r->type);
        }), hub_);

    handlers_.push_back(connectHub(wb_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer d) {
      std::string line = c ? c : "";
      if (line.empty()) return;  // the end is told by the gathering state alone
      hubIn<peerHub>(d)->dispatch([&](auto& ev) {
        if (ev.onCandidate) ev.onCandidate(line);
      });
    }), hub_));
    handlers_.push_back(connectHub(wb_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer d) {
      GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(e, "ice-gathering-state", &st, nullptr);
      if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
      hubIn<peerHub>(d)->dispatch([](auto& ev) {
        if (ev.onCandidate) ev.onCandidate(std::string());
      });
    }), hub_));
    handlers_.push_back(connectHub(wb_, "notify::connection-state", G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer d) {
      GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
      g_object_get(e, "connection-state", &st, nullptr);
      const char* word = "new";
      switch (st) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: word = "new"; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: word = "connecting"; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: word = "connected"; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: word = "disconnected"; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: word = "failed"; break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: word = "closed"; break;
      }
      hubIn<peerHub>(d)->dispatch([&](auto& ev) {
        if (ev.onState) ev.onState(word);
      });
    }), hub_));
    handlers_.push_back(connectHub(wb_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
      if (!ch) return;
      hubIn<peerHub> h(d);
      {
        // Kept for the close, which closes every channel on the wire and waits for each.
        gulong rs = connectHub(ch, "notify::ready-state", G_CALLBACK(+[](GstWebRTCDataChannel*, GParamSpec*, gpointer d2) {
          hubIn<peerHub>(d2)->bump([] {});
        }), h.ref());
        std::lock_guard lk(h->wireMu);
        h->chans.emplace_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)), rs);
      }
      auto c = std::make_shared<gstChannel>(ch);
      h->dispatch([&](auto& ev) {
        if (ev.onChannel) ev.onChannel(c);
      });
    }), hub_));

    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail(Error::withCause("конвейер не запустился", Error(errRtcEngine)));
    return {};
  }

  // Emits a promise-taking action and waits, at most 10 s or until close, for its reply. The
  // reply (possibly none) is the caller's; an error reply or no answer fails.
  Result<GstStructure*> call(const char* action, GstWebRTCSessionDescription* desc) {
    struct waitState {
      std::shared_ptr<peerHub> hub;
      bool done = false;
    };
    // The state is freed with the promise, on whichever thread drops it last.
    auto* ws = new waitState{hub_};
    handOver(ws);
    auto hub = hub_;
    GstPromise* pr = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
          takeOver(d);
          auto* w = static_cast<waitState*>(d);
          {
            std::lock_guard lk(w->hub->pmu);
            w->done = true;
          }
          w->hub->pcv.notify_all();
          handOver(d);
        },
        ws, [](gpointer d) {
          takeOver(d);
          delete static_cast<waitState*>(d);
        });
    if (desc) g_signal_emit_by_name(wb_, action, desc, pr);
    else g_signal_emit_by_name(wb_, action, nullptr, pr);
    bool ok;
    {
      std::unique_lock lk(hub->pmu);
      ok = hub->pcv.wait_for(lk, std::chrono::seconds(10), [&] { return ws->done || stopping_; }) && ws->done;
    }
    handOver(ws);  // its last use here: the promise may be freed by webrtcbin's thread from now on
    if (!ok) {
      gst_promise_interrupt(pr);
      gst_promise_unref(pr);
      return fail(errRtcEngine);
    }
    const GstStructure* reply = gst_promise_get_reply(pr);
    GstStructure* out = nullptr;
    bool bad = gst_promise_wait(pr) != GST_PROMISE_RESULT_REPLIED;
    if (reply) {
      if (gst_structure_has_field(reply, "error")) bad = true;
      else out = gst_structure_copy(reply);
    }
    gst_promise_unref(pr);
    if (bad) {
      if (out) gst_structure_free(out);
      return fail(errRtcEngine);
    }
    return out;
  }

  std::shared_ptr<peerHub> hub_ = std::make_shared<peerHub>();
  std::mutex opMu_;
  bool down_ = false;
  bool stopping_ = false;  // under hub_->pmu
  std::chrono::milliseconds alertLag_{0};
  GstElement* pipe_ = nullptr;
  GstElement* wb_ = nullptr;
  GstWebRTCICE* ice_ = nullptr;
  GObject* agent_ = nullptr;
  gulong pairHandler_ = 0;
  std::vector<gulong> handlers_;
};

class gstEngine final : public rtcEngine {
 public:
  explicit gstEngine(gstEngineConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::shared_ptr<rtcPeer>> newPeer() override {
    initGst();
    return gstPeer::make(cfg_);
  }

 private:
  gstEngineConfig cfg_;
};

}  // namespace

#ifndef KRV_WEBRTC_MODULE
std::shared_ptr<rtcEngine> newGstEngine(gstEngineConfig cfg) { return std::make_shared<gstEngine>(std::move(cfg)); }
#else
// The module's one entry, found by the host's loader (webrtc_load.cpp), which defines
// newGstEngine itself; everything else the module uses of the host binds to the executable's own
// definitions.
extern "C" [[gnu::visibility("default")]] void krvNewGstEngine(gstEngineConfig& cfg, std::shared_ptr<rtcEngine>& out) {
  out = std::make_shared<gstEngine>(std::move(cfg));
}
#endif

}  // namespace krv
