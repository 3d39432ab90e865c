// The strict JSON reader of the files a person edits by hand: it remembers where each value
// ends, so that a value of the wrong type can be reported at its byte offset like a syntax
// error, and checks what it read against a table of member rules in document order, the way a
// streaming decoder meets them. Strings go through the one literal decoder (json_string.h). An
// object is used by one thread; the rules are constant data.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace krv {

class jsonOffsetReader {
 public:
  explicit jsonOffsetReader(std::string_view s) : s_(s) {}

  enum class failKind { none, eof, syntax };
  failKind kind = failKind::none;
  size_t failAt = 0;
  bool trailing = false;               // something other than white space follows the value
  std::map<std::string, size_t> ends;  // JSON pointer → offset just past the value

  bool parse(Json& out);
  size_t endOf(const std::string& ptr) const;
  // A member's JSON pointer: "~" and "/" in the key are escaped, so that no key can stand for
  // another member's path.
  static std::string memberPtr(const std::string& ptr, std::string_view key);

 private:
  bool fail(failKind k);
  void ws();
  bool value(Json& out, const std::string& ptr);
  bool literal(Json& out);
  bool number(Json& out);
  bool string(std::string& out);

  bool object(Json& out, const std::string& ptr);
  bool array(Json& out, const std::string& ptr);
  static constexpr int kMaxDepth = 64;
  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
};

// What a member of a checked object must be; an array member may name the rules of its
// elements, which are then objects. A member given as null fits every type.
enum class jtype { string, integer, boolean, array };

struct memberRule {
  std::string_view name;
  jtype type;
  std::span<const memberRule> items = {};
};

// The first rule a document breaks, in document order: a member no rule names, or a value (or a
// non-object where an object must be) of the wrong type, with the offset just past it.
struct ruleBreak {
  bool unknownMember = false;
  size_t at = 0;
};

// Checks obj, read by p at JSON pointer ptr ("" for the whole document), against rules.
std::optional<ruleBreak> checkRules(const Json& obj, std::span<const memberRule> rules, const jsonOffsetReader& p,
                                    const std::string& ptr = "");

}  // namespace krv
