#include "core/mask.h"

#include <random>

#include <gtest/gtest.h>

namespace krv {
namespace {

struct maskCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(MaskURL, Table) {
  const maskCase cases[] = {
      {"password only is replaced", "rtsp://admin:secret@10.0.0.5:554/Streaming/101",
       "rtsp://admin:***@10.0.0.5:554/Streaming/101"},
      {"empty password still masked", "http://user:@cam.local/snap.jpg", "http://user:***@cam.local/snap.jpg"},
      {"user without colon untouched", "rtsp://admin@10.0.0.5/live", "rtsp://admin@10.0.0.5/live"},
      {"no userinfo untouched", "rtsp://10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
      {"two rtsp URLs", "a rtsp://u:p@h1/x b rtsp://v:q@h2/y", "a rtsp://u:***@h1/x b rtsp://v:***@h2/y"},
      {"http and https in one text", "http://u:p@h1 then https://v:q@h2", "http://u:***@h1 then https://v:***@h2"},
      {"closing quote ends the authority", "open \"rtsp://u:p@h\": refused", "open \"rtsp://u:***@h\": refused"},
      // Without the quote as an end, "cam:554\"@x" would read as user "cam" and password "554\"".
      {"quote keeps a later @ out", "bad \"rtsp://cam:554\"@x", "bad \"rtsp://cam:554\"@x"},
      {"password with @ masked whole", "rtsp://u:p@ss@host/x", "rtsp://u:***@host/x"},
      {"user with colon keeps first part", "rtsp://a:b:c@host", "rtsp://a:***@host"},
      {"slash in password ends authority early", "rtsp://u:pa/ss@host", "rtsp://u:pa/ss@host"},
      {"question mark ends authority", "http://h?x=u:p@y", "http://h?x=u:p@y"},
      {"newline ends authority", "rtsp://u:p\n@h", "rtsp://u:p\n@h"},
      {"non-ASCII password bytes stay inside", "rtsp://u:пароль@h/x", "rtsp://u:***@h/x"},
      // Passwords in upper-case or other schemes are masked too (secure RTSP from cameras).
      {"upper-case scheme masked", "RTSP://admin:pw@10.0.0.5/", "RTSP://admin:***@10.0.0.5/"},
      {"rtsps scheme masked", "rtsps://admin:pw@cam/", "rtsps://admin:***@cam/"},
      {"scheme inside a word", "xhttp://u:p@h", "xhttp://u:***@h"},
      {"no scheme before ://", "://u:p@h", "://u:p@h"},
      {"plain text", "камера не отвечает", "камера не отвечает"},
      {"empty", "", ""},
      {"URL at the very end", "see http://u:p@", "see http://u:***@"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskURL(c.in), c.want) << c.name;
}

// The rules written out plainly, byte by byte, as the reference for the vectorised scan.
std::string referenceMask(std::string s) {
  auto schemeByte = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; };
  const std::string_view ends = " \t\r\n\"'/?";
  for (size_t p = 0; p + 3 <= s.size(); ++p) {
    if (s.compare(p, 3, "://") != 0 || p == 0 || !schemeByte(s[p - 1])) continue;
    size_t i = p + 3, j = i;
    while (j < s.size() && ends.find(s[j]) == std::string_view::npos) ++j;
    std::string auth = s.substr(i, j - i);
    size_t at = auth.rfind('@');
    if (at == std::string::npos) continue;
    size_t colon = auth.find(':');
    if (colon == std::string::npos || colon > at) continue;
    s.replace(i + colon + 1, at - colon - 1, "***");
  }
  return s;
}

// Texts built from the bytes that matter, at every offset against the 16-byte blocks of the scan.
// Both forms are checked: a text read where it is (copied in pieces) and one handed over
// (masked in place).
TEST(MaskURL, MatchesReferenceOnGeneratedTexts) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab:/@?\" \n\xd0";
  for (int n = 0; n < 20000; ++n) {
    std::string s(size_t(rng() % 70), 'x');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    if (rng() % 2) s.insert(rng() % (s.size() + 1), "http://u:pw@h");
    ASSERT_EQ(maskURL(s), referenceMask(s)) << s;
    ASSERT_EQ(maskURL(std::string(s)), referenceMask(s)) << s;
  }
  // Longer texts with several URLs and stray "@": the search goes from "@" to "@" and looks
  // back, so runs of "@" without an ending byte and URLs right after a masked one matter.
  const std::string pieces[] = {"@", "@@", "u:p@", "x://", "rtsp://", "http://a:b@c", "/", " ", ":", "a", "\"",
                                "?", "я", "://u:p@h:", "//x@y"};
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const size_t parts = 1 + rng() % 40;
    for (size_t k = 0; k < parts; ++k) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(maskURL(s), referenceMask(s)) << s;
    ASSERT_EQ(maskURL(std::string(s)), referenceMask(s)) << s;
  }
  // More passwords than the piecewise copy keeps track of at once.
  for (int urls : {7, 8, 9, 20}) {
    std::string s, want;
    for (int i = 0; i < urls; ++i) {
      s += "rtsp://u:p" + std::string(size_t(i % 5), 'w') + "@h/ ";
      want += "rtsp://u:***@h/ ";
    }
    EXPECT_EQ(maskURL(s), want) << urls;
    EXPECT_EQ(maskURL(std::string(s)), want) << urls;
  }
  for (size_t pad = 0; pad < 48; ++pad) {
    std::string s = std::string(pad, 'x') + " rtsp://admin:pw@cam/ " + std::string(pad % 7, 'y');
    EXPECT_EQ(maskURL(s), referenceMask(s)) << pad;
    EXPECT_EQ(maskURL(std::string(s)), referenceMask(s)) << pad;
    EXPECT_NE(maskURL(s).find("admin:***@cam"), std::string::npos) << pad;
  }
}

TEST(MaskURL, InPlaceReportsChange) {
  std::string s = "rtsp://cam/live";
  EXPECT_FALSE(maskURLInPlace(s));
  s = "rtsp://u:p@cam/live";
  EXPECT_TRUE(maskURLInPlace(s));
  EXPECT_EQ(s, "rtsp://u:***@cam/live");
}

struct secretCase {
  const char* name;
  std::string text;
  std::string password;
  std::string want;
};

TEST(MaskSecret, Table) {
  const secretCase cases[] = {
      {"empty password leaves text", "a%zz b", "", "a%zz b"},
      {"plain occurrence", "path /a/s3cr3t/b", "s3cr3t", "path /a/***/b"},
      {"query-escaped form", "x?pwd=p%26ss+w", "p&ss w", "x?pwd=***"},
      {"path-escaped form", "/p/a%2Fb%20c/x", "a/b c", "/p/***/x"},
      {"every occurrence", "pw pw pw", "pw", "*** *** ***"},
      {"percent and space fails unescaping", "50% done", "zz", "***"},
      {"plus without percent needs two rounds", "a+b", "zz", "a+b"},
      {"double encoding passes", "x%2541", "zz", "x%2541"},
      {"triple encoding is refused", "x%252541", "zz", "***"},
      {"password hidden by other escaping", "v=%61%62", "ab", "***"},
      {"password hidden twice over", "v=%2561b", "ab", "***"},
      {"plus hides a space in the password", "v=a+b", "a b", "v=***"},
      // Replacing "**" with "***" leaves "**" behind: the whole text is given up.
      {"password inside the mask text", "x**y", "**", "***"},
      {"text without the password", "камера 10.0.0.5 не отвечает", "hunter2", "камера 10.0.0.5 не отвечает"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecret(c.text, c.password), c.want) << c.name;
}

TEST(Escaping, QueryAndPathForms) {
  EXPECT_EQ(queryEscape("a b&c/d~"), "a+b%26c%2Fd~");
  EXPECT_EQ(pathEscape("a b&c/d;e,f?g:h=@$+"), "a%20b&c%2Fd%3Be%2Cf%3Fg:h=@$+");
  EXPECT_EQ(queryEscape("\xff"), "%FF");
  std::string out;
  EXPECT_TRUE(queryUnescape("a+b%41", out));
  EXPECT_EQ(out, "a bA");
  EXPECT_TRUE(pathUnescape("a+b%41", out));
  EXPECT_EQ(out, "a+bA");
  EXPECT_FALSE(pathUnescape("%4", out));
  EXPECT_FALSE(queryUnescape("%g1", out));
}

}  // namespace
}  // namespace krv
