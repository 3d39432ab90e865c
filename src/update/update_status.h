// The records the update routes, the tray and the agents exchange: the updater's status and a
// refused request, each with its JSON form. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace krv {

// The status the interface, the tray and the agents read; members in this order.
struct updateStatus {
  bool enabled = false;
  std::string current;
  std::string latest;
  bool available = false;
  bool required = false;  // filled in by the routes
  std::string notesURL;
  std::string state = "idle";
  std::string errorCode;
  std::string reason;
};
OrderedJson updateStatusJson(const updateStatus& s);

// A refused update request.
struct updateFail {
  int status = 409;
  std::string code;
  std::string msg;
  int64_t active = 0;  // live views, for UPDATE_SESSIONS_ACTIVE only
};
updateFail updateFailOf(std::string_view code, int64_t active = 0);
OrderedJson updateFailJson(const updateFail& f);

}  // namespace krv
