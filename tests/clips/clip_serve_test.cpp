// The clip routes against the real local server on 127.0.0.1, over a clip manager double that
// counts every open and every release of a clip's folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "clip_fixtures.h"
#include "clips/clip_serve.h"
#include "detection/detect_api.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"
#include "server/listener.h"
#include "server/net_helpers.h"
#include "server/router.h"
#include "server/server.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::hasHeader;
using testing::statusOf;

const std::string kID = "0b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kSmall = "1b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kRecording = "2b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kUnavailable = "3b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kBusy = "4b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kBroken = "5b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kHuge = "6b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kMissing = "7b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b";

// The clip manager as the routes see it: clips are files in a folder; a few ids answer with the
// manager's refusals. Every open hands out a release that counts.
class clipsDouble : public clipAccess {
 public:
  explicit clipsDouble(std::string dir) : dir_(std::move(dir)) {}

  Result<clipOpen> openForRead(const std::string& id) override {
    if (auto e = refusal(id)) return std::unexpected(*e);
    int fd = ::open((dir_ + "/" + id + ".mp4").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(errClipNotFound));
    opens++;
    return clipOpen(fd, [this] { releases++; });
  }
  Status remove(const std::string& id) override {
    if (auto e = refusal(id)) return fail(*e);
    if (id == kBusy) return fail(Error::withCause("занят", errClipBusy));
    if (id == kBroken) return fail(Error::os(EIO, "unlink"));
    if (::unlink((dir_ + "/" + id + ".mp4").c_str()) != 0) return fail(errClipNotFound);
    return {};
  }
  int64_t storedPreMS(const std::string&) override { return 0; }

  std::atomic<int> opens{0}, releases{0};

 private:
  std::optional<Error> refusal(const std::string& id) {
    if (id == kRecording) return Error(errClipRecording);
    if (id == kUnavailable) return Error(errClipUnavailable);
    return std::nullopt;
  }
  std::string dir_;
};

std::string fileBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

class ClipRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    big = fileBytes(600'000, 1);
    small = fileBytes(1000, 2);
    write(kID, big);
    write(kSmall, small);
    // Far larger than the loopback socket buffers, so a reply cannot be sent ahead of its client.
    int fd = ::open((dir + "/" + kHuge + ".mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/" + kID + ".mp4").c_str(), &st), 0);
    mtime = st.st_mtim.tv_sec;
    clips = std::make_shared<clipsDouble>(dir);
    serve(clips);
  }
  void TearDown() override { srv.reset(); }
  void serve(std::shared_ptr<clipAccess> m) {
    srv.reset();
    rt = std::make_shared<router>();
    for (auto& r : clipRoutes(m)) rt->handle(r.method, r.path, r.handler);
    auto l = listenLoopback("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = l->port();
    auto r = rt;
    srv = std::make_unique<httpServer>([r](HttpRequest& q, HttpResponse& s) { r->dispatch(q, s); });
    ASSERT_TRUE(srv->start(std::move(*l)));
  }
  void write(const std::string& id, const std::string& b) {
    std::ofstream(dir + "/" + id + ".mp4", std::ios::binary) << b;
  }
  std::string request(const std::string& method, const std::string& target, const std::string& headers = "") {
    return testing::roundTrip(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                        "Connection: close\r\n\r\n");
  }
  std::string get(const std::string& id, const std::string& headers = "") {
    return request("GET", "/api/detection/clips/" + id, headers);
  }
  // Waits (bounded) until every open clip has been released.
  bool released(int want) {
    krvtest::eventually([&] { return clips->releases.load() >= want; }, 5s);
    std::this_thread::sleep_for(20ms);
    return clips->releases.load() == want && clips->opens.load() == want;
  }

  krvtest::tmpDir tmp{"clipserve"};
  std::string dir = tmp.path, big, small;
  int64_t mtime = 0;
  std::shared_ptr<clipsDouble> clips;
  std::shared_ptr<router> rt;
  std::unique_ptr<httpServer> srv;
  int port = 0;
};

std::string headerOf(const std::string& reply, const std::string& name) {
  auto head = reply.substr(0, reply.find("\r\n\r\n"));
  auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  return head.substr(p, head.find("\r\n", p) - p);
}

TEST_F(ClipRoutes, RangesAndConditionals) {
  const std::string lm = formatHTTPDate(mtime), older = formatHTTPDate(mtime - 1);
  const std::string bigLen = std::to_string(big.size());
  struct row {
    std::string name, id, headers;
    int status;
    std::string contentRange;  // "" : none expected
    std::string body;          // expected body; "-" : not checked here
  } rows[] = {
      {"whole", kID, "", 200, "", big},
      {"whole small", kSmall, "", 200, "", small},
      {"last 100 bytes", kID, "Range: bytes=-100\r\n", 206, "bytes 599900-599999/" + bigLen, big.substr(599'900)},
      {"suffix longer than the file", kSmall, "Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", small},
      {"open range streams the rest", kID, "Range: bytes=100-\r\n", 206, "bytes 100-599999/" + bigLen,
       big.substr(100)},
      {"last byte past the end is clamped", kSmall, "Range: bytes=990-5000\r\n", 206, "bytes 990-999/1000",
       small.substr(990)},
      {"first byte past the end", kID, "Range: bytes=600000-\r\n", 416, "bytes */" + bigLen, ""},
      {"zero suffix", kSmall, "Range: bytes=-0\r\n", 416, "bytes */1000", ""},
      {"not a byte range", kSmall, "Range: lines=1-2\r\n", 200, "", small},
      {"malformed range", kSmall, "Range: bytes=5-2\r\n", 200, "", small},
      {"overlapping ranges", kSmall, "Range: bytes=0-9,5-15\r\n", 200, "", small},
      {"seventeen ranges", kSmall,
       "Range: bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30,"
       "32-32\r\n",
       200, "", small},
      {"not modified since", kID, "If-Modified-Since: " + lm + "\r\n", 304, "", ""},
      {"modified since an older time", kSmall, "If-Modified-Since: " + older + "\r\n", 200, "", small},
      {"unparsable If-Modified-Since", kSmall, "If-Modified-Since: yesterday\r\n", 200, "", small},
      {"unmodified since an older time", kSmall, "If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
      {"unmodified since its own time", kSmall, "If-Unmodified-Since: " + lm + "\r\n", 200, "", small},
      {"stale If-Range gives the whole file", kSmall, "Range: bytes=0-9\r\nIf-Range: " + older + "\r\n", 200, "",
       small},
      {"If-Range with a tag gives the whole file", kSmall, "Range: bytes=0-9\r\nIf-Range: \"abc\"\r\n", 200, "",
       small},
      {"current If-Range keeps the range", kSmall, "Range: bytes=0-9\r\nIf-Range: " + lm + "\r\n", 206,
       "bytes 0-9/1000", small.substr(0, 10)},
      {"If-None-Match star", kSmall, "If-None-Match: *\r\n", 304, "", ""},
  };
  int opens = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto rep = get(r.id, r.headers);
    ++opens;
    EXPECT_EQ(statusOf(rep), r.status);
    EXPECT_EQ(headerOf(rep, "Content-Range"), r.contentRange);
    if (r.status == 200 || r.status == 206) {
      EXPECT_EQ(bodyOf(rep), r.body);
      EXPECT_EQ(headerOf(rep, "Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(headerOf(rep, "Content-Type"), "video/mp4");
      EXPECT_EQ(headerOf(rep, "Accept-Ranges"), "bytes");
      EXPECT_EQ(headerOf(rep, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(headerOf(rep, "Content-Disposition"), "inline; filename=\"" + r.id + ".mp4\"");
    } else {
      EXPECT_EQ(bodyOf(rep), "");
    }
    EXPECT_EQ(headerOf(rep, "Last-Modified"), lm);
    EXPECT_TRUE(released(opens)) << "opens " << clips->opens << " releases " << clips->releases;
  }
}

// A page that cannot open a save dialog downloads the clip under its own suggested name, which
// the route takes as the attachment's name only once it is safe as a file name and a header.
TEST_F(ClipRoutes, DownloadNameIsAnAttachmentMadeSafe) {
  const std::string own = "attachment; filename=\"" + kSmall + ".mp4\"; filename*=UTF-8''" + kSmall + ".mp4";
  struct row {
    std::string name, query, disposition;
  } rows[] = {
      {"no download: shown inline", "", "inline; filename=\"" + kSmall + ".mp4\""},
      {"the copy's name", "?download=Korvane_%D0%94%D0%B2%D0%BE%D1%80_2026-12-15_10-59-00.mp4",
       "attachment; filename=\"Korvane_2026-12-15_10-59-00.mp4\"; "
       "filename*=UTF-8''Korvane_%D0%94%D0%B2%D0%BE%D1%80_2026-12-15_10-59-00.mp4"},
      {"folders and a leading dot", "?download=..%2F..%2F.bashrc",
       "attachment; filename=\"_.._.bashrc.mp4\"; filename*=UTF-8''_.._.bashrc.mp4"},
      {"a line break cannot add a header", "?download=a%0D%0ASet-Cookie:%20x",
       "attachment; filename=\"a_Set-Cookie_ x.mp4\"; filename*=UTF-8''a_Set-Cookie_%20x.mp4"},
      {"quotes and backslashes", "?download=%22x%5C%22",
       "attachment; filename=\"_x_.mp4\"; filename*=UTF-8''_x_.mp4"},
      {"a right-to-left override", "?download=clip%E2%80%AEgpj.exe",
       "attachment; filename=\"clip_gpj.exe.mp4\"; filename*=UTF-8''clip_gpj.exe.mp4"},
      {"another type still ends in .mp4, .MP4 is not doubled", "?download=Clip.MP4",
       "attachment; filename=\"Clip.mp4\"; filename*=UTF-8''Clip.mp4"},
      {"cut to 120 characters", "?download=" + std::string(200, 'a') + ".mp4",
       "attachment; filename=\"" + std::string(120, 'a') + ".mp4\"; filename*=UTF-8''" + std::string(120, 'a') +
           ".mp4"},
      {"empty", "?download=", own},
      {"nothing but dots and blanks", "?download=.%20..", own},
      {"not UTF-8", "?download=%FF%FE.mp4", own},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* method : {"GET", "HEAD"}) {
      auto rep = request(method, "/api/detection/clips/" + kSmall + r.query);
      EXPECT_EQ(statusOf(rep), 200) << method;
      EXPECT_EQ(headerOf(rep, "Content-Disposition"), r.disposition) << method;
      if (std::string_view(method) == "GET") {
        EXPECT_EQ(bodyOf(rep), small);
      }
    }
  }
}

TEST_F(ClipRoutes, HeadGivesTheHeadersAlone) {
  for (const auto& [id, len] : {std::pair{kID, big.size()}, std::pair{kSmall, small.size()}}) {
    // A HEAD reply has no body: whatever follows it on the connection would be read as the next
    // reply, so the raw bytes after the head must be empty.
    auto rep = request("HEAD", "/api/detection/clips/" + id);
    EXPECT_EQ(statusOf(rep), 200);
    EXPECT_EQ(headerOf(rep, "Content-Length"), std::to_string(len));
    EXPECT_EQ(bodyOf(rep), "");
  }
  auto rep = request("HEAD", "/api/detection/clips/" + kID, "Range: bytes=-100\r\n");
  EXPECT_EQ(statusOf(rep), 206);
  EXPECT_EQ(headerOf(rep, "Content-Length"), "100");
  EXPECT_EQ(bodyOf(rep), "");
  EXPECT_TRUE(released(3));
}

TEST_F(ClipRoutes, SeveralRangesAreOneMultipartReply) {
  auto rep = get(kID, "Range: bytes=0-9,20-29\r\n");
  ASSERT_EQ(statusOf(rep), 206);
  auto ct = headerOf(rep, "Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  std::string b = ct.substr(ct.find('=') + 1);
  std::string want = "--" + b + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/600000\r\n\r\n" +
                     big.substr(0, 10) + "\r\n--" + b +
                     "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 20-29/600000\r\n\r\n" + big.substr(20, 10) +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(bodyOf(rep), want);
  EXPECT_EQ(headerOf(rep, "Content-Length"), std::to_string(want.size()));

  // Large parts take the streamed path with the same framing.
  rep = get(kID, "Range: bytes=0-199999,300000-599999\r\n");
  ASSERT_EQ(statusOf(rep), 206);
  ct = headerOf(rep, "Content-Type");
  b = ct.substr(ct.find('=') + 1);
  want = "--" + b + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-199999/600000\r\n\r\n" +
         big.substr(0, 200000) + "\r\n--" + b +
         "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 300000-599999/600000\r\n\r\n" + big.substr(300000) +
         "\r\n--" + b + "--\r\n";
  EXPECT_EQ(bodyOf(rep), want);
  EXPECT_TRUE(released(2));
}

TEST_F(ClipRoutes, RefusalsAndDeletion) {
  struct row {
    std::string method, target;
    int status;
    std::string code;
  } rows[] = {
      {"GET", "/api/detection/clips/" + kRecording, 409, "CLIP_RECORDING"},
      {"DELETE", "/api/detection/clips/" + kRecording, 409, "CLIP_RECORDING"},
      {"GET", "/api/detection/clips/" + kUnavailable, 409, "CLIP_UNAVAILABLE"},
      {"HEAD", "/api/detection/clips/" + kUnavailable, 409, ""},
      {"DELETE", "/api/detection/clips/" + kUnavailable, 409, "CLIP_UNAVAILABLE"},
      {"GET", "/api/detection/clips/" + kMissing, 404, "CLIP_NOT_FOUND"},
      {"DELETE", "/api/detection/clips/" + kBusy, 409, "CLIP_BUSY"},
      {"DELETE", "/api/detection/clips/" + kBroken, 500, "DETECTION_FAILED"},
      // Only the whole id: a trailing line feed, upper case, another UUID version, a prefix.
      {"GET", "/api/detection/clips/" + kID + "%0A", 400, "INVALID_VALUE"},
      {"DELETE", "/api/detection/clips/" + kID + "%0A", 400, "INVALID_VALUE"},
      {"GET", "/api/detection/clips/0B6F3C1E-8A2D-4E5F-9A7B-1C2D3E4F5A6B", 400, "INVALID_VALUE"},
      {"DELETE", "/api/detection/clips/0B6F3C1E-8A2D-4E5F-9A7B-1C2D3E4F5A6B", 400, "INVALID_VALUE"},
      {"GET", "/api/detection/clips/0b6f3c1e-8a2d-1e5f-9a7b-1c2d3e4f5a6b", 400, "INVALID_VALUE"},
      {"GET", "/api/detection/clips/0b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6", 400, "INVALID_VALUE"},
      {"GET", "/api/detection/clips/0b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b.mp4", 400, "INVALID_VALUE"},
      {"DELETE", "/api/detection/clips/" + kSmall, 204, ""},
      {"DELETE", "/api/detection/clips/" + kSmall, 404, "CLIP_NOT_FOUND"},
      {"DELETE", "/api/detection/clips/" + kSmall, 404, "CLIP_NOT_FOUND"},
      {"GET", "/api/detection/clips/" + kSmall, 404, "CLIP_NOT_FOUND"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto rep = request(r.method, r.target);
    EXPECT_EQ(statusOf(rep), r.status);
    if (!r.code.empty()) {
      EXPECT_NE(bodyOf(rep).find("\"code\":\"" + r.code + "\""), std::string::npos) << rep;
    }
    if (r.code == "INVALID_VALUE") {
      EXPECT_NE(bodyOf(rep).find("\"field\":\"id\""), std::string::npos);
      EXPECT_NE(bodyOf(rep).find("некорректный id клипа"), std::string::npos);
    }
    if (r.status == 204) {
      EXPECT_EQ(bodyOf(rep), "");
    }
  }
  EXPECT_EQ(clips->opens.load(), 0);
}

TEST_F(ClipRoutes, WithoutAManagerBothRoutesAreUnavailable) {
  serve(nullptr);
  for (const char* m : {"GET", "DELETE"}) {
    auto rep = request(m, "/api/detection/clips/" + kID);
    EXPECT_EQ(statusOf(rep), 404) << m;
    EXPECT_NE(bodyOf(rep).find("DETECTION_UNAVAILABLE"), std::string::npos) << m;
  }
}

// A streamed (large) reply keeps the connection for the next request, as a player's range
// requests expect, and gives the clip's folder back once its body is out, not when the
// connection ends.
TEST_F(ClipRoutes, LargeReplyKeepsTheConnection) {
  int fd = testing::dialLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string target = "/api/detection/clips/" + kID;
  testing::sendText(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\n\r\n");
  const std::string want = big.substr(1000);
  std::string in;
  char buf[65536];
  for (int i = 0; i < 1000; ++i) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && in.size() - end - 4 >= want.size()) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  EXPECT_EQ(statusOf(in), 206);
  EXPECT_EQ(headerOf(in, "Connection"), "");
  EXPECT_EQ(bodyOf(in), want);
  EXPECT_TRUE(released(1)) << "the folder is held until the connection ends";
  testing::sendText(fd, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/detection/clips/" + kSmall +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto rest = testing::readAll(fd);
  ::close(fd);
  EXPECT_EQ(statusOf(rest), 200);
  EXPECT_EQ(headerOf(rest, "Content-Length"), std::to_string(big.size()));
  auto second = rest.substr(rest.find("\r\n\r\n") + 4);
  EXPECT_EQ(statusOf(second), 200) << "HEAD sent a body";
  EXPECT_EQ(bodyOf(second), small);
  EXPECT_TRUE(released(3));
}

// A client that goes away in the middle of a long body releases the clip's folder once, and the
// server goes on serving.
TEST_F(ClipRoutes, ClientGoneMidBodyReleasesOnce) {
  for (int round = 1; round <= 3; ++round) {
    int fd = testing::dialLoopback(port);
    ASSERT_GE(fd, 0);
    testing::sendText(fd, "GET /api/detection/clips/" + kHuge + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    EXPECT_EQ(clips->releases.load(), round - 1) << "released while the body was still being sent";
    linger lg{1, 0};  // a reset, as a closed browser tab gives
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    EXPECT_TRUE(released(round));
  }
  EXPECT_EQ(statusOf(get(kSmall)), 200);
  EXPECT_TRUE(released(4));
}

// A client that stops reading holds its reply only for the stop's grace: the server's shutdown
// returns, and the folder is released once.
TEST_F(ClipRoutes, StalledClientIsCutAfterTheGrace) {
  int fd = testing::dialLoopback(port);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  testing::sendText(fd, "GET /api/detection/clips/" + kHuge + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buf[1024];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  srv->shutdown(2s);
  srv.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(clips->releases.load(), 1);
  EXPECT_EQ(clips->opens.load(), 1);
  ::close(fd);
}

// A real client: curl's own range, conditional and HEAD handling against the route.
TEST_F(ClipRoutes, CurlSeesStandardFileReplies) {
  const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/api/detection/clips/" + kID + "'";
  const std::string out = dir + "/curl.out";
  const std::string lm = formatHTTPDate(mtime), older = formatHTTPDate(mtime - 60);
  struct row {
    std::string args;
    std::string want;  // "<status> <bytes downloaded>"
    std::string body;  // expected bytes when not empty
    std::vector<std::string> parts = {};  // texts the body must hold
  } rows[] = {
      {"-r -100", "206 100", big.substr(599'900)},
      {"-r 0-", "206 600000", big},
      {"-r 0-9,20-29", "206 ", "",
       {"Content-Range: bytes 0-9/600000\r\n\r\n" + big.substr(0, 10) + "\r\n--",
        "Content-Range: bytes 20-29/600000\r\n\r\n" + big.substr(20, 10) + "\r\n--"}},
      {"-r 600000-", "416 0", ""},
      {"-z '" + lm + "'", "304 0", ""},
      {"-z '" + older + "'", "200 600000", big},
      {"-r 0-9 -H 'If-Range: " + older + "'", "200 600000", big},
      {"-r 0-9 -H 'If-Range: " + lm + "'", "206 10", big.substr(0, 10)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    auto res = cliptest::run("curl -s --max-time 10 -o '" + out + "' -w '%{http_code} %{size_download}' " + r.args +
                             " " + url);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.out.starts_with(r.want)) << res.out;
    if (!r.body.empty()) {
      auto got = cliptest::readAll(out);
      EXPECT_EQ(std::string(got.begin(), got.end()), r.body);
    }
    auto got = cliptest::readAll(out);
    for (const auto& part : r.parts)
      EXPECT_NE(std::string(got.begin(), got.end()).find(part), std::string::npos);
  }
  // HEAD: the headers alone, with the whole length.
  auto head = cliptest::run("curl -s --max-time 10 -I " + url);
  EXPECT_EQ(head.status, 0);
  EXPECT_NE(head.out.find("HTTP/1.1 200"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 600000"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Last-Modified: " + lm), std::string::npos) << head.out;
  EXPECT_TRUE(released(int(std::size(rows)) + 1));
}

TEST(ClipServeRules, ByteRangeSets) {
  using R = std::vector<byteRange>;
  struct row {
    std::string header;
    uint64_t size;
    std::optional<R> want;
  } rows[] = {
      {"bytes=0-9", 100, R{{0, 9}}},
      {"BYTES = 0-9", 100, R{{0, 9}}},
      {"bytes=90-", 100, R{{90, 99}}},
      {"bytes=-10", 100, R{{90, 99}}},
      {"bytes=-1000", 100, R{{0, 99}}},
      {"bytes=0-9, ,20-29", 100, R{{0, 9}, {20, 29}}},
      {"bytes=0-99999999999999999999999", 100, R{{0, 99}}},
      {"bytes=99999999999999999999999-", 100, R{}},
      {"bytes=100-", 100, R{}},
      {"bytes=-0", 100, R{}},
      {"bytes=0-0", 0, R{}},
      {"bytes=-5", 0, R{}},
      {"bytes=100-,0-1", 100, R{{0, 1}}},
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16,17-17,x", 100,
       R{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12},
         {13, 13}, {14, 14}, {15, 15}, {16, 16}}},
      {"bytes=9-0", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"bytes=5", 100, std::nullopt},
      {"bytes=--5", 100, std::nullopt},
      {"bytes=+1-2", 100, std::nullopt},
      {"bytes=", 100, std::nullopt},
      {"bytes=,", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"0-1", 100, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseByteRanges(r.header, r.size), r.want) << r.header << " /" << r.size;
}

TEST(ClipServeRules, HTTPDates) {
  const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct row {
    std::string text;
    std::optional<int64_t> want;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseHTTPDate(r.text), r.want) << r.text;
  EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (int64_t s : {int64_t(0), t, int64_t(1767225600), int64_t(4102444799)})
    EXPECT_EQ(parseHTTPDate(formatHTTPDate(s)), s) << s;
}

}  // namespace
}  // namespace krv
