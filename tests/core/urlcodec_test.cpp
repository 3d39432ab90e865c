#include "core/urlcodec.h"

#include <gtest/gtest.h>

#include "core/ipaddr.h"
#include "core/text.h"

namespace krv {
namespace {

// Each part of a URL keeps its own bytes; a mix-up would break camera addresses or let a
// password's "&" or "@" split a query or an authority.
TEST(URLCodec, EachPartKeepsItsOwnBytes) {
  const std::string s = "a b&c/d;e,f?g:h=@$+~\xff";
  EXPECT_EQ(queryEscape(s), "a+b%26c%2Fd%3Be%2Cf%3Fg%3Ah%3D%40%24%2B~%FF");
  EXPECT_EQ(componentEscape(s), "a%20b%26c%2Fd%3Be%2Cf%3Fg%3Ah%3D%40%24%2B~%FF");
  EXPECT_EQ(pathEscape(s), "a%20b&c%2Fd%3Be%2Cf%3Fg:h=@$+~%FF");
  EXPECT_EQ(userinfoEscape(s), "a%20b&c%2Fd;e,f%3Fg%3Ah=%40$+~%FF");
  EXPECT_EQ(percentEscape(std::string_view("\0/", 2), urlKeepPath, false), "%00/");

  EXPECT_EQ(percentDecode("a+b%41%6a", true), "a bAj");
  EXPECT_EQ(percentDecode("a+b%41%6a", false), "a+bAj");
  for (const char* bad : {"%", "%4", "a%g1", "%%41"}) EXPECT_FALSE(percentDecode(bad, false)) << bad;
}

TEST(URLCodec, SplitReadsTripleSlashByRule) {
  auto a = splitURL("///x");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->hasAuthority);
  EXPECT_EQ(a->rawPath, "/x");
  auto b = splitURL("///x", {.schemelessTripleSlashIsPath = true});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->hasAuthority);
  EXPECT_EQ(b->rawPath, "///x");

  auto u = splitURL("RTSP://us%40er:p@ss@[::1]:554/a%20b?q#f%41");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "RTSP");
  EXPECT_EQ(u->userinfo, "us%40er:p@ss");
  EXPECT_EQ(u->hostport, "[::1]:554");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->rawQuery, "q");
  EXPECT_EQ(u->fragment, "fA");
  for (const char* bad : {"rtsp://a b@h/", "rtsp://u%4@h/", "1a:b", "rtsp://h/%g0", "rtsp://h/\x7f"})
    EXPECT_FALSE(splitURL(bad)) << bad;
}

TEST(IPAddr, IPv4AndItsMappedForm) {
  EXPECT_EQ(parseIPv4OrMapped("192.168.1.20"), (ipv4Bytes{192, 168, 1, 20}));
  EXPECT_EQ(parseIPv4OrMapped("::ffff:10.0.0.1"), (ipv4Bytes{10, 0, 0, 1}));
  EXPECT_EQ(parseIPv4OrMapped("::FFFF:a00:1"), (ipv4Bytes{10, 0, 0, 1}));
  for (std::string_view no : std::initializer_list<std::string_view>{"", "::1", "10.0.0.01", "10.0.0", "[::ffff:10.0.0.1]", "10.0.0.1:80", "fe80::1",
                              std::string_view("10.0.0.1\0x", 10)})
    EXPECT_FALSE(parseIPv4OrMapped(no)) << no;
  EXPECT_EQ(formatIPv4({0, 255, 7, 10}), "0.255.7.10");
  EXPECT_TRUE(isLoopbackIP("::ffff:127.1.2.3"));
  EXPECT_TRUE(isLoopbackIP("::1"));
  EXPECT_FALSE(isLoopbackIP("::ffff:128.0.0.1"));
}

// Only A to Z fold: the neighbours of the letter ranges and every byte of UTF-8 stay, whatever
// the locale of the process (the desktop sets one), so "ИМЯ" is not "имя" and "[" is not "{".
TEST(Text, AsciiCase) {
  EXPECT_EQ(asciiLower("Content-LENGTH @[`{ Z"), "content-length @[`{ z");
  EXPECT_EQ(asciiLower("\xC3\x89T\xC3\x89 \xD0\x98"), "\xC3\x89t\xC3\x89 \xD0\x98");
  struct {
    std::string_view a, b;
    bool equal, starts, ends;
  } cases[] = {
      {"Digest realm", "digest", false, true, false},
      {"HOST.LOCAL", "host.local", true, true, true},
      {"a.Local", ".local", false, false, true},
      {"@", "`", false, false, false},
      {"[", "{", false, false, false},
      {"\xC3\x89", "\xC3\xA9", false, false, false},
      {"ab", "abc", false, false, false},
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(equalsAsciiCaseless(c.a, c.b), c.equal);
    EXPECT_EQ(startsWithCaseless(c.a, c.b), c.starts);
    EXPECT_EQ(endsWithCaseless(c.a, c.b), c.ends);
  }
}

TEST(Text, TrimAndUTF8) {
  EXPECT_EQ(trimSpace(" \t\v\fa b\r\n"), "a b");
  EXPECT_EQ(trimSpace(" \ra\r ", httpSpace), "\ra\r");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimLeftSpace("  a "), "a ");
  EXPECT_EQ(trimRightSpace("  a "), "  a");
  std::string o;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
    appendUTF8(o, cp);
  EXPECT_EQ(o, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

// What std::sto* took as a number and the strict reader refuses: signs, prefixes, white space,
// trailing text, empty text and overflow (a wrapped chunk size or port).
TEST(Text, Base64TheStandardVectors) {
  for (auto [in, want] : {std::pair<std::string_view, std::string_view>{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="},
                          {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                          {std::string_view("\0\xff\xfe", 3), "AP/+"}})
    EXPECT_EQ(base64Encode(in), want) << in;
}

TEST(Text, NumbersAreReadStrictly) {
  struct tc {
    std::string_view text;
    int base;
    std::optional<uint64_t> want;
  };
  for (const tc& c : {tc{"0", 10, 0}, tc{"12", 10, 12}, tc{"007", 10, 7},
                      tc{"18446744073709551615", 10, UINT64_MAX}, tc{"18446744073709551616", 10, std::nullopt},
                      tc{"ffffffffffffffff", 16, UINT64_MAX}, tc{"10000000000000000", 16, std::nullopt},
                      tc{"fFfE", 16, 0xfffe}, tc{"0A", 16, 10},
                      tc{"", 10, std::nullopt}, tc{"-1", 10, std::nullopt}, tc{"-1", 16, std::nullopt},
                      tc{"+5", 10, std::nullopt}, tc{"0x10", 16, std::nullopt}, tc{"0x10", 10, std::nullopt},
                      tc{" 5", 10, std::nullopt}, tc{"5 ", 10, std::nullopt}, tc{"5\r\n", 16, std::nullopt},
                      tc{"12abc", 10, std::nullopt}, tc{"5;ext", 16, std::nullopt}, tc{"1.5", 10, std::nullopt},
                      tc{std::string_view("1\0", 2), 10, std::nullopt}, tc{"g", 16, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" base " << c.base);
    EXPECT_EQ(parseUint<uint64_t>(c.text, c.base), c.want);
  }
  // The value must fit the type asked for, not only 64 bits.
  EXPECT_EQ(parseUint<uint16_t>("65535"), 65535);
  EXPECT_EQ(parseUint<uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parseUint<uint8_t>("ff", 16), 255);
  EXPECT_EQ(parseUint<uint8_t>("100", 16), std::nullopt);

  struct port {
    std::string_view text;
    std::optional<uint16_t> want;
  };
  for (const port& c : {port{"1", 1}, port{"554", 554}, port{"00080", 80}, port{"65535", 65535},
                        port{"0", std::nullopt}, port{"00000", std::nullopt}, port{"65536", std::nullopt},
                        port{"99999", std::nullopt}, port{"000080", std::nullopt}, port{"", std::nullopt},
                        port{"+80", std::nullopt}, port{"80a", std::nullopt}, port{"-1", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePortText(c.text), c.want);
  }
}

}  // namespace
}  // namespace krv
