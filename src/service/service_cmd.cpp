// The `service` command: install, start, stop, uninstall, reset-owner and quit-agents over the
// system's service manager. Each run reads the manager and the unit afresh and exits.
#include "service/service_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <variant>
#include <optional>
#include <thread>

#include "clipstore/data_tree.h"
#include "core/datadir.h"
#include "core/files.h"
#include "core/flagword.h"
#include "service/owner.h"
#include "service/pipe_client.h"
#include "service/service_host.h"
#include "service/service_tools.h"
#include "update/update_entry.h"

namespace krv {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kUsage =
    "использование: korvane-host service install|uninstall|start|stop|reset-owner|quit-agents";
constexpr std::string_view kInstallUsage =
    "Использование: korvane-host service install [флаги]\n"
    "  -update-base <текст>\n    \tбаза проверки обновлений: https://хост или http://127.0.0.1:порт\n"
    "  -webrtc-port <число>\n    \tпорт WebRTC go2rtc (1-65535)\n";
constexpr std::string_view kFirewallNote =
    "service: правило брандмауэра для go2rtc не ведётся: межсетевой экран этой системы Korvane не настраивает";

int failLine(svcDeps& d, std::string_view what, const Error& e) {
  if (isAccessDenied(e)) *d.errw << "service: " << what << ": отказано в доступе — запустите от имени администратора.\n";
  else *d.errw << "service: " << what << ": " << e.message() << "\n";
  return 1;
}

std::string unitPath(const svcDeps& d) { return joinPath(d.unitDir, serviceUnitName); }
std::string sysusersPath(const svcDeps& d) { return joinPath(d.sysusersDir, "korvane-host.conf"); }

// The data root as systemd-sysusers sees it (under its root), whose owner's uid a new account
// takes when free: data that an uninstall kept stays the account's after a new install.
std::string uidSource(const svcDeps& d) {
  if (d.sysusersRoot.empty()) return d.dataDir;
  const std::string root = cleanPath(d.sysusersRoot);
  if (d.dataDir.starts_with(root + "/")) return d.dataDir.substr(root.size());
  return "-";
}

// The account goes only when install made it, and before the file that says so: a removal that
// failed is tried again by the next uninstall.
int uninstallAccount(svcDeps& d) {
  auto text = readFileCapped(sysusersPath(d), 1 << 16);
  if (!text) {
    if (text.error().isErrno(ENOENT)) return 0;
    return failLine(d, "удаление учётной записи", text.error());
  }
  const bool made = sysusersMadeAccount(*text);
  if (made && d.accountExists()) {
    if (auto st = d.removeAccount(); !st) return failLine(d, "удаление учётной записи", st.error());
    *d.out << "учётная запись korvane удалена\n";
  } else if (!made && d.accountExists()) {
    *d.out << "учётная запись korvane оставлена: её создала не установка службы\n";
  }
  if (::unlink(sysusersPath(d).c_str()) != 0 && errno != ENOENT) {
    int err = errno;  // before the path is built again
    return failLine(d, "удаление учётной записи", Error::os(err, sysusersPath(d)));
  }
  return 0;
}

// The state number the texts show: 1 stopped, 2 starting, 3 stopping, 4 running.
int stateNumber(const unitProps& p) {
  if (unitStopped(p)) return 1;
  if (p.activeState == "deactivating") return 3;
  if (p.activeState == "active" || p.activeState == "reloading") return 4;
  return 2;
}

// Polls the unit until it runs (or shows stopped, which ends the wait at once) or until it is
// stopped; false when the limit passed first. `last` keeps the last answer read.
bool waitState(svcDeps& d, systemdConn& c, bool running, milliseconds limit, unitProps& last) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto p = c.unit(serviceUnitName)) {
      last = *p;
      if (running) {
        if (p->activeState == "active" && !p->jobQueued) return true;
        if (unitStopped(*p)) return false;
      } else if (unitStopped(*p)) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(d.pollEvery);
  }
}

struct opened {
  std::unique_ptr<systemdConn> conn;
  unitProps props;
};

// The installed service for "start" and "stop"; an exit code when there is none.
std::variant<opened, int> openExisting(svcDeps& d) {
  auto c = d.connect();
  if (!c) return failLine(d, "менеджер служб", c.error());
  auto p = (*c)->unit(serviceUnitName);
  if (!p) return failLine(d, "служба", p.error());
  if (p->loadState == "not-found") {
    *d.errw << "service: служба " << kServiceName << " не установлена\n";
    return 1;
  }
  return opened{std::move(*c), std::move(*p)};
}

int stopService(svcDeps& d, systemdConn& c) {
  if (auto st = c.stopUnit(serviceUnitName); !st) return failLine(d, "остановка службы", st.error());
  unitProps last;
  if (!waitState(d, c, false, d.stopWait, last)) {
    *d.errw << "service: служба не остановилась вовремя\n";
    return 1;
  }
  return 0;
}

int cmdStart(svcDeps& d) {
  auto o = openExisting(d);
  if (auto* code = std::get_if<int>(&o)) return *code;
  auto& svc = std::get<opened>(o);
  if (auto st = svc.conn->startUnit(serviceUnitName); !st) return failLine(d, "запуск службы", st.error());
  unitProps last = svc.props;
  if (waitState(d, *svc.conn, true, d.startWait, last)) {
    *d.out << "служба запущена\n";
    return 0;
  }
  *d.errw << fmt::format(
      "service: служба не запустилась (состояние {}, код {}/{}); подробности — logs/host.log в каталоге данных\n",
      stateNumber(last), last.execMainCode, last.execMainStatus);
  return 1;
}

int cmdStop(svcDeps& d) {
  auto o = openExisting(d);
  if (auto* code = std::get_if<int>(&o)) return *code;
  if (int code = stopService(d, *std::get<opened>(o).conn); code != 0) return code;
  *d.out << "служба остановлена\n";
  return 0;
}

int cmdUninstall(svcDeps& d) {
  auto c = d.connect();
  if (!c) return failLine(d, "менеджер служб", c.error());
  auto p = (*c)->unit(serviceUnitName);
  if (!p) return failLine(d, "служба", p.error());
  if (p->loadState == "not-found") {
    *d.out << "служба " << kServiceName << " не установлена\n";
  } else {
    if (int code = stopService(d, **c); code != 0) return code;
    if (auto st = (*c)->disableUnitFiles(serviceUnitName); !st) return failLine(d, "удаление службы", st.error());
    if (::unlink(unitPath(d).c_str()) != 0 && errno != ENOENT) {
      int err = errno;  // before the path is built again
      return failLine(d, "удаление службы", Error::os(err, unitPath(d)));
    }
    if (auto st = (*c)->reload(); !st) return failLine(d, "удаление службы", st.error());
    bool gone = false;
    auto end = std::chrono::steady_clock::now() + d.goneWait;
    for (;;) {
      auto q = (*c)->unit(serviceUnitName);
      if (q && q->loadState == "not-found") {
        gone = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(d.pollEvery);
    }
    if (gone) *d.out << "служба " << kServiceName << " удалена\n";
    else
      *d.out << "служба " << kServiceName
             << " помечена на удаление: systemd уберёт её, когда её перестанут держать другие юниты и задания "
                "(systemctl status "
             << serviceUnitName << ")\n";
  }
  // The kept data goes to root, and the clips in the owner's folders to their owner, before the
  // account goes: the next system account may get the freed uid, and must find nothing of it.
  if (auto st = d.releaseClips ? d.releaseClips(d.dataDir) : Status{}; !st) return failLine(d, "папка клипов", st.error());
  for (const std::string& dir : {d.dataDir, d.sealKeyDir})
    if (auto st = d.keepData ? d.keepData(dir) : Status{}; !st) return failLine(d, "каталог данных", st.error());
  if (int code = uninstallAccount(d); code != 0) return code;
  *d.errw << kFirewallNote << "\n";
  *d.out << "данные остались в " << d.dataDir << ", ключ шифрования службы — в " << d.sealKeyDir
         << " (удаляются вручную)\n";
  return 0;
}

int cmdResetOwner(svcDeps& d) {
  if (auto st = d.resetOwner(d.dataDir); !st) return failLine(d, "сброс владельца", st.error());
  *d.out << "владелец сброшен: им станет следующий, кто явно нажмёт «Открыть»\n";
  return 0;
}

int cmdQuitAgents(svcDeps& d) {
  auto exe = d.exePath();
  if (!exe) return failLine(d, "путь exe", exe.error());
  std::vector<std::string> targets{*exe};
  uint32_t servicePID = 0;
  bool running = false;
  if (auto c = d.connect()) {
    if (auto p = (*c)->unit(serviceUnitName); p && p->loadState != "not-found") {
      if (!unitStopped(*p)) {
        running = true;
        servicePID = p->mainPID;
      }
      if (auto reg = registeredExe(p->execStart); !reg.empty() && reg != *exe) targets.push_back(reg);
    }
  }
  if (running && d.quitViaChannel) {
    if (auto st = d.quitViaChannel(); !st)
      *d.errw << "service: канал службы: " << st.error().message() << " (завершаю агентов принудительно)\n";
  }
  // A window runs as the window executable beside the program's.
  for (size_t i = 0, n = targets.size(); i < n; ++i) {
    auto slash = targets[i].rfind('/');
    if (slash != std::string::npos) targets.push_back(targets[i].substr(0, slash + 1) + kWindowExe);
  }
  const uint32_t self = uint32_t(::getpid());
  auto list = d.procs.List();
  if (!list) return failLine(d, "перечень процессов", list.error());
  auto agents = agentsToKill(*list, targets, servicePID, self);
  if (agents.empty()) {
    *d.out << "агентов нет\n";
    return 0;
  }
  for (const auto& a : agents)
    if (auto st = d.procs.Terminate(a.PID, a.Image, d.killWait); !st)
      *d.errw << "service: PID " << a.PID << ": " << st.error().message() << "\n";
  list = d.procs.List();
  if (!list) return failLine(d, "перечень процессов", list.error());
  agents = agentsToKill(*list, targets, servicePID, self);
  if (agents.empty()) {
    *d.out << "агентов нет\n";
    return 0;
  }
  for (const auto& a : agents) *d.out << "занят процессом " << a.Image << " (PID " << a.PID << ")\n";
  return 1;
}

// The flags of "install"; nullopt after a usage error (its text already written).
struct installArgs {
  std::optional<std::string> updateBase;
  std::optional<int> webrtcPort;
};

std::optional<installArgs> parseInstall(svcDeps& d, std::span<const std::string> args) {
  installArgs r;
  auto bad = [&](const std::string& msg) -> std::optional<installArgs> {
    *d.errw << msg << "\n" << kInstallUsage;
    return std::nullopt;
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    const flagWord w = splitFlagWord(s);
    if (w.end) {
      ++i;
      break;
    }
    if (w.bad) return bad("неверная запись флага: " + std::string(s));
    ++i;
    const std::string_view name = w.name;
    std::optional<std::string_view> value = w.value;
    if (name != "update-base" && name != "webrtc-port") return bad("неизвестный флаг: -" + std::string(name));
    std::string flagName = "-";
    flagName += name;
    if (!value) {
      if (i >= args.size()) return bad("флагу нужно значение: " + flagName);
      value = args[i++];
    }
    if (name == "update-base") {
      r.updateBase = std::string(*value);
    } else {
      long long n = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || p != value->data() + value->size() || value->empty() || n < INT32_MIN || n > INT32_MAX)
        return bad("недопустимое значение \"" + std::string(*value) + "\" для флага " + flagName);
      r.webrtcPort = int(n);
    }
  }
  if (i < args.size()) return std::nullopt;  // a word left over: usage error without a text
  return r;
}

int cmdInstall(svcDeps& d, std::span<const std::string> args) {
  auto a = parseInstall(d, args);
  if (!a) return 2;
  if (a->updateBase) {
    if (auto st = validateUpdateBase(*a->updateBase); !st) {
      *d.errw << st.error().message() << "\n";
      return 2;
    }
  }
  if (a->webrtcPort && (*a->webrtcPort < 1 || *a->webrtcPort > 65535)) {
    *d.errw << "--webrtc-port: нужен порт 1-65535\n";
    return 2;
  }
  auto exe = d.exePath();
  if (!exe) return failLine(d, "путь exe", exe.error());
  // The manager before anything is made: an install that cannot reach it leaves nothing behind.
  auto c = d.connect();
  if (!c) return failLine(d, "менеджер служб", c.error());
  auto p = (*c)->unit(serviceUnitName);
  if (!p) return failLine(d, p.error().is(errUnitState) ? "чтение настроек службы" : "служба", p.error());
  const bool exists = p->loadState != "not-found";
  // The data directory before the account: a refused install makes nothing. The check trusts
  // the service's account as an owner: the one that exists, else the one sysusers is about to
  // make, which takes the uid of a data root that an uninstall left owned by a freed uid.
  const bool accountBefore = d.accountExists();
  const std::string sidBefore = accountBefore ? d.serviceSID() : (d.freeOwnerSID ? d.freeOwnerSID(d.dataDir) : "");
  if (auto st = d.checkData(d.dataDir, sidBefore); !st) return failLine(d, "каталог данных", st.error());
  // Then the account. Debian 12 ships no /etc/sysusers.d.
  if (auto st = ensureConfigFolder(d.sysusersDir, 0755); !st) return failLine(d, "создание службы", st.error());
  // An account this install makes (or an earlier one made) is marked as made: uninstall removes
  // only such an account.
  auto prior = readFileCapped(sysusersPath(d), 1 << 16);
  const bool made = (prior && sysusersMadeAccount(*prior)) || !accountBefore;
  if (auto st = writeFileAtomicMode(sysusersPath(d), sysusersText(uidSource(d), made), 0644); !st)
    return failLine(d, "создание службы", st.error());
  if (auto st = d.sysusers(sysusersPath(d)); !st) return failLine(d, "создание службы", st.error());
  // Once more with the account as made (its uid is known only now).
  const std::string sid = d.serviceSID();
  if (auto st = d.checkData(d.dataDir, sid); !st) return failLine(d, "каталог данных", st.error());
  serviceFlags flags;
  if (exists) flags = parseImagePath(p->execStart);
  if (a->updateBase) flags.updateBase = *a->updateBase;
  if (a->webrtcPort) flags.webrtcPort = *a->webrtcPort;
  const char* step = exists ? "настройка службы" : "создание службы";
  if (auto st = ensureConfigFolder(d.unitDir, 0755); !st) return failLine(d, step, st.error());
  if (auto st = writeFileAtomicMode(unitPath(d), unitFileText(imagePath(*exe, flags)), 0644); !st)
    return failLine(d, step, st.error());
  if (auto st = (*c)->reload(); !st) return failLine(d, step, st.error());
  if (auto st = (*c)->enableUnitFiles(serviceUnitName); !st) return failLine(d, step, st.error());
  if (auto st = d.ensureData(d.dataDir, sid, true); !st) return failLine(d, "каталог данных", st.error());
  *d.errw << kFirewallNote << "\n";
  *d.out << "служба " << kServiceName << " установлена; запустите её: korvane-host service start\n";
  return 0;
}

#ifdef KRV_TEST_BUILD
std::string testPlace(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  return v && *v ? std::string(v) : std::string(fallback);
}
#else
std::string testPlace(const char*, std::string_view fallback) { return std::string(fallback); }
#endif

}  // namespace

std::vector<procEntry> agentsToKill(std::span<const procEntry> all, std::span<const std::string> targets,
                                    uint32_t servicePID, uint32_t selfPID) {
  std::vector<procEntry> out;
  for (const auto& p : all) {
    if (p.PID == 0 || p.PID == selfPID) continue;
    if (servicePID != 0 && (p.PID == servicePID || p.Session == servicePID)) continue;
    for (const auto& t : targets)
      if (!t.empty() && p.Image == t) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

svcDeps realSvcDeps() {
  svcDeps d;
  d.connect = openSystemd;
  d.exePath = [] { return ownExePath(); };
  d.dataDir = serviceDataDir();
  d.unitDir = testPlace("KRV_TEST_UNIT_DIR", "/etc/systemd/system");
  d.sysusersDir = testPlace("KRV_TEST_SYSUSERS_DIR", "/etc/sysusers.d");
  d.sysusersRoot = testPlace("KRV_TEST_SYSUSERS_ROOT", "");
  d.sysusers = [root = d.sysusersRoot](const std::string& file) { return runSysusers(file, root); };
  d.accountExists = [root = d.sysusersRoot] { return serviceAccountExists(root); };
  d.removeAccount = [root = d.sysusersRoot] { return removeServiceAccount(root); };
  d.sealKeyDir = dirName(serviceSealKeyPath());
  d.ensureData = [](const std::string& dir, std::string_view sid, bool create) {
    return ensureDataDir(dir, sid, create, {});
  };
  d.checkData = [](const std::string& dir, std::string_view sid) { return checkDataRoot(dir, sid); };
  d.freeOwnerSID = [root = d.sysusersRoot](const std::string& dir) { return freeOwnerSID(dir, root); };
  d.keepData = handTreeToRoot;
  d.releaseClips = [root = d.sysusersRoot](const std::string& dir) { return releaseServiceClips(dir, root); };
  d.serviceSID = [] { return serviceSIDString(kServiceName); };
  d.resetOwner = resetOwner;
  d.procs = procfsProcs();
  d.quitViaChannel = quitAgentsViaChannel;
  d.out = &std::cout;
  d.errw = &std::cerr;
  return d;
}

int runServiceCmdWith(std::span<const std::string> args, svcDeps& d) {
  if (args.empty()) {
    *d.errw << kUsage << "\n";
    return 2;
  }
  const std::string& verb = args[0];
  auto rest = args.subspan(1);
  if (verb == "install") return cmdInstall(d, rest);
  static const std::pair<std::string_view, int (*)(svcDeps&)> noArgs[] = {
      {"start", cmdStart},         {"stop", cmdStop},
      {"uninstall", cmdUninstall}, {"reset-owner", cmdResetOwner},
      {"quit-agents", cmdQuitAgents},
  };
  for (const auto& [name, fn] : noArgs) {
    if (verb != name) continue;
    if (!rest.empty()) {
      *d.errw << "service " << verb << ": аргументов нет\n";
      return 2;
    }
    return fn(d);
  }
  *d.errw << "service: неизвестная подкоманда " << quoted(verb) << "\n";
  return 2;
}

int runServiceCmd(std::span<const std::string> args) {
  svcDeps d = realSvcDeps();
  return runServiceCmdWith(args, d);
}

}  // namespace krv
