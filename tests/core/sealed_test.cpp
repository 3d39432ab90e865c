#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/files.h"
#include "core/sealed.h"
#include "core/secretstore_linux.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

using namespace krv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void putFile(const std::string& path, std::string_view data) {
  auto st = writeFileAtomic(path, data);
  ASSERT_TRUE(st) << st.error().message();
}

enum class Kind { ok, notFound, temporary, undecryptable, secretFile };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::ok: return "ok";
    case Kind::notFound: return "not found";
    case Kind::temporary: return "temporary";
    case Kind::undecryptable: return "undecryptable";
    case Kind::secretFile: return "not a sealed file";
  }
  return "?";
}

Kind kindOf(const Result<std::string>& r) {
  if (r) return Kind::ok;
  const Error& e = r.error();
  if (e.is(errUndecryptable)) return Kind::undecryptable;
  if (e.is(errSecretFile)) return Kind::secretFile;
  if (e.is(errSecretTemporary)) return Kind::temporary;
  if (e.isErrno(ENOENT)) return Kind::notFound;
  return Kind::ok;  // anything else is a fault of the ladder; shows up as a mismatch below
}

class Sealed : public ::testing::Test {
 protected:
  void SetUp() override { forgetSealKeys(); }
  void TearDown() override { forgetSealKeys(); }
  // Counts the calls that reach the sealing layer.
  void countUnprotect() {
    unprotectWith = [this](std::string_view b, std::string_view l) {
      ++unprotectCalls;
      return unprotect(b, l);
    };
  }

  krvtest::tmpDir tmp{"sealed"};
  std::string dir = tmp.path;
  std::string keyA = dir + "/state-a/korvane-seal/key", keyB = dir + "/state-b/korvane-seal/key";
  // The process's key path (key A for the test) and the key-state clock, each put back as it
  // was when the test ends, however it ends.
  krvtest::ScopedOverride keyPath{sealKeyPath, setSealKeyPath, keyA};
  krvtest::ScopedOverride keyClock{keyStateTrack.now};
  int unprotectCalls = 0;
  unprotectFn unprotectWith;  // handed to the opens that test the unprotect step
};

TEST_F(Sealed, OpenLadder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    Kind want;
    bool reachesUnprotect;
  };
  const std::string magic(kSealMagic);
  const Case cases[] = {
      {"missing file", [](const std::string&) {}, Kind::notFound, false},
      {"read error (a folder)", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       Kind::temporary, false},
      {"0 bytes", [](const std::string& p) { putFile(p, ""); }, Kind::undecryptable, false},
      {"3 bytes", [](const std::string& p) { putFile(p, "KRV"); }, Kind::secretFile, false},
      {"bad magic", [](const std::string& p) { putFile(p, "KRV2" + std::string(60, 'x')); }, Kind::secretFile, false},
      {"51 bytes", [&](const std::string& p) { putFile(p, magic + std::string(47, '\x01')); }, Kind::undecryptable,
       false},
      {"52 bytes of noise", [&](const std::string& p) { putFile(p, magic + std::string(48, '\x01')); },
       Kind::undecryptable, true},
      {"valid file", [](const std::string& p) { ASSERT_TRUE(sealToFile(p, "{\"version\":1}", kCamerasLabel)); },
       Kind::ok, true},
      {"sealed under another key",
       [&](const std::string& p) {
         setSealKeyPath(keyB);
         ASSERT_TRUE(sealToFile(p, "{}", kCamerasLabel));
         setSealKeyPath(keyA);
         ASSERT_TRUE(sealToFile(dir + "/make-key-a", "{}", kCamerasLabel));  // key A exists too
       },
       Kind::undecryptable, true},
      {"sealed with another label", [](const std::string& p) { ASSERT_TRUE(sealToFile(p, "{}", kAccountLabel)); },
       Kind::undecryptable, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/case" + std::to_string(i++) + ".dat";
    c.make(path);
    unprotectCalls = 0;
    countUnprotect();
    auto r = openSealedFile(path, kCamerasLabel, unprotectWith);
    EXPECT_EQ(kindName(kindOf(r)), kindName(c.want)) << (r ? std::string("ok") : r.error().message());
    EXPECT_EQ(unprotectCalls > 0, c.reachesUnprotect);
    if (c.want == Kind::ok) {
      EXPECT_EQ(*r, "{\"version\":1}");
    }
    if (c.want == Kind::temporary) {
      EXPECT_FALSE(secretDenied(r.error()));
    }
  }
}

TEST_F(Sealed, TemporaryErrorKeepsCauseAndText) {
  ASSERT_EQ(::mkdir((dir + "/x.dat").c_str(), 0700), 0);
  auto r = openSealedFile(dir + "/x.dat", kCamerasLabel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("данные временно недоступны: ", 0), 0u) << r.error().message();
  auto* d = r.error().as<secretTempError>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->cause.isErrno(EISDIR));
}

TEST_F(Sealed, PermissionRefusalIsMarkedDenied) {
  const std::string p = dir + "/locked.dat";
  ASSERT_TRUE(sealToFile(p, "{}", kCamerasLabel));
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  auto check = [&] {
    auto r = openSealedFile(p, kCamerasLabel);
    return !r && r.error().is(errSecretTemporary) && secretDenied(r.error()) && r.error().isErrno(EACCES);
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root reads any file: ask as another user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What each failure of the sealing layer turns into.
TEST_F(Sealed, Classification) {
  const std::string path = dir + "/c.dat";
  putFile(path, std::string(kSealMagic) + std::string(60, 'z'));
  struct Case {
    const char* name;
    Error err;
    Kind want;
  };
  const Case cases[] = {
      {"invalid data (13)", makeDpapiError(kCodeInvalidData, Error("x")), Kind::undecryptable},
      {"bad data (0x80090005)", makeDpapiError(kCodeBadData, Error("x")), Kind::undecryptable},
      {"bad key state, first time", makeDpapiError(kCodeBadKeyState, Error("x")), Kind::temporary},
      {"another code", makeDpapiError(5, Error("x")), Kind::temporary},
      {"no code at all", Error("ключ не читается"), Kind::temporary},
      {"wrapped code", Error::wrap("слой", makeDpapiError(kCodeBadData, Error("x"))), Kind::undecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyStateTrack.clear(path);
    unprotectWith = [&](std::string_view, std::string_view) -> Result<std::string> { return fail(c.err); };
    auto r = openSealedFile(path, kCamerasLabel, unprotectWith);
    EXPECT_EQ(kindName(kindOf(r)), kindName(c.want));
    if (c.want == Kind::temporary) {
      EXPECT_FALSE(secretDenied(r.error()));
    }
  }
  unprotectWith = [](std::string_view, std::string_view) -> Result<std::string> { return fail(errNoSecretStore); };
  auto r = openSealedFile(path, kCamerasLabel, unprotectWith);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoSecretStore));
  EXPECT_FALSE(r.error().is(errSecretTemporary));
}

// A key-state failure counts towards "undecryptable" only when it keeps recurring: at least 3
// times and at least 120 s after the first; a success or a definite failure starts afresh.
TEST_F(Sealed, KeyStateRule) {
  const std::string path = dir + "/k.dat";
  putFile(path, std::string(kSealMagic) + std::string(60, 'z'));
  TimePoint t0 = Clock::now();
  TimePoint now = t0;
  keyStateTrack.now = [&] { return now; };
  bool succeed = false;
  uint32_t code = kCodeBadKeyState;
  unprotectWith = [&](std::string_view, std::string_view) -> Result<std::string> {
    if (succeed) return std::string("{}");
    return fail(makeDpapiError(code, Error("x")));
  };
  struct Step {
    int at;  // seconds after t0
    const char* what;  // "fail", "ok", "bad"
    Kind want;
  };
  const Step steps[] = {
      {0, "fail", Kind::temporary},       {5, "fail", Kind::temporary},
      {60, "fail", Kind::temporary},      // third, but only 60 s after the first
      {120, "fail", Kind::undecryptable}, // fourth, 120 s after the first
      {121, "ok", Kind::ok},              // a success forgets the run
      {122, "fail", Kind::temporary},     {250, "fail", Kind::temporary},  // two in the new run
      {251, "bad", Kind::undecryptable},  // a definite failure clears as well
      {252, "fail", Kind::temporary},     {253, "fail", Kind::temporary},
      {373, "fail", Kind::undecryptable},  // third of this run, 121 s after its first
  };
  keyStateTrack.clear(path);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " s: " + s.what);
    now = t0 + std::chrono::seconds(s.at);
    succeed = std::string_view(s.what) == "ok";
    code = std::string_view(s.what) == "bad" ? kCodeBadData : kCodeBadKeyState;
    EXPECT_EQ(kindName(kindOf(openSealedFile(path, kCamerasLabel, unprotectWith))), kindName(s.want));
  }
  // Counting is per file.
  EXPECT_FALSE(keyStateTrack.hit(dir + "/other.dat"));
}

TEST_F(Sealed, BlobShapeAndTamper) {
  const std::string p = dir + "/e.dat";
  ASSERT_TRUE(sealToFile(p, "", kCamerasLabel));
  EXPECT_EQ(fs::file_size(p), kSealMagic.size() + kMinSealedBlob);  // the shortest sealed file is 52 bytes
  auto r = openSealedFile(p, kCamerasLabel);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");

  ASSERT_TRUE(sealToFile(p, "secret camera list", kCamerasLabel));
  auto raw = readFile(p);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("secret"), std::string::npos);
  for (size_t at : {size_t(4), size_t(10), size_t(30), raw->size() - 1}) {  // header, key id, nonce, ciphertext
    std::string bad = *raw;
    bad[at] ^= 0x40;
    putFile(p, bad);
    EXPECT_TRUE(openSealedFile(p, kCamerasLabel).error().is(errUndecryptable)) << "byte " << at;
  }
}

// A sealed file outlives the process that sealed it (the key is on disk, not in memory), and
// another user's key cannot open it.
TEST_F(Sealed, SurvivesRestartAndRefusesAnotherKey) {
  const std::string p = dir + "/cameras.dat";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    forgetSealKeys();
    _exit(sealToFile(p, "{\"cams\":[1]}", kCamerasLabel) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto r = openSealedFile(p, kCamerasLabel);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"cams\":[1]}");

  struct stat st{};
  ASSERT_EQ(::stat(keyA.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::stat(fs::path(keyA).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user: a key of its own, or none made yet. Opening never makes a key.
  setSealKeyPath(keyB);
  EXPECT_TRUE(openSealedFile(p, kCamerasLabel).error().is(errUndecryptable));
  EXPECT_FALSE(fs::exists(keyB));
  ASSERT_TRUE(sealToFile(dir + "/b.dat", "{}", kCamerasLabel));
  EXPECT_TRUE(openSealedFile(p, kCamerasLabel).error().is(errUndecryptable));
}

// Processes that seal for the first time at once end up with one key between them.
TEST_F(Sealed, KeyMadeOnceUnderConcurrentFirstUse) {
  constexpr int kProcs = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
      forgetSealKeys();
      _exit(sealToFile(dir + "/p" + std::to_string(i) + ".dat", "v" + std::to_string(i), kAccountLabel) ? 0 : 1);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcs; ++i) {
    auto r = openSealedFile(dir + "/p" + std::to_string(i) + ".dat", kAccountLabel);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, "v" + std::to_string(i));
  }
  int entries = 0;
  for (auto& e : fs::directory_iterator(fs::path(keyA).parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "key");  // no temporary left behind
  }
  EXPECT_EQ(entries, 1);
}

// A key file that is there but cannot be used is a temporary failure: the data stays where it
// is, the key is never replaced, and nothing new is sealed under a different key.
TEST_F(Sealed, UnusableKeyIsTemporaryAndKept) {
  const std::string p = dir + "/cameras.dat";
  ASSERT_TRUE(sealToFile(p, "{}", kCamerasLabel));
  forgetSealKeys();
  auto good = readFile(keyA);
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool needsRoot;
  };
  const Case cases[] = {
      {"wrong size", [&] { putFile(keyA, "short"); }, false},
      {"symbolic link", [&] {
         putFile(dir + "/elsewhere", *good);
         fs::remove(keyA);
         fs::create_symlink(dir + "/elsewhere", keyA);
       }, false},
      {"a folder", [&] {
         fs::remove(keyA);
         fs::create_directory(keyA);
       }, false},
      {"owned by another user", [&] { ASSERT_EQ(::chown(keyA.c_str(), 65534, 65534), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.damage();
    forgetSealKeys();
    auto r = openSealedFile(p, kCamerasLabel);
    EXPECT_EQ(kindName(kindOf(r)), kindName(Kind::temporary)) << (r ? "" : r.error().message());
    if (!r) {  // the key's trouble is not a refusal of the file itself
      EXPECT_FALSE(secretDenied(r.error()));
      EXPECT_EQ(r.error().sysErrno(), 0);
    }
    auto before = readFile(p);
    EXPECT_FALSE(sealToFile(p, "{\"new\":1}", kCamerasLabel));
    EXPECT_EQ(readFile(p).value_or(""), before.value_or("-"));  // nothing written
    EXPECT_FALSE(secretStoreAvailable());
    // Restore the key: the file opens again.
    fs::remove_all(keyA);
    putFile(keyA, *good);
    ASSERT_EQ(::chmod(keyA.c_str(), 0600), 0);
    forgetSealKeys();
    EXPECT_TRUE(openSealedFile(p, kCamerasLabel));
  }
}

TEST_F(Sealed, StoreProbe) {
  EXPECT_TRUE(secretStoreAvailable());
  putFile(dir + "/plain", "x");
  setSealKeyPath(dir + "/plain/korvane-seal/key");  // the key folder cannot be made
  EXPECT_FALSE(secretStoreAvailable());
}

TEST_F(Sealed, QuarantineNeverReplaces) {
  // 2026-03-04 05:06:07 UTC
  const WallClock stampAt = [] { return WallTime(std::chrono::system_clock::from_time_t(1772600767)); };
  const std::string p = dir + "/cameras.dat";
  const std::string base = p + ".undecryptable-20260304-050607";

  putFile(p, "one");
  auto q = quarantineUndecryptable(p, stampAt);
  ASSERT_TRUE(q.status) << q.status.error().message();
  EXPECT_EQ(q.name, base);

  putFile(p, "two");
  fs::create_symlink(dir + "/nowhere", base + "-2");  // a dangling link takes its name too
  q = quarantineUndecryptable(p, stampAt);
  ASSERT_TRUE(q.status);
  EXPECT_EQ(q.name, base + "-3");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(readFile(base).value_or(""), "one");
  EXPECT_EQ(readFile(base + "-3").value_or(""), "two");

  // The name comes back even when the rename fails.
  q = quarantineUndecryptable(p, stampAt);
  EXPECT_FALSE(q.status);
  EXPECT_TRUE(q.status.error().isErrno(ENOENT));
  EXPECT_EQ(q.name, base + "-4");
}

}  // namespace
