// The bridge's loop and the connection's session tables and dispatch; the network side of one
// connection is in hub_serve.cpp, the video sessions in relay.cpp.
#include "remote/hub.h"

#include <random>

#include "cloud/client.h"
#include "core/log.h"
#include "remote/data_session.h"
#include "remote/relay.h"

namespace krv {

using namespace std::chrono_literals;

std::string hubAddress(std::string_view apiBase) {
  std::string out;
  if (apiBase.starts_with("https"))
    out = "wss" + std::string(apiBase.substr(5));
  else if (apiBase.starts_with("http://"))
    out = "ws" + std::string(apiBase.substr(4));
  else
    out = std::string(apiBase);
  return out + "/api/v1/host/ws";
}

bridgeSeams bridgeSeams::real() {
  bridgeSeams s;
  s.now = [] { return Clock::now(); };
  s.wait = [](const Context& ctx, Duration d) { return ctx.sleepFor(d); };
  s.jitter = [](Duration max) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> pick(0, max.count());
    return Duration(pick(rng));
  };
  return s;
}

// ---- hubConn -----------------------------------------------------------------------------------

hubConn::hubConn(signalBridge& bridge, const Context& parent, uint64_t g, writeFn write)
    : stop_(Context::withCancel(parent)), b(bridge), gen(g), ctx(stop_.first), write_(std::move(write)),
      tasks_(ctx) {}

hubConn::~hubConn() { finish(); }

Status hubConn::send(const hubEnv& e) {
  std::string text = encodeHubEnv(e);
  std::lock_guard lk(wmu_);
  return write_(text);
}

void hubConn::refuse(std::string_view sid, std::string_view reason) {
  hubEnv e;
  e.t = "close";
  e.sid = std::string(sid);
  e.reason = cutReason(reason);
  ignoreError(send(e), "a broken link closes every session with it");
}

void hubConn::endSession(std::string_view sid, std::string_view reason, bool notify) {
  std::shared_ptr<bridgeSess> vs;
  std::shared_ptr<dataSess> ds;
  {
    std::lock_guard lk(mu);
    if (auto it = sess.find(sid); it != sess.end()) {
      vs = std::move(it->second);
      sess.erase(it);
      b.views_.fetch_sub(1);
      if (vs->main) --nMain;
    } else if (auto dt = dsess.find(sid); dt != dsess.end()) {
      ds = std::move(dt->second);
      dsess.erase(dt);
    } else {
      return;
    }
  }
  if (vs) endVideo(vs);
  if (ds) ds->close(reason);
  if (notify) refuse(sid, reason);
}

void hubConn::closeAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    for (const auto& [sid, s] : sess) ids.push_back(sid);
    for (const auto& [sid, s] : dsess) ids.push_back(sid);
  }
  for (const auto& sid : ids) endSession(sid, {}, false);
}

bool hubConn::spawn(std::function<void(const Context&)> fn) {
  if (ctx.done()) return false;
  return tasks_.spawn(std::move(fn)).has_value();
}

void hubConn::finish() {
  stop_.second();
  closeAll();
  // Every session task ends on its own once the connection's signal is given (dials abort,
  // pumps see their shut-down sockets, writes have deadlines), so this wait is bounded.
  while (!tasks_.waitFor(1s)) {
  }
}

Status hubConn::onText(std::string_view text) {
  auto env = decodeHubEnv(text);
  if (!env) return {};
  hubEnv& e = *env;
  if (e.t == "open") {
    if (e.sid.empty() || e.sid.size() > kHubSidMax) return {};
    if (e.kind == "data") {
      auto allow = b.dataAllowlist(e.cameras);
      if (!allow.reason.empty()) {
        refuse(e.sid, allow.reason);
        return {};
      }
      onOpenData(allow.names, e);
    } else if (e.kind.empty()) {
      onOpen(e);
    } else {
      refuse(e.sid, "bad_request");
    }
    return {};
  }
  if (e.t == "msg") {
    if (!e.m) return {};
    const hubMsg& m = *e.m;
    bool ok = (m.type == "webrtc/offer" && m.value.size() <= kHubOfferMax) ||
              (m.type == "webrtc/candidate" && m.value.size() <= kHubCandidateMax);
    if (!ok) return {};
    std::shared_ptr<bridgeSess> vs;
    std::shared_ptr<dataSess> ds;
    {
      std::lock_guard lk(mu);
      if (auto dt = dsess.find(e.sid); dt != dsess.end())
        ds = dt->second;
      else if (auto it = sess.find(e.sid); it != sess.end())
        vs = it->second;
    }
    if (ds) ds->enqueue(m);
    if (vs) onVideoMsg(vs, m);
    return {};
  }
  if (e.t == "close") {
    endSession(e.sid, {}, false);
    return {};
  }
  if (e.t == "revoked") {
    logLine("сигналинг: хаб сообщил об отзыве компьютера");
    b.h.onRevoked(gen);
    return fail(errRevoked);
  }
  return {};
}

// ---- signalBridge ------------------------------------------------------------------------------

signalBridge::signalBridge(bridgeHooks hk, bridgeOpts o, std::shared_ptr<dataStack> d, bridgeSeams sm)
    : h(std::move(hk)),
      wsURL(hubAddress(o.apiBase)),
      maxMain(o.maxMain == 2 ? 2 : 1),
      version(std::move(o.version)),
      data(std::move(d)),
      s(std::move(sm)) {}

signalBridge::~signalBridge() { close(); }

void signalBridge::start() {
  std::lock_guard lk(runMu_);
  if (closed_ || cancel_) return;
  // Joins only loops that have already returned: `start` runs under the account lock, which a
  // loop still running may be waiting for.
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (!(*it)->running()) {
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel_ = cancel;
  cur_ = std::make_unique<Task>();
  if (auto st = cur_->start(ctx, [this](const Context& c) { run(c); }); !st)
    logf("удалённый доступ: связь с сервером не запущена: {}", st.error().message());
}

void signalBridge::stop() {
  std::lock_guard lk(runMu_);
  if (!cancel_) return;
  cancel_();
  cancel_ = CancelFunc();
  if (cur_) ended_.push_back(std::move(cur_));
}

void signalBridge::close() {
  std::list<std::unique_ptr<Task>> join;
  {
    std::lock_guard lk(runMu_);
    closed_ = true;
    if (cancel_) cancel_();
    cancel_ = CancelFunc();
    if (cur_) ended_.push_back(std::move(cur_));
    join.swap(ended_);
  }
  join.clear();  // each Task's destructor cancels and joins
}

void signalBridge::endStream(std::string_view stream, std::string_view reason) {
  std::shared_ptr<hubConn> c;
  {
    std::lock_guard lk(liveMu_);
    c = live_.lock();
  }
  if (c) c->endStream(stream, reason);
}

bool signalBridge::running() const {
  std::lock_guard lk(runMu_);
  if (cur_ && cur_->running()) return true;
  for (const auto& t : ended_)
    if (t->running()) return true;
  return false;
}

void signalBridge::run(const Context& ctx) {
  Duration delay = 1s;
  while (!ctx.done()) {
    if (!h.go2rtcAlive()) {
      if (!s.wait(ctx, s.aliveRecheck)) return;
      continue;
    }
    served r = serve(ctx);
    if ((r.err && r.err.is(errRevoked)) || ctx.done()) return;
    if (r.err) logf("сигналинг: {}", r.err);
    if (r.replaced)
      delay = 60s;
    else if (r.up >= 30s)
      delay = 1s;
    if (!s.wait(ctx, delay + s.jitter(delay / 2))) return;
    delay = std::min<Duration>(delay * 2, 60s);
  }
}

}  // namespace krv
