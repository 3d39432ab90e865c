// update-launch as a real process (tests/fakes/update_launch_probe, copied into a prepared tree
// as bin/korvane-host) over a prepared service data tree: the refusals of each step, planted
// FIFOs, links, a bind mount and a noexec Temp in private mount namespaces, a symlinked
// ancestor, and the start of the verified copy in a root-only folder. A few seam-only failures
// run in process.
#include "update/update_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

#include <gtest/gtest.h>


#include "launch_testlib.h"

extern char** environ;

using namespace krv;
using namespace krvtest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kName = "KorvaneSetup-1.2.0.exe";

std::string b64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Ed25519 pair made for the test.
struct testKey {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~testKey() { EVP_PKEY_free(k); }
  std::string pub() const {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &n);
    return raw;
  }
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, k);
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &n, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(c);
    return sig;
  }
};

std::string descriptorJSON(const std::string& version, const std::string& url, const std::string& sha, size_t size) {
  return "{\"schema\":1,\"channel\":\"stable\",\"version\":\"" + version +
         "\",\"artifacts\":{\"windows-amd64\":{\"kind\":\"installer\",\"url\":\"" + url + "\",\"sha256\":\"" + sha +
         "\",\"size\":" + std::to_string(size) + "}},\"published_at\":\"2026-05-01T00:00:00Z\"}";
}

std::string probeBinary() { return std::string(KRV_BINARY_DIR) + "/tests/fakes/update_launch_probe"; }

struct runResult {
  int code = -1;
  std::string err;
};

// A prepared tree: ProgramData with Korvane/updates holding a signed descriptor and the fake
// installer, the probe installed as bin/korvane-host and registered as the service's command.
struct tree {
  tempDir root;
  testKey key;
  std::string pd, data, updates, bin, installer, record, lock;
  std::string installerBytes = readAll(fakeInstallerELF());
  std::map<std::string, std::string> env;

  tree() {
    ::chmod(root.path.c_str(), 0755);
    pd = root / "pd";
    data = pd + "/Korvane";
    updates = data + "/updates";
    fs::create_directories(updates);
    fs::create_directories(root / "bin");
    bin = root / "bin/korvane-host";
    fs::copy_file(probeBinary(), bin);
    ::chmod(bin.c_str(), 0755);
    installer = updates + "/" + kName;
    writeBytes(installer, installerBytes, 0644);
    record = root / "record";
    lock = root / "setup.lock";
    sign(descriptorJSON("1.2.0", std::string("https://downloads.example/files/") + kName, sha256Hex(installerBytes),
                        installerBytes.size()));
    env = {{"ProgramData", pd},
           {"PROBE_EXEC_START", bin + " --service"},
           {"PROBE_KEY", b64(key.pub())},
           {"PROBE_CURRENT", "1.0.0"},
           {"FAKE_INSTALLER_OUT", record},
           {"KRV_TEST_SETUP_LOCK", lock},
           {"KRV_TEST_SETUP_LOCK_SESSION", root / "session.lock"}};
  }

  void sign(const std::string& desc) {
    writeBytes(updates + "/latest.json", desc);
    writeBytes(updates + "/latest.json.sig", "{\"kid\":\"k1\",\"sig\":\"" + b64(key.sign(desc)) + "\"}");
  }

  std::string tempRoot() const { return pd + "/korvane-update"; }

  std::vector<std::string> copyDirs() const {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tempRoot(), ec))
      if (e.path().filename().string().starts_with("kx-upd-")) v.push_back(e.path().string());
    return v;
  }

  // Runs argv with the tree's environment; `asNobody` drops to uid/gid 65534 first.
  runResult run(std::vector<std::string> argv, bool asNobody = false) const {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string errFile = root / "stderr";
    int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(errFd, 2);
      if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(98);
    }
    ::close(errFd);
    runResult r;
    int st = 0;
    if (!krvtest::eventually([&] { return ::waitpid(pid, &st, WNOHANG) != 0; }, 60s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.err = "TIMED OUT (a blocking open?)";
      return r;
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = readAll(errFile);
    return r;
  }
  runResult launch(std::vector<std::string> args = {kName}) const {
    args.insert(args.begin(), bin);
    return run(args);
  }
  // Runs the probe in a private mount namespace after a shell prepares mounts there.
  runResult launchInNamespace(const std::string& mounts) const {
    return run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mounts + " && exec \"$0\" \"$1\"",
                bin, kName});
  }
};

bool canMountNamespace() {
  static int ok = -1;
  if (ok < 0) ok = ::system("/usr/bin/unshare -m --propagation private /bin/true 2>/dev/null") == 0;
  return ok == 1;
}

std::string line(std::string_view msg) { return "update-launch: " + std::string(msg) + "\n"; }

TEST(UpdateLaunch, StartsTheVerifiedCopyInARootOnlyFolder) {
  tree t;
  auto r = t.launch();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  installerRecord rec;
  ASSERT_TRUE(waitRecord(t.record, rec));
  ASSERT_EQ(rec.args.size(), 2u);
  EXPECT_EQ(rec.args[1], "/FROMUPDATE=1");
  // <Temp>/kx-upd-<16 lowercase hex>/<name>
  std::string prefix = t.tempRoot() + "/kx-upd-", suffix = std::string("/") + kName;
  const std::string& got = rec.args[0];
  ASSERT_TRUE(got.starts_with(prefix) && got.ends_with(suffix) && got.size() == prefix.size() + 16 + suffix.size()) << got;
  EXPECT_EQ(got.substr(prefix.size(), 16).find_first_not_of("0123456789abcdef"), std::string::npos) << got;
  EXPECT_EQ(rec.get("sha256"), sha256Hex(t.installerBytes));
  EXPECT_EQ(rec.get("locked"), "");
  EXPECT_TRUE(rec.kv.count("locked"));
  struct stat st{};
  ASSERT_EQ(::stat(fs::path(rec.args[0]).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(t.tempRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The service's files are only read.
  EXPECT_EQ(readAll(t.installer), t.installerBytes);
}

struct refusal {
  const char* name;
  std::function<void(tree&)> prepare;
  int code;
  std::string_view msg;
  std::vector<std::string> args = {kName};
};

TEST(UpdateLaunch, Refusals) {
  const std::string_view fileBad = "файл обновления недоступен, символическая или жёсткая ссылка";
  auto resign = [](const std::string& version, const std::string& url, int sizeDelta, bool flipSha) {
    return [=](tree& t) {
      std::string sha = sha256Hex(t.installerBytes);
      if (flipSha) sha[0] = sha[0] == 'a' ? 'b' : 'a';
      t.sign(descriptorJSON(version, url, sha, t.installerBytes.size() + sizeDelta));
    };
  };
  const std::string url = std::string("https://downloads.example/files/") + kName;
  refusal cases[] = {
      {"two arguments", [](tree&) {}, 2, "нужен ровно один аргумент: имя установщика", {kName, "x"}},
      {"no argument", [](tree&) {}, 2, "нужен ровно один аргумент: имя установщика", {}},
      {"path separator", [](tree&) {}, 2, "недопустимое имя установщика", {"../KorvaneSetup.exe"}},
      {"not an installer name", [](tree&) {}, 2, "недопустимое имя установщика", {"KorvaneSetup.msi"}},
      {"unit unreadable", [](tree& t) { t.env.erase("PROBE_EXEC_START"); }, 3, "образ службы не прочитан"},
      {"registered exe named otherwise", [](tree& t) { t.env["PROBE_EXEC_START"] = t.root / "bin/korvane"; }, 3,
       "образ службы не korvane-host"},
      {"registered exe relative", [](tree& t) { t.env["PROBE_EXEC_START"] = "bin/korvane-host"; }, 3,
       "образ службы не korvane-host"},
      {"started from another copy",
       [](tree& t) {
         fs::create_directories(t.root / "other");
         fs::copy_file(t.bin, t.root / "other/korvane-host");
         t.bin = t.root / "other/korvane-host";
       },
       3, "запуск не из каталога установки службы"},
      {"no data folder", [](tree& t) { fs::remove_all(t.data); }, 4,
       "корень данных службы недоступен, ссылка или точка монтирования"},
      {"data folder a link",
       [](tree& t) {
         fs::rename(t.data, t.pd + "/Real");
         fs::create_directory_symlink(t.pd + "/Real", t.data);
       },
       4, "корень данных службы недоступен, ссылка или точка монтирования"},
      {"updates a link",
       [](tree& t) {
         fs::rename(t.updates, t.data + "/elsewhere");
         fs::create_directory_symlink(t.data + "/elsewhere", t.updates);
       },
       4, "каталог обновлений недоступен, ссылка или точка монтирования"},
      {"updates a file",
       [](tree& t) {
         fs::remove_all(t.updates);
         writeBytes(t.updates, "x");
       },
       4, "каталог обновлений недоступен, ссылка или точка монтирования"},
      {"latest.json a hard link", [](tree& t) { fs::create_hard_link(t.updates + "/latest.json", t.root / "kept"); }, 4,
       fileBad},
      {"latest.json a link",
       [](tree& t) {
         fs::rename(t.updates + "/latest.json", t.root / "latest.json");
         fs::create_symlink(t.root / "latest.json", t.updates + "/latest.json");
       },
       4, fileBad},
      {"latest.json a FIFO",
       [](tree& t) {
         fs::remove(t.updates + "/latest.json");
         ::mkfifo((t.updates + "/latest.json").c_str(), 0644);
       },
       4, fileBad},
      {"signature missing", [](tree& t) { fs::remove(t.updates + "/latest.json.sig"); }, 4, fileBad},
      {"installer a FIFO",
       [](tree& t) {
         fs::remove(t.installer);
         ::mkfifo(t.installer.c_str(), 0644);
       },
       4, fileBad},
      {"installer missing", [](tree& t) { fs::remove(t.installer); }, 4, fileBad},
      {"installer a hard link", [](tree& t) { fs::create_hard_link(t.installer, t.root / "inst2"); }, 4, fileBad},
      {"descriptor changed after signing",
       [](tree& t) {
         std::string d = readAll(t.updates + "/latest.json");
         writeBytes(t.updates + "/latest.json", d + " ");
       },
       4, "дескриптор не прошёл проверку подписи и схемы"},
      {"signed by another key", [](tree& t) { t.env["PROBE_KEY"] = b64(testKey().pub()); }, 4,
       "дескриптор не прошёл проверку подписи и схемы"},
      {"descriptor oversized", [](tree& t) { t.sign(std::string(65537, ' ')); }, 4, "дескриптор не прошёл проверку подписи и схемы"},
      {"address names another file", resign("1.2.0", "https://downloads.example/files/Other-1.2.0.exe", 0, false), 4,
       "имя установщика не совпало с дескриптором"},
      {"installed version unparsable", [](tree& t) { t.env["PROBE_CURRENT"] = "v1"; }, 4,
       "версия установленного приложения не разобрана"},
      {"same version", resign("1.0.0", url, 0, false), 4, "версия в дескрипторе не выше установленной"},
      {"older version", resign("0.9.9", url, 0, false), 4, "версия в дескрипторе не выше установленной"},
      {"installer one byte longer", [](tree& t) { writeBytes(t.installer, t.installerBytes + "x"); }, 4,
       "размер установщика не совпал с дескриптором"},
      {"installer one byte shorter", resign("1.2.0", url, 1, false), 4, "размер установщика не совпал с дескриптором"},
      {"installer changed", resign("1.2.0", url, 0, true), 4, "SHA-256 установщика не совпал с дескриптором"},
      {"temp not 0700",
       [](tree& t) {
         fs::create_directories(t.tempRoot());
         ::chmod(t.tempRoot().c_str(), 0755);
       },
       5, "каталог Temp не определён"},
      {"temp owned by another user",
       [](tree& t) {
         fs::create_directories(t.tempRoot());
         ::chmod(t.tempRoot().c_str(), 0700);
         ::chown(t.tempRoot().c_str(), 65534, 65534);
       },
       5, "каталог Temp не определён"},
      {"temp a link",
       [](tree& t) {
         fs::create_directories(t.root / "tmpreal");
         ::chmod((t.root / "tmpreal").c_str(), 0700);
         fs::create_directory_symlink(t.root / "tmpreal", t.tempRoot());
       },
       5, "каталог Temp не определён"},
      {"installer cannot run",
       [](tree& t) {
         t.installerBytes = std::string("\x7f" "ELF but not really a program", 29);
         writeBytes(t.installer, t.installerBytes);
         t.sign(descriptorJSON("1.2.0", std::string("https://downloads.example/files/") + kName, sha256Hex(t.installerBytes),
                               t.installerBytes.size()));
       },
       5, "установщик не запущен"},
  };
  for (const auto& c : cases) {
    tree t;
    c.prepare(t);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), t.bin);
    auto r = t.run(args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, line(c.msg)) << c.name;
    EXPECT_TRUE(t.copyDirs().empty()) << c.name << ": a copy folder was left behind";
    EXPECT_FALSE(fs::exists(t.record)) << c.name << ": something started";
  }
}

TEST(UpdateLaunch, NotElevated) {
  tree t;
  auto r = t.run({t.bin, kName}, true);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err, line("процесс не повышен"));
}

// The data folder's ancestors resolve as usual: ProgramData reached through a link is fine.
TEST(UpdateLaunch, SymlinkedAncestorIsAccepted) {
  tree t;
  fs::create_directory_symlink(t.pd, t.root / "pdlink");
  t.env["ProgramData"] = t.root / "pdlink";
  auto r = t.launch();
  EXPECT_EQ(r.code, 0) << r.err;
  installerRecord rec;
  EXPECT_TRUE(waitRecord(t.record, rec));
}

TEST(UpdateLaunch, MountsInAPrivateNamespace) {
  if (!canMountNamespace()) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  {
    // "updates" bind-mounted from elsewhere: a mount root, the junction's counterpart.
    tree t;
    fs::create_directories(t.root / "planted");
    fs::copy(t.updates, t.root / "planted", fs::copy_options::recursive);
    auto r = t.launchInNamespace("mount --bind '" + t.root / "planted" + "' '" + t.updates + "'");
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.err, line("каталог обновлений недоступен, ссылка или точка монтирования"));
  }
  {
    // A bind-mounted descriptor file.
    tree t;
    writeBytes(t.root / "planted.json", readAll(t.updates + "/latest.json"));
    auto r = t.launchInNamespace("mount --bind '" + t.root / "planted.json" + "' '" + t.updates + "/latest.json'");
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.err, line("файл обновления недоступен, символическая или жёсткая ссылка"));
  }
  {
    // The Temp folder on a noexec mount: the copy could not run.
    tree t;
    fs::create_directories(t.tempRoot());
    ::chmod(t.tempRoot().c_str(), 0700);
    auto r = t.launchInNamespace("mount -t tmpfs -o noexec,mode=0700 none '" + t.tempRoot() + "'");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.err, line("каталог Temp не определён"));
  }
}

// Left-over copy folders: only root-owned folders of the exact name go, and none while the
// installer holds its lock (it may still read from its copy).
TEST(UpdateLaunch, CleansOldCopyFolders) {
  for (bool installerRunning : {false, true}) {
    tree t;
    fs::create_directories(t.tempRoot());
    ::chmod(t.tempRoot().c_str(), 0700);
    std::string rootOld = t.tempRoot() + "/kx-upd-0123456789abcdef";
    std::string userOld = t.tempRoot() + "/kx-upd-fedcba9876543210";
    std::string other = t.tempRoot() + "/kx-upd-keep";
    std::string linkOld = t.tempRoot() + "/kx-upd-1111111111111111";
    fs::create_directories(rootOld);
    writeBytes(rootOld + "/" + kName, "old");
    fs::create_directories(userOld);
    writeBytes(userOld + "/" + kName, "user");
    ::chown(userOld.c_str(), 65534, 65534);
    fs::create_directories(other);
    fs::create_directories(t.root / "target");
    writeBytes(t.root / "target/precious", "keep");
    fs::create_directory_symlink(t.root / "target", linkOld);
    int lockFd = -1;
    if (installerRunning) {
      lockFd = ::open(t.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
      // The fake installer would wait for the lock: let it not take one.
      t.env.erase("KRV_TEST_SETUP_LOCK");
      t.env["KRV_TEST_SETUP_LOCK_SESSION"] = t.lock;
    }
    auto r = t.launch();
    if (lockFd >= 0) ::close(lockFd);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fs::exists(rootOld), installerRunning) << installerRunning;
    EXPECT_TRUE(fs::exists(userOld + "/" + kName));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_symlink(linkOld));
    EXPECT_EQ(readAll(t.root / "target/precious"), "keep");
  }
}

// The agent's whole road: pkexec (the fake, first on PATH, authorising) runs the installed
// executable with "update-launch" and the name; the installer starts from a root-owned copy
// folder with "/FROMUPDATE=1" and the agent hears "launched".
TEST(UpdateLaunch, ElevatedRoadThroughPkexec) {
  tree t;
  std::vector<std::unique_ptr<scopedEnv>> env;
  for (const auto& [k, v] : t.env) env.push_back(std::make_unique<scopedEnv>(k, v));
  env.push_back(std::make_unique<scopedEnv>("PATH", fakePkexecDir() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")));
  env.push_back(std::make_unique<scopedEnv>("FAKE_PKEXEC_MODE", "run"));
  launchOps ops = launchOps::real();
  std::string self = t.bin;
  ops.executable = [self] { return Result<std::string>(self); };
  std::string answer = elevatedUpdateLaunch(kName, ops);
  EXPECT_EQ(answer, kLaunchLaunched);
  installerRecord rec;
  ASSERT_TRUE(waitRecord(t.record, rec));
  ASSERT_EQ(rec.args.size(), 2u);
  EXPECT_EQ(rec.args[1], "/FROMUPDATE=1");
  EXPECT_TRUE(rec.args[0].starts_with(t.tempRoot() + "/kx-upd-")) << rec.args[0];
  EXPECT_EQ(rec.get("sha256"), sha256Hex(t.installerBytes));
  struct stat st{};
  ASSERT_EQ(::stat(fs::path(rec.args[0]).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A refusal of update-launch reaches the agent as "failed".
  tree bad;
  fs::remove(bad.installer);
  std::string badSelf = bad.bin;
  env.push_back(std::make_unique<scopedEnv>("ProgramData", bad.pd));
  env.push_back(std::make_unique<scopedEnv>("PROBE_EXEC_START", bad.bin));
  ops.executable = [badSelf] { return Result<std::string>(badSelf); };
  EXPECT_EQ(elevatedUpdateLaunch(kName, ops), kLaunchFailed);
  // Restored last set first, so a variable set twice gets its original value back.
  while (!env.empty()) env.pop_back();
}

// Failures no prepared tree can cause, through the seams.
TEST(UpdateLaunchSeams, NameAndCreateFailures) {
  tree t;
  updateLaunchDeps d = linuxUpdateLaunchDeps();
  testKey k;
  d.keys["k1"] = t.key.pub();
  d.current = "1.0.0";
  d.dataDir = t.data;
  std::string self = t.bin;
  d.exePath = [self] { return Result<std::string>(self); };
  d.imagePath = [self] { return Result<std::vector<std::string>>(std::vector<std::string>{self}); };
  d.registeredExe = [](std::span<const std::string> a) { return a.empty() ? std::string() : a[0]; };
  d.tempDir = [&t]() -> Result<std::string> {
    fs::create_directories(t.tempRoot());
    ::chmod(t.tempRoot().c_str(), 0700);
    return t.tempRoot();
  };
  std::vector<std::string> lines;
  d.errw = [&](std::string_view l) { lines.emplace_back(l); };
  std::string one[] = {kName};

  auto name = d;
  name.newDirName = [] { return Result<std::string>(fail(Error::text("getrandom"))); };
  EXPECT_EQ(runUpdateLaunchWith(one, name), 5);
  auto exists = d;
  exists.newDirName = [] { return Result<std::string>("00000000000000aa"); };
  fs::create_directories(t.tempRoot() + "/kx-upd-00000000000000aa");
  ::chown((t.tempRoot() + "/kx-upd-00000000000000aa").c_str(), 65534, 65534);  // not cleaned away
  EXPECT_EQ(runUpdateLaunchWith(one, exists), 5);
  auto start = d;
  int starts = 0;
  start.start = [&](const detachedCmd& c) -> Status {
    ++starts;
    EXPECT_EQ(c.args, std::vector<std::string>{"/FROMUPDATE=1"});
    EXPECT_EQ(readAll(c.path), t.installerBytes);
    return fail(Error::text("exec"));
  };
  EXPECT_EQ(runUpdateLaunchWith(one, start), 5);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"update-launch: имя каталога не создано",
                                             "update-launch: каталог копии не создан",
                                             "update-launch: установщик не запущен"}));
  EXPECT_EQ(t.copyDirs(), std::vector<std::string>{t.tempRoot() + "/kx-upd-00000000000000aa"});
}

}  // namespace
