// The strict reader of hand-edited files on its own: where a read stops and why, where each value
// ends, and the first broken rule in document order.
#include "core/json_offsets.h"

#include <gtest/gtest.h>

#include <string>

namespace krv {
namespace {

TEST(JsonOffsets, ReadFaultsAndEnds) {
  using fk = jsonOffsetReader::failKind;
  struct {
    const char* text;
    fk kind;
    size_t failAt;  // when kind is not none
    bool trailing;
  } cases[] = {
      {R"({"a":[1,2.5,-0,1e3],"b":null})", fk::none, 0, false},
      {" \t\n{}\r\n ", fk::none, 0, false},
      {"{} x", fk::none, 0, true},
      {"", fk::eof, 0, false},
      {"tru", fk::eof, 0, false},
      {"trux", fk::syntax, 0, false},
      {R"({"a":01})", fk::syntax, 6, false},
      {R"({"a":1.})", fk::syntax, 7, false},
      {R"({"a":1e)", fk::eof, 7, false},
      {R"({"a" 1})", fk::syntax, 5, false},
      {R"([1,])", fk::syntax, 3, false},
      {R"({"a":"x)", fk::eof, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    jsonOffsetReader p(c.text);
    Json j;
    EXPECT_EQ(p.parse(j), c.kind == fk::none);
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind != fk::none) EXPECT_EQ(p.failAt, c.failAt);
    else EXPECT_EQ(p.trailing, c.trailing);
  }
  // An integer past 64 bits is read as a number, not refused.
  jsonOffsetReader big("99999999999999999999");
  Json j;
  ASSERT_TRUE(big.parse(j));
  EXPECT_TRUE(j.is_number_float());
}

TEST(JsonOffsets, EndsByPointerKeepKeysApart) {
  // "a/b" as one key and "b" inside "a" must not share a pointer.
  const std::string text = R"({"a/b":1,"a":{"b":22},"~":[true]})";
  jsonOffsetReader p(text);
  Json j;
  ASSERT_TRUE(p.parse(j));
  EXPECT_EQ(p.endOf(jsonOffsetReader::memberPtr("", "a/b")), text.find(',', 0));
  EXPECT_EQ(p.endOf(jsonOffsetReader::memberPtr(jsonOffsetReader::memberPtr("", "a"), "b")), text.find('}'));
  EXPECT_EQ(p.endOf(jsonOffsetReader::memberPtr("", "~") + "/0"), text.rfind(']'));
  EXPECT_EQ(p.endOf(""), text.size());
}

TEST(JsonOffsets, FirstBrokenRuleInDocumentOrder) {
  static constexpr memberRule kItem[] = {{"n", jtype::integer}};
  static constexpr memberRule kTop[] = {{"s", jtype::string}, {"f", jtype::boolean}, {"list", jtype::array, kItem}};
  struct {
    const char* text;
    bool broken, unknown;
    const char* endsAt;  // the text the offset stands just past
  } cases[] = {
      {R"({"s":"x","f":null,"list":[{"n":1},{"n":null}]})", false, false, ""},
      {R"({"list":[{"n":"1"}],"zz":1})", true, false, R"({"list":[{"n":"1")"},
      {R"({"zz":1,"list":[{"n":"1"}]})", true, true, R"({"zz":1)"},
      {R"({"s":1})", true, false, R"({"s":1)"},
      {R"({"list":[3]})", true, false, R"({"list":[3)"},
      {R"([])", true, false, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    jsonOffsetReader p(c.text);
    Json j;
    ASSERT_TRUE(p.parse(j));
    auto b = checkRules(j, kTop, p);
    ASSERT_EQ(b.has_value(), c.broken);
    if (!b) continue;
    EXPECT_EQ(b->unknownMember, c.unknown);
    EXPECT_EQ(b->at, std::string(c.endsAt).size());
  }
}

}  // namespace
}  // namespace krv
