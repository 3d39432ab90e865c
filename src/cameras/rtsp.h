// The RTSP prober: finds out with DESCRIBE requests whether a camera serves a stream at an
// address, port and path, with or without credentials, and searches a main and a sub-stream
// path when the user gave none. Only DESCRIBE is ever sent; the SDP of the reply that found a
// stream is handed back with it (what the camera sends, cameras/sdp_media.h).
//
// The messages (the request, the reply reader, the Authorization values) are
// cameras/rtsp_codec.h; this file holds the connections and the search. Authentication is Basic
// or Digest in MD5 or SHA-256 (cameras/httpauth.h, shared with the SOAP client and the HTTP
// snapshot requests); a Digest refusal that says stale=true is answered once more.
//
// Every call is a plain blocking function on connections of its own and keeps no state, so any
// number may run at once. Each takes the caller's Context: when the request that asked for a
// probe goes away, the probe ends at once with the context's error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/httpauth.h"
#include "cameras/rtsp_codec.h"
#include "cameras/tcp.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

using namespace std::chrono_literals;

// The error of stream discovery. Outcome codes: "auth_failed", "no_rtsp_answer", "unreachable".
// The error's text is `msg`; the cause (when any) is the wrapped error.
struct camFailure : ErrorDetail {
  std::string outcome;
  std::string msg;
};
Error makeCamFailure(std::string outcome, std::string msg, const Error* cause = nullptr);

// The camera answers but refuses the credentials (compared by identity).
inline const ErrorId errAuth{"камера отвечает, но логин/пароль не подошли", "auth_failed"};

// The camera asks for Digest only in algorithms the host does not speak: an "auth_failed"
// camFailure over errAuth (whatever takes it for a refusal still does), marked errDigestAlgo,
// whose text names the algorithm instead of blaming the password.
inline const ErrorId errDigestAlgo{"алгоритм Digest не поддерживается", "auth_failed"};
Error makeDigestAlgoFailure(std::string_view algorithm);

// The outcome code of a discovery error.
std::string camFailureOutcome(const Error& e);

inline constexpr Duration probeTimeout = 2s;
inline constexpr Duration connAliveWait = 100ms;

// A status code and an error (empty Error for none), the two results of one probe.
struct probeResult {
  int code = 0;
  Error err;
  // With 401 and credentials given: the Digest algorithm that kept them from being sent
  // (authChoice::unsupportedAlgorithm), when that was why.
  std::string digestAlgo = {};
  // With 200: the stream's description (the reply's SDP), as far as it was read.
  std::string sdp = {};
};

// The main path template, or a camFailure / errAuth; `sdp`, when given, gets the found stream's
// description.
Result<std::string> findStream(const Context& ctx, std::string_view ip, int port, std::string_view user,
                               std::string_view pass, std::string* sdp = nullptr);
// A sub path next to a known main path (the candidate as derived, not filled in); nullopt when
// none answers. With viaOnvif the main path is camera-given and probed as it is.
std::optional<std::string> findSub(const Context& ctx, std::string_view ip, int port, std::string_view user,
                                   std::string_view pass, std::string_view mainPath, bool viaOnvif);
std::vector<std::string> subPathCandidates(std::string_view mainPath);

// The standard probe of one filled-in path: 200 found, 401 refused, 0 no usable reply.
probeResult probePathSameConn(const Context& ctx, std::string_view ip, int port, std::string_view path,
                              std::string_view user, std::string_view pass);
// The same check on fresh connections.
probeResult probePath(const Context& ctx, std::string_view ip, int port, std::string_view path,
                      std::string_view user, std::string_view pass);

// The reply reader's bytes: those of the connection, within its deadline.
inline rtspByteSource bytesOf(TcpConn& c) {
  return [&c](char* buf, size_t n) { return c.read(buf, n); };
}

// One DESCRIBE on a connection of its own, within probeTimeout.
describeResult describe(const Context& ctx, std::string_view ip, int port, std::string_view uri,
                        std::string_view authz);
// Writes one DESCRIBE on c and reads its reply through rd (a reader of c's bytes).
describeResult sendDescribe(TcpConn& c, rtspReader& rd, std::string_view uri, std::string_view authz, int cseq);

// "rtsp://" + host:port + path.
std::string rtspURI(std::string_view ip, int port, std::string_view path);

// Every "USER" and "PASS" of a template replaced by the query-escaped credentials.
std::string substitute(std::string_view tpl, std::string_view user, std::string_view pass);

}  // namespace krv
