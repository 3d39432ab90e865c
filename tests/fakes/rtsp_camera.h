// A small scripted RTSP camera for the prober's tests: paths that exist, Digest-only credentials
// (checked by fakes/digest_server.h, in MD5 or the algorithm it offers), its challenge lines,
// and the habits of real cameras that tests need: closing the connection after a 401, refusing
// a correct answer as stale (a new nonce with stale=TRUE) a number of times, and an SDP of any
// size or a given one. Every request is recorded.
//
//   krvtest::RtspCamera cam;
//   cam.user = "admin"; cam.pass = "pw"; cam.paths = {"/live"};
//   krvtest::TcpFake fake([&](krvtest::FakeConn& c) { cam.serve(c); });
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/digest_server.h"
#include "fakes/tcp_fake.h"

namespace krvtest {

struct RtspCamera {
  std::set<std::string> paths = {"/"};
  std::string user, pass;  // empty user: no authentication asked
  std::string realm = "cam", nonce = "n0nce";
  std::vector<std::string> challenges;  // WWW-Authenticate values; default Digest with qop
  std::string algorithm;  // the default challenge's and the check's Digest algorithm ("": none named, MD5)
  bool closeAfter401 = false;
  int staleAnswers = 0;   // correct answers refused as stale, each with a new nonce (-1: all)
  size_t sdpBytes = 120;  // the body of a 200
  std::string sdp;        // that body, when given (sdpBytes is then not used)
  std::mutex mu;
  std::vector<ParsedHead> seen;
  int nonces = 0;

  // "ok", "stale" or "refused".
  std::string check(const ParsedHead& h, const std::string& uri) {
    if (user.empty()) return "ok";
    auto a = parseAuthz(h.header("authorization"));  // Basic is not taken: this camera speaks Digest only
    if (a.empty() || !digestProves(a, "DESCRIBE", uri, user, pass, realm, algorithm) || a["nonce"] != nonce)
      return "refused";
    std::lock_guard lk(mu);
    if (staleAnswers == 0) return "ok";
    if (staleAnswers > 0) --staleAnswers;
    nonce = "n0nce-" + std::to_string(++nonces);
    return "stale";
  }
  void serve(FakeConn& c) {
    while (auto head = c.readHead()) {
      auto h = parseHead(*head);
      {
        std::lock_guard lk(mu);
        seen.push_back(h);
      }
      std::string uri = h.line.substr(9, h.line.rfind(' ') - 9);
      std::string path = uri.substr(uri.find('/', 7));
      std::string cseq = "CSeq: " + h.header("cseq") + "\r\n";
      if (auto verdict = check(h, uri); verdict != "ok") {
        std::string r = "RTSP/1.0 401 Unauthorized\r\n" + cseq;
        if (challenges.empty())
          r += "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=\"auth\"" +
               (algorithm.empty() ? "" : ", algorithm=" + algorithm) + (verdict == "stale" ? ", stale=TRUE" : "") +
               "\r\n";
        for (auto& ch : challenges) r += "WWW-Authenticate: " + ch + "\r\n";
        c.send(r + "\r\n");
        if (closeAfter401) return;
        continue;
      }
      if (!paths.contains(path)) {
        c.send("RTSP/1.0 404 Not Found\r\n" + cseq + "\r\n");
        continue;
      }
      std::string body = sdp.empty() ? std::string(sdpBytes, 'v') : sdp;
      if (!c.send("RTSP/1.0 200 OK\r\n" + cseq + "Content-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n") ||
          !c.send(body))
        return;
    }
  }
  std::vector<std::string> pathsSeen() {
    std::lock_guard lk(mu);
    std::vector<std::string> v;
    for (auto& h : seen) {
      std::string uri = h.line.substr(9, h.line.rfind(' ') - 9);
      v.push_back(uri.substr(uri.find('/', 7)));
    }
    return v;
  }
};

}  // namespace krvtest
