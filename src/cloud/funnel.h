// funnelReporter: the usage funnel. It keeps a fixed vocabulary of product-usage events (host
// steps through `record`, interface steps through `recordUI`), only after the user agreed, in
// a queue of 64 places, with the consent, the first-time marks and the language events kept
// from before the answer stored in `funnel-state.json`. One delivery task posts the queue to the
// cloud's usage receiver (funnel_send.cpp), reporting the consent event `stats_consent` and the
// kept language events first; at the stop it drains what is left for at most 2 s.
//
// Every step, outcome and detail an event can carry is a literal of the tables below, so an
// event holds only views into static storage and a fixed-size funnel id: building and queueing
// one allocates nothing, and `record` is O(1) under `mu` and never waits; when every event would
// be dropped (full queue, no consent, closed) it returns on an atomic flag without taking `mu`.
//
// Locks: `reportMu` (one consent report at a time), then `saveMu` (writes of the state file),
// then `mu` (every mutable field and the queue). The file is never written under `mu`, and no
// request runs under it. `record`, `recordUI`, `consentState` and `setConsent` are safe from any
// thread; `close` may be called more than once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/task.h"

namespace krv {

inline const ErrorId errFunnelReadOnly{"состояние воронки только для чтения: выбор не сохраняется"};
inline const ErrorId errFunnelNoBase{"адрес приёмника не задан"};

inline constexpr size_t kFunnelQueue = 64;
inline constexpr size_t kFunnelPendingMax = 8;
inline constexpr size_t kFunnelBodyCap = 4096;
inline constexpr auto kFunnelTimeout = std::chrono::seconds(5);
inline constexpr auto kFunnelDrain = std::chrono::seconds(2);

// One event key (step ":" outcome) of the tables, by number; -1 when unknown.
int funnelKeyID(std::string_view step, std::string_view outcome);
std::string funnelKeyName(int key);

// The language code of an interface event: trimmed, lower-cased, cut at "-" or "_"; one of the
// 43 known codes, else "other".
std::string_view normalizeFunnelLang(std::string_view s);

// An interface event checked against the interface table: the cleaned detail and count.
struct funnelUIEvent {
  int key = -1;
  std::string_view detail;  // static storage
  std::optional<int64_t> count;
};
std::optional<funnelUIEvent> validUIFunnelEvent(std::string_view step, std::string_view outcome,
                                                std::string_view detail, std::optional<int64_t> count);

// One event as queued and sent. Views point into static tables.
struct funnelEvent {
  int key = -1;
  std::string_view detail;
  std::optional<int64_t> count;
  bool firstTime = false;
  bool isTest = false;
  uint8_t idLen = 0;  // 0 or 32
  std::array<char, 32> funnelID{};
  uint64_t gen = 0;  // consent generation at build; never sent
};

// An interface language event kept before the user answered.
struct funnelPending {
  int key = -1;
  std::string_view detail;
  std::optional<int64_t> count;
};

// `app_version` as sent: the version when it has the allowed shape, else "unknown".
std::string funnelAppVersion(std::string_view version);

class funnelReporter {
 public:
  struct options {
    std::string dataDir;  // empty: nothing read or written
    std::string apiBase;  // the receiver's base; empty: nothing is delivered
    bool test = false;    // the funnel-test flag (always in development mode)
    std::string version;  // the program's version; empty means kAppVersion
    // Seams, replaceable by tests.
    std::function<TimePoint()> now;                                          // throttle clock
    std::function<int(const char* from, const char* to)> rename;             // quarantine
    std::function<Status(unsigned char* out, size_t n)> random;              // funnel ids
    std::function<const char*(const char*)> getenv;                          // KORVANE_FUNNEL_TEST
    std::optional<HttpClient> http;                                          // default: 5 s, 4096 bytes
  };

  // Loads the state, then starts the delivery task under ctx.
  funnelReporter(const Context& ctx, options o);
  ~funnelReporter();
  funnelReporter(const funnelReporter&) = delete;
  funnelReporter& operator=(const funnelReporter&) = delete;

  // One host event; dropped unless the step's table row allows outcome and detail.
  void record(std::string_view step, std::string_view outcome, std::string_view detail,
              std::optional<int64_t> count = std::nullopt);
  // One interface event, already accepted by validUIFunnelEvent (cleaned detail and count).
  void recordUI(std::string_view step, std::string_view outcome, std::string_view detail,
                std::optional<int64_t> count);
  std::string consentState() const;
  Status setConsent(std::string_view answer, std::string_view source);
  // Ends the delivery (draining at most 2 s) and stops recording.
  void close();
  bool isClosed() const;

  // For tests: what the state holds now.
  struct snapshot {
    std::string consent, installKind, consentOutcome, funnelID;
    bool isTest = false, readOnly = false, consentSent = false, consentReported = false;
    std::vector<std::string> seen, inFlight;
    size_t pending = 0, queued = 0;
    uint64_t gen = 0;
  };
  snapshot peek() const;

  // Delivery (funnel_send.cpp), public for tests.
  bool ensureConsentReported(const Context& ctx);
  bool sameGen(uint64_t gen) const;
  bool deliverable(const Context& ctx, const funnelEvent& ev);
  void send(const Context& ctx, const funnelEvent& ev);
  // The status of one post, or an error (status 0).
  Result<int> postFunnel(const Context& ctx, const funnelEvent& ev) const;
  bool sendFunnelHTTP(const Context& ctx, const funnelEvent& ev) const;
  void drain(std::optional<funnelEvent> first);
  std::string encodeEvent(const funnelEvent& ev) const;

 private:
  enum class consentKind : uint8_t { none, granted, denied };
  struct loaded;
  // The state file by step (funnel_state.cpp): read, parse, decode, made consistent or moved aside;
  // the constructor adopts the result, then repairs a grant without an id.
  loaded loadState();
  loaded quarantine();
  void adopt(const loaded& st);
  bool repairGrant();
  void enqueueLocked(int key, std::string_view detail, std::optional<int64_t> count, TimePoint now);
  funnelEvent buildLocked(int key, std::string_view detail, std::optional<int64_t> count) const;
  Status save();
  Status writeState(const std::string& body);
  std::string encodeStateLocked() const;
  void kickLoop();
  void gateLocked();
  bool popLocked(funnelEvent& out);
  void loop(const Context& ctx);

  options o_;
  std::string path_;
  std::string version_;     // app_version as sent
  bool eventTest_ = false;  // events carry is_test
  HttpClient hc_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex reportMu_;
  std::mutex saveMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // queue, kick and stop, for the delivery task
  std::array<funnelEvent, kFunnelQueue> ring_{};
  size_t head_ = 0, size_ = 0;
  bool queueClosed_ = false;
  bool kick_ = false;
  bool stopSeen_ = false;
  bool loopDone_ = false;
  std::array<char, 32> funnelID_{};
  uint8_t idLen_ = 0;
  std::vector<uint8_t> seen_, inFlight_;  // by key
  std::vector<TimePoint> lastSent_;       // by throttled key; TimePoint::min() when never
  bool closed_ = false;
  consentKind consent_ = consentKind::none;
  std::string_view installKind_ = "fresh";
  std::string_view consentOutcome_;  // "granted", "enabled" or empty
  bool consentSent_ = false, consentReported_ = false;
  std::vector<funnelPending> pending_;
  uint64_t gen_ = 0;
  bool readOnly_ = false;
  bool stateIsTest_ = false, isTest_ = false;
  // Written under `mu` whenever any of closed_, readOnly_, consent_, size_ changes: true when
  // every event would be dropped now.
  std::atomic<bool> dropAll_{true};

  Task loop_;
  CancelRegistration stopReg_;
};

}  // namespace krv
