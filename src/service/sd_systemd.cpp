// org.freedesktop.systemd1 over sd-bus: the one connection type behind `systemdConn`, and the
// service-state query every other process asks through `serviceQuery`.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>

#include "service/service_cmd.h"

namespace krv {

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIf = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIf = "org.freedesktop.systemd1.Service";

// An sd-bus failure as our error. A reply's D-Bus error keeps its name as the code (libsystemd's
// errno for a name is loose: ...Error.Failed maps to EACCES, so only the name tells a refusal);
// a local failure keeps its errno.
Error busError(std::string_view what, const sd_bus_error* e, int r) {
  if (e && sd_bus_error_is_set(e)) {
    std::string text = e->message && *e->message ? e->message : e->name;
    return Error::coded(e->name, fmt::format("{}: {}", what, text));
  }
  return Error::os(r < 0 ? -r : EIO, what);
}

struct busErrorGuard {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~busErrorGuard() { sd_bus_error_free(&e); }
};
struct msgGuard {
  sd_bus_message* m = nullptr;
  ~msgGuard() { sd_bus_message_unref(m); }
};

class busConn final : public systemdConn {
 public:
  explicit busConn(sd_bus* b) : bus_(b) {}
  ~busConn() override { sd_bus_flush_close_unref(bus_); }
  busConn(const busConn&) = delete;
  busConn& operator=(const busConn&) = delete;

  Result<unitProps> unit(std::string_view name) override {
    std::string n(name);
    busErrorGuard e;
    msgGuard reply;
    int r = sd_bus_call_method(bus_, kDest, kPath, kManager, "LoadUnit", &e.e, &reply.m, "s", n.c_str());
    if (r < 0) return fail(busError("служба " + n, &e.e, r));
    const char* path = nullptr;
    r = sd_bus_message_read(reply.m, "o", &path);
    if (r < 0) return fail(busError("служба " + n, nullptr, r));
    std::string obj = path;
    unitProps p;
    auto state = [&](const Error& err) { return fail(Error::wrap("состояние службы", err).setId(errUnitState)); };
    if (auto s = stringProp(obj, kUnitIf, "LoadState")) p.loadState = *s;
    else return state(s.error());
    if (p.loadState == "not-found") return p;
    if (auto s = stringProp(obj, kUnitIf, "ActiveState")) p.activeState = *s;
    else return state(s.error());
    if (auto s = stringProp(obj, kUnitIf, "SubState")) p.subState = *s;
    else return state(s.error());
    if (auto j = jobProp(obj)) p.jobQueued = *j;
    else return state(j.error());
    if (auto v = basicProp<uint32_t>(obj, kServiceIf, "MainPID", "u")) p.mainPID = *v;
    else return state(v.error());
    if (auto v = basicProp<int32_t>(obj, kServiceIf, "ExecMainCode", "i")) p.execMainCode = *v;
    else return state(v.error());
    if (auto v = basicProp<int32_t>(obj, kServiceIf, "ExecMainStatus", "i")) p.execMainStatus = *v;
    else return state(v.error());
    if (auto v = execStartProp(obj)) p.execStart = std::move(*v);
    else return state(v.error());
    return p;
  }

  Status startUnit(std::string_view name) override { return unitJob("StartUnit", name); }
  Status stopUnit(std::string_view name) override { return unitJob("StopUnit", name); }

  Status reload() override {
    busErrorGuard e;
    int r = sd_bus_call_method(bus_, kDest, kPath, kManager, "Reload", &e.e, nullptr, "");
    if (r < 0) return fail(busError("Reload", &e.e, r));
    return {};
  }

  Status enableUnitFiles(std::string_view name) override {
    std::string n(name);
    busErrorGuard e;
    msgGuard call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, kDest, kPath, kManager, "EnableUnitFiles");
    if (r >= 0) r = sd_bus_message_append(call.m, "as", 1, n.c_str());
    // Not for this boot only; replace links that point elsewhere.
    if (r >= 0) r = sd_bus_message_append(call.m, "bb", 0, 1);
    if (r < 0) return fail(busError("EnableUnitFiles", nullptr, r));
    r = sd_bus_call(bus_, call.m, 0, &e.e, nullptr);
    if (r < 0) return fail(busError("EnableUnitFiles", &e.e, r));
    return {};
  }

  Status disableUnitFiles(std::string_view name) override {
    std::string n(name);
    busErrorGuard e;
    msgGuard call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, kDest, kPath, kManager, "DisableUnitFiles");
    if (r >= 0) r = sd_bus_message_append(call.m, "as", 1, n.c_str());
    if (r >= 0) r = sd_bus_message_append(call.m, "b", 0);
    if (r < 0) return fail(busError("DisableUnitFiles", nullptr, r));
    r = sd_bus_call(bus_, call.m, 0, &e.e, nullptr);
    if (r < 0) return fail(busError("DisableUnitFiles", &e.e, r));
    return {};
  }

 private:
  Status unitJob(const char* method, std::string_view name) {
    std::string n(name);
    busErrorGuard e;
    int r = sd_bus_call_method(bus_, kDest, kPath, kManager, method, &e.e, nullptr, "ss", n.c_str(), "replace");
    if (r < 0) return fail(busError(method, &e.e, r));
    return {};
  }

  Result<std::string> stringProp(const std::string& obj, const char* iface, const char* prop) {
    busErrorGuard e;
    char* s = nullptr;
    int r = sd_bus_get_property_string(bus_, kDest, obj.c_str(), iface, prop, &e.e, &s);
    if (r < 0) return fail(busError(prop, &e.e, r));
    std::string out = s ? s : "";
    free(s);
    return out;
  }

  template <class T>
  Result<T> basicProp(const std::string& obj, const char* iface, const char* prop, const char* sig) {
    busErrorGuard e;
    msgGuard reply;
    int r = sd_bus_get_property(bus_, kDest, obj.c_str(), iface, prop, &e.e, &reply.m, sig);
    if (r < 0) return fail(busError(prop, &e.e, r));
    T v{};
    r = sd_bus_message_read(reply.m, sig, &v);
    if (r < 0) return fail(busError(prop, nullptr, r));
    return v;
  }

  Result<bool> jobProp(const std::string& obj) {
    busErrorGuard e;
    msgGuard reply;
    int r = sd_bus_get_property(bus_, kDest, obj.c_str(), kUnitIf, "Job", &e.e, &reply.m, "(uo)");
    if (r < 0) return fail(busError("Job", &e.e, r));
    uint32_t id = 0;
    const char* path = nullptr;
    r = sd_bus_message_read(reply.m, "(uo)", &id, &path);
    if (r < 0) return fail(busError("Job", nullptr, r));
    return id != 0;
  }

  // The argv of the first command of ExecStart (a(sasbttttuii)).
  Result<std::vector<std::string>> execStartProp(const std::string& obj) {
    busErrorGuard e;
    msgGuard reply;
    int r = sd_bus_get_property(bus_, kDest, obj.c_str(), kServiceIf, "ExecStart", &e.e, &reply.m, "a(sasbttttuii)");
    if (r < 0) return fail(busError("ExecStart", &e.e, r));
    std::vector<std::string> argv;
    r = sd_bus_message_enter_container(reply.m, 'a', "(sasbttttuii)");
    if (r < 0) return fail(busError("ExecStart", nullptr, r));
    r = sd_bus_message_enter_container(reply.m, 'r', "sasbttttuii");
    if (r == 0) return argv;  // no command
    if (r < 0) return fail(busError("ExecStart", nullptr, r));
    const char* path = nullptr;
    char** strv = nullptr;
    r = sd_bus_message_read(reply.m, "s", &path);
    if (r >= 0) r = sd_bus_message_read_strv(reply.m, &strv);
    if (r < 0) return fail(busError("ExecStart", nullptr, r));
    for (char** s = strv; s && *s; ++s) {
      argv.emplace_back(*s);
      free(*s);
    }
    free(strv);
    return argv;
  }

  sd_bus* bus_;
};

}  // namespace

// The errors of reaching the manager say first whether systemd runs at all: a machine booted
// without it has no system bus, or one with nobody owning the manager's name.
Result<std::unique_ptr<systemdConn>> openSystemd() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r == -ENOENT || r == -ECONNREFUSED)
    return fail(Error::withCause("systemd не запущен: системной шины D-Bus нет", Error::os(-r, "системная шина D-Bus")));
  if (r < 0) return fail(Error::wrap("systemd недоступен", Error::os(-r, "системная шина D-Bus")));
  auto conn = std::make_unique<busConn>(bus);
  busErrorGuard e;
  msgGuard reply;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &e.e, &reply.m, "s", kDest);
  int owned = 0;
  if (r >= 0) r = sd_bus_message_read(reply.m, "b", &owned);
  if (r < 0) return fail(Error::wrap("systemd недоступен", busError("системная шина D-Bus", &e.e, r)));
  if (!owned) return fail(Error::coded("org.freedesktop.DBus.Error.NameHasNoOwner",
                                       "systemd не запущен: на системной шине D-Bus нет менеджера служб"));
  return std::unique_ptr<systemdConn>(std::move(conn));
}

svcReport queryServiceState() {
  svcReport rep;
  auto conn = openSystemd();
  if (!conn) {
    rep.err = conn.error();
    return rep;
  }
  auto props = (*conn)->unit(serviceUnitName);
  if (!props) {
    rep.err = props.error();
    // Loaded but its state unreadable: registered, not running.
    rep.info.Registered = props.error().is(errUnitState);
    return rep;
  }
  rep.info = infoFromUnit(*props);
  return rep;
}

}  // namespace krv
