// JSON replies of the local API. Every handler answers through these.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace krv {

// Serialises v with "<", ">" and "&" inside strings written as \u003c, \u003e and \u0026,
// sets Content-Type "application/json; charset=utf-8" and the status.
void writeJSON(HttpResponse& res, int status, const Json& v);
void writeJSON(HttpResponse& res, int status, const OrderedJson& v);
// {"error": text} with URL passwords masked.
void writeErr(HttpResponse& res, int status, std::string_view text);
// {"error": text, "code": code}, text masked.
void writeCodeErr(HttpResponse& res, int status, std::string_view code, std::string_view text);

}  // namespace krv
