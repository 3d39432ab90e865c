#include "cloud/funnel_tables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/funnel.h"

namespace krv {
namespace {

TEST(FunnelUI, ValidationTable) {
  struct {
    const char *step, *outcome, *detail;
    std::optional<int64_t> count;
    bool ok;
    const char* wantDetail = "";
    std::optional<int64_t> wantCount = std::nullopt;
  } cases[] = {
      {"lang_screen", "shown", "pt-BR", 7, true, "pt", 10},
      {"lang_screen", "shown", "  Klingon  ", 0, true, "other", 5},
      {"lang_screen", "shown", "", 1024, true, "", 1024},
      {"lang_screen", "shown", "de_AT", 60, true, "de", 60},
      {"lang_screen", "shown", "uk", 61, true, "uk", 300},
      {"lang_screen", "chosen_same", "xx", {}, false},
      {"lang_screen", "chosen_other", "nl", {}, false},  // not one of the six
      {"lang_screen", "chosen_fallback", "RU", {}, true, "ru"},
      {"lang_screen", "shown", "en", 1025, false},
      {"lang_screen", "shown", "en", -1, false},
      {"lang_screen", "skipped", "en", {}, false},
      {"lang_screen", "skipped", "", 3, true, "", 5},
      {"lang_screen", "bogus", "", {}, false},
      {"lang_other_open", "menu", "", {}, true},
      {"lang_other_open", "menu", "x", {}, false},
      {"lang_other_open", "menu", "", 1, false},
      {"lang_other_select", "first_run", "NL-be", {}, true, "nl"},
      {"lang_other_select", "first_run", "", {}, false},
      {"lang_other_select", "first_run", "en", {}, false},
      {"lang_other_select", "first_run", "zz", {}, false},
      {"add_screen", "shown", "first", {}, true, "first"},
      {"add_screen", "shown", "First", {}, false},
      {"camera_kind", "webcam", "", {}, true},
      {"camera_kind", "webcam", "usb", {}, false},
      {"invite_login", "dismissed", "remote_btn", {}, true, "remote_btn"},
      {"open_site", "ok", "pair", {}, true, "pair"},
      {"open_site", "ok", "pair", 0, false},
      {"sub_screen", "clicked", "topup", {}, true, "topup"},
      {"camera_add", "ok", "manual", {}, false},  // a host step is no interface event
      {"nothing", "shown", "", {}, false},
  };
  for (auto& c : cases) {
    auto got = validUIFunnelEvent(c.step, c.outcome, c.detail, c.count);
    SCOPED_TRACE(std::string(c.step) + "/" + c.outcome + "/" + c.detail);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->detail, c.wantDetail);
    EXPECT_EQ(got->count, c.wantCount);
  }
}

}  // namespace
}  // namespace krv
