// cloudClient: the one client of the cloud's REST API. It holds the host's tokens in memory,
// makes authenticated calls bound to a link generation, refreshes the access token once on a
// 401 (one refresh at a time, shared by every caller that got the 401), and reports a revoked
// device through a hook. It also builds the sign-in JSON that carries a password, by hand, into
// secretBufs only.
//
// A refresh, once sent, is never cut short by a caller: the cloud may already have rotated the
// refresh token, and a reply thrown away would leave only a used token on disk. So the request
// runs on the client's own task under a context no caller can cancel, bounded by the HTTP
// client's time-out, and its hooks (the rotated token sealed into account.dat, or the
// revocation) run before anyone else sees the new tokens. A caller whose context ends stops
// waiting; the refresh goes on. The owner calls `close` before the hooks' targets go: it waits
// for a refresh on the wire and refuses new ones.
//
// Locks: `flightMu` guards the refresh on the wire and is never held while a request or a hook
// runs; the hooks take the account manager's lock, which calls setTokens/login/currentRefresh
// (`tokMu`). Order: flightMu, then tokMu; the manager's lock, then tokMu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/secretbuf.h"
#include "core/context.h"
#include "core/devclient.h"
#include "core/error.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/task.h"

namespace krv {

inline const ErrorId errBadResponse{"облако вернуло непонятный ответ", "BAD_RESPONSE"};
inline const ErrorId errRevoked{"компьютер отключён от аккаунта", "REVOKED"};
inline const ErrorId errNotLinked{"аккаунт не подключён", "NOT_LINKED"};
inline const ErrorId errCloudUnreachable{"облако недоступно", "CLOUD_UNAVAILABLE"};
inline const ErrorId errEmptyToken{"облако вернуло пустой токен", "EMPTY_TOKEN"};

// Reply bodies of the cloud API are read up to this size.
inline constexpr size_t kCloudBodyCap = 4u << 20;
inline constexpr auto kCloudTimeout = std::chrono::seconds(15);
// The HTTP client of cloud calls: no proxy, no redirects, 15 s, replies capped at 4 MiB.
inline HttpClient newCloudHTTP() { return newDevClient(kCloudTimeout, kCloudBodyCap); }

// A refused cloud call (a reply whose status is not 2xx), as the detail of its Error.
struct cloudError : ErrorDetail {
  int status = 0;
  std::string code;
  std::string message;     // URL passwords masked, at most 200 code points
  int64_t currentSeq = 0;  // camera sync
  int64_t interval = 0;    // pairing, seconds
  int64_t retryAfter = 0;  // 0..3600 seconds
};
// The refusal an error carries, or nullptr for any other error.
const cloudError* asCloudError(const Error& e);
// The Error of a refusal: "облако ответило <status> <quoted code>".
Error makeCloudError(cloudError ce);
// Reads an error reply leniently: missing members, members of another type, integers out of
// range and a body that is not JSON read as empty or 0.
cloudError parseCloudError(int status, std::string_view body);

// A cloud code for the log: its first 64 bytes as a quoted literal, with quotes, backslashes,
// control characters, invalid bytes and other non-printable characters escaped.
std::string logCode(std::string_view code);
// The first n code points, invalid bytes read as U+FFFD.
std::string cutCodePoints(std::string_view s, size_t n);

// Seconds the cloud gave, as a duration, saturating: negative reads as 0 and anything past
// ten years as ten years, so no cloud number can overflow a clock.
Duration cloudSeconds(int64_t s);
// Retry-After as whole seconds (trimmed; anything else, a date included, is 0).
int64_t parseRetryAfter(std::string_view v);

// The password escaping of the sign-in body into a fixed buffer; false when it does not fit.
bool appendJSONString(secretBuf& out, std::string_view s);
// {"email":...,"password":...[,"lang":...]} in a buffer of its final size:
// 6 * (password + encoded e-mail + encoded language) + 64 bytes.
secretBuf authBody(std::string_view email, std::string_view password, std::string_view lang);

// The body of a cloud request: nothing, a JSON value, or a borrowed secret buffer.
struct cloudBody {
  const Json* json = nullptr;
  secretBuf* secret = nullptr;  // zeroed once the request is over
};

struct authLoginResult {
  secretBuf token;
  bool emailVerified = false;
};

class cloudClient {
 public:
  cloudClient(std::string apiBase, HttpClient http);
  ~cloudClient() { close(); }
  cloudClient(const cloudClient&) = delete;
  cloudClient& operator=(const cloudClient&) = delete;

  // Hooks, set once before the client is shared.
  std::function<Status(const std::string& prev, const std::string& next)> saveRefresh;
  std::function<void(uint64_t gen)> onRevoked;

  const std::string& apiBase() const { return apiBase_; }

  void setTokens(std::string access, std::string refresh);
  void login(uint64_t gen, std::string access, std::string refresh);
  bool swapTokens(const std::string& prev, std::string access, std::string refresh);
  std::string currentRefresh() const;
  std::pair<std::string, uint64_t> session() const;

  // One request, no refresh and no retry. `out` (may be null) receives the decoded reply of a
  // 2xx; a blank body leaves it as it was. With `wipe` the reply is read into a secretBuf
  // (`replyBuf`, or one of kCloudBodyCap bytes) that is zeroed on every way out, and `scan`
  // (when given) reads the 2xx body from it.
  Status sendTo(const Context& ctx, std::string_view prefix, std::string_view method, std::string_view path,
                std::string_view access, cloudBody body, Json* out, bool wipe,
                const std::function<Status(std::string_view)>* scan = nullptr, secretBuf* replyBuf = nullptr) const;

  Result<authLoginResult> authLogin(const Context& ctx, std::string_view email, std::string_view password) const;
  Status authRegister(const Context& ctx, std::string_view email, std::string_view password,
                      std::string_view lang) const;

  // Authenticated calls under "/api/v1".
  Status doCall(const Context& ctx, std::string_view method, std::string_view path, const Json* body, Json* out);
  // With `scan`, a 2xx body is handed over as read instead of decoded into `out`.
  Status doFor(const Context& ctx, uint64_t gen, std::string_view method, std::string_view path, const Json* body,
               Json* out, const std::function<Status(std::string_view)>* scan = nullptr);
  // Trades the refresh token for new tokens, or waits for the refresh already on the wire and
  // looks again. When ctx ends first the caller gets its error and the refresh goes on.
  Status refreshAccess(const Context& ctx, uint64_t gen, const std::string& stale);
  // Waits for a refresh on the wire (at most the HTTP client's time-out) and refuses new ones
  // with errCanceled. Outside every lock the hooks take; the first call waits, later ones return.
  void close();

 private:
  // The refresh request and its hooks, on the flight task: nothing but the HTTP client's
  // time-out ends it.
  Status runRefresh(uint64_t gen, const std::string& refresh);

  std::string apiBase_;
  HttpClient http_;
  mutable std::mutex tokMu_;
  std::string access_, refresh_;
  uint64_t gen_ = 0;

  struct refreshFlight {
    bool done = false;
    Status result;
  };
  std::mutex flightMu_;
  std::condition_variable flightCv_;
  std::shared_ptr<refreshFlight> flight_;  // the latest refresh; on the wire until done
  bool closed_ = false;
  // Started only under flightMu_ while no refresh is on the wire; joined by `close`.
  Task flightTask_;
};

// Reads "accessToken" and "user"."emailVerified" of a sign-in reply straight from its bytes,
// so the token never passes through a JSON library's strings.
Result<authLoginResult> scanLoginReply(std::string_view body);

}  // namespace krv
