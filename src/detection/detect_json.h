// Small JSON text tools for detection's files, where the bytes themselves matter: kept values of
// detection.json are copied token by token (numbers and strings exactly as written, members in
// their own order), and journal lines are read and written without building a document tree.
//
// All functions are pure and thread-safe. Positions are byte offsets; `npos` marks a syntax error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krv::json_text {

inline constexpr size_t npos = std::string_view::npos;
// The nesting of containers that scanValue and isValid accept unless told otherwise.
inline constexpr size_t kMaxDepth = 10000;

size_t skipWs(std::string_view s, size_t p);
// End of the JSON value that starts at s[p] (after white space), or npos when it is not one
// valid value or nests more than maxDepth objects and arrays inside each other.
size_t scanValue(std::string_view s, size_t p, size_t maxDepth = kMaxDepth);
// True when s is exactly one JSON value with optional white space around it.
bool isValid(std::string_view s, size_t maxDepth = kMaxDepth);
// How many objects and arrays of the valid value `raw` stand inside each other at the deepest
// point: 0 for a scalar, 1 for [1], 2 for [[],{}]. Needs no memory of its own.
size_t nesting(std::string_view raw);
// s[p] must be '"'; decodes the string into out (escapes resolved; lone surrogates and bytes
// that are not valid UTF-8 become U+FFFD, one per byte) and returns the position after the
// closing quote, or npos.
size_t decodeString(std::string_view s, size_t p, std::string& out);
// Length of the longest prefix of s that is valid UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
size_t validUTF8Prefix(std::string_view s);
inline bool isValidUTF8(std::string_view s) { return validUTF8Prefix(s) == s.size(); }
// Appends s with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
void appendCleanUTF8(std::string& out, std::string_view s);

// Validates a number at s[p]; returns its end, or npos. isInt: no fraction and no exponent.
size_t scanNumber(std::string_view s, size_t p, bool& isInt);

// Appends the valid JSON value `raw` re-indented with two spaces per level, as if it stood at
// nesting level `depth`: every token is copied byte for byte, only white space changes; empty
// objects and arrays stay "{}" and "[]". Members that would stand deeper than kIndentLevels
// are written compactly, without any white space: a token gets at most 2 * kIndentLevels + 2
// bytes of it, so the output stays linear in the value however deep it nests (a line per level
// would grow with the square of the depth), and a deep chain costs only a constant more.
inline constexpr int kIndentLevels = 16;
void appendIndented(std::string& out, std::string_view raw, int depth);

// Appends text as a JSON string: quote, backslash and control characters escaped; other bytes
// copied as they are.
void appendString(std::string& out, std::string_view text);

// Typed readers of a whole raw value (white space around allowed).
// A string, or null (read as the empty text); anything else gives nullopt.
std::optional<std::string> asText(std::string_view raw);
// true/false, or null (read as false); anything else gives nullopt.
std::optional<bool> asBool(std::string_view raw);
bool isNull(std::string_view raw);

}  // namespace krv::json_text
