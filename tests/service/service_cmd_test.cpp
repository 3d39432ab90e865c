// The service command against the systemd1 stand-in on a private bus: usage errors, install and
// its kept flags, the unit file as systemd reads it, start/stop/uninstall with their texts, the
// manager's refusals, reset-owner, and quit-agents over real processes.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "clipstore/clip_storage_cfg.h"
#include "clipstore/data_tree.h"
#include "service/service_cmd.h"
#include "service/service_fake_systemd.h"
#include "service/service_tools.h"
#include "support/scoped_override.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using krv::testing::fakeSystemd;
using krv::testing::slurp;
using krv::testing::spawnWith;
using krv::testing::writeText;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

const std::string kHostBin = std::string(KRV_BINARY_DIR) + "/src/app/korvane-host";

struct cmdRig {
  fakeSystemd sd;
  std::string exe = kHostBin;
  std::string dataDir = sd.root + "/pd/Korvane";
  std::ostringstream out, err;
  svcDeps d = realSvcDeps();

  cmdRig() {
    fs::create_directories(sd.root + "/pd");
    d.unitDir = sd.unitDir;
    d.sysusersDir = sd.sysusersDir;
    d.sysusersRoot = sd.sysusersRoot;
    d.sysusers = [this](const std::string& f) { return runSysusers(f, sd.sysusersRoot); };
    d.dataDir = dataDir;
    d.sealKeyDir = sd.root + "/pd/korvane-seal";
    d.accountExists = [this] { return serviceAccountExists(sd.sysusersRoot); };
    d.removeAccount = [this] { return removeServiceAccount(sd.sysusersRoot); };
    d.freeOwnerSID = [this](const std::string& dir) { return freeOwnerSID(dir, sd.sysusersRoot); };
    d.releaseClips = [this](const std::string& dir) { return releaseServiceClips(dir, sd.sysusersRoot); };
    // The account sysusers makes lives in the temporary root; nobody stands for it here.
    d.serviceSID = [] { return std::string("S-1-22-1-65534"); };
    d.exePath = [this]() -> Result<std::string> { return exe; };
    d.pollEvery = 20ms;
    d.startWait = 10s;
    d.stopWait = 10s;
    d.goneWait = 2s;
    d.out = &out;
    d.errw = &err;
  }
  int run(const V& args) {
    out.str("");
    err.str("");
    return runServiceCmdWith(args, d);
  }
  V execStart() {
    auto c = openSystemd();
    if (!c) return {};
    auto p = (*c)->unit(serviceUnitName);
    return p ? p->execStart : V{};
  }
};

TEST(ServiceCmd, UsageErrors) {
  struct {
    V args;
    std::string err;
  } cases[] = {
      {{}, "использование: korvane-host service install|uninstall|start|stop|reset-owner|quit-agents\n"},
      {{"frob"}, "service: неизвестная подкоманда \"frob\"\n"},
      {{"start", "now"}, "service start: аргументов нет\n"},
      {{"quit-agents", "-x"}, "service quit-agents: аргументов нет\n"},
      {{"install", "--webrtc-port=0"}, "--webrtc-port: нужен порт 1-65535\n"},
      {{"install", "-webrtc-port", "70000"}, "--webrtc-port: нужен порт 1-65535\n"},
      {{"install", "--webrtc-port=8600", "extra"}, ""},
      {{"install", "--update-base=http://example.com"}, "--update-base: http допустим только для 127.0.0.1:порт\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    svcDeps d;
    d.out = &out;
    d.errw = &err;
    d.exePath = []() -> Result<std::string> { return failf("must not be reached"); };
    EXPECT_EQ(runServiceCmdWith(c.args, d), 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), "");
  }
  // The parser's own errors come with the usage of "install".
  std::ostringstream out, err;
  svcDeps d;
  d.out = &out;
  d.errw = &err;
  EXPECT_EQ(runServiceCmdWith(V{"install", "--port=1"}, d), 2);
  EXPECT_TRUE(err.str().starts_with("неизвестный флаг: -port\nИспользование: korvane-host service install")) << err.str();
  EXPECT_NE(err.str().find("порт WebRTC go2rtc (1-65535)"), std::string::npos);
}

TEST(ServiceCmd, InstallWritesTheUnitAndTheAccount) {
  cmdRig r;
  ASSERT_EQ(r.run({"install", "--webrtc-port=8600"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(), "служба KorvaneHost установлена; запустите её: korvane-host service start\n");
  struct stat st;
  ASSERT_EQ(::stat(r.sd.unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string unit = slurp(r.sd.unitFile());
  for (const char* line : {"Type=notify\n", "User=korvane\n", "RuntimeDirectory=korvane\n", "RuntimeDirectoryMode=0755\n",
                           "StateDirectory=Korvane korvane-seal\n", "StateDirectoryMode=0700\n", "Restart=on-failure\n",
                           "RestartSec=10\n", "NoNewPrivileges=yes\n", "AmbientCapabilities=CAP_CHOWN CAP_FOWNER\n",
                           "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // The sandbox: the bounding set is the ambient one; nothing that would make a folder the owner
  // chose read-only or hide the channel's peers.
  for (const char* line : {"CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER\n", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
                           "SystemCallArchitectures=native\n", "SystemCallFilter=@system-service\n",
                           "SystemCallErrorNumber=EPERM\n", "LockPersonality=yes\n", "RestrictNamespaces=yes\n",
                           "RestrictRealtime=yes\n", "ProtectClock=yes\n", "ProtectHostname=yes\n",
                           "ProtectKernelTunables=yes\n", "ProtectKernelModules=yes\n", "ProtectKernelLogs=yes\n",
                           "ProtectControlGroups=yes\n", "PrivateDevices=yes\n", "PrivateMounts=yes\n", "UMask=0077\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // RestrictSUIDSGID= refuses openat2, which opens the clip folders.
  for (const char* option : {"RestrictSUIDSGID=", "ProtectSystem=", "ProtectHome=", "PrivateTmp=", "ProtectProc=", "PrivateUsers=", "ReadOnlyPaths=",
                             "InaccessiblePaths=", "DynamicUser="})
    EXPECT_EQ(unit.find(option), std::string::npos) << option;
  // The restart limit is a [Unit] setting; under [Service] it would be ignored.
  EXPECT_LT(unit.find("StartLimitIntervalSec=0"), unit.find("[Service]"));
  EXPECT_EQ(r.execStart(), (V{kHostBin, "--webrtc-port=8600"}));
  // The account: the sysusers.d file, applied to the root it names.
  EXPECT_EQ(slurp(r.sd.sysusersDir + "/korvane-host.conf"), sysusersText("-", true));
  EXPECT_NE(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:x:"), std::string::npos);
  // The data directory exists now, with its protected list.
  EXPECT_TRUE(fs::is_directory(r.dataDir));
}

// Debian 12's systemd package does not make /etc/sysusers.d.
TEST(ServiceCmd, InstallMakesAMissingSysusersFolder) {
  cmdRig r;
  fs::remove_all(r.sd.sysusersDir);
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  struct stat st;
  ASSERT_EQ(::stat(r.sd.sysusersDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(slurp(r.sd.sysusersDir + "/korvane-host.conf"), sysusersText("-", true));
  EXPECT_NE(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:x:"), std::string::npos);
  // A file where the folder should be is an error, not replaced.
  cmdRig f;
  fs::remove_all(f.sd.sysusersDir);
  writeText(f.sd.sysusersDir, "");
  EXPECT_EQ(f.run({"install"}), 1);
  EXPECT_EQ(f.err.str(), "service: создание службы: " + f.sd.sysusersDir + ": Not a directory\n");
  EXPECT_FALSE(fs::exists(f.sd.unitFile()));
}

// The manager is reached before anything is made: an install that cannot reach it says why
// and leaves no account, no sysusers file, no unit and no data directory.
TEST(ServiceCmd, AnInstallWithoutSystemdLeavesNothing) {
  struct {
    const char* name;
    bool bus;
    std::string err;
  } cases[] = {
      {"no system bus", false, "service: менеджер служб: systemd не запущен: системной шины D-Bus нет\n"},
      {"a bus without the manager", true,
       "service: менеджер служб: systemd не запущен: на системной шине D-Bus нет менеджера служб\n"},
  };
  for (const auto& c : cases) {
    cmdRig r;
    r.sd.stopManager();
    if (c.bus) {
      // The bus notices the manager's end on its own time.
      krvtest::eventually([] { return !openSystemd(); }, 5s);
    } else {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + r.sd.root + "/no-bus").c_str(), 1);
    }
    EXPECT_EQ(r.run({"install", "--webrtc-port=8600"}), 1) << c.name;
    EXPECT_EQ(r.err.str(), c.err) << c.name;
    EXPECT_EQ(r.out.str(), "") << c.name;
    EXPECT_FALSE(fs::exists(r.sd.sysusersDir + "/korvane-host.conf")) << c.name;
    EXPECT_EQ(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(r.sd.unitFile())) << c.name;
    EXPECT_FALSE(fs::exists(r.dataDir)) << c.name;
  }
}

TEST(ServiceCmd, FlagsKeptAcrossInstalls) {
  struct step {
    V args;
    V want;
  };
  struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"a kept port stays, a new one replaces it",
       {{{"install", "--webrtc-port=8600"}, {kHostBin, "--webrtc-port=8600"}},
        {{"install"}, {kHostBin, "--webrtc-port=8600"}},
        {{"install", "-webrtc-port", "8700"}, {kHostBin, "--webrtc-port=8700"}}}},
      {"an empty base removes a kept one, the port stays",
       {{{"install", "--webrtc-port=8600", "--update-base=https://upd.example/k"},
         {kHostBin, "--webrtc-port=8600", "--update-base=https://upd.example/k"}},
        {{"install", "--update-base="}, {kHostBin, "--webrtc-port=8600"}}}},
  };
  for (const auto& c : cases) {
    cmdRig r;
    for (const auto& s : c.steps) {
      ASSERT_EQ(r.run(s.args), 0) << c.name << ": " << r.err.str();
      EXPECT_EQ(r.execStart(), s.want) << c.name;
    }
  }
  // A registered base that no longer passes the check is dropped by the next install.
  cmdRig r;
  writeText(r.sd.unitFile(), unitFileText(V{kHostBin, "--update-base=http://example.com", "--webrtc-port=8601"}));
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  EXPECT_EQ(r.execStart(), (V{kHostBin, "--webrtc-port=8601"}));
}

TEST(ServiceCmd, RegisteredFlagsParsing) {
  struct {
    V argv;
    std::string base;
    int port;
  } cases[] = {
      {{kHostBin}, "", 0},
      {{}, "", 0},
      {{kHostBin, "--webrtc-port", "8600", "-update-base=https://a.example"}, "https://a.example", 8600},
      {{kHostBin, "--webrtc-port=8600", "--webrtc-port=x", "--webrtc-port=0"}, "", 8600},
      {{kHostBin, "--webrtc-port=1", "---webrtc-port=65535"}, "", 65535},
      {{kHostBin, "--update-base=https://a.example", "--update-base=ftp://b"}, "https://a.example", 0},
      {{kHostBin, "--other", "--webrtc-port"}, "", 0},
      {{kHostBin, "--webrtc-port=+80"}, "", 0},
  };
  for (const auto& c : cases) {
    auto f = parseImagePath(c.argv);
    EXPECT_EQ(f.updateBase, c.base) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(f.webrtcPort, c.port) << ::testing::PrintToString(c.argv);
  }
  struct {
    V argv;
    std::string exe;
  } exes[] = {
      {{"/opt/korvane/korvane-host", "--webrtc-port=1"}, "/opt/korvane/korvane-host"},
      {{"/opt/korvane/../korvane//korvane-host"}, "/opt/korvane/korvane-host"},
      {{"/opt/korvane/Korvane-Host"}, ""},
      {{"/opt/korvane/korvane-host.exe"}, ""},
      {{"korvane-host"}, ""},
      {{}, ""},
  };
  for (const auto& c : exes) EXPECT_EQ(registeredExe(c.argv), c.exe) << ::testing::PrintToString(c.argv);
}

// systemd reads the written unit: a percent-encoded base passes only escaped.
TEST(ServiceCmd, TheUnitVerifies) {
  cmdRig r;
  ASSERT_EQ(r.run({"install", "--update-base=https://upd.example/a%2Fb"}), 0) << r.err.str();
  std::string unit = slurp(r.sd.unitFile());
  EXPECT_NE(unit.find("--update-base=https://upd.example/a%%2Fb"), std::string::npos) << unit;
  EXPECT_EQ(r.execStart(), (V{kHostBin, "--update-base=https://upd.example/a%2Fb"}));
  auto verify = [&](const std::string& file) {
    pid_t p = spawnWith({"/usr/bin/systemd-analyze", "verify", "--man=no", file}, r.sd.root + "/verify.log");
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(verify(r.sd.unitFile()), 0) << slurp(r.sd.root + "/verify.log");
  std::string plain = unit;
  plain.replace(plain.find("%%2F"), 4, "%2F");
  std::string other = r.sd.root + "/plain/korvane-host.service";
  fs::create_directories(r.sd.root + "/plain");
  writeText(other, plain);
  EXPECT_NE(verify(other), 0);
  // Quoting and the other expansions.
  EXPECT_EQ(execStartLine(V{"/a b/korvane-host", "$HOME", "x\"y\\z", "%n", ";"}),
            "\"/a b/korvane-host\" $$HOME \"x\\\"y\\\\z\" %%n \";\"");
}

// A stand-in service: READY=1 from the main process, then waits for SIGTERM; or an early exit.
const char* kStandInService = R"(#!/usr/bin/python3
import os, signal, socket, sys, time
mode = open(os.path.join(os.path.dirname(sys.argv[0]), "mode")).read().strip()
if mode.startswith("exit"):
    sys.exit(int(mode[4:]))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"READY=1", os.environ["NOTIFY_SOCKET"])
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
for _ in range(600):
    time.sleep(0.1)
)";

std::string standInService(const std::string& root, const std::string& mode) {
  fs::create_directories(root + "/svc");
  std::string exe = root + "/svc/korvane-host";
  writeText(exe, kStandInService);
  ::chmod(exe.c_str(), 0755);
  writeText(root + "/svc/mode", mode);
  return exe;
}

TEST(ServiceCmd, StartStopAndUninstall) {
  cmdRig r;
  EXPECT_EQ(r.run({"start"}), 1);
  EXPECT_EQ(r.err.str(), "service: служба KorvaneHost не установлена\n");
  EXPECT_EQ(r.run({"uninstall"}), 0);
  const std::string kept = "данные остались в " + r.dataDir + ", ключ шифрования службы — в " + r.sd.root + "/pd/korvane-seal (удаляются вручную)\n";
  EXPECT_EQ(r.out.str(), "служба KorvaneHost не установлена\n" + kept);

  r.exe = standInService(r.sd.root, "ready");
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  EXPECT_EQ(r.run({"stop"}), 0) << r.err.str();  // a stopped service stops fine
  EXPECT_EQ(r.out.str(), "служба остановлена\n");
  ASSERT_EQ(r.run({"start"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(), "служба запущена\n");
  EXPECT_EQ(r.run({"start"}), 0) << r.err.str();  // and a running one starts fine
  svcReport rep = queryServiceState();
  EXPECT_FALSE(rep.err) << rep.err.message();
  EXPECT_TRUE(rep.info.Registered && rep.info.Running);
  EXPECT_GT(rep.info.PID, 0);
  EXPECT_EQ(r.run({"stop"}), 0) << r.err.str();
  rep = queryServiceState();
  EXPECT_TRUE(rep.info.Registered && !rep.info.Running && rep.info.PID == 0);
  EXPECT_EQ(r.run({"uninstall"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(), "служба KorvaneHost удалена\nучётная запись korvane удалена\n" + kept);
  EXPECT_FALSE(fs::exists(r.sd.unitFile()));
  EXPECT_FALSE(fs::exists(r.sd.sysusersDir + "/korvane-host.conf"));
  EXPECT_EQ(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:"), std::string::npos);
  EXPECT_EQ(slurp(r.sd.sysusersRoot + "/etc/group").find("korvane:"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(r.dataDir)) << "the data stays";
  rep = queryServiceState();
  EXPECT_TRUE(!rep.err && !rep.info.Registered && !rep.info.Running);
}

// Uninstall removes the account only when an install made it, and the sysusers file always; a
// removal that fails keeps the file, so the next uninstall tries again.
TEST(ServiceCmd, UninstallRemovesTheAccountThatInstallMade) {
  struct tc {
    const char* name;
    bool before;     // the account existed before the first install
    int installs;
    bool removeFails;
    std::string out;  // the account's line
    bool accountAfter, fileAfter;
  } cases[] = {
      {"made by install", false, 1, false, "учётная запись korvane удалена\n", false, false},
      {"made by the first of two installs", false, 2, false, "учётная запись korvane удалена\n", false, false},
      {"there before install", true, 1, false, "учётная запись korvane оставлена: её создала не установка службы\n", true, false},
      {"there before two installs", true, 2, false, "учётная запись korvane оставлена: её создала не установка службы\n", true,
       false},
      {"its removal fails", false, 1, true, "", true, true},
  };
  for (const auto& c : cases) {
    cmdRig r;
    if (c.before) {
      writeText(r.sd.root + "/own.conf", "u korvane - \"by hand\"\n");
      ASSERT_TRUE(runSysusers(r.sd.root + "/own.conf", r.sd.sysusersRoot));
    }
    for (int i = 0; i < c.installs; ++i) ASSERT_EQ(r.run({"install"}), 0) << c.name << ": " << r.err.str();
    EXPECT_EQ(sysusersMadeAccount(slurp(r.sd.sysusersDir + "/korvane-host.conf")), !c.before) << c.name;
    if (c.removeFails) r.d.removeAccount = [] { return Status(fail(Error::text("userdel: код 8 (занята)"))); };
    EXPECT_EQ(r.run({"uninstall"}), c.removeFails ? 1 : 0) << c.name;
    if (c.removeFails) EXPECT_EQ(r.err.str(), "service: удаление учётной записи: userdel: код 8 (занята)\n") << c.name;
    else EXPECT_NE(r.out.str().find("удалена\n" + c.out + "данные остались в "), std::string::npos) << c.name << ": " << r.out.str();
    EXPECT_EQ(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:") != std::string::npos, c.accountAfter) << c.name;
    EXPECT_EQ(slurp(r.sd.sysusersRoot + "/etc/group").find("korvane:") != std::string::npos, c.accountAfter) << c.name;
    EXPECT_EQ(fs::exists(r.sd.sysusersDir + "/korvane-host.conf"), c.fileAfter) << c.name;
  }
}

// Data an uninstall kept stays the account's after a new install: the account takes the data
// root's owner's uid when it is free.
TEST(ServiceCmd, ANewAccountTakesTheUidOfTheKeptData) {
  cmdRig r;
  r.dataDir = r.sd.sysusersRoot + "/var/lib/Korvane";
  r.d.dataDir = r.dataDir;
  fs::create_directories(r.dataDir);
  ASSERT_EQ(::chown(r.dataDir.c_str(), 987, 987), 0);
  r.d.serviceSID = [] { return std::string("S-1-22-1-987"); };
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  EXPECT_EQ(slurp(r.sd.sysusersDir + "/korvane-host.conf"), sysusersText("/var/lib/Korvane", true));
  EXPECT_NE(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:x:987:987:"), std::string::npos)
      << slurp(r.sd.sysusersRoot + "/etc/passwd");
}

// Uninstall hands the kept data and sealing key to root before the account goes, so the next
// system account, which may get the freed uid, reads nothing; a later install takes them back.
TEST(ServiceCmd, UninstallLeavesTheKeptDataToRootAndInstallTakesItBack) {
  cmdRig r;
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  // As the service's start leaves them: its account's (987 here) files under both folders.
  const std::string seal = r.d.sealKeyDir;
  fs::create_directories(seal);
  writeText(r.dataDir + "/cameras.dat", "sealed");
  writeText(seal + "/key", "k");
  for (const std::string& p : {r.dataDir, r.dataDir + "/cameras.dat", seal, seal + "/key"})
    ASSERT_EQ(::chown(p.c_str(), 987, 987), 0) << p;
  ASSERT_EQ(r.run({"uninstall"}), 0) << r.err.str();
  for (const std::string& p : {r.dataDir, r.dataDir + "/cameras.dat", seal, seal + "/key"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 0u) << p;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
  }
  EXPECT_EQ(slurp(r.dataDir + "/cameras.dat"), "sealed") << "the data stays";
  // The next install, with an account of another uid, takes the tree back.
  r.d.releaseClips = [](const std::string&) { return Status{}; };
  r.d.serviceSID = [] { return std::string("S-1-22-1-986"); };
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  EXPECT_NE(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:x:"), std::string::npos);

  // A folder that cannot be handed over stops the uninstall before the account goes.
  r.d.keepData = [](const std::string& dir) -> Status { return fail(Error::os(EPERM, dir)); };
  EXPECT_EQ(r.run({"uninstall"}), 1);
  EXPECT_TRUE(r.err.str().starts_with("service: каталог данных: отказано в доступе")) << r.err.str();
  EXPECT_NE(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:x:"), std::string::npos) << "the account stays";
}

// The clips the service recorded into a user's folder become that user's before the account goes,
// and no access list there names the account any more; the folders are the active and the
// earlier ones of the detection settings.
TEST(ServiceCmd, UninstallGivesTheClipsToTheFolderOwner) {
  cmdRig r;
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  const std::string passwd = slurp(r.sd.sysusersRoot + "/etc/passwd");
  const auto at = passwd.find("korvane:x:");
  ASSERT_NE(at, std::string::npos);
  const std::string svcUID = passwd.substr(at + 10, passwd.find(':', at + 10) - at - 10);
  const std::string active = r.sd.root + "/media/now", earlier = r.sd.root + "/media/before";
  for (const std::string& dir : {active, earlier}) {
    fs::create_directories(dir + "/Korvane-Clips");
    writeText(dir + "/Korvane-Clips/a.mp4", "clip");
    ASSERT_EQ(::chown((dir + "/Korvane-Clips").c_str(), 1500, 1500), 0);
    ASSERT_EQ(::chown((dir + "/Korvane-Clips/a.mp4").c_str(), uid_t(std::stoul(svcUID)), 1500), 0);
    ASSERT_EQ(std::system(("setfacl -m u:" + svcUID + ":rwx,d:u:" + svcUID + ":rwx " + dir + "/Korvane-Clips").c_str()), 0);
  }
  const std::string kVol = "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\";
  clipStorageCfg cfg;
  cfg.Active = clipRootRec{.Dir = active, .Vol = kVol, .Vsn = 1};
  cfg.Old = {clipRootRec{.Dir = earlier, .Vol = kVol, .Vsn = 1}, clipRootRec{.Dir = r.sd.root + "/gone", .Vol = kVol, .Vsn = 1}};
  writeText(r.dataDir + "/detection.json", "{\"version\":1,\"clip_storage\":" + clipStorageWire(cfg) + "}");
  EXPECT_EQ(usedClipsDirs(r.dataDir), (V{active + "/Korvane-Clips", earlier + "/Korvane-Clips", r.sd.root + "/gone/Korvane-Clips"}));
  ASSERT_EQ(r.run({"uninstall"}), 0) << r.err.str();
  for (const std::string& dir : {active, earlier}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/Korvane-Clips/a.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1500u) << dir;
    FILE* f = ::popen(("getfacl -cpn " + dir + "/Korvane-Clips 2>/dev/null").c_str(), "r");
    std::string acl;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f)) acl += buf;
    if (f) ::pclose(f);
    EXPECT_EQ(acl.find(":" + svcUID + ":"), std::string::npos) << dir << "\n" << acl;
  }
  // A folder that cannot be given up stops the uninstall before the account goes.
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  r.d.releaseClips = [](const std::string&) -> Status { return fail(Error::os(EIO, "/media/now/Korvane-Clips")); };
  EXPECT_EQ(r.run({"uninstall"}), 1);
  EXPECT_TRUE(r.err.str().starts_with("service: папка клипов: ")) << r.err.str();
  EXPECT_NE(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:x:"), std::string::npos) << "the account stays";
  EXPECT_TRUE(usedClipsDirs(r.sd.root + "/nowhere").empty());
  fs::rename(r.dataDir + "/detection.json", r.sd.root + "/elsewhere.json");
  fs::create_symlink(r.sd.root + "/elsewhere.json", r.dataDir + "/detection.json");
  EXPECT_TRUE(usedClipsDirs(r.dataDir).empty()) << "a link in the data folder is not followed";
}

// An install that its data-root check refuses makes nothing: no account, no sysusers.d file, no
// unit.
TEST(ServiceCmd, ARefusedInstallMakesNoAccount) {
  struct tc {
    const char* name;
    std::function<void(cmdRig&)> arrange;
    std::string err;  // the start of the refusal
  } cases[] = {
      {"a data root of another account",
       [](cmdRig& r) {
         fs::create_directories(r.dataDir);
         ASSERT_EQ(::chown(r.dataDir.c_str(), 5003, 5003), 0);
         std::ofstream(r.sd.sysusersRoot + "/etc/passwd", std::ios::app) << "other:x:5003:5003::/:/bin/false\n";
       },
       "service: каталог данных: каталог %s создан не установщиком Korvane (владелец S-1-22-1-5003)"},
      {"a link in the data root's place",
       [](cmdRig& r) { fs::create_directory_symlink(r.sd.root, r.dataDir); },
       "service: каталог данных: %s — ссылка"},
  };
  for (const auto& c : cases) {
    cmdRig r;
    c.arrange(r);
    EXPECT_EQ(r.run({"install"}), 1) << c.name;
    std::string want = c.err;
    want.replace(want.find("%s"), 2, r.dataDir);
    EXPECT_TRUE(r.err.str().starts_with(want)) << c.name << ": " << r.err.str();
    EXPECT_EQ(slurp(r.sd.sysusersRoot + "/etc/passwd").find("korvane:"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(r.sd.sysusersDir + "/korvane-host.conf")) << c.name;
    EXPECT_FALSE(fs::exists(r.sd.unitFile())) << c.name;
  }
}

TEST(ServiceCmd, AStartThatFailsShowsTheStateAndTheCodes) {
  cmdRig r;
  r.exe = standInService(r.sd.root, "exit2");
  ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
  EXPECT_EQ(r.run({"start"}), 1);
  EXPECT_EQ(r.err.str(),
            "service: служба не запустилась (состояние 1, код 1/2); подробности — logs/host.log в каталоге данных\n");
}

// The built program as the service, whose data directory is missing: the manager sees it end
// with status 2, and "start" shows that.
TEST(ServiceCmd, AStartOfTheRealHostWithoutItsDataDirectory) {
  krvtest::tmpDir pdDir{"pd"};
  const std::string pd = pdDir.path;
  // The stand-in manager passes its environment on to the service it starts.
  auto programData = krvtest::scopedEnv("ProgramData", pd);
  auto isService = krvtest::scopedEnv("KRV_TEST_IS_SERVICE", "1");
  {
    cmdRig r;
    r.d.dataDir = pd + "/Korvane";
    r.d.ensureData = [](const std::string&, std::string_view, bool) -> Status { return {}; };
    ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
    EXPECT_EQ(r.run({"start"}), 1);
    EXPECT_EQ(r.err.str(),
              "service: служба не запустилась (состояние 1, код 1/2); подробности — logs/host.log в каталоге данных\n");
  }
}

TEST(ServiceCmd, RefusalsOfTheManager) {
  struct {
    const char* refuse;
    V args;
    std::string err;
  } cases[] = {
      {"StartUnit org.freedesktop.DBus.Error.AccessDenied", {"start"},
       "service: запуск службы: отказано в доступе — запустите от имени администратора.\n"},
      {"StopUnit org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", {"stop"},
       "service: остановка службы: отказано в доступе — запустите от имени администратора.\n"},
      {"Reload org.freedesktop.DBus.Error.AccessDenied", {"install"},
       "service: настройка службы: отказано в доступе — запустите от имени администратора.\n"},
      {"LoadUnit org.freedesktop.DBus.Error.Failed", {"start"}, "service: служба: служба korvane-host.service: LoadUnit refused by the test\n"},
      {"DisableUnitFiles org.freedesktop.DBus.Error.AccessDenied", {"uninstall"},
       "service: удаление службы: отказано в доступе — запустите от имени администратора.\n"},
  };
  for (const auto& c : cases) {
    cmdRig r;
    r.exe = standInService(r.sd.root, "exit0");
    ASSERT_EQ(r.run({"install"}), 0) << r.err.str();
    r.sd.refuse(c.refuse);
    EXPECT_EQ(r.run(c.args), 1) << c.refuse;
    EXPECT_EQ(r.err.str(), c.err) << c.refuse;
  }
  // Without a manager at all.
  std::ostringstream out, err;
  svcDeps d = realSvcDeps();
  d.out = &out;
  d.errw = &err;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/krv-bus", 1);
  EXPECT_EQ(runServiceCmdWith(V{"stop"}, d), 1);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_TRUE(err.str().starts_with("service: менеджер служб: ")) << err.str();
  // Rights of the file system count as a refusal too.
  EXPECT_TRUE(isAccessDenied(Error::os(EPERM, "x")));
  EXPECT_FALSE(isAccessDenied(Error::os(ENOENT, "x")));
}

TEST(ServiceCmd, ResetOwner) {
  cmdRig r;
  fs::create_directories(r.dataDir);
  writeText(r.dataDir + "/owner.json", "{\"sid\":\"S-1-22-1-1000\",\"version\":1}");
  EXPECT_EQ(r.run({"reset-owner"}), 0);
  EXPECT_EQ(r.out.str(), "владелец сброшен: им станет следующий, кто явно нажмёт «Открыть»\n");
  EXPECT_FALSE(fs::exists(r.dataDir + "/owner.json"));
  EXPECT_EQ(r.run({"reset-owner"}), 0);  // nothing to remove is fine
}

// The three answers of the state query over a real bus.
TEST(ServiceCmd, StateQueryShapes) {
  {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/krv-bus", 1);
    svcReport r = queryServiceState();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.info.Registered || r.info.Running);
  }
  {
    fakeSystemd sd;
    svcReport r = queryServiceState();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.info.Registered || r.info.Running);
  }
  {
    fakeSystemd sd;
    writeText(sd.unitFile(), unitFileText(V{kHostBin}));
    sd.refuse("ServiceProps x");
    svcReport r = queryServiceState();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.message().starts_with("состояние службы: ")) << r.err.message();
    EXPECT_TRUE(r.info.Registered);
    EXPECT_FALSE(r.info.Running);
    EXPECT_EQ(r.info.PID, 0);
  }
}

// A test build takes the system places from its variables; without them the real ones.
TEST(ServiceCmd, TestBuildPlaces) {
  struct {
    const char* var;
    std::string svcDeps::*field;
    std::string real;
  } cases[] = {
      {"KRV_TEST_UNIT_DIR", &svcDeps::unitDir, "/etc/systemd/system"},
      {"KRV_TEST_SYSUSERS_DIR", &svcDeps::sysusersDir, "/etc/sysusers.d"},
      {"KRV_TEST_SYSUSERS_ROOT", &svcDeps::sysusersRoot, ""},
  };
  for (const auto& c : cases) {
    ::unsetenv(c.var);
    EXPECT_EQ(realSvcDeps().*c.field, c.real) << c.var;
    ::setenv(c.var, "/tmp/krv-place", 1);
    EXPECT_EQ(realSvcDeps().*c.field, "/tmp/krv-place") << c.var;
    ::unsetenv(c.var);
  }
}

TEST(ServiceCmd, AgentsToKillKeepsTheServiceAndItself) {
  std::vector<procEntry> all{{0, "/a/korvane-host"},  {10, "/a/korvane-host"}, {11, "/b/korvane-host"},
                             {12, "/a/korvane-host"}, {13, "/a/korvane-hostx"}, {14, "/A/korvane-host"},
                             {15, "/c/korvane-host"}};
  V targets{"/a/korvane-host", "/b/korvane-host"};
  auto got = agentsToKill(all, targets, 12, 15);
  std::vector<uint32_t> pids;
  for (auto& p : got) pids.push_back(p.PID);
  EXPECT_EQ(pids, (std::vector<uint32_t>{10, 11}));
}

// The service's own processes share the session its main process leads (the manager makes it
// lead one): the reaper forked from the same executable is one of them, never an agent.
TEST(ServiceCmd, AgentsToKillSparesTheServiceSession) {
  const std::string a = "/a/korvane-host", b = "/b/korvane-host";
  const std::vector<procEntry> all{
      {12, a, 12},             // the service's main process
      {20, a, 12},             // its reaper
      {21, "/usr/bin/node", 12},  // go2rtc under the reaper
      {22, b, 12},             // a helper of the service run from the registered path
      {30, a, 7},              // a tray agent in a login session
      {31, b, 7},              // its window child, from the registered path
      {32, a, 30},             // an agent that leads a session of its own
      {33, a, 0},              // session unknown
      {40, a, 7},              // this command
  };
  const V targets{a, b};
  struct {
    const char* name;
    uint32_t servicePID;
    std::vector<uint32_t> want;
  } cases[] = {
      {"the service runs", 12, {30, 31, 32, 33}},
      // Stopped, nothing of it counts as the service: whatever is left of the program goes.
      {"the service is stopped", 0, {12, 20, 22, 30, 31, 32, 33}},
      // A main process that leads no session spares only itself, not the session it is in.
      {"the main process leads no session", 31, {12, 20, 22, 30, 32, 33}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> pids;
    for (const auto& p : agentsToKill(all, targets, c.servicePID, 40)) pids.push_back(p.PID);
    EXPECT_EQ(pids, c.want) << c.name;
  }
}

}  // namespace
}  // namespace krv
