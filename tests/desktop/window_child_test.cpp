// The window child's input, the parent's start of it, and the pure parts of the window: the ICO
// reader and icon pick, the page-call format and the origin rule.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/browser_open.h"
#include "desktop/icon.h"
#include "desktop/bindings.h"
#include "desktop/proc_window.h"
#include "desktop/entry_points.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using krvtest::eventually;
using krvtest::tmpDir;

// Runs windowOnlyRun on the bytes as standard input; the code and what open was given.
struct childRun {
  int code = -1;
  bool opened = false;
  std::string url, base;
};
childRun runChild(const std::string& input) {
  tmpDir d;
  std::string p = d.file("in");
  { std::ofstream(p, std::ios::binary) << input; }
  std::FILE* f = std::fopen(p.c_str(), "rb");
  childRun r;
  r.code = windowOnlyRun(f, [&](const std::string& u, const std::string& b) {
    r.opened = true, r.url = u, r.base = b;
    return 0;
  });
  std::fclose(f);
  return r;
}

TEST(windowChildInput, SessionAddressTable) {
  struct row {
    const char* line;
    bool ok;
  };
  for (auto r : std::vector<row>{
           {"http://127.0.0.1:8080/session?t=abc", true},
           {"http://127.0.0.1:8080/session", true},
           {"http://127.5.5.5:1/session?t=x&y=%zz", true},
           {"http://[::1]:8080/session?t=abc", true},
           {"  http://127.0.0.1:8080/session?t=abc  ", true},
           {"http://localhost:8080/session?t=abc", false},
           {"https://127.0.0.1:8080/session?t=abc", false},
           {"http://127.0.0.1/session?t=abc", false},
           {"http://u:p@127.0.0.1:8080/session?t=abc", false},
           {"http://@127.0.0.1:8080/session?t=abc", false},
           {"http://127.0.0.1:8080/sessions?t=abc", false},
           {"http://127.0.0.1:8080/session/?t=abc", false},
           {"http://10.0.0.1:8080/session?t=abc", false},
           {"http://[::2]:8080/session?t=abc", false},
           {"", false},
           {"not a url", false},
       }) {
    auto got = runChild(std::string(r.line) + "\n");
    EXPECT_EQ(got.code, r.ok ? 0 : 1) << r.line;
    EXPECT_EQ(got.opened, r.ok) << r.line;
  }
}

TEST(windowChildInput, SiteBaseLineAndTheReadLimit) {
  auto two = runChild("http://127.0.0.1:1/session?t=a\nhttps://site.example\n");
  EXPECT_EQ(two.base, "https://site.example");
  EXPECT_EQ(two.url, "http://127.0.0.1:1/session?t=a");
  EXPECT_EQ(runChild("http://127.0.0.1:1/session?t=a\n").base, "");              // no second line
  EXPECT_EQ(runChild("http://127.0.0.1:1/session?t=a\nhttp://example.com\n").base, "");  // refused base
  // A second line past the 4096 bytes is not seen.
  const std::string prefix = "http://127.0.0.1:1/session?t=";
  std::string first = prefix + std::string(4096 - prefix.size() - 1, 'a');
  ASSERT_EQ(first.size() + 1, 4096u);
  auto cut = runChild(first + "\nhttps://site.example\n");
  EXPECT_EQ(cut.code, 0);
  EXPECT_EQ(cut.base, "");
  // A first line longer than the limit is cut there (still an acceptable address here).
  auto longer = runChild("http://127.0.0.1:1/session?t=" + std::string(5000, 'b') + "\n");
  EXPECT_EQ(longer.code, 0);
  EXPECT_EQ(longer.url.size(), 4096u);
}

TEST(windowChildInput, OpenFailureIsTwo) {
  tmpDir d;
  std::string p = d.file("in");
  { std::ofstream(p) << "http://127.0.0.1:1/session?t=a\n"; }
  std::FILE* f = std::fopen(p.c_str(), "rb");
  EXPECT_EQ(windowOnlyRun(f, [](const std::string&, const std::string&) { return 2; }), 2);
  std::fclose(f);
}

TEST(windowStdinTest, BothLinesInOneText) {
  EXPECT_EQ(windowStdin("http://127.0.0.1:1/session?t=a", ""), "http://127.0.0.1:1/session?t=a\n");
  EXPECT_EQ(windowStdin("u", "https://b"), "u\nhttps://b\n");
}

// ---- procWindow over a stand-in child (a shell script in place of the executable) ----

struct procWindowFixture : ::testing::Test {
  tmpDir d{"pw"};
  std::string script(const std::string& body) {
    std::string p = d.file("child.sh");
    { std::ofstream(p) << "#!/bin/sh\n" << body << "\n"; }
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(procWindowFixture, ExitTwoFallsBackToTheBrowserUnlessNoBrowser) {
  for (bool noBrowser : {false, true}) {
    std::vector<std::string> opened;
    std::mutex mu;
    procWindow w(d.path, noBrowser, [&](const std::string& u) {
      std::lock_guard lk(mu);
      opened.push_back(u);
    });
    w.exe = script("cat > " + d.file("got") + "\nexit 2");
    w.setSiteBase("https://site.example");
    auto q = w.Open("http://127.0.0.1:1/session?t=z");
    ASSERT_TRUE(q) << q.error().message();
    auto v = (*q)->wait(Context::background());
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
    std::lock_guard lk(mu);
    EXPECT_EQ(opened.size(), noBrowser ? 0u : 1u);
    std::ifstream got(d.file("got"));
    std::string all((std::istreambuf_iterator<char>(got)), {});
    EXPECT_EQ(all, "http://127.0.0.1:1/session?t=z\nhttps://site.example\n");
  }
}

TEST_F(procWindowFixture, OtherEndingsDeliverTrueAndCloseKills) {
  struct row {
    const char* body;
  };
  // Each reads its input first, as the real child does (one that does not is the start failure
  // of the next test).
  for (auto r : std::vector<row>{{"cat >/dev/null; exit 0"}, {"cat >/dev/null; exit 1"}, {"cat >/dev/null; exit 7"},
                                 {"cat >/dev/null; kill -9 $$"}}) {
    procWindow w(d.path, false, [](const std::string&) { ADD_FAILURE() << "no browser"; });
    w.exe = script(r.body);
    auto q = w.Open("http://127.0.0.1:1/session?t=z");
    ASSERT_TRUE(q);
    auto v = (*q)->wait(Context::background());
    ASSERT_TRUE(v) << r.body;
    EXPECT_TRUE(*v) << r.body;
  }
  procWindow w(d.path, false, nullptr);
  w.exe = script("cat >/dev/null; exec sleep 30");
  auto q = w.Open("http://127.0.0.1:1/session?t=z");
  ASSERT_TRUE(q);
  w.Close();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto v = (*q)->wait(ctx);
  ASSERT_TRUE(v);
  EXPECT_TRUE(*v);
}

TEST_F(procWindowFixture, ChildDyingBeforeReadingIsAStartErrorNotACrash) {
  procWindow w(d.path, false, nullptr);
  // Closes its standard input at once and lingers, so the host's write meets no reader.
  w.exe = script("exec 0<&-; sleep 2");
  int errors = 0;
  for (int i = 0; i < 5; ++i) {
    auto q = w.Open("http://127.0.0.1:1/session?t=" + std::string(300000, 'x'));
    if (!q) ++errors;
    else (*q)->wait(Context::background());
  }
  EXPECT_GT(errors, 0);
  auto missing = procWindow(d.path, false, nullptr);
  missing.exe = d.file("absent");
  EXPECT_FALSE(missing.Open("http://127.0.0.1:1/session?t=z"));
}

// ---- the redirect page ----

TEST(openPage, AddressIsAJSONStringInTheScript) {
  std::string html = openPageHTML("http://127.0.0.1:1/session?t=a&b=</script><x>");
  EXPECT_NE(html.find(R"(location.replace("http://127.0.0.1:1/session?t=a&b=\u003c/script>\u003cx>"))"), std::string::npos)
      << html;
  EXPECT_NE(html.find("content=\"0;url=http://127.0.0.1:1/session?t=a&amp;b=&lt;/script&gt;"), std::string::npos);
}

TEST(openPage, OwnerOnlyAndSweptWhenOld) {
  tmpDir d;
  auto p = writeOpenPage("http://127.0.0.1:1/session?t=a", d.path);
  ASSERT_TRUE(p) << p.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto old = writeOpenPage("http://127.0.0.1:1/session?t=b", d.path);
  ASSERT_TRUE(old);
  timespec past[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old->c_str(), past, 0), 0);
  { std::ofstream(d.file("other.html")) << "x"; }
  ASSERT_EQ(::utimensat(AT_FDCWD, d.file("other.html").c_str(), past, 0), 0);
  sweepOpenPages(d.path);
  EXPECT_EQ(::access(p->c_str(), F_OK), 0);
  EXPECT_NE(::access(old->c_str(), F_OK), 0);
  EXPECT_EQ(::access(d.file("other.html").c_str(), F_OK), 0);  // not ours
}

// ---- ICO ----

std::vector<uint8_t> ico(std::vector<std::pair<int, std::vector<uint8_t>>> imgs, uint16_t reserved = 0, uint16_t type = 1) {
  std::vector<uint8_t> f;
  auto put16 = [&](uint32_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(reserved), put16(type), put16(uint32_t(imgs.size()));
  uint32_t off = 6 + 16 * uint32_t(imgs.size());
  for (auto& [w, data] : imgs) {
    f.push_back(uint8_t(w)), f.push_back(uint8_t(w)), f.push_back(0), f.push_back(0);
    put16(1), put16(32), put32(uint32_t(data.size())), put32(off);
    off += uint32_t(data.size());
  }
  for (auto& [w, data] : imgs) f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(icoTest, ParseErrors) {
  EXPECT_TRUE(parseICO(ico({{16, {1, 2}}})));
  EXPECT_EQ(parseICO(std::vector<uint8_t>{0, 0, 1}).error().message(), "не .ico");
  EXPECT_EQ(parseICO(ico({{16, {1}}}, 1)).error().message(), "не .ico");
  EXPECT_EQ(parseICO(ico({{16, {1}}}, 0, 2)).error().message(), "не .ico");
  EXPECT_EQ(parseICO(ico({})).error().message(), ".ico: неполный каталог");
  auto shortDir = ico({{16, {1}}, {32, {2}}});
  shortDir.resize(6 + 16);
  EXPECT_EQ(parseICO(shortDir).error().message(), ".ico: неполный каталог");
  auto zero = ico({{16, {}}});
  EXPECT_EQ(parseICO(zero).error().message(), ".ico: запись за пределами файла");
  auto past = ico({{16, {1, 2, 3}}});
  past.pop_back();
  EXPECT_EQ(parseICO(past).error().message(), ".ico: запись за пределами файла");
  // Offset + size wraps in 32 bits: the sum is taken in 64.
  auto wrap = ico({{16, {1, 2, 3, 4}}});
  wrap[6 + 8] = 0xff, wrap[6 + 9] = 0xff, wrap[6 + 10] = 0xff, wrap[6 + 11] = 0xff;
  EXPECT_EQ(parseICO(wrap).error().message(), ".ico: запись за пределами файла");
}

TEST(icoTest, PickTable) {
  auto widths = [](std::vector<int> ws) {
    std::vector<icoImage> v;
    for (int w : ws) v.push_back({w, {}});
    return v;
  };
  struct row {
    std::vector<int> ws;
    int want, idx;
  };
  for (auto r : std::vector<row>{
           {{16, 24, 32, 48, 64, 256}, 32, 2},
           {{16, 24, 32, 48, 64, 256}, 16, 0},
           {{16, 24, 32, 48, 64, 256}, 0, 2},   // nothing reported: 32
           {{16, 24, 32, 48, 64, 256}, 20, 1},  // smallest at least as wide
           {{16, 24, 32, 48, 64, 256}, 300, 5}, // none as wide: the widest
           {{16}, 32, 0},                       // only 16: big and small both from it
           {{16}, 16, 0},
           {{48, 32, 32}, 32, 1},               // equal widths: the first
           {{256, 64}, 32, 1},
       })
    EXPECT_EQ(pickIcon(widths(r.ws), r.want), r.idx);
  EXPECT_EQ(pickIcon({}, 32), -1);
}

TEST(icoTest, EmbeddedIconHasSixPNGs) {
  auto imgs = parseICO(embeddedICO());
  ASSERT_TRUE(imgs) << imgs.error().message();
  std::vector<int> ws;
  for (auto& i : *imgs) {
    ws.push_back(i.width);
    ASSERT_GE(i.bytes.size(), 8u);
    EXPECT_EQ(i.bytes[1], 'P');
    EXPECT_EQ(i.bytes[2], 'N');
  }
  EXPECT_EQ(ws, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

// ---- page calls ----

TEST(rpcTest, CallFormatAndAnswers) {
  auto c = parseRpcCall(R"({"id":7,"method":"openExternal","params":{"url":"https://x"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->method, "openExternal");
  EXPECT_EQ(c->params["url"], "https://x");
  for (const char* bad : {"", "[]", R"({"id":"7","method":"x"})", R"({"id":1.5,"method":"x"})", R"({"id":-1,"method":"x"})",
                          R"({"id":1})", R"({"id":1e300,"method":"x"})", R"({"id":1,"method":3})"})
    EXPECT_FALSE(parseRpcCall(bad)) << bad;
  EXPECT_EQ(parseRpcCall(R"({"id":1,"method":"clipBridges"})")->params, Json::object());
  EXPECT_EQ(rpcAnswerScript(3, Json{{"a", "</script>"}}), R"(window.__kxResolve&&window.__kxResolve(3,{"a":"\u003c/script>"}))");
  EXPECT_EQ(rpcFailScript(4, "link not allowed"), R"(window.__kxReject&&window.__kxReject(4,"link not allowed"))");
  EXPECT_EQ(rpcAnswerScript(5, "a\xE2\x80\xA8" "b"), R"(window.__kxResolve&&window.__kxResolve(5,"a\u2028b"))");
}

TEST(rpcTest, Origins) {
  EXPECT_EQ(originOf("http://127.0.0.1:8080/session?t=a"), "http://127.0.0.1:8080");
  EXPECT_EQ(originOf("http://127.0.0.1:8080/"), originOf("http://127.0.0.1:8080/session?t=a"));
  EXPECT_NE(originOf("http://127.0.0.2:8080/"), originOf("http://127.0.0.1:8080/"));
  EXPECT_NE(originOf("http://127.0.0.1:8081/"), originOf("http://127.0.0.1:8080/"));
  EXPECT_NE(originOf("https://127.0.0.1:8080/"), originOf("http://127.0.0.1:8080/"));
  EXPECT_EQ(originOf("http://[::1]:80/x"), "http://[::1]:80");
  EXPECT_EQ(originOf("http://EXAMPLE.com/x"), "http://example.com:80");
  EXPECT_EQ(originOf("about:blank"), "");
  EXPECT_EQ(originOf("file:///etc/passwd"), "");
}

}  // namespace
}  // namespace krv
