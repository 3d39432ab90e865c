// The hub over wss with a test CA given through SSL_CERT_FILE: a trusted certificate for the
// dialled name connects; an untrusted or misnamed one is refused before any upgrade.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "bridge_harness.h"
#include "core/files.h"
#include "support/tmp_dir.h"

using namespace krv;
using namespace krvtest;

namespace {

struct testPKI {
  krvtest::tmpDir tmp{"hubtls"};
  std::string dir = tmp.path;
  bool ok = false;
  testPKI() {
    // A CA, a certificate for localhost and 127.0.0.1, one for another name, and a second CA
    // that signed nothing here.
    const char* script =
        "set -e\n"
        "gen() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1.key"
        " -out $1.pem -days 2 -subj /CN=$1 -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign; }\n"
        "leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1.key -out $1.csr"
        " -subj /CN=$1; echo \"subjectAltName=$2\" > $1.ext;"
        " openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out $1.pem"
        " -extfile $1.ext; }\n"
        "gen ca; gen other-ca; leaf good DNS:localhost,IP:127.0.0.1; leaf misnamed DNS:other.example\n";
    ok = writeFileAtomic(dir + "/gen.sh", script).has_value() &&
         std::system(("cd " + dir + " && bash gen.sh >/dev/null 2>&1").c_str()) == 0;
  }
};

}  // namespace

TEST(HubTLS, TrustedNameConnectsOthersAreRefused) {
  testPKI pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  bridgeHarness h;
  ASSERT_TRUE(h.fc.ok()) << h.fc.why();
  auto listen = [&](const std::string& leaf) {
    auto r = h.fc.control("tls", Json{{"cert", pki.dir + "/" + leaf + ".pem"}, {"key", pki.dir + "/" + leaf + ".key"}}.dump());
    return std::to_string(r["port"].get<int>());
  };
  std::string good = listen("good"), misnamed = listen("misnamed");
  struct tc {
    const char* name;
    std::string base;
    std::string caFile;
    bool connects;
  };
  const tc cases[] = {
      {"trusted, by name", "https://localhost:" + good, "ca", true},
      {"trusted, by address", "https://127.0.0.1:" + good, "ca", true},
      {"untrusted", "https://localhost:" + good, "other-ca", false},
      {"misnamed", "https://localhost:" + misnamed, "ca", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", (pki.dir + "/" + c.caFile + ".pem").c_str(), 1);
    size_t before = h.upgrades();
    h.apiBase = c.base;
    auto b = h.make();
    EXPECT_EQ(b->wsURL.rfind("wss://", 0), 0u);
    serving s(*b);
    if (c.connects) {
      ASSERT_TRUE(eventually([&] { return b->connected(); }));
      h.fc.control("hub/close", R"({"code":1000})");
      ASSERT_TRUE(s.finished());
      EXPECT_EQ(s.r.err.message(), "соединение с хабом закрыто");
      EXPECT_EQ(h.upgrades(), before + 1);
    } else {
      ASSERT_TRUE(s.finished());
      EXPECT_EQ(s.r.err.message(), "хаб недоступен");
      EXPECT_EQ(h.upgrades(), before) << "the token must not reach a server that failed the check";
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}
