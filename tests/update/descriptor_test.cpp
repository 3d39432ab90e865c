#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "update/update_keys.h"
#include "update/descriptor.h"
#include "update/keys.h"

using namespace krv;
using krvtest::testKey;

namespace {

const std::string kSha(64, 'a');

Json goodDesc() {
  return Json{{"schema", 1},
              {"channel", "stable"},
              {"version", "1.2.0"},
              {"artifacts",
               {{"windows-amd64",
                 {{"kind", "installer"},
                  {"url", "https://dl.example.com/files/KorvaneSetup-1.2.0.exe"},
                  {"sha256", kSha},
                  {"size", 1000}}},
                {"linux-arm64", "ignored"}}},
              {"notes_url", "https://example.com/notes"},
              {"published_at", "2026-05-01T00:00:00Z"},
              {"extra", true}};
}

struct fixture {
  testKey k1, k2;
  updateKeyTable keys() const { return {{"k1", k1.pub()}, {"k2", k2.pub()}}; }
};

}  // namespace

TEST(Descriptor, ContentRulesOnCorrectlySignedDescriptors) {
  fixture f;
  struct tc {
    const char* name;
    std::function<void(Json&)> mutate;
    bool ok;
  };
  std::vector<tc> cases = {
      {"good", [](Json&) {}, true},
      {"schema 2", [](Json& j) { j["schema"] = 2; }, false},
      {"schema as text", [](Json& j) { j["schema"] = "1"; }, false},
      {"schema 1.0", [](Json& j) { j["schema"] = 1.0; }, false},
      {"channel beta", [](Json& j) { j["channel"] = "beta"; }, false},
      {"version with v", [](Json& j) { j["version"] = "v1.2.0"; }, false},
      {"version 33 chars", [](Json& j) { j["version"] = "1.2.0-" + std::string(27, 'a'); }, false},
      {"version 32 chars", [](Json& j) { j["version"] = "1.2.0-" + std::string(26, 'a'); }, true},
      {"no windows artifact", [](Json& j) { j["artifacts"].erase("windows-amd64"); }, false},
      {"kind zip", [](Json& j) { j["artifacts"]["windows-amd64"]["kind"] = "zip"; }, false},
      {"size 0", [](Json& j) { j["artifacts"]["windows-amd64"]["size"] = 0; }, false},
      {"size 200 MiB", [](Json& j) { j["artifacts"]["windows-amd64"]["size"] = 209715200; }, true},
      {"size 200 MiB + 1", [](Json& j) { j["artifacts"]["windows-amd64"]["size"] = 209715201; }, false},
      {"sha256 capitals", [](Json& j) { j["artifacts"]["windows-amd64"]["sha256"] = std::string(64, 'A'); }, false},
      {"sha256 63 chars", [](Json& j) { j["artifacts"]["windows-amd64"]["sha256"] = std::string(63, 'a'); }, false},
      {"msi name", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://h/x/Setup.msi"; }, false},
      {"con.exe", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://h/x/con.exe"; }, false},
      {"dotdot name", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://h/x/a..b.exe"; }, false},
      {"console.exe", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://h/x/console.exe"; }, true},
      {"url with user", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://u@h/x/a.exe"; }, false},
      {"url ftp", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "ftp://h/x/a.exe"; }, false},
      {"url fragment", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://h/x/a.exe#x"; }, false},
      {"url with query", [](Json& j) { j["artifacts"]["windows-amd64"]["url"] = "https://h/x/a.exe?t=1"; }, true},
      {"notes not text", [](Json& j) { j["notes_url"] = 5; }, true},
      {"published not text", [](Json& j) { j["published_at"] = 5; }, true},
      {"not an object", [](Json& j) { j = Json::array(); }, false},
  };
  for (const auto& c : cases) {
    Json j = goodDesc();
    c.mutate(j);
    auto raw = j.dump();
    auto r = verifyDescriptor(raw, krvtest::sigFile("k1", f.k1.sign(raw)), f.keys());
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().is(errDescSchema)) << c.name << ": " << r.error().message();
    }
  }
}

TEST(Descriptor, DecodedFields) {
  fixture f;
  Json j = goodDesc();
  j["notes_url"] = "javascript:alert(1)";
  j["published_at"] = "2026-05-01T03:00:00.250+03:00";
  auto raw = j.dump();
  auto r = verifyDescriptor(raw, krvtest::sigFile("k2", f.k2.sign(raw)), f.keys());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(r->art.size, 1000);
  EXPECT_EQ(r->notesURL, "");  // not structural: dropped, the descriptor stays
  ASSERT_TRUE(r->published);
  EXPECT_EQ(fmtPublished(r->published), "2026-05-01T00:00:00Z");
}

TEST(Descriptor, SignatureRules) {
  fixture f;
  testKey other;
  auto raw = goodDesc().dump();
  auto sig = f.k1.sign(raw);
  struct tc {
    const char* name;
    std::string desc, sig;
    const ErrorId* want;
  };
  std::string spaced = raw;
  spaced.insert(1, " ");
  std::string flipped = raw;
  flipped[raw.find("1.2.0")] = '2';
  std::vector<tc> cases = {
      {"k1", raw, krvtest::sigFile("k1", sig), nullptr},
      {"kid k3", raw, krvtest::sigFile("k3", sig), &errDescSignature},
      {"signed by k1, named k2", raw, krvtest::sigFile("k2", sig), &errDescSignature},
      {"unknown key", raw, krvtest::sigFile("k1", other.sign(raw)), &errDescSignature},
      {"63 bytes", raw, krvtest::sigFile("k1", sig.substr(0, 63)), &errDescSignature},
      {"65 bytes", raw, krvtest::sigFile("k1", sig + "x"), &errDescSignature},
      {"one byte changed", flipped, krvtest::sigFile("k1", sig), &errDescSignature},
      {"white space added", spaced, krvtest::sigFile("k1", sig), &errDescSignature},
      {"unpadded base64", raw, R"({"kid":"k1","sig":")" + krvtest::base64(sig).substr(0, 86) + "\"}", &errDescSignature},
      {"sig not json", raw, "k1:" + krvtest::base64(sig), &errDescSignature},
      {"bad content, bad signature", "{\"schema\":2}", krvtest::sigFile("k1", sig), &errDescSignature},
      {"65537 bytes before the signature", raw + std::string(65537 - raw.size(), ' '), "junk", &errDescSchema},
      {"65536 bytes", raw + std::string(65536 - raw.size(), ' '), "", &errDescSignature},
      {"4097 signature bytes", raw, krvtest::sigFile("k1", sig) + std::string(4097 - krvtest::sigFile("k1", sig).size(), ' '),
       &errDescSchema},
  };
  for (const auto& c : cases) {
    auto r = verifyDescriptor(c.desc, c.sig, f.keys());
    if (!c.want) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
  }
  // A table key of the wrong length never verifies anything.
  EXPECT_FALSE(verifyDescriptor(raw, krvtest::sigFile("k1", sig), {{"k1", f.k1.pub().substr(0, 31)}}));
}

TEST(Descriptor, StrictBase64) {
  struct tc {
    const char* in;
    std::optional<std::string> out;
  };
  std::vector<tc> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zg=", std::nullopt},     // length not a multiple of 4
      {"Zh==", std::nullopt},    // unused bits set
      {"Zm9=", std::nullopt},    // unused bits set
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm-v", std::nullopt},    // URL alphabet
      {"Zm9v\n", std::nullopt},
      {"=Zm9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64Strict(c.in), c.out) << c.in;
}

TEST(Descriptor, AddressRules) {
  struct tc {
    const char* base;
    const char* addr;
    bool allowed;
  };
  std::vector<tc> cases = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/files/a.exe", true},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8001/files/a.exe", false},
      {"http://127.0.0.1:8000", "http://localhost:8000/files/a.exe", false},
      {"http://127.0.0.1:8000", "https://cdn.example.com/a.exe", true},
      {"https://dl.example.com/d", "http://dl.example.com/a.exe", false},
      {"https://dl.example.com/d", "http://127.0.0.1:8000/a.exe", false},
      {"https://dl.example.com/d", "https://other.example.org/a.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(urlAllowed(c.base, c.addr), c.allowed) << c.base << " " << c.addr;

  for (auto [n, ok] : std::vector<std::pair<std::string, bool>>{
           {"KorvaneSetup-1.2.0.exe", true}, {"a.exe", true}, {"console.exe", true}, {"con.exe", false},
           {"CON.exe", false}, {"con.1.exe", false}, {"com1.exe", false}, {"lpt9.exe", false}, {"com.exe", true},
           {"nul", false}, {".a.exe", false}, {"-a.exe", false}, {"a..exe", false}, {"a.EXE", false},
           {"a b.exe", false}, {"a/b.exe", false}, {std::string(128, 'a') + ".exe", true},
           {std::string(129, 'a') + ".exe", false}, {".exe", false}})
    EXPECT_EQ(validInstallerName(n), ok) << n;

  EXPECT_FALSE(structuralURL(""));
  EXPECT_FALSE(structuralURL("https://h/" + std::string(2048, 'a')));
  EXPECT_FALSE(structuralURL("mailto:x@y"));
  EXPECT_TRUE(structuralURL("http://h/a?"));
}

TEST(Descriptor, PublicationTimes) {
  struct tc {
    const char* in;
    const char* out;  // fmtPublished of the parse
  };
  std::vector<tc> cases = {
      {"2026-05-01T00:00:00Z", "2026-05-01T00:00:00Z"},
      {"2026-05-01t00:00:00.999999999z", "2026-05-01T00:00:00Z"},
      {"2026-05-01T02:30:00+02:30", "2026-05-01T00:00:00Z"},
      {"2026-04-30T23:00:00-01:00", "2026-05-01T00:00:00Z"},
      {"2026-05-01 00:00:00Z", "нет"},
      {"2026-05-01T00:00:00", "нет"},
      {"2026-02-30T00:00:00Z", "нет"},
      {"2026-05-01T24:00:00Z", "нет"},
      {"2026-05-01T00:00:00.Z", "нет"},
      {"2026-05-01T00:00:00Z ", "нет"},
      // past what a time holds in nanoseconds: no time, not an overflow
      {"1013-05-01T00:00:00.5+06:00", "нет"},
      {"9999-12-31T23:59:59Z", "нет"},
      {"2262-04-11T23:47:17Z", "нет"},
      {"2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15Z"},
      {"1677-09-21T00:12:45Z", "1677-09-21T00:12:45Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtPublished(parsePublishedString(c.in)), c.out) << c.in;
}

// The test build compiles its own pairs; their public halves are not in the product table, and
// the product table is what a product build uses.
TEST(Descriptor, TestKeysAreNotProductKeys) {
  const auto& prod = productUpdateKeys();
  ASSERT_EQ(prod.size(), 2u);
  for (const auto& [kid, k] : prod) EXPECT_EQ(k.size(), 32u) << kid;
  int seen = 0;
  for (const char* kid : {"k1", "k2"}) {
    std::ifstream in(std::string(KRV_BINARY_DIR) + "/update-test-keys/" + kid + ".pub");
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    auto k = decodeBase64Strict(ss.str());
    ASSERT_TRUE(k && k->size() == 32) << kid;
    ++seen;
    for (const auto& [pk, pv] : prod) EXPECT_NE(pv, *k) << kid << " found in the product table as " << pk;
#ifdef KRV_TEST_BUILD
    EXPECT_EQ(updateKeys().at(kid), *k) << kid;
#endif
  }
#ifdef KRV_TEST_BUILD
  EXPECT_EQ(seen, 2);
#endif
}
