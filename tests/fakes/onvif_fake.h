// An ONVIF device for tests: SOAP 1.2 over HTTP on one port, answering by the local name of
// the first Body child. It checks the WS-Security UsernameToken against its own clock (which
// may run ahead of the host's), accepts PasswordDigest or, when told to, only PasswordText,
// and can answer with faults, a redirect or an over-long body. Every request is recorded.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "fakes/tcp_fake.h"

namespace krvtest {

struct OnvifProfile {
  std::string token, encoding, uri;
};

struct OnvifDevice {
  std::string user, pass;            // empty user: no authentication asked
  std::chrono::seconds clockAhead{0};  // the device's clock minus the real one
  bool textOnly = false;             // refuse digests, accept PasswordText
  bool timeFault = false;            // GetSystemDateAndTime answers a SOAP fault
  std::string mediaXAddr;            // GetCapabilities' Media XAddr (empty: none)
  std::vector<OnvifProfile> profiles;
  std::string redirectAction;        // this action is answered 302 with a Location
  std::string hugeAction;            // this action is answered with a 2 MiB body
  std::string fault200Action;        // this action is answered 200 with a SOAP fault

  struct Seen {
    std::string action, passwordType, created;
    bool authOK = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;

  std::vector<Seen> log() {
    std::lock_guard lk(mu);
    return seen;
  }
  size_t count(const std::string& action) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& s : seen) n += s.action == action;
    return n;
  }

  static std::string local(const pugi::xml_node& n) {
    std::string s = n.name();
    auto c = s.rfind(':');
    return c == std::string::npos ? s : s.substr(c + 1);
  }
  static pugi::xml_node child(const pugi::xml_node& n, const std::string& name) {
    for (auto c = n.first_child(); c; c = c.next_sibling())
      if (local(c) == name) return c;
    return {};
  }
  static std::string b64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  static std::string unb64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    size_t pad = (!s.empty() && s.back() == '=') + (s.size() >= 2 && s[s.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return out;
  }
  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now() + clockAhead; }

  bool checkToken(const pugi::xml_node& header, Seen& s) {
    auto tok = child(child(header, "Security"), "UsernameToken");
    if (!tok) return false;
    std::string u = child(tok, "Username").child_value();
    auto pw = child(tok, "Password");
    std::string type = pw.attribute("Type").value();
    s.passwordType = type.substr(type.find('#') + 1);
    s.created = child(tok, "Created").child_value();
    if (u != user) return false;
    // The token must be fresh by the device's own clock.
    std::tm tm{};
    if (!strptime(s.created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return false;
    auto created = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (created > now() + std::chrono::seconds(5) || created < now() - std::chrono::seconds(5)) return false;
    if (s.passwordType == "PasswordText") return pw.child_value() == pass;
    if (textOnly) return false;
    std::string nonce = unb64(child(tok, "Nonce").child_value());
    std::string in = nonce + s.created + pass;
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
    return b64(std::string(reinterpret_cast<char*>(d), sizeof d)) == pw.child_value();
  }

  static std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
           "<SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }
  static std::string fault(const std::string& sub) {
    return envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                    "<SOAP-ENV:Value>" + sub + "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>");
  }

  // The status and body for one request.
  std::pair<int, std::string> answer(const std::string& req, std::string& extraHeaders) {
    pugi::xml_document d;
    if (!d.load_buffer(req.data(), req.size())) return {400, "bad xml"};
    auto env = d.document_element();
    auto body = child(env, "Body");
    auto op = body.first_child();
    Seen s;
    s.action = local(op);
    bool needAuth = !user.empty() && s.action != "GetSystemDateAndTime";
    s.authOK = !needAuth || checkToken(child(env, "Header"), s);
    {
      std::lock_guard lk(mu);
      seen.push_back(s);
    }
    if (!s.authOK) return {400, fault("ter:NotAuthorized")};
    if (s.action == redirectAction) {
      extraHeaders = "Location: http://127.0.0.1:1/elsewhere\r\n";
      return {302, ""};
    }
    if (s.action == hugeAction) return {200, envelope(std::string(2 << 20, ' '))};
    if (s.action == fault200Action) return {200, fault("ter:ActionNotSupported")};
    if (s.action == "GetSystemDateAndTime") {
      if (timeFault) return {500, fault("ter:ActionNotSupported")};
      std::time_t t = std::chrono::system_clock::to_time_t(now());
      std::tm tm{};
      gmtime_r(&t, &tm);
      char b[512];
      std::snprintf(b, sizeof b,
                    "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime><tt:Date><tt:Year>%d</tt:Year>"
                    "<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d"
                    "</tt:Minute><tt:Second>%d</tt:Second></tt:Time></tt:UTCDateTime></tds:SystemDateAndTime>"
                    "</tds:GetSystemDateAndTimeResponse>",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      return {200, envelope(b)};
    }
    if (s.action == "GetCapabilities") {
      std::string media = mediaXAddr.empty() ? "" : "<tt:Media><tt:XAddr>" + mediaXAddr + "</tt:XAddr></tt:Media>";
      return {200, envelope("<tds:GetCapabilitiesResponse><tds:Capabilities>" + media +
                            "</tds:Capabilities></tds:GetCapabilitiesResponse>")};
    }
    if (s.action == "GetProfiles") {
      std::string ps;
      for (auto& p : profiles)
        ps += "<trt:Profiles token=\"" + p.token + "\"><tt:Name>" + p.token +
              "</tt:Name><tt:VideoEncoderConfiguration><tt:Encoding>" + p.encoding +
              "</tt:Encoding></tt:VideoEncoderConfiguration></trt:Profiles>";
      return {200, envelope("<trt:GetProfilesResponse>" + ps + "</trt:GetProfilesResponse>")};
    }
    if (s.action == "GetStreamUri") {
      std::string token = child(op, "ProfileToken").child_value();
      for (auto& p : profiles)
        if (p.token == token)
          return {200, envelope("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + p.uri +
                                "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>")};
      return {400, fault("ter:NoProfile")};
    }
    return {400, fault("ter:ActionNotSupported")};
  }

  void serve(FakeConn& c) {
    auto head = c.readHead();
    if (!head) return;
    auto h = parseHead(*head);
    size_t len = std::stoul(h.header("content-length").empty() ? "0" : h.header("content-length"));
    auto body = c.readBytes(len);
    if (!body) return;
    std::string extra;
    auto [status, out] = answer(*body, extra);
    c.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + extra +
           "Content-Length: " + std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n");
    c.send(out);
  }
};

}  // namespace krvtest
