// The installer launch: the held bytes (sealed memfd), the path rule, the detached start as real
// processes (an ELF and a "#!" installer, a file that cannot run), the elevation error numbers
// through the seams, and the elevated launch through a fake pkexec first on PATH.
#include "update/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launch_testlib.h"

using namespace krv;
using namespace krvtest;

namespace {

TEST(LaunchPath, Rule) {
  struct {
    std::string in;
    const ErrorId* err;  // nullptr: accepted unchanged
  } cases[] = {
      {"/opt/korvane/KorvaneSetup-1.2.0.exe", nullptr},
      {"/a b/c.exe", nullptr},
      {"", &errNoFinalPath},
      {"relative/KorvaneSetup.exe", &errNoFinalPath},
      {"pipe:[4026]", &errNoFinalPath},
      {"anon_inode:[eventfd]", &errNoFinalPath},
      {"/var/lib/Korvane/updates/KorvaneSetup.exe (deleted)", &errDeletedPath},
      {"/memfd:korvane-installer (deleted)", &errDeletedPath},
      {"/" + std::string(5000, 'a'), &errNoFinalPath},
      {std::string("/a\0b", 4), &errNoFinalPath},
  };
  for (const auto& c : cases) {
    auto r = launchPathFrom(c.in);
    if (!c.err) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.in);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().is(*c.err)) << c.in << ": " << r.error().message();
    }
  }
}

TEST(LaunchHeld, CopiesHashesAndSealsTheBytes) {
  tempDir d;
  std::string data(700 * 1024 + 3, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  writeBytes(d / "KorvaneSetup.exe", data);
  auto h = openHeld(d / "KorvaneSetup.exe");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->size, data.size());
  EXPECT_EQ(h->sha256, sha256Hex(data));
  int seals = ::fcntl(h->exec, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // Nobody, not even through a new descriptor, can change the held bytes.
  int w = ::open(("/proc/self/fd/" + std::to_string(h->exec)).c_str(), O_WRONLY);
  if (w >= 0) {
    EXPECT_LT(::write(w, "y", 1), 0);
    ::close(w);
  }
  EXPECT_NE(::ftruncate(h->exec, 1), 0);
  // The real path comes from the held file, not from the name it was opened by.
  auto p = heldPath(*h);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, fs::canonical(d / "KorvaneSetup.exe").string());
  ::unlink((d / "KorvaneSetup.exe").c_str());
  auto gone = heldPath(*h);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errDeletedPath));
}

TEST(LaunchHeld, ReadsAtMostTheLimit) {
  tempDir d;
  writeBytes(d / "a.exe", std::string(1000, 'a'));
  auto h = openHeld(d / "a.exe", 11);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 11u);
  EXPECT_EQ(h->sha256, sha256Hex(std::string(11, 'a')));
}

TEST(LaunchHeld, RefusesWhatIsNoPlainFile) {
  tempDir d;
  writeBytes(d / "real.exe", "MZ");
  fs::create_symlink(d / "real.exe", d / "link.exe");
  ASSERT_EQ(::mkfifo((d / "fifo.exe").c_str(), 0600), 0);
  fs::create_directory(d / "dir.exe");
  for (const char* n : {"link.exe", "fifo.exe", "dir.exe", "missing.exe"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto h = openHeld(d / n);
    EXPECT_FALSE(h) << n;
    // A planted FIFO must not block the open.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << n;
  }
}

struct launchCase {
  const char* name;
  std::string source;  // the installer as verified
};

class LaunchReal : public ::testing::TestWithParam<launchCase> {};

// The installer is replaced on disk after its bytes were held: what starts is still the verified
// copy, with argv[0] the held path and "/BACKGROUND=1".
TEST_P(LaunchReal, StartsTheVerifiedBytesDetached) {
  tempDir d;
  std::string exe = d / "KorvaneSetup-1.2.0.exe";
  std::string bytes = readAll(GetParam().source);
  ASSERT_FALSE(bytes.empty()) << GetParam().source;
  writeBytes(exe, bytes, 0755);
  auto h = openHeld(exe);
  ASSERT_TRUE(h) << h.error().message();
  auto path = heldPath(*h);
  ASSERT_TRUE(path);
  std::string tampered = d / "evil";
  writeBytes(tampered, "#!/bin/sh\necho evil > \"$FAKE_INSTALLER_OUT\"\n", 0755);
  ASSERT_EQ(::rename(tampered.c_str(), exe.c_str()), 0);

  scopedEnv out("FAKE_INSTALLER_OUT", d / "record");
  auto s = launchInstaller(*h, *path, true);
  ASSERT_TRUE(s) << s.error().message();
  installerRecord r;
  ASSERT_TRUE(waitRecord(d / "record", r));
  EXPECT_EQ(r.get("sha256"), sha256Hex(bytes));
  ASSERT_FALSE(r.args.empty());
  EXPECT_EQ(r.args.back(), "/BACKGROUND=1");
  EXPECT_NE(r.get("sid"), std::to_string(::getsid(0)));
  if (std::string(GetParam().name) == "elf") {
    EXPECT_EQ(r.args.front(), *path);
    EXPECT_NE(r.get("ppid"), std::to_string(::getpid()));
    // Standard streams on /dev/null; the only other descriptor is the running image (and the
    // one the record listing itself opened).
    int others = 0;
    for (auto [it, end] = r.kv.equal_range("fd"); it != end; ++it) {
      std::string fd = it->second.substr(0, it->second.find(' '));
      std::string target = it->second.substr(it->second.find(' ') + 1);
      if (fd == "0" || fd == "1" || fd == "2")
        EXPECT_EQ(target, "/dev/null") << it->second;
      else if (target.find("memfd:") == std::string::npos && target.find("/proc/") == std::string::npos)
        ++others;
    }
    EXPECT_LE(others, 1) << "descriptors leaked into the installer";
  }
}

INSTANTIATE_TEST_SUITE_P(Installers, LaunchReal,
                         ::testing::Values(launchCase{"elf", fakeInstallerELF()},
                                           launchCase{"script", fakeInstallerScript()}),
                         [](const auto& i) { return std::string(i.param.name); });

// A file that cannot run is a launch failure carrying the exec's errno, never a success.
TEST(LaunchReal, ExecFailureIsReported) {
  tempDir d;
  struct {
    const char* name;
    std::string bytes;
    int err;
  } cases[] = {
      {"garbage.exe", std::string("MZ\x90\x00 this is no program", 24), ENOEXEC},
      {"nointerp.exe", "#!/nonexistent/interpreter\n", ENOENT},
  };
  for (const auto& c : cases) {
    writeBytes(d / c.name, c.bytes, 0755);
    auto h = openHeld(d / c.name);
    ASSERT_TRUE(h);
    auto s = launchInstaller(*h, d / c.name, false);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().isErrno(c.err)) << c.name << ": " << s.error().message();
  }
  auto s = startDetached(d / "missing", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isErrno(ENOENT)) << s.error().message();
  EXPECT_FALSE(startDetached("relative/prog", {}));
}

// The Windows error numbers steer the launch: 5 retries without break-away, 740 goes through the
// elevation seam, whose 1223 is errUACDenied.
TEST(LaunchSeams, ErrorNumbers) {
  struct {
    const char* name;
    std::vector<int> create;  // codes of successive createProcess calls (0: success)
    int runAs;                // code of shellRunAs (0: success, -1: not expected)
    int wantCalls;
    std::vector<bool> wantBreakAway;
    const char* want;  // "ok", "uac", or "fail"
  } cases[] = {
      {"plain", {0}, -1, 1, {true}, "ok"},
      {"breakaway refused", {kLaunchAccessDenied, 0}, -1, 2, {true, false}, "ok"},
      {"breakaway refused twice", {kLaunchAccessDenied, kLaunchAccessDenied}, -1, 2, {true, false}, "fail"},
      {"elevation then ok", {kLaunchNeedsElevation}, 0, 1, {true}, "ok"},
      {"elevation declined", {kLaunchNeedsElevation}, kLaunchCancelled, 1, {true}, "uac"},
      {"elevation failed", {kLaunchNeedsElevation}, 2, 1, {true}, "fail"},
      {"other", {2}, -1, 1, {true}, "fail"},
  };
  for (const auto& c : cases) {
    launchOps ops = launchOps::real();
    std::vector<bool> breakAway;
    int runAsCalls = 0;
    ops.createProcess = [&](const detachedCmd& cmd, bool ba) -> Status {
      breakAway.push_back(ba);
      EXPECT_EQ(cmd.args, std::vector<std::string>{"/BACKGROUND=1"});
      int code = c.create[std::min(breakAway.size(), c.create.size()) - 1];
      if (code == 0) return {};
      return fail(launchCodeError(code, "create"));
    };
    ops.shellRunAs = [&](const detachedCmd&) -> Status {
      ++runAsCalls;
      if (c.runAs == 0) return {};
      return fail(launchCodeError(c.runAs, "runas"));
    };
    heldInstaller none;
    auto s = launchInstaller(none, "/x/KorvaneSetup.exe", true, ops);
    EXPECT_EQ(breakAway, c.wantBreakAway) << c.name;
    EXPECT_EQ(runAsCalls, c.runAs >= 0 ? 1 : 0) << c.name;
    std::string got = s ? "ok" : s.error().is(errUACDenied) ? "uac" : "fail";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The elevated launch through a fake pkexec first on PATH; "run" executes a stand-in for the own
// executable that exits with the code update-launch would.
TEST(LaunchElevated, PkexecOutcomes) {
  tempDir d;
  std::string self = d / "korvane-host";
  writeBytes(self, "#!/bin/sh\necho \"$@\" > \"$FAKE_SELF_LOG\"\nexit \"$FAKE_SELF_EXIT\"\n", 0755);
  struct {
    const char* mode;
    const char* selfExit;
    std::string_view want;
  } cases[] = {
      {"run", "0", kLaunchLaunched},
      {"run", "4", kLaunchFailed},
      {"run", "5", kLaunchFailed},
      {"126", "0", kLaunchUACDenied},
      {"127", "0", kLaunchFailed},
  };
  scopedEnv path("PATH", fakePkexecDir() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
  scopedEnv log("FAKE_PKEXEC_LOG", d / "pkexec.log");
  scopedEnv selfLog("FAKE_SELF_LOG", d / "self.log");
  for (const auto& c : cases) {
    launchOps ops = launchOps::real();
    ops.executable = [&] { return Result<std::string>(self); };
    scopedEnv mode("FAKE_PKEXEC_MODE", c.mode);
    scopedEnv code("FAKE_SELF_EXIT", c.selfExit);
    fs::remove(d / "self.log");
    fs::remove(d / "pkexec.log");
    EXPECT_EQ(elevatedUpdateLaunch("KorvaneSetup-1.2.0.exe", ops), c.want) << c.mode << " " << c.selfExit;
    EXPECT_EQ(readAll(d / "pkexec.log"), self + " update-launch KorvaneSetup-1.2.0.exe\n") << c.mode;
    if (std::string(c.mode) == "run") {
      EXPECT_EQ(readAll(d / "self.log"), "update-launch KorvaneSetup-1.2.0.exe\n");
    }
  }
}

TEST(LaunchElevated, FailuresBeforeAndAfterTheStart) {
  tempDir d;
  {
    // No pkexec anywhere on PATH.
    launchOps ops = launchOps::real();
    scopedEnv path("PATH", d.path);
    ops.executable = [] { return Result<std::string>("/usr/bin/true"); };
    EXPECT_EQ(elevatedUpdateLaunch("KorvaneSetup.exe", ops), kLaunchFailed);
  }
  {
    launchOps ops = launchOps::real();
    ops.executable = [] { return Result<std::string>(fail(errDeletedPath)); };
    EXPECT_EQ(elevatedUpdateLaunch("KorvaneSetup.exe", ops), kLaunchFailed);
  }
  {
    // The elevation refused by its own error number, and a process that never ends in time.
    launchOps ops = launchOps::real();
    ops.runAsProcess = [](const std::string&, const std::vector<std::string>&) {
      return Result<elevatedProc>(fail(launchCodeError(kLaunchCancelled, "cancelled")));
    };
    EXPECT_EQ(elevatedUpdateLaunch("KorvaneSetup.exe", ops), kLaunchUACDenied);
    std::chrono::milliseconds asked{0};
    ops.runAsProcess = [](const std::string&, const std::vector<std::string>&) {
      return Result<elevatedProc>(elevatedProc{1, -1});
    };
    ops.waitProcess = [&](const elevatedProc&, std::chrono::milliseconds limit) {
      asked = limit;
      return Result<int>(fail(Error::text("timeout")));
    };
    EXPECT_EQ(elevatedUpdateLaunch("KorvaneSetup.exe", ops), kLaunchFailed);
    EXPECT_EQ(asked, std::chrono::seconds(120));
  }
}

}  // namespace
