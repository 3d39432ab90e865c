// Fuzz entry point: the secret body of the sign-in and registration routes. The hand-written
// reader must agree with the JSON library wherever both read a body, and what it read must come
// back unchanged through the sign-in body the host sends to the cloud.
#include <cstdlib>
#include <string>

#include "cloud/client.h"
#include "cloud/password.h"
#include "core/text.h"

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = krv::decodeUTF8(s, i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  krv::credentialsRequest cr;
  if (!krv::decodeCredentials(raw, cr)) {
    if (!cr.password.view().empty()) std::abort();
    return 0;
  }
  if (auto lib = krv::parseJson(raw); lib && lib->is_object()) {
    const std::pair<const char*, std::string_view> read[] = {
        {"email", cr.email}, {"password", cr.password.view()}, {"lang", cr.lang}};
    for (auto [key, got] : read)
      if (auto v = krv::member<std::string>(*lib, key); v && *v != got) std::abort();
  }
  std::string email(krv::trimSpace(cr.email));
  if (auto f = krv::checkCredentials(email, cr.password.view()); f && (f->msg.empty() || f->field.empty()))
    std::abort();
  std::string lang = krv::registerLang(cr.lang);
  if (!lang.empty() && krv::registerLang(lang) != lang) std::abort();

  // Only valid UTF-8 survives the trip unchanged; the rest is replaced on the way out.
  if (!validUTF8(cr.email) || !validUTF8(cr.password.view())) return 0;
  krv::secretBuf sent = krv::authBody(cr.email, cr.password.view(), lang);
  krv::credentialsRequest back;
  if (!krv::decodeCredentials(sent.view(), back)) std::abort();
  if (back.email != cr.email || back.password.view() != cr.password.view() || back.lang != lang) std::abort();
  return 0;
}
