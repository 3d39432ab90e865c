// The funnel's tables, read by every file of the reporter: each step of the host and of the
// interface with the outcomes and details it allows, each "step:outcome" numbered as a key, and
// the throttle window of each key. Built once at first use and read-only after: safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace krv {

// One step of either table: its outcomes in order, the details it allows (none: only an empty
// one), whether a count is passed on, and the number of its first key.
struct funnelStepRow {
  std::string_view step;
  std::vector<std::string_view> outcomes;
  std::vector<std::string_view> details;
  bool allowCount = false;
  bool ui = false;
  int keyBase = 0;
};

struct funnelTables {
  std::vector<funnelStepRow> rows;
  std::vector<std::string> keyNames;
  std::vector<Duration> windows;  // by key; zero: not throttled

  funnelTables();
  const funnelStepRow* row(std::string_view step) const;
  int keyID(std::string_view step, std::string_view outcome) const;
};

const funnelTables& funnelTab();
const funnelStepRow& funnelRowOfKey(int key);
std::string_view funnelOutcomeOfKey(int key);
// The list's own copy of s (static storage); nullopt when s is not in it.
std::optional<std::string_view> funnelFindIn(const std::vector<std::string_view>& list, std::string_view s);

}  // namespace krv
