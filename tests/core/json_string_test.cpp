#include "core/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace krv {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct decoded {
  std::string text;
  std::expected<size_t, jsonStringError> end;
};

decoded decode(std::string_view lit, size_t room = SIZE_MAX) {
  decoded d;
  d.end = decodeJsonString(lit, 0, [&](std::string_view piece) {
    if (d.text.size() + piece.size() > room) return false;
    d.text += piece;
    return true;
  });
  return d;
}

TEST(JsonString, DecodesEscapesSurrogatesAndDamagedUTF8) {
  struct {
    std::string lit, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9\u0000")", std::string("\xC3\xA9\xC3\x89\0", 5)},
      {"\"\xD0\xB6\x7F\"", "\xD0\xB6\x7F"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      // A surrogate without its partner is replaced and never takes what follows with it.
      {R"("\uD800")", kFFFD},
      {R"("\uD800\u0041")", kFFFD + "A"},
      {R"("\uD800\n")", kFFFD + "\n"},
      {R"("\uD800\uD83D\uDE00")", kFFFD + "\xF0\x9F\x98\x80"},
      {R"("\uDE00\uD83D")", kFFFD + kFFFD},
      {R"("\uD800x")", kFFFD + "x"},
      // Raw bytes that are not UTF-8: one replacement each, the valid text around them kept.
      {"\"a\xFF" "b\"", "a" + kFFFD + "b"},
      {"\"\xC0\xAF\"", kFFFD + kFFFD},
      {"\"\xED\xA0\x80\xD0\xB6\"", kFFFD + kFFFD + kFFFD + "\xD0\xB6"},
      {"\"\xF0\x9F\x98\"", kFFFD + kFFFD + kFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lit);
    auto d = decode(c.lit + " tail");
    ASSERT_TRUE(d.end) << int(d.end.error().fault) << " at " << d.end.error().at;
    EXPECT_EQ(*d.end, c.lit.size());
    EXPECT_EQ(d.text, c.want);
  }
}

TEST(JsonString, RefusesWhatIsNotAString) {
  struct {
    std::string lit;
    jsonStringFault fault;
    size_t at;
  } cases[] = {
      {"\"a\x01\"", jsonStringFault::bad, 2},
      {"\"a\nb\"", jsonStringFault::bad, 2},
      {R"("\x")", jsonStringFault::bad, 2},
      {R"("\U0041")", jsonStringFault::bad, 2},
      {R"("\u12G4")", jsonStringFault::bad, 5},
      {R"("\uD800\u12G4")", jsonStringFault::bad, 11},
      {R"("\u12)", jsonStringFault::cut, 5},
      {R"("\uD800\uDC)", jsonStringFault::cut, 11},
      {R"("abc)", jsonStringFault::cut, 4},
      {R"("abc\)", jsonStringFault::cut, 5},
      {R"(")", jsonStringFault::cut, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lit);
    auto d = decode(c.lit);
    ASSERT_FALSE(d.end);
    EXPECT_EQ(d.end.error().fault, c.fault);
    EXPECT_EQ(d.end.error().at, c.at);
  }
}

TEST(JsonString, StopsWhenTheSinkIsFull) {
  auto d = decode(R"("abc\u00e9def")", 4);
  ASSERT_FALSE(d.end);
  EXPECT_EQ(d.end.error().fault, jsonStringFault::refused);
  EXPECT_EQ(d.text, "abc");
  EXPECT_TRUE(decode(R"("abc\u00e9def")", 8).end);
}

}  // namespace
}  // namespace krv
