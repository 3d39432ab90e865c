#include "core/httpclient.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core/ipaddr.h"
#include "core/text.h"

namespace krv {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  const httpReq* req;
  size_t cap;
  httpReply reply;
  bool stoppedByCap = false;
  bool stoppedByCallback = false;
  const httpClientOpts* o = nullptr;
  CURL* h = nullptr;
  bool pinRefused = false;
  bool stoppedByDeclared = false;
};

long curlStatus(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The pinned dial: a socket only to the pinned address.
curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  char text[INET6_ADDRSTRLEN] = {};
  if (a->family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, text, sizeof text);
  else if (a->family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, text, sizeof text);
  if (!text[0] || !sameIPAddress(text, t->o->pinIP)) {
    t->pinRefused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The URL's host as an address literal (brackets gone), or empty.
std::string urlHost(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      out = host;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = sz * n;
  if (t->req->onData) {
    if (!t->req->onData(std::string_view(p, len))) {
      t->stoppedByCallback = true;
      return 0;
    }
    return len;
  }
  size_t cap = t->cap;
  if (t->o && t->o->errorBodyCap != static_cast<size_t>(-1)) {
    long st = curlStatus(t->h);
    if (st < 200 || st > 299) {
      // Only a bounded part of an error body is read; the rest is not wanted.
      cap = std::min(cap, t->o->errorBodyCap);
      if (t->reply.body.size() + len > cap) {
        t->reply.body.append(p, cap - t->reply.body.size());
        t->stoppedByCap = true;
        return 0;
      }
    }
  }
  size_t room = cap - t->reply.body.size();
  if (len > room) {
    t->reply.body.append(p, room);
    t->reply.truncated = true;
    t->stoppedByCap = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  t->reply.body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, sz * n);
  if (line.starts_with("HTTP/")) {
    t->reply.headers.clear();  // a new response (after 100 Continue)
    return sz * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return sz * n;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  // The line still ends in CRLF: leading OWS and trailing OWS or line end go.
  auto trim = [](std::string_view s) { return trimRightSpace(trimLeftSpace(s, httpSpace), " \t\r\n"); };
  t->reply.headers.emplace(std::string(trim(name)), std::string(trim(value)));
  if (equalsAsciiCaseless(trim(name), "content-length")) {
    long st = curlStatus(t->h);
    std::string v(trim(value));
    char* end = nullptr;
    unsigned long long len = std::strtoull(v.c_str(), &end, 10);
    bool ok = st >= 200 && st <= 299 && end && *end == 0 && !v.empty();
    if (ok && t->o && t->o->declaredCap > 0 && len > t->o->declaredCap) {
      t->reply.declaredOver = true;
      t->stoppedByDeclared = true;
      return 0;  // ends the transfer before any body byte
    }
    // A declared length within the cap is room taken once, not grown by doubling as it arrives.
    if (ok && !t->req->onData && len <= t->cap) t->reply.body.reserve(static_cast<size_t>(len));
  }
  return sz * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->ctx->done() ? 1 : 0;
}

long toMs(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

}  // namespace

std::optional<std::string> httpReply::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string httpURLForLog(std::string_view url) {
  auto se = url.find("://");
  if (se == std::string_view::npos) return "(адрес скрыт)";
  std::string_view rest = url.substr(se + 3);
  size_t end = rest.find_first_of("?#");
  rest = rest.substr(0, end);
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string out(url.substr(0, se + 3));
  out += auth;
  if (slash != std::string_view::npos) out += rest.substr(slash);
  return out;
}

Result<httpReply> HttpClient::send(const Context& ctx, const httpReq& req) const {
  if (auto e = ctx.err()) return fail(e);
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return fail(Error::text("HTTP: libcurl не инициализирован"));
  CURLM* m = curl_multi_init();
  if (!m) {
    curl_easy_cleanup(h);
    return fail(Error::text("HTTP: libcurl не инициализирован"));
  }
  auto r = sendOn(h, m, ctx, req);
  curl_multi_cleanup(m);
  curl_easy_cleanup(h);
  return r;
}

Result<httpReply> HttpSession::send(const Context& ctx, const httpReq& req) {
  if (auto e = ctx.err()) return fail(e);
  globalInit();
  if (!easy_) easy_ = curl_easy_init();
  if (easy_ && !multi_) multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    closeIdle();
    return fail(Error::text("HTTP: libcurl не инициализирован"));
  }
  auto r = c_.sendOn(easy_, multi_, ctx, req, &pinPassed_);
  // A transfer that did not end cleanly (cancelled, cut at a cap, failed) may leave its
  // connection in any state: the next request dials anew.
  if (!r || r->truncated || r->declaredOver) closeIdle();
  return r;
}

void HttpSession::closeIdle() {
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  multi_ = easy_ = nullptr;
}

Result<httpReply> HttpClient::sendOn(void* easy, void* multi, const Context& ctx, const httpReq& req,
                                     std::string* pinPassed) const {
  CURL* h = static_cast<CURL*>(easy);
  curl_easy_reset(h);
  struct Cleanup {
    CURL* h;
    curl_slist* hdrs = nullptr;
    curl_slist* pin = nullptr;
    ~Cleanup() {
      // The handle may be kept for the next request: it must not point at freed lists.
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
      // Header lines may hold a bearer token: our copies are zeroed before they are freed.
      for (curl_slist* l = hdrs; l; l = l->next) explicit_bzero(l->data, std::strlen(l->data));
      curl_slist_free_all(hdrs);
      curl_slist_free_all(pin);
    }
  } cl{h};

  Transfer t{&ctx, &req, o_.bodyCap, {}};
  t.o = &o_;
  t.h = h;
  if (o_.pinStrict && !(pinPassed && !pinPassed->empty() && *pinPassed == req.url)) {
    if (o_.pinIP.empty() || !sameIPAddress(urlHost(req.url), o_.pinIP)) return fail(Error::text(o_.pinRefusal));
    if (pinPassed) *pinPassed = req.url;
  }
  Duration total = o_.totalTimeout;
  if (auto rem = ctx.remaining(); rem && *rem < total) total = *rem;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, toMs(o_.connectTimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMs(total));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (o_.insecureTLS) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (o_.http11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (o_.keepAlive > Duration::zero()) {
    long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o_.keepAlive).count());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (o_.pinStrict) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  } else if (!o_.pinIP.empty()) {
    std::string ip = urlHostOf(o_.pinIP);
    cl.pin = curl_slist_append(nullptr, ("::" + ip + ":").c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, cl.pin);
  }
  for (const auto& [k, v] : req.headers) cl.hdrs = curl_slist_append(cl.hdrs, (k + ": " + v).c_str());
  if (req.borrowedHeader) cl.hdrs = curl_slist_append(cl.hdrs, req.borrowedHeader->data());
  // libcurl would otherwise add "Expect: 100-continue" to larger POST bodies.
  cl.hdrs = curl_slist_append(cl.hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, cl.hdrs);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    std::string_view body = req.borrowedBody ? *req.borrowedBody : std::string_view(req.body);
    if (!body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  // The multi interface lets a cancelled context wake the transfer at once (curl_multi_wakeup
  // is safe from any thread); the easy interface would notice only at its next progress call.
  CURLM* m = static_cast<CURLM*>(multi);
  struct MultiCleanup {
    CURLM* m;
    CURL* h;
    ~MultiCleanup() { curl_multi_remove_handle(m, h); }
  };
  curl_multi_add_handle(m, h);
  CURLcode rc = CURLE_OK;
  {
    MultiCleanup mc{m, h};
    auto reg = ctx.onCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        rc = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      if (ctx.done()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 200, nullptr);
    }
    reg.reset();
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  if (rc == CURLE_WRITE_ERROR && (t.stoppedByCap || t.stoppedByCallback || t.stoppedByDeclared))
    return std::move(t.reply);
  if (t.pinRefused) return fail(Error::text(o_.pinRefusal));
  if (rc == CURLE_OK) return std::move(t.reply);
  if (ctx.done()) return fail(ctx.err());
  std::string where = req.method + " " + httpURLForLog(req.url);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error::wrap(where, Error(errHTTPTimeout)));
  return fail(Error::text(where + ": " + curl_easy_strerror(rc)));
}

}  // namespace krv
