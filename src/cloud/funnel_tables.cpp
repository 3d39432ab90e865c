// The funnel's tables and the checks of an event against them.
#include "cloud/funnel_tables.h"

#include <algorithm>
#include <initializer_list>

#include "cloud/funnel.h"
#include "core/text.h"

namespace krv {

namespace {

using sv = std::string_view;
using namespace std::chrono_literals;

constexpr sv kInstaller[] = {"fresh", "reinstall"};
constexpr sv kModes[] = {"service", "app"};

constexpr sv kLangSix[] = {"en", "ru", "de", "es", "fr", "pt"};
constexpr sv kLangOther[] = {"ar", "az", "be", "bg", "bs", "ca", "cnr", "cs", "da", "el", "et", "fi", "ga",
                             "he", "hr", "hu", "hy", "is", "it", "ka", "lb", "lt", "lv", "mk", "mt", "nl",
                             "no", "pl", "rm", "ro", "sk", "sl", "sq", "sr", "sv", "tr", "uk"};
constexpr int64_t kScreenBuckets[] = {5, 10, 30, 60, 300, 1024};

template <size_t N>
std::optional<sv> findIn(const sv (&list)[N], sv s) {
  for (auto x : list)
    if (x == s) return x;
  return std::nullopt;
}

}  // namespace

funnelTables::funnelTables() {
  auto add = [&](sv step, std::initializer_list<sv> outs, std::initializer_list<sv> dets, bool count, bool ui) {
    rows.push_back({step, outs, dets, count, ui, 0});
  };
  auto inst = {kInstaller[0], kInstaller[1]};
  auto modes = {kModes[0], kModes[1]};
  add("stats_consent", {"granted", "enabled"}, {"fresh", "upgrade"}, false, false);
  add("installer_started", {"ok"}, inst, false, false);
  add("installer_completed", {"ok", "tray_launch_failed"}, inst, false, false);
  add("installer_failed",
      {"session_running", "quit_agents_failed", "service_stop_failed", "service_install_failed",
       "service_start_failed"},
      inst, false, false);
  add("installer_cancelled", {"cancelled"}, inst, false, false);
  add("host_started", {"ok", "go2rtc_failed", "webrtc_port_busy"}, modes, false, false);
  add("ui_opened", {"ok"}, modes, false, false);
  add("camera_scan", {"found", "empty"}, {"no_private_if", "no_reply", "wide_mask"}, true, false);
  add("camera_add",
      {"ok", "save_failed", "auth_failed", "no_rtsp_answer", "unreachable", "invalid_input", "go2rtc_down",
       "go2rtc_failed", "data_locked", "cancelled"},
      {"onvif", "rtsp_scan", "manual"}, true, false);
  add("camera_patch",
      {"ok", "save_failed", "auth_failed", "unreachable", "invalid_input", "go2rtc_down", "go2rtc_failed",
       "data_locked"},
      {}, false, false);
  add("camera_stream_view", {"ok", "go2rtc_down", "live", "nosignal", "error"}, {"sub", "main", "full", "tile"},
      true, false);
  add("auth_login",
      {"ok", "invalid_credentials", "mfa_required", "rate_limited", "forbidden", "validation", "app_unsupported",
       "cloud_unavailable", "cloud_error"},
      {}, false, false);
  add("auth_register",
      {"ok", "user_exists", "weak_password", "rate_limited", "forbidden", "validation", "app_unsupported",
       "cloud_unavailable", "cloud_error"},
      {}, false, false);
  add("auth_enroll",
      {"ok", "waiting_email", "host_limit", "replace_online", "replace_failed", "login_expired", "login_failed",
       "validation", "forbidden", "rate_limited", "app_unsupported", "cloud_unavailable", "cloud_error"},
      {}, false, false);
  add("auth_pair_code",
      {"started", "ok", "denied", "expired", "cancelled", "abandoned", "rate_limited", "app_unsupported",
       "cloud_unavailable", "cloud_error"},
      {}, false, false);
  add("open_plans",
      {"ok", "not_linked", "revoked", "forbidden", "unsupported_endpoint", "rate_limited", "invalid_url",
       "cloud_unavailable", "cloud_error"},
      {"plans", "homes", "billing"}, false, false);
  // The interface's steps; their details are checked by validUIFunnelEvent.
  add("lang_screen", {"shown", "skipped", "chosen_same", "chosen_other", "chosen_fallback"}, {}, true, true);
  add("lang_other_open", {"first_run", "menu"}, {}, false, true);
  add("lang_other_select", {"first_run", "menu"}, {}, false, true);
  add("add_screen", {"shown"}, {"first", "empty", "menu", "manual"}, false, true);
  add("camera_kind", {"ip", "cloud_brand", "webcam", "none"}, {}, false, true);
  add("invite_login", {"shown", "clicked", "dismissed"}, {"after_video", "menu", "remote_btn"}, false, true);
  add("open_site", {"ok", "failed"}, {"pair", "download", "help"}, false, true);
  add("sub_screen", {"shown", "clicked"}, {"plans", "topup"}, false, true);
  int k = 0;
  for (auto& r : rows) {
    r.keyBase = k;
    for (auto o : r.outcomes) {
      keyNames.push_back(std::string(r.step) + ":" + std::string(o));
      windows.push_back(Duration::zero());
      k++;
    }
  }
  auto window = [&](sv step, sv outcome, Duration d) { windows[size_t(keyID(step, outcome))] = d; };
  window("ui_opened", "ok", 5min);
  for (auto o : {"ok", "go2rtc_down", "live", "nosignal", "error"}) window("camera_stream_view", o, 10min);
}

const funnelStepRow* funnelTables::row(sv step) const {
  for (auto& r : rows)
    if (r.step == step) return &r;
  return nullptr;
}

int funnelTables::keyID(sv step, sv outcome) const {
  const funnelStepRow* r = row(step);
  if (!r) return -1;
  for (size_t i = 0; i < r->outcomes.size(); i++)
    if (r->outcomes[i] == outcome) return r->keyBase + int(i);
  return -1;
}

const funnelTables& funnelTab() {
  static const funnelTables t;
  return t;
}

const funnelStepRow& funnelRowOfKey(int key) {
  const auto& t = funnelTab();
  for (size_t i = t.rows.size(); i-- > 0;)
    if (t.rows[i].keyBase <= key) return t.rows[i];
  return t.rows.front();
}

sv funnelOutcomeOfKey(int key) {
  const auto& r = funnelRowOfKey(key);
  return r.outcomes[size_t(key - r.keyBase)];
}

std::optional<sv> funnelFindIn(const std::vector<sv>& list, sv s) {
  for (auto x : list)
    if (x == s) return x;
  return std::nullopt;
}

int funnelKeyID(std::string_view step, std::string_view outcome) { return funnelTab().keyID(step, outcome); }

std::string funnelKeyName(int key) {
  const auto& t = funnelTab();
  if (key < 0 || size_t(key) >= t.keyNames.size()) return {};
  return t.keyNames[size_t(key)];
}

std::string_view normalizeFunnelLang(std::string_view s) {
  s = trimSpace(s);
  auto cut = s.find_first_of("-_");
  if (cut != sv::npos) s = s.substr(0, cut);
  if (s.size() > 4) return "other";
  std::string low = asciiLower(s);
  sv l(low);
  if (auto m = findIn(kLangSix, l)) return *m;
  if (auto m = findIn(kLangOther, l)) return *m;
  return "other";
}

std::optional<funnelUIEvent> validUIFunnelEvent(std::string_view step, std::string_view outcome,
                                                std::string_view detail, std::optional<int64_t> count) {
  const funnelStepRow* r = funnelTab().row(step);
  if (!r || !r->ui) return std::nullopt;
  int key = funnelTab().keyID(step, outcome);
  if (key < 0) return std::nullopt;
  funnelUIEvent ev;
  ev.key = key;
  if (count) {
    if (step != "lang_screen" || *count < 0 || *count > 1024) return std::nullopt;
    for (auto b : kScreenBuckets)
      if (b >= *count) {
        ev.count = b;
        break;
      }
  }
  if (step == "lang_screen") {
    if (outcome == "skipped") {
      if (!detail.empty()) return std::nullopt;
    } else if (!detail.empty()) {
      ev.detail = normalizeFunnelLang(detail);
      if (outcome != "shown" && !findIn(kLangSix, ev.detail)) return std::nullopt;
    }
  } else if (step == "lang_other_select") {
    if (detail.empty()) return std::nullopt;
    auto d = findIn(kLangOther, normalizeFunnelLang(detail));
    if (!d) return std::nullopt;
    ev.detail = *d;
  } else if (!detail.empty()) {
    auto d = funnelFindIn(r->details, detail);
    if (!d) return std::nullopt;
    ev.detail = *d;
  }
  return ev;
}

std::string funnelAppVersion(std::string_view v) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool ok = !v.empty() && v.size() <= 32 && alnum(v[0]) &&
            std::all_of(v.begin() + 1, v.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
  return ok ? std::string(v) : std::string("unknown");
}

}  // namespace krv
