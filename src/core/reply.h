// JSON replies of the local API, and the strict reader of small request bodies. Every handler
// answers through these, so the reply form (content type, HTML escaping, masked error texts) is
// fixed in one place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace krv {

// Serialises v followed by a line feed, with "<", ">" and "&" inside strings written as \u003c,
// \u003e and \u0026; sets Content-Type "application/json; charset=utf-8" and the status.
void writeJSON(HttpResponse& res, int status, const Json& v);
void writeJSON(HttpResponse& res, int status, const OrderedJson& v);
// {"error": text}; passwords of URLs in the text are replaced by "***".
void writeErr(HttpResponse& res, int status, std::string_view text);
// {"code": code, "error": text, "field": field}; text masked, field only when not empty.
void writeCodeErr(HttpResponse& res, int status, std::string_view code, std::string_view text,
                  std::string_view field = {});

// URL passwords in a text replaced by "***" (the masking every error reply goes through).
std::string maskReplyText(std::string_view text);

inline constexpr std::string_view kBadJSONText = "некорректный JSON";

// One member of a strict body and where its value goes. A member given as JSON null leaves the
// destination as it is; an optional destination is set only when the member has a value.
struct strictBind {
  std::string_view name;
  std::variant<std::string*, bool*, int64_t*, std::optional<int64_t>*, std::optional<std::string>*> to;
};

// Reads a body that must hold exactly one JSON object (white space around it allowed) of at most
// `limit` bytes (a negative limit counts as 0), whose members are all among `dst` and of the
// bound types. On any failure it answers 400 {"error": "некорректный JSON"} and returns false;
// the handler then writes nothing else.
bool decodeStrict(HttpResponse& res, const HttpRequest& req, long long limit, std::initializer_list<strictBind> dst);

}  // namespace krv
