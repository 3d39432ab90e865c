// The core: the loopback server, the go2rtc child, the camera table, detection, the cloud side,
// usage reporting and the updater, assembled by `runCore` in one fixed order and taken down in
// another. The desktop run and the service both run the core through it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "cameras/devcameras.h"
#include "cameras/go2rtc.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

// The stop bounds of the core.
inline constexpr std::chrono::seconds kDevLoaderStopWait{5};
inline constexpr std::chrono::seconds kHTTPGrace{2};

// The core's replaceable system parts, given through its options; `real` binds the product's and
// tests put fakes in their place. Called on the core's starting thread (the port probe) and on
// the development loader's task.
struct coreOps {
  // Whether a WebRTC port is taken (probePortBusy); the service-mode core asks it at start.
  std::function<bool(int port)> webrtcPortBusy;
  // The development loader, over the core's objects (by default the camera module's); absent:
  // development mode loads no cameras.
  std::function<void(const Context& ctx, app& a, const std::string& base, const devSetup& dev)> devLoader;
  // How long the stop waits for the development loader before it goes on without it.
  std::chrono::milliseconds devLoaderStopWait = kDevLoaderStopWait;
  static coreOps real();
};

struct serviceFront;

struct coreOpts {
  std::string dataDir;
  std::string apiBase;
  std::string addr;
  bool requireLogin = false;
  bool passwordLogin = false;
  std::shared_ptr<devSetup> dev;  // development mode when set
  bool service = false;
  go2rtcOpts go2rtc;
  std::string updateDir;          // empty: no updater
  bool funnelTest = false;
  coreOps ops = coreOps::real();
  // Service mode: the start of the service channel (startServicePipe in the service), called with
  // the core's front; it returns the channel's stop function, which the core calls first when it
  // stops. None: the core runs without a channel.
  std::function<Result<std::function<void()>>(std::shared_ptr<serviceFront>)> pipeServerStart;
};

// What the ready callback receives.
struct core {
  app* a = nullptr;
  std::string hostPort;           // the listener's actual address
  serviceFront* front = nullptr;  // service mode only
};

using coreReadyFn = std::function<void(core&)>;
using coreRunner = std::function<Status(const Context&, const coreOpts&, coreReadyFn)>;

// Blocks for the whole life of the core. Returns none when ctx was cancelled, the supervisor's
// error when go2rtc could not be kept up (service mode), or one of the start errors
// "ошибка: %v (порт занят другой программой или копией Korvane?)" and "данные хоста: %v".
Status runCore(const Context& ctx, const coreOpts& o, coreReadyFn ready);

// Whether a WebRTC port is taken (TCP listen and UDP bind on the port, all IPv4 addresses). The
// desktop run checks it before the core starts, the service-mode core at start (`coreOps`).
bool probePortBusy(int port);

// The usage-report base of development mode: KORVANE_FUNNEL_API_BASE, trimmed and validated;
// empty when unset or invalid (an invalid value is logged).
std::string devFunnelAPIBase();

}  // namespace krv
