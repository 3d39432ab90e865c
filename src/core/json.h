// JSON helpers over nlohmann-json that never throw across our interfaces.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace krv {

using Json = nlohmann::json;
// Keeps members in insertion order; used where a file's member order is part of its format.
using OrderedJson = nlohmann::ordered_json;

inline const ErrorId errBadJSON{"некорректный JSON"};

// Parses a whole document. A syntax error gives errBadJSON with the parser's position.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dumpJson(const Json& j);
std::string dumpJson(const OrderedJson& j);

// Typed member access without exceptions: the member's value when present and of type T.
template <class T, class J>
std::optional<T> member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) return std::nullopt;
  }
  return it->template get<T>();
}

}  // namespace krv
