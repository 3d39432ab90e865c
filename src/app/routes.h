// The one route table of the local server, and the handler chain around it.
#pragma once

#include <memory>

#include "app/app.h"
#include "core/http.h"
#include "server/header_screen.h"
#include "server/router.h"

namespace krv {

struct coreRoutes {
  std::shared_ptr<router> table;
  HttpService service;  // guard → session check → table
};

// Builds the chain for the app (its port, its session store). Called once per core.
coreRoutes buildRoutes(app& a);

// The health view of the app for one request (asks go2rtc whether it is alive: at most 3 s).
struct healthView;
healthView gatherHealth(app& a, const HttpRequest& req);

}  // namespace krv
