// Data sessions: allow-list, acceptance, signalling, the engine's events, the watchdog and the
// teardown.
#include "remote/data_session.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/text.h"
#include "remote/clip_source.h"
#include "remote/hub.h"
#include "remote/mdns.h"

namespace krv {

using namespace std::chrono_literals;

namespace {

// 8-4-4-4-12 hexadecimal digits in either letter case.
bool isUUIDText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool endsWithLocal(std::string_view host) { return endsWithCaseless(host, ".local"); }

// The engine's channel as the protocol sees it. The low-water callback is kept here, so that
// the protocol can set it at any time without replacing the channel's other events.
class engineChannel final : public dcChannel {
 public:
  explicit engineChannel(std::shared_ptr<rtcChannel> ch) : ch_(std::move(ch)), low_(std::make_shared<lowSlot>()) {}
  uint64_t bufferedAmount() override { return ch_->bufferedAmount(); }
  void close() override { ch_->close(); }
  void onBufferedAmountLow(std::function<void()> fn) override {
    std::lock_guard lk(low_->mu);
    low_->fn = std::move(fn);
  }
  Status send(std::span<const uint8_t> data) override { return ch_->send(data); }
  Status sendText(std::string_view text) override { return ch_->sendText(text); }
  void setBufferedAmountLowThreshold(uint64_t n) override { ch_->setBufferedAmountLowThreshold(n); }

  struct lowSlot {
    std::mutex mu;
    std::function<void()> fn;
    void fire() {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        f = fn;
      }
      if (f) f();
    }
  };
  std::shared_ptr<lowSlot> low() const { return low_; }

 private:
  std::shared_ptr<rtcChannel> ch_;
  std::shared_ptr<lowSlot> low_;
};

}  // namespace

// ---- the stack ---------------------------------------------------------------------------------

dataStack::dataStack(dataStackOpts opts) : o(std::move(opts)), tasks_(Context::background()) {}

dataStack::~dataStack() {
  // Teardowns end on their own (transfers stop, pipelines go down): wait without cancelling.
  while (!tasks_.waitFor(1s)) {
  }
}

void dataStack::spawn(std::function<void()> fn) {
  // Kept outside the task: a task that could not start leaves fn to be run here.
  auto f = std::make_shared<std::function<void()>>(std::move(fn));
  if (!tasks_.spawn([f](const Context&) { (*f)(); })) (*f)();
}

// ---- allow-list and acceptance -----------------------------------------------------------------

dataAllow signalBridge::dataAllowlist(const std::vector<std::string>& cameras) const {
  dataAllow out;
  if (cameras.empty() || cameras.size() > 64 || !std::ranges::all_of(cameras, isUUIDText)) {
    out.reason = "bad_request";
    return out;
  }
  for (const auto& id : cameras)
    if (auto name = h.localKey(id)) out.names.insert(*name);
  if (out.names.empty()) out.reason = "not_found";
  return out;
}

void hubConn::onOpenData(const std::set<std::string>& allowed, const hubEnv& e) {
  if (!b.data) {
    refuse(e.sid, "unsupported");
    return;
  }
  std::shared_ptr<dataSess> s;
  {
    std::lock_guard lk(mu);
    if (sess.contains(e.sid) || dsess.contains(e.sid)) return;
    if (dsess.size() < 2) {
      auto src = std::make_shared<cameraFilter>(b.data->o.src, allowed);
      s = std::make_shared<dataSess>(*this, b.data, e.sid, e.clips, std::move(src));
      dsess.emplace(e.sid, s);
    }
  }
  if (!s) {
    refuse(e.sid, "limit");
    return;
  }
  // Refused only once the connection ends, which ends the session too.
  spawn([s](const Context& c) { s->run(c); });
}

// ---- the session -------------------------------------------------------------------------------

dataSess::dataSess(hubConn& h, std::shared_ptr<dataStack> st, std::string id, bool grant, std::shared_ptr<clipSource> src)
    : sid(std::move(id)), clips(grant), h_(&h), st_(std::move(st)), src_(std::move(src)), started_(st_->now()) {
  std::tie(ctx_, cancel_) = Context::withCancel(h.ctx);
}

dataSess::~dataSess() { cancel_(); }

void dataSess::enqueue(const hubMsg& m) {
  if (m.type == "webrtc/offer") {
    if (++nOffer_ > 1) return;
  } else if (m.type == "webrtc/candidate") {
    if (++nCand_ > maxCandidatesIn) return;
  } else {
    return;
  }
  {
    std::lock_guard lk(inMu_);
    if (in_.size() >= inCap) {
      endLater("limit");
      return;
    }
    in_.push_back(m);
  }
  inWake_.notify();
}

void dataSess::endLater(std::string reason) {
  std::lock_guard lk(mu_);
  endLaterLocked(std::move(reason));
}

void dataSess::endLaterLocked(std::string reason) {
  // Under mu_: once `close` has marked the session, the connection may be gone.
  if (closed_) return;
  hubConn* h = h_;
  std::string id = sid;
  h->spawn([h, id, reason = std::move(reason)](const Context&) { h->endSession(id, reason, true); });
}

void dataSess::run(const Context&) {
  auto pc = st_->o.api ? st_->o.api->newPeer() : fail(errRtcEngine);
  if (!pc) {
    logf("данные: сессия {}: PeerConnection не создан", sid);
    h_->endSession(sid, "internal", true);
    return;
  }
  bool stored;
  {
    std::lock_guard lk(mu_);
    stored = !closed_;
    if (stored) pc_ = *pc;
  }
  if (!stored) {  // ended meanwhile; a stored peer is the teardown's to close
    (*pc)->close();
    return;
  }
  std::weak_ptr<dataSess> me = weak_from_this();
  rtcPeerEvents ev;
  ev.onCandidate = [me](const std::string& line) {
    if (auto s = me.lock()) s->onLocalCandidate(line);
  };
  ev.onChannel = [me](std::shared_ptr<rtcChannel> ch) {
    if (auto s = me.lock()) s->onChannel(std::move(ch));
    else ch->close();
  };
  ev.onState = [me](std::string_view state) {
    if (auto s = me.lock()) s->onState(state);
  };
  (*pc)->setEvents(std::move(ev));

  hubEnv opened;
  opened.t = "opened";
  opened.sid = sid;
  if (!h_->send(opened)) {
    h_->endSession(sid, {}, false);
    return;
  }
  peerAt_ = st_->now();
  auto self = shared_from_this();
  h_->spawn([self](const Context& c) { self->watch(c); });

  while (!ctx_.done()) {
    std::optional<hubMsg> m;
    {
      std::lock_guard lk(inMu_);
      if (!in_.empty()) {
        m = std::move(in_.front());
        in_.pop_front();
      }
    }
    if (!m) {
      inWake_.waitFor(ctx_, 1s);
      continue;
    }
    if (m->type == "webrtc/offer")
      answer(m->value);
    else if (!m->value.empty())
      addRemote(m->value);
  }
}

void dataSess::answer(const std::string& offer) {
  std::shared_ptr<rtcPeer> pc;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pc = pc_;
    offered_ = true;
  }
  auto sdp = pc->answer(offer);
  if (!sdp) {
    h_->endSession(sid, sdp.error().is(errRtcOffer) ? "bad_request" : "internal", true);
    return;
  }
  if (sdp->size() > maxAnswer) {
    h_->endSession(sid, "internal", true);
    return;
  }
  std::lock_guard lk(mu_);
  if (closed_) return;
  hubEnv e;
  e.t = "msg";
  e.sid = sid;
  e.m = hubMsg{"webrtc/answer", *sdp};
  ignoreError(h_->send(e), "a hub link that broke ends its sessions");
  answered_ = true;
  for (auto& c : pend_) {
    e.m = hubMsg{"webrtc/candidate", c};
    ignoreError(h_->send(e), "a hub link that broke ends its sessions");
  }
  pend_.clear();
}

void dataSess::addRemote(const std::string& line) {
  std::string use = line;
  std::string host(candidateAddress(line));
  if (endsWithLocal(host)) {
    auto it = mdnsCache_.find(host);
    if (it == mdnsCache_.end()) {
      auto ifaces = st_->o.mdnsIfaces ? st_->o.mdnsIfaces() : std::vector<ifaceAddr>{};
      it = mdnsCache_.emplace(host, mdnsResolve(ctx_, host, ifaces, st_->o.mdnsBound)).first;
    }
    if (!it->second) return;  // unresolved: the engine must never see the name
    use = withCandidateAddress(line, *it->second);
  }
  std::shared_ptr<rtcPeer> pc;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pc = pc_;
    ++nRemote_;
  }
  pc->addRemoteCandidate(use);
}

void dataSess::onLocalCandidate(const std::string& line) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (!line.empty()) ++nLocal_;
  if (answered_) {
    hubEnv e;
    e.t = "msg";
    e.sid = sid;
    e.m = hubMsg{"webrtc/candidate", line};
    ignoreError(h_->send(e), "a hub link that broke ends its sessions");
  } else if (pend_.size() < maxPending) {
    pend_.push_back(line);
  }
}

void dataSess::onChannel(std::shared_ptr<rtcChannel> ch) {
  std::lock_guard lk(mu_);
  if (closed_ || chSeen_ || ch->label() != "kx-ev1") {
    if (closed_) return;  // the peer's teardown closes it
    // Closing inside the engine's event could wait for the engine itself.
    h_->spawn([ch](const Context&) { ch->close(); });
    return;
  }
  chSeen_ = true;
  auto dc = std::make_shared<engineChannel>(ch);
  std::weak_ptr<dataSess> me = weak_from_this();
  dcProtoOpts po;
  po.now = st_->o.now;
  auto proto = newDCProto(dc, src_, clips, [me] {
    if (auto s = me.lock()) s->endLater("bad_request");
  }, po);
  std::weak_ptr<dcProto> wp = proto;
  rtcChannel::events ev;
  ev.onMessage = [wp](std::span<const uint8_t> data, bool text) {
    if (auto p = wp.lock()) p->onMessage(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), text);
  };
  ev.onBufferedAmountLow = [low = dc->low()] { low->fire(); };
  ev.onClose = [me] {
    if (auto s = me.lock()) s->endLater("closed");
  };
  ch->setEvents(std::move(ev));
  proto_ = std::move(proto);
  ch_ = std::move(ch);
}

void dataSess::onState(std::string_view state) {
  {
    std::lock_guard lk(mu_);
    state_ = state;
  }
  if (state == "connected") {
    connected_ = true;
    std::shared_ptr<rtcPeer> pc;
    {
      std::lock_guard lk(mu_);
      pc = pc_;
    }
    logf("данные: сессия {}: соединение установлено ({})", sid, pc ? pc->selectedPair() : "пара не определена");
  } else if (state == "failed") {
    endLater("ice_failed");
  }
}

void dataSess::watch(const Context& c) {
  const auto& o = st_->o;
  const Duration maxAge = clips ? o.maxWithClips : o.maxNoClips;
  const Duration idle = clips ? o.idleWithClips : o.idleNoClips;
  while (!ctx_.done() && c.sleepFor(o.tick) && !ctx_.done()) {
    TimePoint now = st_->now();
    TimePoint last = started_;
    {
      std::lock_guard lk(mu_);
      if (proto_) last = std::max(last, proto_->lastActivity());
    }
    const char* reason = nullptr;
    if (!connected_ && now - peerAt_ > o.iceTimeout)
      reason = "ice_timeout";
    else if (now - started_ > maxAge)
      reason = "expired";
    else if (now - last > idle)
      reason = "idle";
    if (reason) {
      h_->endSession(sid, reason, true);
      return;
    }
  }
}

void dataSess::close(std::string_view reason) {
  std::call_once(closeOnce_, [this, reason] {
    cancel_();
    std::shared_ptr<rtcPeer> pc;
    std::shared_ptr<dcProto> proto;
    std::shared_ptr<rtcChannel> ch;
    {
      std::lock_guard lk(mu_);
      if (!chSeen_) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(st_->now() - started_).count();
        std::string how = !pc_        ? std::string("PeerConnection ещё не создан")
                          : !offered_ ? std::string("предложение зрителя не получено")
                          : !answered_
                              ? std::string("ответ не отправлен")
                              : fmt::format("ответ отправлен, состояние соединения {}, кандидатов своих {}, от зрителя {}",
                                            state_, nLocal_, nRemote_);
        logf("данные: сессия {}: завершена без канала ({}) через {} с: {}", sid,
             reason.empty() ? std::string_view("закрыта хабом или с его соединением") : reason, secs, how);
      }
      closed_ = true;
      pc = std::move(pc_);
      proto = std::move(proto_);
      ch = std::move(ch_);
    }
    if (proto) proto->close();
    // Off the hub reader and the engine's threads: transfers end, then the channel is closed
    // and the peer ends the connection on the wire (bounded) before its pipeline goes down.
    st_->spawn([pc = std::move(pc), proto = std::move(proto), ch = std::move(ch)]() mutable {
      if (proto) proto->wait();
      if (ch) ch->close();
      if (pc) pc->close();
      proto.reset();
      ch.reset();
      pc.reset();
    });
  });
}

}  // namespace krv
