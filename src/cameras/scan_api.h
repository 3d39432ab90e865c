// POST "/api/scan": runs the LAN scan under the request's context (a client that goes away
// cancels it) and answers 200 with {cameras, reason, subnets}. No request body is read.
// The server registers the handler in its route table.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cameras/scan.h"
#include "core/http.h"

namespace krv {

struct scanState {
  scanOpts opts;
  // The usage report of the scan (step, outcome, detail, count); may be empty.
  std::function<void(std::string_view step, std::string_view outcome, std::string_view detail, int count)> record;
};

void handleScan(const scanState& st, HttpRequest& req, HttpResponse& res);
HttpHandler scanHandler(std::shared_ptr<const scanState> st);

}  // namespace krv
