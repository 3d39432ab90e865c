// An ONVIF device for tests: SOAP 1.2 over HTTP on one port, answering by the local name of
// the first Body child. It checks the WS-Security UsernameToken against its own clock (which
// may run ahead of the host's), accepts PasswordDigest or, when told to, only PasswordText (a
// digest then refused as an unsupported token), refuses a wrong token as ter:NotAuthorized, and
// can answer with faults, a redirect or an over-long body. Every request is recorded, and every
// body as it came.
//
// Besides the device and media services it has an event service: GetCapabilities and
// GetServices name its address, GetEventProperties announces a motion topic (or only another
// one), CreatePullPointSubscription hands out a subscription on this device (an address the
// Host header names), and PullMessages answers the batches of motion notifications a test
// queued, one batch a pull, in the topic and item forms cameras use. Subscriptions end at
// their termination time on the device's subscription clock (which a test may replace with a
// fake one), are extended by Renew and removed by Unsubscribe; a pull on an ended or unknown
// one gets a fault. A pull with nothing queued waits for a batch up to `pullHold` (never past
// the pull's own Timeout) and then answers empty; one whose subscription ends while it waits
// gets the fault and takes no batch. Any action can be made to answer a fault or
// to drop the connection a number of times, and `onRequest` sees every action before it is
// answered (a test advances its clock there to make a pull slow).
//
// With `httpDigest` the device asks for HTTP Digest instead (a 401 with a challenge, checked by
// fakes/digest_server.h) and ignores any UsernameToken; GetSystemDateAndTime stays open, as on
// cameras. `httpStale` correct answers are refused as stale, each with a new nonce.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "fakes/digest_server.h"
#include "fakes/tcp_fake.h"

namespace krvtest {

struct OnvifProfile {
  std::string token, encoding, uri;
  std::string snapUri;  // GetSnapshotUri's answer (empty: a fault)
};

// One notification of a PullMessages answer.
struct OnvifNote {
  std::string topic = "tns1:RuleEngine/CellMotionDetector/Motion";
  std::string item = "IsMotion";
  std::string value = "true";
};
inline OnvifNote motionNote(bool on) { return {.value = on ? "true" : "false"}; }

struct OnvifDevice {
  std::string user, pass;            // empty user: no authentication asked
  std::chrono::seconds clockAhead{0};  // the device's clock minus the real one
  std::atomic<int64_t> clockStepped{0};  // seconds the device's clock was set by while it runs
  std::atomic<bool> refuseTokens{false};  // the password was changed on the device: every token fails
  bool textOnly = false;             // refuse digests as unsupported tokens, accept PasswordText
  bool timeFault = false;            // GetSystemDateAndTime answers a SOAP fault
  std::string mediaXAddr;            // GetCapabilities' Media XAddr (empty: none)
  std::vector<OnvifProfile> profiles;
  std::string redirectAction;        // this action is answered 302 with a Location
  std::string hugeAction;            // this action is answered with a 2 MiB body
  std::string fault200Action;        // this action is answered 200 with a SOAP fault
  bool httpDigest = false;           // HTTP Digest instead of the UsernameToken
  int httpStale = 0;                 // correct Digest answers refused as stale (-1: all)
  std::string httpAlgorithm;         // the Digest algorithm offered and checked ("": none named, MD5)

  // The event service.
  std::string eventsXAddr;           // GetCapabilities' Events XAddr (empty: none)
  std::vector<std::pair<std::string, std::string>> services;  // GetServices: namespace, XAddr (none: a fault)
  bool motionTopic = true;           // GetEventProperties announces the cell motion topic
  std::string subscriptionAddr;      // CreatePullPointSubscription's address (empty: this device's)
  std::chrono::milliseconds pullHold{0};  // how long a pull with nothing queued waits
  // The clock subscriptions end by; the steady clock when absent.
  std::function<std::chrono::nanoseconds()> subClock;
  // Called with every action before it is answered, without the device's lock.
  std::function<void(const std::string&)> onRequest;

  struct Seen {
    std::string action, passwordType, created;
    bool authOK = false;
    bool formRefused = false;         // a digest refused as a token form the device does not take
    std::string path, to, wsaAction;  // the request path and the WS-Addressing header
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::deque<std::vector<OnvifNote>> batches;  // what the next pulls deliver
  std::map<std::string, std::chrono::nanoseconds> subs;  // live subscriptions: path, end
  std::map<std::string, int> faults;  // action: replies left that are a fault (-1: all)
  std::map<std::string, int> drops;   // action: connections left that are closed unanswered
  int subsMade = 0;
  bool stopping = false;
  std::string httpNonce = "0nv1f-n0nce";
  int httpNonces = 0;
  int httpRefused = 0;              // requests answered 401
  std::vector<std::string> authzSeen;  // the Authorization value of every request (empty: none)
  std::vector<std::string> bodiesSeen;  // the body of every request, HTTP Digest refused or not

  // Queues a batch for a later pull (wakes a pull that waits).
  void push(std::vector<OnvifNote> b) {
    std::lock_guard lk(mu);
    batches.push_back(std::move(b));
    cv.notify_all();
  }
  void failNext(const std::string& action, int n = 1) {
    std::lock_guard lk(mu);
    faults[action] = n;
  }
  void dropNext(const std::string& action, int n = 1) {
    std::lock_guard lk(mu);
    drops[action] = n;
  }
  // Every live subscription ends now (as when the camera restarts).
  void expireAll() {
    std::lock_guard lk(mu);
    subs.clear();
  }
  size_t live() {
    std::lock_guard lk(mu);
    return subs.size();
  }
  // Ends waiting pulls, so the server can be joined at once.
  void stop() {
    std::lock_guard lk(mu);
    stopping = true;
    cv.notify_all();
  }
  // Lets pulls wait again after a stop (a test that restarts the server).
  void resume() {
    std::lock_guard lk(mu);
    stopping = false;
  }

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
  std::vector<std::string> actions() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& s : seen) out.push_back(s.action);
    return out;
  }
  std::chrono::nanoseconds subNow() const {
    if (subClock) return subClock();
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - start;
  }
  // An xs:duration of hours, minutes and seconds ("PT60S", "PT1M30S") as seconds; 0 when
  // unread, so the caller's default applies.
  static std::chrono::seconds isoSeconds(const std::string& v) {
    if (!v.starts_with("PT") || v.size() == 2) return std::chrono::seconds(0);
    long total = 0, n = 0;
    for (char ch : v.substr(2)) {
      if (ch >= '0' && ch <= '9') {
        n = n * 10 + (ch - '0');
        continue;
      }
      long unit = ch == 'H' ? 3600 : ch == 'M' ? 60 : ch == 'S' ? 1 : 0;
      if (unit == 0) return std::chrono::seconds(0);
      total += n * unit;
      n = 0;
    }
    return std::chrono::seconds(total);
  }
  static std::string notes(const std::vector<OnvifNote>& b) {
    std::string out;
    for (auto& n : b)
      out += "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
             "ConcreteSet\">" + n.topic + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"2024-05-01T12:00:00Z\" "
             "PropertyOperation=\"Changed\"><tt:Source><tt:SimpleItem Name=\"VideoSourceConfigurationToken\" "
             "Value=\"vs1\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"" + n.item + "\" Value=\"" + n.value +
             "\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
    return out;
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
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now() + clockAhead + std::chrono::seconds(clockStepped.load());
  }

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
    if (textOnly) {
      s.formRefused = true;
      return false;
    }
    std::string nonce = unb64(child(tok, "Nonce").child_value());
    std::string in = nonce + s.created + pass;
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
    return b64(std::string(reinterpret_cast<char*>(d), sizeof d)) == pw.child_value();
  }

  static std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
           "xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\" "
           "xmlns:tns1=\"http://www.onvif.org/ver10/topics\">"
           "<SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }
  static std::string fault(const std::string& sub) {
    return envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                    "<SOAP-ENV:Value>" + sub + "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>");
  }

  // The status and body for one request to `path` (status 0: drop the connection unanswered).
  std::pair<int, std::string> answer(const std::string& req, std::string& extraHeaders,
                                     const std::string& path = "/onvif/device_service", const std::string& host = "") {
    pugi::xml_document d;
    if (!d.load_buffer(req.data(), req.size())) return {400, "bad xml"};
    auto env = d.document_element();
    auto body = child(env, "Body");
    auto op = body.first_child();
    Seen s;
    s.action = local(op);
    s.path = path;
    s.to = child(child(env, "Header"), "To").child_value();
    s.wsaAction = child(child(env, "Header"), "Action").child_value();
    bool needAuth = !user.empty() && !httpDigest && s.action != "GetSystemDateAndTime";
    s.authOK = !needAuth || (checkToken(child(env, "Header"), s) && !refuseTokens);
    {
      std::lock_guard lk(mu);
      seen.push_back(s);
    }
    if (onRequest) onRequest(s.action);
    if (!s.authOK) return {400, fault(s.formRefused ? "wsse:UnsupportedSecurityToken" : "ter:NotAuthorized")};
    {
      std::lock_guard lk(mu);
      if (auto it = drops.find(s.action); it != drops.end() && it->second != 0) {
        if (it->second > 0) --it->second;
        return {0, ""};
      }
      if (auto it = faults.find(s.action); it != faults.end() && it->second != 0) {
        if (it->second > 0) --it->second;
        return {500, fault("ter:Action")};
      }
    }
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
      std::string events = eventsXAddr.empty() ? "" : "<tt:Events><tt:XAddr>" + eventsXAddr +
                                                          "</tt:XAddr><tt:WSPullPointSupport>true</tt:WSPullPointSupport></tt:Events>";
      return {200, envelope("<tds:GetCapabilitiesResponse><tds:Capabilities>" + events + media +
                            "</tds:Capabilities></tds:GetCapabilitiesResponse>")};
    }
    if (s.action == "GetServices") {
      if (services.empty()) return {400, fault("ter:ActionNotSupported")};
      std::string list;
      for (auto& [ns, xaddr] : services)
        list += "<tds:Service><tds:Namespace>" + ns + "</tds:Namespace><tds:XAddr>" + xaddr +
                "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>";
      return {200, envelope("<tds:GetServicesResponse>" + list + "</tds:GetServicesResponse>")};
    }
    if (s.action == "GetProfiles") {
      std::string ps;
      for (auto& p : profiles)
        ps += "<trt:Profiles token=\"" + p.token + "\"><tt:Name>" + p.token +
              "</tt:Name><tt:VideoEncoderConfiguration><tt:Encoding>" + p.encoding +
              "</tt:Encoding></tt:VideoEncoderConfiguration></trt:Profiles>";
      return {200, envelope("<trt:GetProfilesResponse>" + ps + "</trt:GetProfilesResponse>")};
    }
    if (s.action == "GetStreamUri" || s.action == "GetSnapshotUri") {
      std::string token = child(op, "ProfileToken").child_value();
      for (auto& p : profiles)
        if (p.token == token) {
          if (s.action == "GetStreamUri")
            return {200, envelope("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + p.uri +
                                  "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>")};
          if (p.snapUri.empty()) return {500, fault("ter:ActionNotSupported")};
          return {200, envelope("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>" + p.snapUri +
                                "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect></trt:MediaUri>"
                                "</trt:GetSnapshotUriResponse>")};
        }
      return {400, fault("ter:NoProfile")};
    }
    if (s.action == "GetEventProperties") {
      std::string topic = motionTopic ? "<tns1:RuleEngine wstop:topic=\"true\"><CellMotionDetector wstop:topic=\"true\">"
                                        "<Motion wstop:topic=\"true\"/></CellMotionDetector></tns1:RuleEngine>"
                                      : "";
      return {200, envelope("<tev:GetEventPropertiesResponse><wstop:TopicSet>" + topic +
                            "<tns1:Device wstop:topic=\"true\"><Trigger wstop:topic=\"true\"><DigitalInput/></Trigger>"
                            "</tns1:Device></wstop:TopicSet></tev:GetEventPropertiesResponse>")};
    }
    if (s.action == "CreatePullPointSubscription") {
      auto ttl = isoSeconds(child(op, "InitialTerminationTime").child_value());
      std::string subPath;
      {
        std::lock_guard lk(mu);
        subPath = "/onvif/Subscription?Idx=" + std::to_string(++subsMade);
        subs[subPath] = subNow() + (ttl.count() ? ttl : std::chrono::seconds(60));
      }
      std::string addr = subscriptionAddr.empty() ? "http://" + host + subPath : subscriptionAddr;
      return {200, envelope("<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa5:Address>" + addr +
                            "</wsa5:Address></tev:SubscriptionReference><wsnt:CurrentTime>2024-05-01T12:00:00Z"
                            "</wsnt:CurrentTime><wsnt:TerminationTime>2024-05-01T12:01:00Z</wsnt:TerminationTime>"
                            "</tev:CreatePullPointSubscriptionResponse>")};
    }
    if (s.action == "PullMessages" || s.action == "Renew" || s.action == "Unsubscribe") {
      std::unique_lock lk(mu);
      auto it = subs.find(path);
      if (it != subs.end() && it->second <= subNow()) {
        subs.erase(it);
        it = subs.end();
      }
      if (it == subs.end()) return {500, fault("wsrf-rw:ResourceUnknownFault")};
      if (s.action == "Unsubscribe") {
        subs.erase(it);
        cv.notify_all();  // a pull of it that waits ends now, with nothing taken
        return {200, envelope("<wsnt:UnsubscribeResponse/>")};
      }
      if (s.action == "Renew") {
        auto ttl = isoSeconds(child(op, "TerminationTime").child_value());
        it->second = subNow() + (ttl.count() ? ttl : std::chrono::seconds(60));
        return {200, envelope("<wsnt:RenewResponse><wsnt:TerminationTime>2024-05-01T12:01:00Z</wsnt:TerminationTime>"
                              "</wsnt:RenewResponse>")};
      }
      auto wait = std::min<std::chrono::milliseconds>(pullHold, isoSeconds(child(op, "Timeout").child_value()));
      // The notes are for the pull points that are still there: a pull of one that was given up
      // while it waited (its client stopped, and the next client's note came within the hold)
      // takes nothing.
      const auto live = [&] {
        auto i = subs.find(path);
        return i != subs.end() && i->second > subNow();
      };
      cv.wait_for(lk, wait, [&] { return !batches.empty() || stopping || !live(); });
      if (!live()) return {500, fault("wsrf-rw:ResourceUnknownFault")};
      std::vector<OnvifNote> b;
      if (!batches.empty()) {
        b = std::move(batches.front());
        batches.pop_front();
      }
      return {200, envelope("<tev:PullMessagesResponse><tev:CurrentTime>2024-05-01T12:00:00Z</tev:CurrentTime>"
                            "<tev:TerminationTime>2024-05-01T12:01:00Z</tev:TerminationTime>" + notes(b) +
                            "</tev:PullMessagesResponse>")};
    }
    return {400, fault("ter:ActionNotSupported")};
  }

  // The challenge of a request that HTTP Digest refuses; empty when it may pass.
  std::string httpRefusal(const ParsedHead& h, const std::string& path, const std::string& body) {
    std::string authz = h.header("authorization");
    std::lock_guard lk(mu);
    authzSeen.push_back(authz);
    bodiesSeen.push_back(body);
    if (!httpDigest || user.empty() || body.find("GetSystemDateAndTime") != std::string::npos) return {};
    auto a = parseAuthz(authz);
    bool proves =
        !a.empty() && digestProves(a, "POST", path, user, pass, "onvif", httpAlgorithm) && a["nonce"] == httpNonce;
    bool stale = proves && httpStale != 0;
    if (proves && !stale) return {};
    if (stale) {
      if (httpStale > 0) --httpStale;
      httpNonce = "0nv1f-n0nce-" + std::to_string(++httpNonces);
    }
    ++httpRefused;
    return "Digest realm=\"onvif\", qop=\"auth\", nonce=\"" + httpNonce + "\"" +
           (httpAlgorithm.empty() ? "" : ", algorithm=" + httpAlgorithm) + (stale ? ", stale=true" : "");
  }

  void serve(FakeConn& c) {
    auto head = c.readHead();
    if (!head) return;
    auto h = parseHead(*head);
    size_t len = std::stoul(h.header("content-length").empty() ? "0" : h.header("content-length"));
    auto body = c.readBytes(len);
    if (!body) return;
    std::string path = h.line.substr(h.line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (auto refusal = httpRefusal(h, path, *body); !refusal.empty()) {
      c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + refusal +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string extra;
    auto [status, out] = answer(*body, extra, path, h.header("host"));
    if (status == 0) return c.close();
    c.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + extra +
           "Content-Length: " + std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n");
    c.send(out);
  }
};

}  // namespace krvtest
