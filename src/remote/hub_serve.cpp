// The network side of the bridge: dialling the hub (tokens, refusals) and serving one connection.
#include <boost/beast/http/status.hpp>

#include "cloud/account.h"
#include "cloud/client.h"
#include "core/log.h"
#include "remote/hub.h"
#include "remote/ws_link.h"

namespace krv {

namespace {

// Messages read ahead of the reading task; the network thread pauses reading beyond this, so a
// stalled forward to go2rtc costs memory only up to here and pongs go on meanwhile.
constexpr size_t kHubQueue = 64;
constexpr size_t kHubReadLimit = 32768;

std::string reasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto st = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (st == boost::beast::http::status::unknown) return {};
  std::string p(boost::beast::http::obsolete_reason(st));
  return p == "<unknown-status>" ? std::string() : p;
}

}  // namespace

struct signalBridge::dialed {
  std::unique_ptr<wsLink> link;
  uint64_t gen = 0;
};

Result<signalBridge::dialed> signalBridge::connect(const Context& ctx) {
  const uint64_t gen0 = h.session().second;
  bool refreshed = false;
  for (;;) {
    auto [tok, gen] = h.session();
    if (gen != gen0) return fail(errRevoked);
    if (tok.empty()) {
      if (auto r = h.refreshAccess(ctx, gen, std::string()); !r) return fail(r.error());
      std::tie(tok, gen) = h.session();
      if (gen != gen0) return fail(errRevoked);
    }
    wsDialOpts o;
    o.url = wsURL;
    o.headers = {{"Authorization", "Bearer " + tok}, {"User-Agent", "korvane-host/" + version}};
    o.handshake = s.handshake;
    o.idle = s.idle;
    o.readLimit = kHubReadLimit;
    o.queueCap = kHubQueue;
    auto l = wsLink::dial(ctx, o);
    if (l) return dialed{std::move(*l), gen};
    if (ctx.done()) return fail(ctx.err());
    const wsRefusal* rf = l.error().as<wsRefusal>();
    if (!rf) return fail(errHubUnreachable);
    cloudError ce = parseCloudError(rf->status, rf->body);
    if (rf->status == 401 && ce.code == "DEVICE_REVOKED") {
      h.onRevoked(gen);
      return fail(errRevoked);
    }
    if (rf->status == 426 || ce.code == "APP_VERSION_UNSUPPORTED") {
      h.markUnsupported();
      return fail(errAppUnsupported);
    }
    if (rf->status == 401 && !refreshed) {
      refreshed = true;
      if (auto r = h.refreshAccess(ctx, gen, tok); !r) return fail(r.error());
      continue;
    }
    return fail(Error("хаб отклонил соединение: " + reasonPhrase(rf->status)));
  }
}

signalBridge::served signalBridge::serve(const Context& ctx) {
  auto d = connect(ctx);
  if (!d) return served{Duration(0), false, d.error()};
  const TimePoint t0 = s.now();
  std::shared_ptr<wsLink> link = std::move(d->link);
  auto conn = std::make_shared<hubConn>(*this, ctx, d->gen,
                                        [link, wd = s.writeDeadline](std::string_view t) { return link->write(t, wd); });
  // The watcher: the connection's stop signal shuts the socket down, which ends the read below.
  auto watch = conn->ctx.onCancel([link] { link->shutdown(); });
  {
    std::lock_guard lk(liveMu_);
    live_ = conn;
  }
  served r;
  hubEnv hello;
  hello.t = "hello";
  hello.appVersion = version;
  hello.go2rtcOK = h.go2rtcAlive();
  if (data) hello.caps = {"data2"};
  if (!conn->send(hello)) {
    r.err = Error(errHubHello);
  } else {
    connected_.store(true);
    logLine("сигналинг: подключён к хабу");
    for (;;) {
      auto m = link->read(Context::background());
      if (!m) {
        if (link->closeCode() == 4001) {
          r.replaced = true;
          r.err = Error(errHubReplaced);
        } else {
          r.err = Error(errHubClosed);
        }
        break;
      }
      if (!m->text) continue;
      if (auto st = conn->onText(m->data); !st) {
        r.err = st.error();
        break;
      }
    }
  }
  connected_.store(false);
  {
    std::lock_guard lk(liveMu_);
    live_.reset();
  }
  conn->finish();
  watch.reset();
  r.up = s.now() - t0;
  return r;
}

}  // namespace krv
