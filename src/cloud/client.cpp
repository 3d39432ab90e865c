#include "cloud/client.h"

#include <charconv>
#include <limits>

#include "core/files.h"
#include "core/json_string.h"
#include "core/log.h"
#include "core/mask.h"
#include "core/text.h"
#include "core/version.h"

namespace krv {

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064))
    return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  return true;
}

constexpr std::string_view kHex = "0123456789abcdef";

struct cloudErrorDetail : cloudError {};

}  // namespace

std::string cutCodePoints(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0, k = 0; i < s.size() && k < n; k++) {
    auto [cp, len] = decodeUTF8(s, i);
    if (len == 0) {
      appendUTF8(out, 0xFFFD);
      i++;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string logCode(std::string_view code) {
  code = code.substr(0, 64);
  std::string out = "\"";
  for (size_t i = 0; i < code.size();) {
    auto [cp, len] = decodeUTF8(code, i);
    if (len == 0) {
      unsigned char c = static_cast<unsigned char>(code[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(code.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          bool big = cp > 0xFFFF;
          out += big ? "\\U" : "\\u";
          for (int sh = big ? 28 : 12; sh >= 0; sh -= 4) out += kHex[(cp >> sh) & 15];
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Duration cloudSeconds(int64_t s) {
  constexpr int64_t kMax = int64_t(10) * 365 * 24 * 3600;
  if (s <= 0) return Duration::zero();
  if (s > kMax) s = kMax;
  return std::chrono::seconds(s);
}

int64_t parseRetryAfter(std::string_view v) {
  v = trimSpace(v);
  if (v.empty()) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range && p == v.data() + v.size() && v.find_first_not_of("0123456789") == std::string_view::npos)
    return 3600;
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

const cloudError* asCloudError(const Error& e) { return e.as<cloudError>(); }

Error makeCloudError(cloudError ce) {
  std::string text = ce.code.empty() ? fmt::format("облако ответило {}", ce.status)
                                     : fmt::format("облако ответило {} {}", ce.status, logCode(ce.code));
  auto d = std::make_shared<cloudError>(std::move(ce));
  return Error::withDetail(std::move(text), d);
}

cloudError parseCloudError(int status, std::string_view body) {
  cloudError ce;
  ce.status = status;
  auto j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return ce;
  auto intOf = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    if (it == j.end()) return 0;
    if (it->is_number_unsigned()) {
      auto u = it->get<uint64_t>();
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
  };
  if (auto c = member<std::string>(j, "code")) ce.code = *c;
  if (auto m = member<std::string>(j, "message")) ce.message = cutCodePoints(maskURL(*m), 200);
  ce.currentSeq = intOf("current_seq");
  ce.interval = intOf("interval");
  ce.retryAfter = intOf("retry_after");
  return ce;
}

bool appendJSONString(secretBuf& out, std::string_view s) {
  if (!out.push('"')) return false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUTF8(s, i);
    bool ok;
    if (len == 0) {
      ok = out.append("\\ufffd");
      len = 1;
    } else if (cp == '"' || cp == '\\') {
      char e[2] = {'\\', static_cast<char>(cp)};
      ok = out.append(std::string_view(e, 2));
    } else if (cp < 0x20) {
      char e[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 15]};
      ok = out.append(std::string_view(e, 6));
    } else {
      ok = out.append(s.substr(i, len));
    }
    if (!ok) return false;
    i += len;
  }
  return out.push('"');
}

secretBuf authBody(std::string_view email, std::string_view password, std::string_view lang) {
  std::string em = dumpJson(Json(std::string(email)));
  std::string lg = lang.empty() ? std::string() : dumpJson(Json(std::string(lang)));
  secretBuf b(6 * (password.size() + em.size() + lg.size()) + 64);
  b.append("{\"email\":");
  b.append(em);
  b.append(",\"password\":");
  appendJSONString(b, password);
  if (!lang.empty()) {
    b.append(",\"lang\":");
    b.append(lg);
  }
  b.push('}');
  return b;
}

// ---- the sign-in reply scanner ---------------------------------------------------------------

namespace {

struct loginScanner {
  std::string_view s;
  size_t i = 0;
  authLoginResult* out;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  // A string at s[i]; decoded into `into` (secret) or `key` (plain), or only skipped.
  bool str(secretBuf* into, std::string* key) {
    if (i >= s.size() || s[i] != '"') return false;
    auto end = into ? decodeJsonSecret(s, i, *into) : decodeJsonString(s, i, [&](std::string_view piece) {
      if (key) key->append(piece);
      return true;
    });
    if (!end) return false;
    i = *end;
    return true;
  }
  // where: 0 any, 1 the top object, 2 the "user" object.
  bool value(int depth, int where) {
    if (depth > 64) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{') {
      i++;
      ws();
      if (i < s.size() && s[i] == '}') return ++i, true;
      for (;;) {
        ws();
        std::string key;
        if (!str(nullptr, &key)) return false;
        ws();
        if (i >= s.size() || s[i] != ':') return false;
        i++;
        ws();
        bool done = false;
        if (where == 1 && key == "accessToken" && i < s.size() && s[i] == '"') {
          if (!str(&out->token, nullptr)) return false;
          done = true;
        } else if (where == 1 && key == "user" && i < s.size() && s[i] == '{') {
          if (!value(depth + 1, 2)) return false;
          done = true;
        } else if (where == 2 && key == "emailVerified") {
          if (s.substr(i).starts_with("true")) out->emailVerified = true, i += 4, done = true;
          else if (s.substr(i).starts_with("false")) out->emailVerified = false, i += 5, done = true;
        }
        if (!done && !value(depth + 1, 0)) return false;
        ws();
        if (i < s.size() && s[i] == ',') {
          i++;
          continue;
        }
        if (i < s.size() && s[i] == '}') return ++i, true;
        return false;
      }
    }
    if (c == '[') {
      i++;
      ws();
      if (i < s.size() && s[i] == ']') return ++i, true;
      for (;;) {
        if (!value(depth + 1, 0)) return false;
        ws();
        if (i < s.size() && s[i] == ',') {
          i++;
          continue;
        }
        if (i < s.size() && s[i] == ']') return ++i, true;
        return false;
      }
    }
    if (c == '"') return str(nullptr, nullptr);
    for (std::string_view lit : {"true", "false", "null"})
      if (s.substr(i).starts_with(lit)) return i += lit.size(), true;
    size_t st = i;
    while (i < s.size() && std::string_view("+-0123456789.eE").find(s[i]) != std::string_view::npos) i++;
    return i > st;
  }
};

}  // namespace

Result<authLoginResult> scanLoginReply(std::string_view body) {
  authLoginResult r;
  loginScanner sc{body, 0, &r};
  sc.ws();
  if (sc.i >= body.size() || body[sc.i] != '{' || !sc.value(0, 1) || r.token.empty()) return fail(errBadResponse);
  return r;
}

// ---- the client ------------------------------------------------------------------------------

cloudClient::cloudClient(std::string apiBase, HttpClient http) : apiBase_(std::move(apiBase)), http_(std::move(http)) {}

void cloudClient::setTokens(std::string access, std::string refresh) {
  std::lock_guard lk(tokMu_);
  access_ = std::move(access);
  refresh_ = std::move(refresh);
}

void cloudClient::login(uint64_t gen, std::string access, std::string refresh) {
  std::lock_guard lk(tokMu_);
  gen_ = gen;
  access_ = std::move(access);
  refresh_ = std::move(refresh);
}

bool cloudClient::swapTokens(const std::string& prev, std::string access, std::string refresh) {
  std::lock_guard lk(tokMu_);
  if (refresh_ != prev) return false;
  access_ = std::move(access);
  refresh_ = std::move(refresh);
  return true;
}

std::string cloudClient::currentRefresh() const {
  std::lock_guard lk(tokMu_);
  return refresh_;
}

std::pair<std::string, uint64_t> cloudClient::session() const {
  std::lock_guard lk(tokMu_);
  return {access_, gen_};
}

Status cloudClient::sendTo(const Context& ctx, std::string_view prefix, std::string_view method, std::string_view path,
                           std::string_view access, cloudBody body, Json* out, bool wipe,
                           const std::function<Status(std::string_view)>* scan, secretBuf* replyBuf) const {
  struct wipeBody {
    secretBuf* b;
    ~wipeBody() {
      if (b) b->wipe();
    }
  } wb{body.secret};
  httpReq r;
  r.method = std::string(method);
  r.url = apiBase_ + std::string(prefix) + std::string(path);
  r.headers.emplace_back("Accept", "application/json");
  r.headers.emplace_back("User-Agent", "korvane-host/" + std::string(kAppVersion));
  if (body.json || body.secret) r.headers.emplace_back("Content-Type", "application/json");
  // The bearer token goes into a zeroed buffer only (libcurl's own copy is zeroed with its list).
  secretBuf auth(access.empty() ? 0 : access.size() + 24);
  if (!access.empty()) {
    auth.append("Authorization: Bearer ");
    auth.append(access);
    auth.push('\0');
    r.borrowedHeader = std::string_view(auth.data(), auth.size() - 1);
  }
  if (body.secret) r.borrowedBody = body.secret->view();
  else if (body.json) r.body = dumpJson(*body.json);

  secretBuf own;
  secretBuf* rb = nullptr;
  bool over = false;
  if (wipe) {
    if (!replyBuf) own = secretBuf(kCloudBodyCap);
    rb = replyBuf ? replyBuf : &own;
    rb->wipe();
    r.onData = [rb, &over](std::string_view d) {
      size_t room = rb->capacity() - rb->size();
      if (d.size() > room) {
        rb->append(d.substr(0, room));
        over = true;
        return false;
      }
      rb->append(d);
      return true;
    };
  }
  struct wipeReply {
    secretBuf* b;
    ~wipeReply() {
      if (b) b->wipe();
    }
  } wr{rb};
  auto rep = http_.send(ctx, r);
  if (!rep) {
    if (ctx.done()) return fail(ctx.err());
    return fail(errCloudUnreachable);
  }
  std::string_view bv = rb ? rb->view() : std::string_view(rep->body);
  bool truncated = over || rep->truncated;
  if (rep->status >= 200 && rep->status <= 299) {
    if (scan) {
      if (truncated) return fail(errBadResponse);
      return (*scan)(bv);
    }
    if (!out) return {};
    if (truncated) return fail(errBadResponse);
    if (trimSpace(bv).empty()) return {};
    auto j = parseJson(bv);
    if (!j) return fail(errBadResponse);
    *out = std::move(*j);
    return {};
  }
  cloudError ce = parseCloudError(rep->status, bv);
  if (ce.retryAfter == 0 && rep->status == 429)
    if (auto h = rep->header("Retry-After")) ce.retryAfter = parseRetryAfter(*h);
  ce.retryAfter = std::clamp<int64_t>(ce.retryAfter, 0, 3600);
  return fail(makeCloudError(std::move(ce)));
}

Result<authLoginResult> cloudClient::authLogin(const Context& ctx, std::string_view email,
                                               std::string_view password) const {
  secretBuf body = authBody(email, password, "");
  std::optional<authLoginResult> got;
  std::function<Status(std::string_view)> scan = [&got](std::string_view b) -> Status {
    auto r = scanLoginReply(b);
    if (!r) return fail(r.error());
    got = std::move(*r);
    return {};
  };
  auto st = sendTo(ctx, "/api/auth", "POST", "/login", "", {nullptr, &body}, nullptr, true, &scan);
  if (!st) return fail(st.error());
  return std::move(*got);
}

Status cloudClient::authRegister(const Context& ctx, std::string_view email, std::string_view password,
                                 std::string_view lang) const {
  secretBuf body = authBody(email, password, lang);
  return sendTo(ctx, "/api/auth", "POST", "/register", "", {nullptr, &body}, nullptr, true);
}

Status cloudClient::doCall(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                           Json* out) {
  return doFor(ctx, session().second, method, path, body, out);
}

Status cloudClient::doFor(const Context& ctx, uint64_t gen, std::string_view method, std::string_view path,
                          const Json* body, Json* out, const std::function<Status(std::string_view)>* scan) {
  auto [tok, g] = session();
  if (g != gen) return fail(errRevoked);
  if (tok.empty()) {
    if (auto st = refreshAccess(ctx, gen, ""); !st) return st;
    std::tie(tok, g) = session();
    if (g != gen) return fail(errRevoked);
  }
  auto revoked = [&](const Status& st) {
    if (st) return false;
    auto ce = asCloudError(st.error());
    return ce && ce->code == "DEVICE_REVOKED";
  };
  auto st = sendTo(ctx, "/api/v1", method, path, tok, {body, nullptr}, out, false, scan);
  if (st) return st;
  auto ce = asCloudError(st.error());
  if (!ce) return st;
  if (revoked(st)) {
    if (onRevoked) onRevoked(gen);
    return fail(errRevoked);
  }
  if (ce->status != 401) return st;
  if (auto rs = refreshAccess(ctx, gen, tok); !rs) return rs;
  std::tie(tok, g) = session();
  if (g != gen) return fail(errRevoked);
  auto st2 = sendTo(ctx, "/api/v1", method, path, tok, {body, nullptr}, out, false, scan);
  if (revoked(st2)) {
    if (onRevoked) onRevoked(gen);
    return fail(errRevoked);
  }
  return st2;
}

Status cloudClient::refreshAccess(const Context& ctx, uint64_t gen, const std::string& stale) {
  // Registered before the lock: a context that has already ended runs the callback at once.
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(flightMu_);
    flightCv_.notify_all();
  });
  std::unique_lock lk(flightMu_);
  auto await = [&](const std::shared_ptr<refreshFlight>& f) {
    flightCv_.wait(lk, [&] { return f->done || ctx.done(); });
    return f->done;
  };
  for (;;) {
    if (closed_) return fail(errCanceled);
    // One refresh at a time: a later caller waits for the one on the wire, then looks again
    // (usually finding a fresh token and sending nothing).
    if (flight_ && !flight_->done) {
      if (!await(flight_)) return fail(ctx.err());
      continue;
    }
    // Nothing is sent for a caller that has already given up.
    if (ctx.done()) return fail(ctx.err());
    std::string a, r;
    uint64_t g;
    {
      std::lock_guard tl(tokMu_);
      a = access_;
      r = refresh_;
      g = gen_;
    }
    if (g != gen) return fail(errRevoked);
    if (!a.empty() && a != stale) return {};
    if (r.empty()) return fail(errRevoked);
    auto f = std::make_shared<refreshFlight>();
    flight_ = f;
    // The task's own stop signal is not handed on: once sent, the refresh runs to its end.
    auto started = flightTask_.start(Context::background(), [this, f, gen, r = std::move(r)](const Context&) {
      Status st = runRefresh(gen, r);
      std::lock_guard l(flightMu_);
      f->result = std::move(st);
      f->done = true;
      flightCv_.notify_all();
    });
    if (!started) {
      flight_.reset();
      return fail(started.error());
    }
    if (!await(f)) return fail(ctx.err());
    return f->result;
  }
}

Status cloudClient::runRefresh(uint64_t gen, const std::string& r) {
  Json body{{"refresh_token", r}};
  Json out;
  auto st = sendTo(Context::background(), "/api/v1", "POST", "/device/token", "", {&body, nullptr}, &out, false);
  if (!st) {
    if (auto ce = asCloudError(st.error())) {
      logf("облако: обновление токена: {} {}", ce->status, logCode(ce->code));
      if (ce->code == "DEVICE_REVOKED") {
        if (onRevoked) onRevoked(gen);
        return fail(errRevoked);
      }
    }
    return st;
  }
  auto na = member<std::string>(out, "access_token").value_or("");
  auto nr = member<std::string>(out, "refresh_token").value_or("");
  if (na.empty() || nr.empty()) return fail(errEmptyToken);
  // Sealed before the new tokens are in memory, so nothing can use the rotated token unsaved.
  if (saveRefresh) {
    if (auto sv = saveRefresh(r, nr); !sv) {
      if (sv.error().is(errNotLinked)) return fail(errRevoked);
      logf("аккаунт: новый токен не записан на диск: {}", sv.error().message());
    }
  }
  if (!swapTokens(r, std::move(na), std::move(nr))) return fail(errRevoked);
  return {};
}

void cloudClient::close() {
  {
    std::lock_guard lk(flightMu_);
    if (closed_) return;
    closed_ = true;
  }
  // The flight ignores this stop: it is a join, bounded by the refresh's own time-out.
  flightTask_.stop();
}

}  // namespace krv
