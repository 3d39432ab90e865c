// Manual stream entry: every input rule with its message, the rebuilt address, and the probe's
// mapping of camera answers to refusals.
#include <gtest/gtest.h>

#include "cameras/apierror.h"
#include "cameras/manualstream.h"
#include "core/reply.h"
#include "fakes/tcp_fake.h"

using namespace krv;
using namespace std::chrono_literals;

TEST(ManualStream, Refusals) {
  struct Case {
    std::string value, user, pass;
    const char* msg;
  } cases[] = {
      {std::string(513, '/'), "", "", "значение потока — от 1 до 512 байт"},
      {"   ", "", "", "значение потока — от 1 до 512 байт"},
      {"/a b", "", "", "в значении потока недопустимы пробелы, управляющие и не-ASCII символы, «#»"},
      {"/a#b", "", "", "в значении потока недопустимы пробелы, управляющие и не-ASCII символы, «#»"},
      {"/путь", "", "", "в значении потока недопустимы пробелы, управляющие и не-ASCII символы, «#»"},
      {"live", "", "", "нужен путь, начинающийся с «/», или адрес rtsp://"},
      {"http://10.0.0.5/a", "", "", "нужен путь, начинающийся с «/», или адрес rtsp://"},
      {"rtsp://", "", "", "адрес потока не разбирается"},
      {"rtsp://10.0.0.5:x/a", "", "", "адрес потока не разбирается"},
      {"rtsp://8.8.8.8/a", "", "", "в адресе потока нужен IPv4-адрес камеры из локальной сети"},
      {"rtsp://[fe80::1]/a", "", "", "в адресе потока нужен IPv4-адрес камеры из локальной сети"},
      {"rtsp://10.0.0.6/a", "", "", "хост потока должен совпадать с IP камеры"},
      {"rtsp://[::ffff:10.0.0.5]/a", "", "", "хост потока должен совпадать с IP камеры"},
      {"rtsp://10.0.0.5:70000/a", "", "", "некорректный порт в адресе потока"},
      {"rtsp://10.0.0.5:0/a", "", "", "некорректный порт в адресе потока"},
      {"rtsp://u:p@10.0.0.5/a", "u", "other", "логин и пароль в адресе расходятся с полями логина и пароля"},
      {"/a%zz", "", "", "путь потока не разбирается (проверьте %-коды)"},
  };
  for (const auto& c : cases) {
    auto m = parseManualStream(c.value, "10.0.0.5", 554, c.user, c.pass);
    ASSERT_FALSE(m) << c.value;
    EXPECT_EQ(m.error().message(), c.msg) << c.value;
  }
}

TEST(ManualStream, Accepted) {
  struct Case {
    std::string value;
    int port;
    std::string user, pass;
    std::string tpl, reqPath, url;
    int wantPort;
  } cases[] = {
      {"rtsp://10.0.0.5", 8554, "", "", "/", "/", "rtsp://10.0.0.5:554/", 554},
      {"RTSP://10.0.0.5:8554?ch=1", 554, "", "", "/?ch=1", "/?ch=1", "rtsp://10.0.0.5:8554/?ch=1", 8554},
      {"  /live/ch0  ", 8554, "", "", "/live/ch0", "/live/ch0", "rtsp://10.0.0.5:8554/live/ch0", 8554},
      {"/live", 554, "ad min", "p@ss", "/live", "/live", "rtsp://ad%20min:p%40ss@10.0.0.5:554/live", 554},
      // Credentials written in the address are taken when the fields are empty.
      {"rtsp://cam:pw@10.0.0.5/s", 554, "", "", "/s", "/s", "rtsp://cam:pw@10.0.0.5:554/s", 554},
      {"rtsp://cam:pw@10.0.0.5/s", 554, "cam", "pw", "/s", "/s", "rtsp://cam:pw@10.0.0.5:554/s", 554},
      // Placeholders: path-escaped before "?", query-escaped after it.
      {"/PASS/x?p=PASS", 554, "u", "a b", "/PASS/x?p=PASS", "/a%20b/x?p=a+b", "rtsp://u:a%20b@10.0.0.5:554/a%20b/x?p=a+b",
       554},
  };
  for (const auto& c : cases) {
    auto m = parseManualStream(c.value, "10.0.0.5", c.port, c.user, c.pass);
    ASSERT_TRUE(m) << c.value << ": " << m.error().message();
    EXPECT_EQ(m->tpl, c.tpl) << c.value;
    EXPECT_EQ(m->reqPath, c.reqPath) << c.value;
    EXPECT_EQ(m->rtspURL, c.url) << c.value;
    EXPECT_EQ(m->port, c.wantPort) << c.value;
  }
  // The shown path never carries the password.
  auto m = parseManualStream("/auth=secret1", "10.0.0.5", 554, "u", "secret1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->masked, "/auth=***");
}

TEST(ManualStream, CredentialsInValues) {
  std::vector<std::string> values = {"/main", "rtsp://sub:pw2@10.0.0.5/sub"};
  EXPECT_EQ(adoptUserinfo("", "", values), (credentials{"sub", "pw2"}));
  EXPECT_EQ(adoptUserinfo("u", "", values), (credentials{"u", ""}));
  EXPECT_FALSE(valueUserinfo("rtsp://10.0.0.5/a@b"));  // "@" in the path is not user information
  EXPECT_EQ(valueUserinfo(" RTSP://a%20b:c@10.0.0.5"), (credentials{"a b", "c"}));
}

TEST(ManualStream, StoredAddresses) {
  auto e = streamEnds("rtsp://u:p@10.0.0.5:8554/a?b");
  EXPECT_EQ(e.user, "u");
  EXPECT_EQ(e.pass, "p");
  EXPECT_EQ(e.tail, "/a?b");
  EXPECT_EQ(streamEnds("RTSP://u:p@10.0.0.5/a").tail, "");
  EXPECT_EQ(streamPort("rtsp://10.0.0.5:8554/a"), 8554);
  EXPECT_EQ(streamPort("rtsp://10.0.0.5/a"), 554);
  EXPECT_EQ(streamPort("::"), 554);

  struct Case {
    const char* old;
    const char* shown;
    const char* user;
    const char* pass;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"rtsp://u:p@10.0.0.5:554/live", "/live", "u", "p", "rtsp://u:p@10.0.0.9:8554/live"},
      {"rtsp://u:p@10.0.0.5:554/live", "/live", "v", "q", "rtsp://v:q@10.0.0.9:8554/live"},
      {"rtsp://u:old@10.0.0.5:554/x?pwd=old", "/x?pwd=PASS", "u", "n w", "rtsp://u:n%20w@10.0.0.9:8554/x?pwd=n+w"},
      {"rtsp://u:old@10.0.0.5:554/old/x", "/PASS/x", "u", "n w", "rtsp://u:n%20w@10.0.0.9:8554/n%20w/x"},
      {"rtsp://u:old@10.0.0.5:554/x?pwd=old", "/x?pwd=***", "u", "new", nullptr},
      {"rtsp://u:oldpw@10.0.0.5:554/x?pwd=oldpw", "/x", "u", "new", nullptr},
      {"rtsp://u:old@10.0.0.5:554/live", "/live", "", "", "rtsp://10.0.0.9:8554/live"},
  };
  for (const auto& c : cases) {
    auto r = rebuildStream(c.old, c.shown, "10.0.0.9", 8554, c.user, c.pass);
    if (!c.want) {
      ASSERT_FALSE(r) << c.old;
      EXPECT_EQ(r.error().code, "bad_stream_path");
      EXPECT_EQ(r.error().msg, "путь содержит прежний пароль — задайте путь заново");
      continue;
    }
    ASSERT_TRUE(r) << c.old;
    EXPECT_EQ(*r, c.want) << c.old;
  }
}

TEST(ManualStream, ProbeOutcomes) {
  struct Case {
    std::string reply;  // empty: silence
    int status;
    const char* code;
    const char* msg;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\n\r\n", 0, nullptr, nullptr},
      {"RTSP/1.0 401 Unauthorized\r\n\r\n", 422, "auth_failed", "камера отвечает, но логин/пароль не подошли"},
      {"RTSP/1.0 404 Not Found\r\n\r\n", 422, "unreachable", "камера не открыла поток (ответ RTSP 404): проверьте путь"},
      {"HTTP/1.0 200 OK\r\n\r\n", 422, "unreachable", "камера не открыла поток (ответ RTSP 0): проверьте путь"},
      {"", 422, "no_rtsp_answer", "нет ответа по RTSP"},
  };
  for (const auto& c : cases) {
    krvtest::TcpFake fake([&](krvtest::FakeConn& conn) {
      if (c.reply.empty()) {
        conn.waitClosed(5s);
        return;
      }
      while (conn.readHead()) conn.send(c.reply);
    });
    auto r = checkManual(Context::background(), "main", "/x", "127.0.0.1", fake.port(), "", "");
    if (!c.code) {
      EXPECT_TRUE(r) << c.reply;
      continue;
    }
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(r.error().field, "main");
  }
  // A value that does not parse is refused before any connection.
  auto bad = checkManual(Context::background(), "sub", "nope", "127.0.0.1", 1, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().code, "bad_stream_path");
  EXPECT_EQ(bad.error().field, "sub");
}

// A camera that asks for Digest only in an algorithm the host does not speak: the given stream
// is refused with that reason, not as a wrong password.
TEST(ManualStream, AnUnsupportedDigestAlgorithmIsNamed) {
  krvtest::TcpFake fake([](krvtest::FakeConn& conn) {
    while (conn.readHead())
      conn.send("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n\", qop=\"auth\", "
                "algorithm=SHA-512-256\r\n\r\n");
  });
  auto r = checkManual(Context::background(), "main", "/x", "127.0.0.1", fake.port(), "admin", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 422);
  EXPECT_EQ(r.error().code, "auth_failed");
  EXPECT_EQ(r.error().msg,
            "камера отвечает, но алгоритм Digest SHA-512-256 не поддерживается (подходят MD5 и SHA-256)");
}

TEST(ApiError, CredentialCharactersAndReply) {
  EXPECT_FALSE(checkCredentialChars("admin", "p@ss wörd"));
  auto u = checkCredentialChars("adm\r\nin", "x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->field, "user");
  EXPECT_EQ(u->code, "invalid_input");
  auto p = checkCredentialChars("a", std::string("x\0y", 3));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->field, "pass");
  EXPECT_TRUE(checkCredentialChars("a", "x\x7f"));

  HttpResponse res;
  apiError{422, "unreachable", "нет связи с rtsp://u:pw@10.0.0.1/x", "main"}.write(res);
  EXPECT_EQ(res.status, 422);
  auto j = parseJson(res.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["code"], "unreachable");
  EXPECT_EQ((*j)["field"], "main");
}
