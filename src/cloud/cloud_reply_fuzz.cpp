// Fuzz entry point: what the cloud answers: an error reply, the sign-in reply (read straight
// from its bytes), the homes document the host relays without itself, and Retry-After. The
// hand-written readers must agree with the JSON library wherever both read a text, and the
// relayed document must parse, hold no host marked as this one, and stay the same when
// filtered again.
#include <cstdlib>
#include <string>

#include "cloud/client.h"
#include "cloud/relays.h"

namespace {

// The document the filter should give, built with the JSON library.
krv::Json withoutSelf(krv::Json j) {
  auto sites = j.find("sites");
  if (sites == j.end() || !sites->is_array()) return j;
  for (auto& site : *sites) {
    if (!site.is_object()) continue;
    auto hosts = site.find("hosts");
    if (hosts == site.end()) continue;
    if (!hosts->is_array()) {
      *hosts = krv::Json::array();
      continue;
    }
    krv::Json kept = krv::Json::array();
    for (auto& h : *hosts) {
      auto self = h.is_object() ? h.find("is_self") : h.end();
      if (h.is_object() && self != h.end() && self->is_boolean() && self->get<bool>()) continue;
      kept.push_back(h);
    }
    *hosts = kept;
  }
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto lib = krv::parseJson(body);

  auto ce = krv::parseCloudError(503, body);
  if (ce.status != 503) std::abort();
  if (krv::cutCodePoints(ce.message, 200) != ce.message) std::abort();
  (void)krv::makeCloudError(ce).message();

  if (auto r = krv::scanLoginReply(body)) {
    if (r->token.empty()) std::abort();
    if (lib && lib->is_object()) {
      auto tok = krv::member<std::string>(*lib, "accessToken");
      if (tok && *tok != r->token.view()) std::abort();
      auto user = lib->find("user");
      if (user != lib->end() && user->is_object())
        if (auto v = krv::member<bool>(*user, "emailVerified"); v && *v != r->emailVerified) std::abort();
    }
  }

  if (auto out = krv::dropSelfHosts(body)) {
    auto j = krv::parseJson(*out);
    if (!j) std::abort();
    if (lib && *j != withoutSelf(*lib)) std::abort();
    auto twice = krv::dropSelfHosts(*out);
    if (!twice || *twice != *out) std::abort();
  } else if (out.error().message().empty()) {
    std::abort();
  }

  (void)krv::parseRetryAfter(body);  // a whole number, negative ones too: the caller clamps
  return 0;
}
