#include "cameras/go2rtc_reply.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace krv {

namespace http = boost::beast::http;

namespace {

// Room offered to each receive: a media stream's fragment (a 1080p key frame is well over 16 KiB)
// comes in one receive, not two or three.
constexpr size_t kRecvChunk = 64 << 10;
// The piece of an API reply's body decoded at a time.
constexpr size_t kBodyPiece = 16 << 10;

}  // namespace

struct go2rtcReplyReader::state {
  http::response_parser<http::buffer_body> p;
  std::optional<uint64_t> maxBody;
  // Received bytes are buf[0, len) of `cap`; the parser has taken those before `off`. They are
  // dropped only before the next receive, so a reply of many small chunks costs no copying per
  // chunk. The buffer is left uninitialised (only received bytes are read) and grows only when
  // less than half a receive's room is left: a reply that arrives in small pieces costs one
  // allocation, not a zero-filled 64 KiB and a copy into a larger one at its second piece.
  std::unique_ptr<char[]> buf;
  size_t cap = 0, off = 0, len = 0;
  bool eof = false;
  int status = 0;
  std::string type;
  // Once the reply is found bad, every later read says so (the parser is not used again); body
  // bytes decoded before the fault are still handed out first. A failed receive is not kept:
  // it is the source's to report again.
  Error failed;
  bool needMore = false;
  size_t headBytes = 0;

  Error parseError(boost::beast::error_code ec) const {
    if (ec == http::error::body_limit) return Error(fmt::format("ответ длиннее {} байт", maxBody.value_or(0)));
    if (ec == http::error::header_limit) return Error(fmt::format("заголовок ответа длиннее {} байт", kGo2rtcMaxHead));
    return Error(fmt::format("некорректный ответ: {}", ec.message()));
  }

  size_t kept() const { return len - off; }

  Status receive(const go2rtcRecv& recv) {
    if (off > 0) {
      std::memmove(buf.get(), buf.get() + off, kept());
      len -= off;
      off = 0;
    }
    if (cap - len < kRecvChunk / 2) {
      size_t grown = std::max(2 * cap, len + kRecvChunk);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (len) std::memcpy(bigger.get(), buf.get(), len);
      buf = std::move(bigger);
      cap = grown;
    }
    auto r = recv(buf.get() + len, cap - len);
    if (!r) return fail(r.error());
    if (*r == 0) eof = true;
    len += std::min(*r, cap - len);
    return {};
  }

  // A fault of the reply, kept for every later read.
  std::unexpected<Error> bad(Error e) {
    failed = e;
    return std::unexpected<Error>(std::move(e));
  }

  // Runs the parser over the kept bytes, receiving more when it needs them, until the head is in
  // (headOnly), body bytes were written to out, or the reply is complete. Returns the body bytes
  // written.
  Result<size_t> pump(char* out, size_t n, bool headOnly, const go2rtcRecv& recv) {
    if (failed) return fail(failed);
    for (;;) {
      if (p.is_done() || (headOnly && p.is_header_done())) return size_t{0};
      if (kept() > 0) {
        auto r = step(out, n);
        if (!r) return r;
        if (*r > 0) return r;
        if (!needMore) continue;
      }
      if (eof) {
        if (!p.got_some()) return bad(Error("ответ без заголовка"));
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (ec) return bad(Error(p.is_header_done() ? "ответ оборван" : "ответ без заголовка"));
        continue;
      }
      if (auto st = receive(recv); !st) return fail(st.error());
    }
  }

  // One call of the parser over the kept bytes; sets needMore when it waits for more of them.
  Result<size_t> step(char* out, size_t n) {
    bool hadHead = p.is_header_done();
    // The parser never sees more than the line bound at once, so whether a long line is refused
    // does not depend on how the peer's bytes happened to arrive.
    size_t give = std::min(kept(), kGo2rtcMaxHead);
    // A body that runs to the close is counted against the cap as offered, not as taken: offer
    // no more than there is room for.
    if (hadHead && !p.chunked() && !p.content_length()) give = std::min(give, n);
    auto& b = p.get().body();
    b.data = out;
    b.size = n;
    b.more = true;
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(buf.get() + off, give), ec);
    off += used;
    size_t wrote = n - b.size;
    b.data = nullptr;
    b.size = 0;
    needMore = ec == http::error::need_more || (used == 0 && wrote == 0);
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) {
      if (wrote == 0) return bad(parseError(ec));
      failed = parseError(ec);  // for the next read: these bytes came before the fault
      return wrote;
    }
    if (!hadHead) {
      // The parser bounds only the part of a head it has not taken yet; the whole head is
      // counted here.
      headBytes += used;
      size_t seen = headBytes + (p.is_header_done() ? 0 : kept());
      if (seen > kGo2rtcMaxHead) return bad(parseError(http::error::header_limit));
      if (p.is_header_done()) {
        status = static_cast<int>(p.get().result_int());
        type = std::string(p.get()[http::field::content_type]);
        // The head alone first, so that a stream's opener sees it before any body byte is
        // asked for; from then on each call parses as far as the bytes at hand go.
        p.eager(true);
      }
    }
    // A chunk size line or the trailer that never ends must not hold more and more memory
    // until the time-out.
    if (needMore && kept() >= kGo2rtcMaxHead)
      return bad(Error(fmt::format("некорректный ответ: строка длиннее {} байт", kGo2rtcMaxHead)));
    return wrote;
  }
};

go2rtcReplyReader::go2rtcReplyReader(std::optional<uint64_t> maxBody) : s_(std::make_unique<state>()) {
  s_->maxBody = maxBody;
  s_->p.header_limit(static_cast<std::uint32_t>(kGo2rtcMaxHead));
  s_->p.body_limit(maxBody ? boost::optional<std::uint64_t>(*maxBody) : boost::none);
  s_->p.eager(false);
}

go2rtcReplyReader::~go2rtcReplyReader() = default;

Status go2rtcReplyReader::readHead(const go2rtcRecv& recv) {
  auto r = s_->pump(nullptr, 0, true, recv);
  if (!r) return fail(r.error());
  return {};
}

int go2rtcReplyReader::status() const { return s_->status; }

const std::string& go2rtcReplyReader::contentType() const { return s_->type; }

Result<size_t> go2rtcReplyReader::readBody(char* out, size_t n, const go2rtcRecv& recv) {
  if (n == 0) return size_t{0};
  return s_->pump(out, n, false, recv);
}

Result<go2rtcReply> readGo2rtcReply(const go2rtcRecv& recv) {
  go2rtcReplyReader rd(kGo2rtcMaxReply);
  if (auto st = rd.readHead(recv); !st) return fail(st.error());
  go2rtcReply r;
  r.status = rd.status();
  char buf[kBodyPiece];
  for (;;) {
    auto n = rd.readBody(buf, sizeof buf, recv);
    if (!n) return fail(n.error());
    if (*n == 0) return r;
    r.body.append(buf, *n);
  }
}

}  // namespace krv
