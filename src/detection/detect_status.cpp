// The detection status, the event list, the housekeeping loop and the battery probe.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "detection/detect_manager.h"
#include "detection/detect_time.h"
#include "core/text.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

// One small sysfs attribute, trimmed; nullopt when it cannot be read.
std::optional<std::string> readAttr(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string s(buf, static_cast<size_t>(n));
  s.resize(trimRightSpace(s, jsonSpace).size());
  return s;
}

}  // namespace

bool onBatteryPower(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  bool battery = false, discharging = false, anyLine = false, lineOnline = false;
  for (const auto& n : names) {
    std::string dir = root + "/" + n;
    auto type = readAttr(dir + "/type");
    if (!type) return false;
    if (*type == "Battery") {
      // A battery of a device (a mouse, a phone) says nothing about the computer's power.
      auto scope = readAttr(dir + "/scope");
      if (scope && *scope == "Device") continue;
      battery = true;
      auto status = readAttr(dir + "/status");
      if (!status) return false;
      discharging = discharging || *status == "Discharging";
    } else if (*type == "Mains" || *type == "USB") {
      auto online = readAttr(dir + "/online");
      if (!online) return false;
      anyLine = true;
      lineOnline = lineOnline || *online != "0";
    }
  }
  if (!battery) return false;
  if (anyLine) return !lineOnline;
  return discharging;
}


camState detectManager::overlay(const camRunner& r, camState st) {
  if (st.Status != "running") return st;
  if (r.storm()) st.Reason = "STORM";
  else if (core_->up->clockSkew(r.name())) st.Reason = "CLOCK_SKEW";
  else if (st.ActiveSource == "snapshot" && core_->cpuSlow()) st.Reason = "CPU_SLOW";
  else if (st.ActiveSource == "snapshot" && core_->battery.load()) st.Reason = "BATTERY_SLOW";
  return st;
}

namespace {

OrderedJson camStateJSON(const camState& s) {
  OrderedJson j;
  j["status"] = s.Status;
  j["active_source"] = s.ActiveSource;
  j["reason"] = s.Reason;
  j["last_event_at"] = s.LastEventAt ? OrderedJson(formatRFC3339(*s.LastEventAt)) : OrderedJson(nullptr);
  j["interval_ms"] = s.IntervalMS;
  return j;
}

}  // namespace

OrderedJson detectManager::viewOf(const std::string& name) {
  camSettings cfg = core_->settingsP->camera(name);
  clipState cs = core_->clips->state(name);
  camState st{"off", "none", "", std::nullopt, 0};
  if (cfg.Mode != "off") {
    if (auto r = runnerOf(name)) st = overlay(*r, r->stateCopy());
    else st = {"starting", "none", "", std::nullopt, 0};
  }
  if (st.Reason.empty() && core_->settingsP->isReadOnly()) st.Reason = "READ_ONLY";
  st.LastEventAt = core_->store->lastEventAt(name);
  OrderedJson j;
  j["name"] = name;
  j["mode"] = cfg.Mode;
  j["sensitivity"] = cfg.Sensitivity;
  j["source"] = cfg.Source;
  j["state"] = camStateJSON(st);
  j["clip"] = cfg.Clip;
  j["clip_audio"] = cfg.ClipAudio;
  OrderedJson c;
  c["status"] = cs.status;
  c["reason"] = cs.reason;
  c["codec"] = cs.codec;
  if (!cs.audioLost.empty()) c["audio_lost"] = cs.audioLost;
  j["clip_state"] = c;
  return j;
}

OrderedJson detectManager::status() {
  OrderedJson j;
  j["cloud_upload"] = core_->settingsP->cloudUploadEnabled();
  OrderedJson clips = core_->clips->usage();
  auto id = core_->cloudIdentity();
  j["cloud_available"] = id && id->accepts;
  j["limits"] = OrderedJson{{"snapshot_cameras", kSnapshotSlots}};
  OrderedJson cams = OrderedJson::array();
  for (const auto& r : core_->records()) cams.push_back(viewOf(r.name));
  j["cameras"] = cams;
  j["clips"] = clips;
  return j;
}

std::map<std::string, std::string> detectManager::labels() {
  std::map<std::string, std::string> out;
  for (const auto& r : core_->records()) out[r.name] = r.label.empty() ? r.name : r.label;
  return out;
}

detectManager::eventsPage detectManager::events(const std::string& camera, const std::string& cursor, int64_t limit) {
  auto page = core_->store->list(eventQuery{camera, cursor, limit});
  auto names = labels();
  for (auto& it : page.items) {
    auto l = names.find(it.Camera);
    it.Label = l == names.end() ? std::string() : l->second;
    it.Clip = core_->clips->viewClip(it.ID, it.Clip);
  }
  return {std::move(page.items), std::move(page.next)};
}

void detectManager::sweep() {
  if (!core_->hasApp()) return;
  auto recs = core_->records();
  std::set<std::string> listed;
  for (const auto& r : recs) listed.insert(r.name);
  std::lock_guard lk(mu_);
  if (!started_ || stopped_) return;
  std::vector<std::string> gone;
  for (const auto& [name, r] : runners_)
    if (!listed.count(name) || core_->settingsP->camera(name).Mode == "off") gone.push_back(name);
  for (const auto& n : gone) stopRunnerLocked(n);
  for (const auto& r : recs)
    if (!runners_.count(r.name)) startRunnerLocked(r);
  for (const auto& r : recs) core_->clips->reconcile(r.name);
  for (const auto& n : core_->clips->recorderNames())
    if (!listed.count(n)) core_->clips->reconcile(n);
}

void detectManager::housekeeping(const Context& ctx) {
  auto clk = core_->clk;
  int64_t lastNs = core_->decodeNs.load();
  Duration lastSample = clk->mono();
  Duration lastPower = clk->boot();
  WallTime prevWall = clk->wall();
  Duration prevBoot = clk->boot();
  while (clk->sleep(ctx, kHousekeepPeriod)) {
    // A step of the wall clock, said once: lengths and rules run on the boot clock, only the
    // times stored from now on move with it.
    WallTime wall = clk->wall();
    Duration boot = clk->boot();
    if (auto step = wallClockStep(prevWall, prevBoot, wall, boot))
      logf("детекция: системные часы переставлены на {}; длительности событий и клипов считаются по монотонным часам",
           clockStepText(*step));
    prevWall = wall;
    prevBoot = boot;
    Duration now = clk->mono();
    sweep();
    int64_t ns = core_->decodeNs.load();
    double secs = std::chrono::duration<double>(now - lastSample).count();
    lastSample = now;
    if (secs > 0) core_->cpuStep(now, (static_cast<double>(ns - lastNs) / 1e6) / secs);
    lastNs = ns;
    Duration b = clk->boot();
    if (b - lastPower >= kPowerRecheck) {
      bool on = powerFn_();
      bool was = core_->battery.exchange(on);
      lastPower = b;
      if (on != was) logf("детекция: питание от батареи: {}, интервалы снимков ×{}", on, 2);
    }
  }
}

}  // namespace krv
