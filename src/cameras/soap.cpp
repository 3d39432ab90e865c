#include "cameras/soap.h"

#include <openssl/sha.h>

#include <ctime>

#include "core/text.h"

namespace krv {

std::string wsseDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string in;
  in.reserve(nonce.size() + created.size() + password.size());
  in.append(nonce).append(created).append(password);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string wsseTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 (advancing i by 1).
long nextCodePoint(std::string_view s, size_t& i) {
  auto [cp, len] = decodeUTF8(s, i);
  if (len == 0) {
    ++i;
    return -1;
  }
  i += len;
  return long(cp);
}
bool xmlAllowed(long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}
}  // namespace

std::string xmlEsc(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    long cp = nextCodePoint(s, i);
    switch (cp) {
      case '&': o += "&amp;"; continue;
      case '<': o += "&lt;"; continue;
      case '>': o += "&gt;"; continue;
      case '"': o += "&#34;"; continue;
      case '\'': o += "&#39;"; continue;
      case '\t': o += "&#x9;"; continue;
      case '\n': o += "&#xA;"; continue;
      case '\r': o += "&#xD;"; continue;
      default: break;
    }
    if (cp < 0 || !xmlAllowed(cp)) o += "\xEF\xBF\xBD";
    else o.append(s.substr(start, i - start));
  }
  return o;
}

std::string soapEnvelope(std::string_view body, const usernameToken* token, const wsaHeader* wsa) {
  std::string e;
  e.reserve(1024 + body.size());
  e += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  e += R"(<s:Envelope xmlns:s=")";
  e += nsSoapEnv;
  e += R"(">)";
  bool withToken = token && !token->user.empty();
  if (withToken || wsa) {
    e += "<s:Header>";
    if (withToken) {
      e += R"(<Security s:mustUnderstand="1" xmlns=")";
      e += nsWsse;
      e += R"("><UsernameToken><Username>)";
      e += xmlEsc(token->user);
      e += R"(</Username><Password Type=")";
      e += uriUsernameToken;
      e += token->plain ? "#PasswordText\">" : "#PasswordDigest\">";
      e += token->plain ? xmlEsc(token->pass) : wsseDigest(token->nonce, token->created, token->pass);
      e += R"(</Password><Nonce EncodingType=")";
      e += uriSoapMessageSecurity;
      e += R"(#Base64Binary">)";
      e += base64Encode(token->nonce);
      e += R"(</Nonce><Created xmlns=")";
      e += nsWsu;
      e += R"(">)";
      e += token->created;
      e += "</Created></UsernameToken></Security>";
    }
    if (wsa) {
      e += R"(<wsa:To xmlns:wsa=")";
      e += nsWsa;
      e += R"(">)";
      e += xmlEsc(wsa->to);
      e += R"(</wsa:To><wsa:Action xmlns:wsa=")";
      e += nsWsa;
      e += R"(">)";
      e += xmlEsc(wsa->action);
      e += "</wsa:Action>";
    }
    e += "</s:Header>";
  }
  e += "<s:Body>";
  e += body;
  e += "</s:Body></s:Envelope>";
  return e;
}

std::unique_ptr<pugi::xml_document> parseCameraXML(std::string_view text) {
  auto d = std::make_unique<pugi::xml_document>();
  // parse_doctype keeps a DOCTYPE as a node so it can be seen and refused; pugixml never
  // expands entities declared in one, and loads nothing from outside.
  unsigned opts = pugi::parse_default | pugi::parse_doctype;
  auto r = d->load_buffer(text.data(), text.size(), opts, pugi::encoding_utf8);
  if (!r) return nullptr;
  for (auto n = d->first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) return nullptr;
  if (!d->document_element()) return nullptr;
  return d;
}

std::string_view localName(const pugi::xml_node& n) {
  std::string_view s = n.name();
  auto c = s.rfind(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

pugi::xml_node childLocal(const pugi::xml_node& n, std::string_view name) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

std::vector<pugi::xml_node> childrenLocal(const pugi::xml_node& n, std::string_view name) {
  std::vector<pugi::xml_node> v;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == name) v.push_back(c);
  return v;
}

pugi::xml_node pathLocal(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!n) return {};
    n = childLocal(n, name);
  }
  return n;
}

pugi::xml_node rootLocal(const pugi::xml_document& d, std::string_view name) {
  auto r = d.document_element();
  return r && localName(r) == name ? r : pugi::xml_node{};
}

std::string trimmedText(const pugi::xml_node& n) {
  std::string s = n.child_value();
  if (s.empty()) s = n.text().get();
  return std::string(trimSpace(s, xmlSpace));
}

}  // namespace krv
