#include "app/cmdline.h"

#include <charconv>
#include <ostream>
#include <variant>

#include "cloud/apibase.h"
#include "core/datadir.h"
#include "core/flagword.h"
#include "update/update_entry.h"

namespace krv {

namespace {

using flagTarget = std::variant<std::string cmdFlags::*, bool cmdFlags::*, int cmdFlags::*>;

struct flagDef {
  std::string_view name;
  flagTarget target;
  std::string_view help;
};

constexpr std::string_view dataDirHelp =
    "каталог данных (по умолчанию $LOCALAPPDATA/korvane-host; вне Windows — $XDG_CONFIG_HOME/korvane-host)";

// In definition order, which is also the order of the usage text.
const flagDef flagTable[] = {
    {"addr", &cmdFlags::addr, "адрес сервера (только loopback)"},
    {"web", &cmdFlags::web, "только сервер + браузер, без окна"},
    {"no-browser", &cmdFlags::noBrowser, "не открывать браузер"},
    {"go2rtc-addr", &cmdFlags::go2rtcAddr, "адрес API go2rtc (только loopback)"},
    {"dev-cameras", &cmdFlags::devCameras,
     "dev-режим: JSON с камерами (путь или default — korvane-host/dev-cameras.json в $LOCALAPPDATA "
     "или $XDG_CONFIG_HOME); без флага файлы камер не читаются"},
    {"data-dir", &cmdFlags::dataDir, dataDirHelp},
    {"api-base", &cmdFlags::apiBase, "адрес облака (http:// только для loopback)"},
    {"require-login", &cmdFlags::requireLogin,
     "требовать вход в аккаунт до просмотра, даже если облако этого не требует (проверка в режиме allowlist)"},
    {"password-login", &cmdFlags::passwordLogin,
     "показывать вход почтой и паролем, даже если облако не вернуло password_login (разработка и проверка)"},
    {"webrtc-port", &cmdFlags::webrtcPort, "порт WebRTC go2rtc для удалённого просмотра (1-65535, TCP и UDP)"},
    {"stun-url", &cmdFlags::stunURL, "STUN-сервер для удалённого просмотра (пусто - без STUN)"},
    {"max-main", &cmdFlags::maxMain, "одновременных удалённых main-сессий (1-2; как SIGNAL_MAX_MAIN_PER_HOST облака)"},
    {"print-session-url", &cmdFlags::printSessionURL,
     "напечатать в stdout одноразовый адрес входа в UI (для проверок; в журнал не пишется)"},
    {"background", &cmdFlags::background, "старт без окна, только трей (так запускается автозапуск)"},
    {"quit", &cmdFlags::quit,
     "попросить экземпляр с этим --data-dir выйти и дождаться (до 15 с; 0 - вышел или не был запущен, 4 - не "
     "дождались)"},
    {"window-only", &cmdFlags::windowOnly, "внутренний: только окно WebKitGTK, адрес сессии читается из stdin"},
    {"tray", &cmdFlags::tray,
     "трей-агент установленной сборки: значок и окно в сеансе пользователя, ядро работает в службе KorvaneHost"},
    {"open", &cmdFlags::open, "с --tray: сразу открыть окно"},
    {"restore", &cmdFlags::restore, "с --tray: возврат после обновления (игнорирует выключенный автозапуск при входе)"},
    {"funnel-test", &cmdFlags::funnelTest, "пометить события воронки этого запуска как тестовые (is_test)"},
    {"update-base", &cmdFlags::updateBase,
     "база проверки обновлений: https://хост или http://127.0.0.1:порт (в службе задаётся только при установке)"},
};

const flagDef* findFlag(std::string_view name) {
  for (const auto& f : flagTable)
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<int> parseInt(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

parsedFlags parseFlags(std::span<const std::string> args) {
  parsedFlags r;
  auto bad = [&](std::string msg) {
    r.status = parseStatus::bad;
    r.error = std::move(msg);
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    const flagWord w = splitFlagWord(s);
    if (w.end) break;
    if (w.bad) return bad("неверная запись флага: " + std::string(s));
    ++i;
    const std::string_view name = w.name;
    std::optional<std::string_view> value = w.value;
    const flagDef* def = findFlag(name);
    if (!def) {
      if (name == "h" || name == "help") {
        r.status = parseStatus::help;
        return r;
      }
      return bad("неизвестный флаг: -" + std::string(name));
    }
    // Built in two steps: `"-" + text` trips GCC 12's false -Wrestrict (its bug 105651).
    std::string flagName = "-";
    flagName += name;
    if (auto b = std::get_if<bool cmdFlags::*>(&def->target)) {
      bool v = true;
      if (value) {
        auto pv = parseBool(*value);
        if (!pv) return bad("недопустимое значение \"" + std::string(*value) + "\" для флага " + flagName);
        v = *pv;
      }
      r.flags.*(*b) = v;
    } else {
      if (!value) {
        if (i >= args.size()) return bad("флагу нужно значение: " + flagName);
        value = args[i++];
      }
      if (auto t = std::get_if<std::string cmdFlags::*>(&def->target)) {
        r.flags.*(*t) = std::string(*value);
      } else {
        auto n = parseInt(*value);
        if (!n) return bad("недопустимое значение \"" + std::string(*value) + "\" для флага " + flagName);
        r.flags.*std::get<int cmdFlags::*>(def->target) = *n;
      }
    }
    r.flags.given.emplace(name);
  }
  return r;
}

std::string usageText(std::string_view program) {
  const cmdFlags defaults;
  std::string out = fmt::format("Использование: {} [флаги]\n       {} service …\nФлаги (с одним или двумя дефисами):\n",
                                program, program);
  for (const auto& f : flagTable) {
    std::string line = fmt::format("  -{}", f.name);
    std::string def;
    if (auto t = std::get_if<std::string cmdFlags::*>(&f.target)) {
      line += " <текст>";
      if (!(defaults.*(*t)).empty()) def = fmt::format(" (по умолчанию \"{}\")", defaults.*(*t));
    } else if (auto n = std::get_if<int cmdFlags::*>(&f.target)) {
      line += " <число>";
      def = fmt::format(" (по умолчанию {})", defaults.*(*n));
    }
    out += line + "\n    \t" + std::string(f.help) + def + "\n";
  }
  return out;
}

Status validateRemoteFlags(int port, std::string_view stun, int maxMain) {
  if (port < 1 || port > 65535) return failf("--webrtc-port: нужен порт 1-65535");
  if (maxMain != 1 && maxMain != 2) return failf("--max-main: допустимо 1 или 2");
  if (stun.empty()) return {};
  if (!stun.starts_with("stun:") && !stun.starts_with("stuns:")) return failf("--stun-url: нужен адрес вида stun:host:port");
  // Byte-wise over UTF-8: every byte of a multi-byte character is above 0x7f, so rejecting
  // bytes up to the space, the quotes, the backslash and DEL is the same test per character.
  for (unsigned char c : stun)
    if (c <= 32 || c == '"' || c == '\'' || c == '\\' || c == 127) return failf("--stun-url: недопустимые символы в адресе");
  return {};
}

appFlags toAppFlags(const cmdFlags& f, const std::string& apiBase) {
  appFlags a;
  a.addr = f.addr;
  a.dev = f.devCameras;
  a.dataDir = f.dataDir;
  a.apiBase = apiBase;
  a.web = f.web;
  a.noBrowser = f.noBrowser;
  a.requireLogin = f.requireLogin;
  a.passwordLogin = f.passwordLogin;
  a.printSessionURL = f.printSessionURL;
  a.background = f.background;
  a.funnelTest = f.funnelTest;
  return a;
}

cmdOutcome runCommandLine(std::string_view program, std::span<const std::string> args, const modeCalls& calls,
                          const cmdIO& io) {
  // Subcommands: the first argument only, exact and case-sensitive.
  if (!args.empty()) {
    const std::string& first = args[0];
    auto rest = args.subspan(1);
    if (first == "service") return {calls.serviceCmd(rest), runMode::serviceCmd};
    if (first == "update-launch") return {calls.updateLaunch(rest), runMode::updateLaunch};
    if (first == "update-wait") return {calls.updateWait(rest), runMode::updateWait};
    if (first == "funnel") {
      io.err << "funnel: подкоманда удалена в 0.5.0 (события установщика не отправляются)\n";
      return {2, runMode::funnelRemoved};
    }
  }

  parsedFlags parsed = parseFlags(args);
  if (parsed.status == parseStatus::bad) {
    io.err << parsed.error << "\n" << usageText(program);
    return {2, runMode::badFlags};
  }
  if (parsed.status == parseStatus::help) {
    io.out << usageText(program);
    return {0, runMode::help};
  }
  const cmdFlags& f = parsed.flags;

  // The process-wide settings, written once here before anything runs.
  go2rtcListenAddr = f.go2rtcAddr;
  webrtcPort = f.webrtcPort;
  stunURL = f.stunURL;
  maxMainSessions = f.maxMain;
  updateBase = f.updateBase;

  // The early flags act before any other flag is validated.
  if (f.windowOnly || f.quit) {
    auto dir = dataDirPath(f.dataDir);
    const runMode mode = f.windowOnly ? runMode::windowOnly : runMode::quit;
    if (!dir) {
      io.log("--data-dir: " + dir.error().message());
      return {1, mode};
    }
    if (f.windowOnly) return {calls.windowOnly(*dir), mode};
    return {calls.quit(*dir), mode};
  }

  if (auto s = validateRemoteFlags(f.webrtcPort, f.stunURL, f.maxMain); !s) {
    io.log(s.error().message());
    return {1, runMode::invalid};
  }
  if (auto s = validateUpdateBase(f.updateBase); !s) {
    io.log(s.error().message());
    return {1, runMode::invalid};
  }
  auto apiBase = validateAPIBase(f.apiBase);
  if (!apiBase) {
    io.log(apiBase.error().message());
    return {1, runMode::invalid};
  }

  if (calls.startedByServiceManager()) return {calls.windowsService(*apiBase), runMode::windowsService};
  if (f.tray) return {calls.agent(f.open, f.restore), runMode::agent};
  if (f.open) {
    io.log("--open работает только вместе с --tray");
    return {1, runMode::invalid};
  }
  if (f.restore) {
    io.log("--restore работает только вместе с --tray");
    return {1, runMode::invalid};
  }
  // Any of these four given at all, whatever the value, makes this an explicit desktop launch.
  const bool explicitDesktop =
      f.wasGiven("web") || f.wasGiven("data-dir") || f.wasGiven("background") || f.wasGiven("dev-cameras");
  if (!explicitDesktop) {
    svcReport st = calls.serviceState();
    if (st.err) io.log("служба KorvaneHost: состояние не прочитано: " + st.err.message());
    if (st.info.Registered) return {calls.agent(true, false), runMode::agentOpen};
  }
  return {calls.app(toAppFlags(f, *apiBase)), runMode::app};
}

}  // namespace krv
