// The RTSP message codec alone: replies fed from memory in pieces of every size the reader may
// meet, the ways a source can end, the byte budget, several replies on one connection, the
// request bytes and the Authorization values (checked by the fake camera's own Digest check).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cameras/rtsp_codec.h"
#include "core/context.h"
#include "core/net.h"
#include "fakes/digest_server.h"

using namespace krv;
using krvtest::parseAuthz;

namespace {

// A connection's bytes from memory: at most `piece` per read, then `end` (the peer's close when
// empty).
struct script {
  std::string in;
  size_t piece = SIZE_MAX;
  Error end;
  size_t at = 0;
};

rtspByteSource sourceOf(const std::shared_ptr<script>& s) {
  return [s](char* buf, size_t n) -> Result<size_t> {
    if (s->at == s->in.size()) {
      if (s->end) return fail(s->end);
      return 0;
    }
    size_t k = std::min({n, s->piece, s->in.size() - s->at});
    std::copy_n(s->in.data() + s->at, k, buf);
    s->at += k;
    return k;
  };
}

std::shared_ptr<script> scripted(std::string in, size_t piece = SIZE_MAX, Error end = {}) {
  auto s = std::make_shared<script>();
  s->in = std::move(in);
  s->piece = piece;
  s->end = std::move(end);
  return s;
}

// The pieces every reply case is read in: whole, byte by byte, and sizes that end inside the
// line breaks and across the buffer's edge.
constexpr size_t kPieces[] = {SIZE_MAX, 1, 2, 7, 4095};

}  // namespace

TEST(RtspCodecReply, StatusLinesHeadersAndBodies) {
  std::string h64;
  for (int i = 0; i < 64; ++i) h64 += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"body read past", "RTSP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'x'), 200},
      {"two Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 0},
      // A body past the byte budget is cut, and the status stands.
      {"Content-Length past the budget", "RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n" + std::string(70000, 'x'), 200},
      {"Content-Length 7 digits", "RTSP/1.0 200 OK\r\nContent-Length: 0000001\r\n\r\nx", 200},
      {"Content-Length 19 digits", "RTSP/1.0 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n", 0},
      {"Content-Length not a number", "RTSP/1.0 200 OK\r\nContent-Length: 12a\r\n\r\n", 0},
      {"Content-Length empty", "RTSP/1.0 200 OK\r\nContent-Length:  \r\n\r\n", 0},
      {"a body cut short", "RTSP/1.0 200 OK\r\nContent-Length: 500\r\n\r\nv=0", 200},
      {"status 99", "RTSP/1.0 99 Odd\r\n\r\n", 0},
      {"status 600", "RTSP/1.0 600 Odd\r\n\r\n", 0},
      {"two-digit status", "RTSP/1.0 20 OK\r\n\r\n", 0},
      {"status with a letter", "RTSP/1.0 2O0 OK\r\n\r\n", 0},
      {"spaces and tabs around the status", " \tRTSP/1.0\t 404\r\n\r\n", 404},
      {"no status", "RTSP/1.0\r\n\r\n", 0},
      {"HTTP reply", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
      {"64 header lines", "RTSP/1.0 404 Not Found\r\n" + h64 + "\r\n", 404},
      {"65 header lines", "RTSP/1.0 404 Not Found\r\n" + h64 + "X-65: v\r\n\r\n", 0},
      {"bare LF lines", "RTSP/1.0 404 Not Found\nCSeq: 1\n\n", 404},
      {"a head cut short", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0},
  };
  for (const auto& c : cases)
    for (size_t piece : kPieces) {
      rtspReader rd(sourceOf(scripted(c.bytes, piece)));
      auto r = readResponse(rd);
      EXPECT_EQ(r.code, c.code) << c.name << ", pieces of " << piece;
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_LE(rd.count(), int64_t(rtspReplyBudget)) << c.name;
    }
}

TEST(RtspCodecReply, ChallengesAndUnparsableDigestLines) {
  const std::string bytes =
      "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate:   Basic realm=\"a\"  \r\n"
      " folded digest continuation\r\nwww-authenticate: Digest realm=\"b\", nonce=\"n\"\r\n"
      "Bad Name: Digest realm=\"c\"\r\n: digest\r\nWWW-Authenticate :\tNegotiate\r\n\r\n";
  for (size_t piece : kPieces) {
    rtspReader rd(sourceOf(scripted(bytes, piece)));
    auto r = readResponse(rd);
    EXPECT_EQ(r.code, 401);
    // A line that is no header still counts as an offer of Digest when it reads as one.
    EXPECT_EQ(r.challenges, (std::vector<std::string>{"Basic realm=\"a\"", "Digest", "Digest realm=\"b\", nonce=\"n\"",
                                                      "Digest", "Digest", "Negotiate"}))
        << "pieces of " << piece;
  }
}

// How the end of a source reads: the deadline is "no answer" wherever it falls in the head, the
// context's end is passed on, a close or a failed read is a reply without a status, and none of
// them touches a status once the head is whole.
TEST(RtspCodecReply, TheWaysASourceEnds) {
  const Error reset = Error::text("read: connection reset by peer");
  struct Case {
    const char* name;
    std::string bytes;
    Error end;
    int code;
    const ErrorId* err;  // null: none
  } cases[] = {
      {"deadline before any byte", "", Error(errIOTimeout), 0, &errNoAnswer},
      {"deadline inside the status line", "RTSP/1.0 20", Error(errIOTimeout), 0, &errNoAnswer},
      {"deadline inside the head", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", Error(errIOTimeout), 0, &errNoAnswer},
      {"deadline inside the body", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nv=", Error(errIOTimeout), 200, nullptr},
      {"cancelled", "RTSP/1.0 200 OK\r\n", Error(errCanceled), 0, &errCanceled},
      {"the context's deadline", "", Error::wrap("read", Error(errDeadline)), 0, &errDeadline},
      {"closed", "RTSP/1.0 200 OK\r\n", Error(), 0, nullptr},
      {"reset", "RTSP/1.0 200 OK\r\n", reset, 0, nullptr},
      {"reset inside the body", "RTSP/1.0 401 X\r\nContent-Length: 9\r\n\r\n", reset, 401, nullptr},
  };
  for (const auto& c : cases)
    for (size_t piece : {SIZE_MAX, size_t(1)}) {
      rtspReader rd(sourceOf(scripted(c.bytes, piece, c.end)));
      auto r = readResponse(rd);
      EXPECT_EQ(r.code, c.code) << c.name;
      if (c.err) {
        EXPECT_TRUE(r.err.is(*c.err)) << c.name << ": " << (r.err ? r.err.message() : "no error");
      } else {
        EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      }
    }
}

// Replies follow each other on one connection, the pieces cutting across them: each is read
// whole, bodies skipped, and what follows the last stays buffered (a probe then takes no chance
// on that connection).
TEST(RtspCodecReply, SeveralRepliesOnOneConnection) {
  const std::string first = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                            "Content-Length: 6\r\n\r\n401401";
  const std::string second = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nv=0";
  for (size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    rtspReader rd(sourceOf(scripted(first + second + "JUNK", piece)));
    auto a = readResponse(rd);
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.challenges, std::vector<std::string>{"Basic realm=\"x\""});
    auto b = readResponse(rd);
    EXPECT_EQ(b.code, 200);
    EXPECT_TRUE(b.challenges.empty());
    EXPECT_LE(rd.buffered(), 4u);
    EXPECT_FALSE(rd.spent());
    auto c = readResponse(rd);  // "JUNK" and the close
    EXPECT_EQ(c.code, 0);
    EXPECT_FALSE(c.err);
    EXPECT_EQ(rd.count(), int64_t(first.size() + second.size() + 4));
  }
}

// An endless source is read no further than the budget, a reply that uses all of it leaves the
// connection spent, and nothing is read once it is.
TEST(RtspCodecReader, TheByteBudgetHolds) {
  auto endless = [](std::string head) {
    return [head, sent = size_t(0)](char* buf, size_t n) mutable -> Result<size_t> {
      for (size_t i = 0; i < n; ++i, ++sent) buf[i] = sent < head.size() ? head[sent] : 'a';
      return n;
    };
  };
  {
    rtspReader rd(endless("RTSP/1.0 200 OK\r\nX-Long: "));
    auto r = readResponse(rd);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(rd.count(), int64_t(rtspReplyBudget));
    EXPECT_TRUE(rd.spent());
  }
  {
    // A 401 whose body runs past the budget: the status stands, the connection is spent.
    rtspReader rd(endless("RTSP/1.0 401 X\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 99999\r\n\r\n"));
    auto r = readResponse(rd);
    EXPECT_EQ(r.code, 401);
    EXPECT_TRUE(rd.spent());
    EXPECT_EQ(rd.count(), int64_t(rtspReplyBudget));
    EXPECT_EQ(readResponse(rd).code, 0);
    EXPECT_EQ(rd.count(), int64_t(rtspReplyBudget));
  }
  {
    // A line longer than the buffer is still one line.
    std::string line = "RTSP/1.0 200 OK\r\nX-Long: " + std::string(3 * rtspReadBuffer, 'b') + "\r\n\r\n";
    rtspReader rd(sourceOf(scripted(line, 1000)));
    EXPECT_EQ(readResponse(rd).code, 200);
  }
}

TEST(RtspCodecRequest, DescribeBytes) {
  EXPECT_EQ(describeRequest("rtsp://10.0.0.1:554/live", "", 1),
            "DESCRIBE rtsp://10.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: korvane-host\r\n"
            "Accept: application/sdp\r\n\r\n");
  EXPECT_EQ(describeRequest("rtsp://[::1]:8554/a?b=1", "Basic dTpw", 23),
            "DESCRIBE rtsp://[::1]:8554/a?b=1 RTSP/1.0\r\nCSeq: 23\r\nUser-Agent: korvane-host\r\n"
            "Accept: application/sdp\r\nAuthorization: Basic dTpw\r\n\r\n");
}

// The answer to a reply's challenges, and the one more answer a stale nonce earns, proved by
// the fake camera's independent Digest check.
TEST(RtspCodecAuth, AnswersAndStaleNonces) {
  const std::string uri = "rtsp://10.0.0.1:554/live";
  const std::string digest = R"(Digest realm="cam", nonce="n1", qop="auth")";
  const std::string stale = R"(Digest realm="cam", nonce="n2", qop="auth", stale=TRUE)";
  struct Case {
    const char* name;
    std::vector<std::string> challenges;
    std::string scheme;  // of buildAuth's value, empty for none
    int code;            // of the refused reply staleAuthz reads
    bool again;          // staleAuthz answers once more, with the challenge's nonce
  } cases[] = {
      {"Basic", {"Basic realm=\"cam\""}, "Basic", 401, false},
      {"Digest", {digest}, "Digest", 401, false},
      {"Digest before Basic", {"Basic realm=\"cam\"", digest}, "Digest", 401, false},
      {"stale Digest", {stale}, "Digest", 401, true},
      {"stale Digest, but a 403", {stale}, "Digest", 403, false},
      {"an unusable Digest blocks Basic", {"Digest", "Basic realm=\"cam\""}, "", 401, false},
      {"none", {}, "", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string authz = buildAuth(c.challenges, "admin", "pw", uri);
    EXPECT_EQ(authz.substr(0, authz.find(' ')), c.scheme);
    if (c.scheme == "Basic") {
      EXPECT_EQ(authz, "Basic YWRtaW46cHc=");
    }
    if (c.scheme == "Digest") {
      auto a = parseAuthz(authz);
      EXPECT_TRUE(krvtest::digestProves(a, "DESCRIBE", uri, "admin", "pw", "cam")) << authz;
      EXPECT_EQ(a["uri"], uri);
    }
    describeResult refused{c.code, c.challenges, {}};
    std::string again = staleAuthz(refused, "admin", "pw", uri);
    EXPECT_EQ(!again.empty(), c.again) << again;
    if (c.again) {
      auto a = parseAuthz(again);
      EXPECT_EQ(a["nonce"], "n2");
      EXPECT_TRUE(krvtest::digestProves(a, "DESCRIBE", uri, "admin", "pw", "cam")) << again;
    }
  }
  // A refusal that came with an error (no answer) is never answered again.
  describeResult failed{401, {stale}, Error(errNoAnswer)};
  EXPECT_EQ(staleAuthz(failed, "admin", "pw", uri), "");
}
