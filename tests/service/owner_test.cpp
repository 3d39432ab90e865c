// The owner store: who pins, the exact file, what makes the store broken and how it heals, and
// that every outside change is noticed (a same-size file renamed over within one clock tick too)
// while an unchanged file is never read again.
#include "service/owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

using krvtest::tmpDir;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// A uid with no account on this machine, inside the login range (so its SID is a user SID).
uid_t unusedUID() {
  for (uid_t u = 59999; u > 50000; --u)
    if (!::getpwuid(u)) return u;
  return 0;
}

struct ownerRig {
  tmpDir dir{"owner"};
  std::string path = dir.file("owner.json");
  ownerStore store{path};
};

TEST(Owner, FirstUserPinsTheExactFileAndLaterUsersLeaveIt) {
  ownerRig r;
  EXPECT_EQ(r.store.Owner(), "");
  EXPECT_FALSE(r.store.IsOwner("S-1-22-1-1001"));
  EXPECT_FALSE(r.store.IsOwner(""));
  EXPECT_FALSE(r.store.Broken());

  auto first = r.store.PinIfNone("S-1-22-1-1001");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "S-1-22-1-1001");
  EXPECT_EQ(slurp(r.path), R"({"sid":"S-1-22-1-1001","version":1})");
  EXPECT_TRUE(r.store.IsOwner("S-1-22-1-1001"));
  EXPECT_FALSE(r.store.IsOwner("S-1-22-1-1002"));
  EXPECT_FALSE(r.store.IsOwner(""));

  struct stat before {};
  ASSERT_EQ(::stat(r.path.c_str(), &before), 0);
  auto second = r.store.PinIfNone("S-1-22-1-1002");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "S-1-22-1-1001");
  struct stat after {};
  ASSERT_EQ(::stat(r.path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(slurp(r.path), R"({"sid":"S-1-22-1-1001","version":1})");

  // A second store over the same file (a restart) sees the same owner.
  ownerStore again(r.path);
  EXPECT_EQ(again.Owner(), "S-1-22-1-1001");
}

TEST(Owner, OnlyLoginAccountsMayPin) {
  // The machine's login range (1000..60000 on Debian) decides the edges.
  const uidRange lr = loginUIDRange();
  auto userSID = [](uint64_t uid) { return "S-1-22-1-" + std::to_string(uid); };
  const std::vector<std::string> refused = {
      userSID(lr.min - 1),    // a system user
      userSID(uint64_t(lr.max) + 1),
      "S-1-5-18",             // root
      "S-1-22-1-0",           // root in user form
      "S-1-22-1-65534",       // nobody
      "S-1-22-1-61184",       // systemd dynamic users
      "S-1-22-1-65519",
      "S-1-22-1-4294967295",  // (uid_t)-1
      "S-1-22-1-12345678901", // eleven digits
      "S-1-22-1-",
      "S-1-22-2-1001",        // a group
      "S-1-5-21-1-2-3-4",     // a Windows account: no such account here
      "S-1-22-1-1001 ",
      "",
  };
  for (const auto& sid : refused) {
    ownerRig r;
    auto p = r.store.PinIfNone(sid);
    ASSERT_FALSE(p) << sid;
    EXPECT_TRUE(p.error().is(errOwnerNotUser)) << sid << ": " << p.error().message();
    EXPECT_EQ(p.error().message(), "владельцем может стать только учётка пользователя");
    EXPECT_FALSE(std::filesystem::exists(r.path)) << sid;
  }
  for (const auto& sid : {userSID(lr.min), userSID(lr.max), userSID(lr.min + 1)}) {
    ownerRig r;
    EXPECT_TRUE(r.store.PinIfNone(sid)) << sid;
  }
}

TEST(Owner, UnusableFilesBreakTheStoreUntilReplaced) {
  const std::vector<std::string> bad = {
      R"({"sid":"S-1-22-1-1001","version":0})",
      R"({"sid":"S-1-22-1-1001","version":-1})",
      R"({"sid":"S-1-22-1-1001","version":"1"})",
      R"({"sid":"S-1-22-1-1001","version":1.5})",
      R"({"sid":"S-1-22-1-1001"})",
      R"({"sid":"S-1-","version":1})",
      R"({"sid":"S-1-5","version":1})",
      R"({"sid":"X-1-22-1-1001","version":1})",
      R"({"sid":"S-1-22-1-1001x","version":1})",
      R"({"sid":1001,"version":1})",
      R"({"version":1})",
      R"([{"sid":"S-1-22-1-1001","version":1}])",
      R"({"sid":"S-1-22-1-1001","version":1)",
      "",
      "\xff\xfe",
  };
  for (const auto& data : bad) {
    ownerRig r;
    put(r.path, data);
    EXPECT_EQ(r.store.Owner(), "") << data;
    EXPECT_TRUE(r.store.Broken()) << data;
    EXPECT_FALSE(r.store.IsOwner("S-1-22-1-1001")) << data;
    auto p = r.store.PinIfNone("S-1-22-1-1002");
    ASSERT_FALSE(p) << data;
    EXPECT_EQ(p.error().message(), "owner.json не читается: сбросьте владельца командой service reset-owner");
    EXPECT_EQ(slurp(r.path), data);  // refusing never rewrites the file

    // Replaced with a valid file: that SID owns the host at the next call, without a restart.
    std::string next = r.dir.file("next");
    put(next, R"({"sid":"S-1-22-1-1003","version":1})");
    ASSERT_EQ(::rename(next.c_str(), r.path.c_str()), 0);
    EXPECT_EQ(r.store.Owner(), "S-1-22-1-1003") << data;
    EXPECT_FALSE(r.store.Broken());
  }
}

TEST(Owner, LaterVersionsAndAnySIDAreRead) {
  for (auto [data, sid] : std::vector<std::pair<std::string, std::string>>{
           {R"({"sid":"S-1-22-1-1001","version":2})", "S-1-22-1-1001"},
           {R"({"version":1,"sid":"S-1-5-21-1-2-3-4","extra":true})", "S-1-5-21-1-2-3-4"},
           {" {\"sid\":\"S-1-5-18\",\"version\":1}\n", "S-1-5-18"}}) {
    ownerRig r;
    put(r.path, data);
    EXPECT_EQ(r.store.Owner(), sid) << data;
    // Pinning returns whoever owns, whatever the asker.
    auto p = r.store.PinIfNone("S-1-22-1-1002");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, sid);
  }
}

TEST(Owner, EntriesThatAreNotRegularFilesAreNeverFollowed) {
  ownerRig r;
  std::string target = r.dir.file("elsewhere.json");
  put(target, R"({"sid":"S-1-22-1-1001","version":1})");

  struct entry {
    const char* what;
    std::function<void()> make;
  };
  std::vector<entry> kinds = {
      {"link to a valid file", [&] { ASSERT_EQ(::symlink(target.c_str(), r.path.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent/owner.json", r.path.c_str()), 0); }},
      {"folder", [&] { ASSERT_EQ(::mkdir(r.path.c_str(), 0700), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(r.path.c_str(), 0600), 0); }},
  };
  for (auto& k : kinds) {
    k.make();
    EXPECT_EQ(r.store.Owner(), "") << k.what;
    EXPECT_TRUE(r.store.Broken()) << k.what;
    auto p = r.store.PinIfNone("S-1-22-1-1002");
    ASSERT_FALSE(p) << k.what;
    EXPECT_TRUE(p.error().is(errOwnerBroken)) << k.what;
    std::error_code ec;
    std::filesystem::remove(r.path, ec);
    EXPECT_EQ(r.store.Owner(), "") << k.what;
    EXPECT_FALSE(r.store.Broken()) << k.what;
  }
  EXPECT_EQ(slurp(target), R"({"sid":"S-1-22-1-1001","version":1})");

  // The reader refuses a link by itself too (a swap between the status query and the open).
  ASSERT_EQ(::symlink(target.c_str(), r.path.c_str()), 0);
  auto rd = readOwnerFileNoFollow(r.path);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().is(errOwnerNotRegular));
}

// The fault this catches: a change key of modification time and size alone. Another owner's
// file of the same size, stamped with the same time to the nanosecond (one clock tick), renamed
// over the old one must still be noticed.
TEST(Owner, SameSizeFileRenamedOverWithinOneTickIsNoticed) {
  ownerRig r;
  ASSERT_TRUE(r.store.PinIfNone("S-1-22-1-1001"));
  EXPECT_EQ(r.store.Owner(), "S-1-22-1-1001");
  struct stat old {};
  ASSERT_EQ(::stat(r.path.c_str(), &old), 0);

  std::string next = r.dir.file(".next");
  put(next, R"({"sid":"S-1-22-1-1002","version":1})");
  timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
  struct stat swapped {};
  ASSERT_EQ(::stat(next.c_str(), &swapped), 0);
  ASSERT_EQ(swapped.st_size, old.st_size);
  ASSERT_EQ(swapped.st_mtim.tv_sec, old.st_mtim.tv_sec);
  ASSERT_EQ(swapped.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
  ASSERT_EQ(::rename(next.c_str(), r.path.c_str()), 0);

  EXPECT_EQ(r.store.Owner(), "S-1-22-1-1002");
  EXPECT_TRUE(r.store.IsOwner("S-1-22-1-1002"));
  EXPECT_FALSE(r.store.IsOwner("S-1-22-1-1001"));
}

TEST(Owner, AnUnchangedFileIsReadOnce) {
  ownerRig r;
  put(r.path, R"({"sid":"S-1-22-1-1001","version":1})");
  std::atomic<int> reads{0}, stats{0};
  r.store.readOwnerFile = [&reads](const std::string& p) {
    ++reads;
    return readOwnerFileNoFollow(p);
  };
  r.store.statFile = [&stats](const std::string& p) {
    ++stats;
    return statOwnerFile(p);
  };
  for (int i = 0; i < 200; ++i) ASSERT_EQ(r.store.Owner(), "S-1-22-1-1001");
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(stats.load(), 200);

  // The same holds for an unchanged broken file: parsed once, not on every call.
  put(r.path, "not json");
  reads = 0;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(r.store.Owner(), "");
  EXPECT_EQ(reads.load(), 1);
}

TEST(Owner, StatusAndReadFailures) {
  ownerRig r;
  put(r.path, R"({"sid":"S-1-22-1-1001","version":1})");
  // A status failure other than absence is broken, not "no owner": pinning must not go ahead.
  r.store.statFile = [](const std::string&) -> Result<ownerFileKey> { return fail(Error::os(EACCES, "statx")); };
  EXPECT_EQ(r.store.Owner(), "");
  EXPECT_TRUE(r.store.Broken());
  EXPECT_TRUE(r.store.PinIfNone("S-1-22-1-1002").error().is(errOwnerBroken));

  // A read failure is broken too, and the next call reads again.
  r.store.statFile = statOwnerFile;
  int reads = 0;
  r.store.readOwnerFile = [&reads](const std::string& p) -> Result<ownerFileRead> {
    if (++reads == 1) return fail(Error::os(EIO, "read"));
    return readOwnerFileNoFollow(p);
  };
  EXPECT_EQ(r.store.Owner(), "");
  EXPECT_EQ(r.store.Owner(), "S-1-22-1-1001");
  EXPECT_EQ(reads, 2);

  // An oversized file is unusable, not read whole.
  put(r.path, std::string(70 * 1024, ' ') + R"({"sid":"S-1-22-1-1001","version":1})");
  EXPECT_EQ(r.store.Owner(), "");
  EXPECT_TRUE(r.store.Broken());
}

TEST(Owner, WriteFailureAndNoReadBack) {
  {
    ownerRig r;
    auto p = [&] {
      krvtest::ScopedOverride full{atomicWriteOps().write, [](int, const void*, size_t) -> ssize_t {
                                     errno = ENOSPC;
                                     return -1;
                                   }};
      return r.store.PinIfNone("S-1-22-1-1001");
    }();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("владелец не закреплён: ")) << p.error().message();
    EXPECT_TRUE(p.error().is(errOwnerNotPinned));
    EXPECT_EQ(r.store.Owner(), "");
    EXPECT_FALSE(r.store.Broken());
    EXPECT_FALSE(std::filesystem::exists(r.path));
    // Nothing was pinned: the next request tries again.
    auto again = r.store.PinIfNone("S-1-22-1-1001");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "S-1-22-1-1001");
  }
  {
    ownerRig r;
    r.store.readOwnerFile = [](const std::string& p) -> Result<ownerFileRead> {
      auto rd = readOwnerFileNoFollow(p);
      if (rd) rd->data = "{}";
      return rd;
    };
    auto p = r.store.PinIfNone("S-1-22-1-1001");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "владелец не подтвердился после записи: owner.json не перечитался");
  }
}

TEST(Owner, ResetRemovesTheFileAndTheNextAskerPins) {
  ownerRig r;
  EXPECT_TRUE(resetOwner(r.dir.path));  // no file: no error
  ASSERT_TRUE(r.store.PinIfNone("S-1-22-1-1001"));
  ASSERT_TRUE(resetOwner(r.dir.path));
  EXPECT_FALSE(std::filesystem::exists(r.path));
  EXPECT_EQ(r.store.Owner(), "");
  auto p = r.store.PinIfNone("S-1-22-1-1002");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "S-1-22-1-1002");

  // A link at the name is removed itself, never what it points at.
  std::string target = r.dir.file("keep.json");
  put(target, "x");
  std::filesystem::remove(r.path);
  ASSERT_EQ(::symlink(target.c_str(), r.path.c_str()), 0);
  EXPECT_TRUE(resetOwner(r.dir.path));
  EXPECT_EQ(slurp(target), "x");
  EXPECT_EQ(r.store.Owner(), "");
  EXPECT_FALSE(r.store.Broken());

  // Other failures are returned.
  EXPECT_FALSE(resetOwner(r.dir.file("keep.json")));  // ENOTDIR
}

TEST(Owner, DescribeNamesTheOwnerOrGivesTheSID) {
  ownerRig r;
  auto none = r.store.Describe();
  EXPECT_EQ(none.name, "");
  EXPECT_FALSE(none.unknown);

  put(r.path, R"({"sid":"S-1-5-18","version":1})");
  auto root = r.store.Describe();
  EXPECT_EQ(root.name, "root");
  EXPECT_FALSE(root.unknown);

  // An owner whose account was deleted.
  uid_t gone = unusedUID();
  ASSERT_NE(gone, 0u);
  std::string sid = "S-1-22-1-" + std::to_string(gone);
  put(r.dir.file("n"), ownerFileBytes(sid));
  ASSERT_EQ(::rename(r.dir.file("n").c_str(), r.path.c_str()), 0);
  auto d = r.store.Describe();
  EXPECT_EQ(d.name, sid);
  EXPECT_TRUE(d.unknown);

  // An empty name counts as unknown too.
  r.store.lookupAccount = [](std::string_view) -> Result<std::string> { return std::string(); };
  EXPECT_TRUE(r.store.Describe().unknown);
}

// The owner's name is looked up again whenever the owner or the user database's file changes,
// and kept otherwise; the owner's SID itself is never taken from what was kept.
TEST(Owner, DescribeKeepsTheNameOnlyWhileOwnerAndUserFileStay) {
  ownerRig r;
  r.store.passwdPath = r.dir.file("passwd");
  put(r.store.passwdPath, "alice:x:1001:1001::/home/alice:/bin/sh\n");
  int lookups = 0;
  std::string known = "alice";
  r.store.lookupAccount = [&](std::string_view sid) -> Result<std::string> {
    ++lookups;
    if (sid != "S-1-22-1-1001") return fail(errAccountUnknown);
    return known;
  };
  auto swapOwner = [&](const std::string& sid) {
    put(r.dir.file("n"), ownerFileBytes(sid));
    ASSERT_EQ(::rename(r.dir.file("n").c_str(), r.path.c_str()), 0);
  };
  struct step {
    const char* what;
    std::function<void()> change;
    std::string name;
    bool unknown;
    int lookupsAfter;
  };
  const step steps[] = {
      {"no owner: nothing looked up", [] {}, "", false, 0},
      {"pinned", [&] { ASSERT_TRUE(r.store.PinIfNone("S-1-22-1-1001")); }, "alice", false, 1},
      {"the same owner and file", [] {}, "alice", false, 1},
      {"renamed in the user file (same size, renamed over)", [&] {
         known = "alize";
         put(r.dir.file("p"), "alize:x:1001:1001::/home/alice:/bin/sh\n");
         ASSERT_EQ(::rename(r.dir.file("p").c_str(), r.store.passwdPath.c_str()), 0);
       }, "alize", false, 2},
      {"another owner swapped in", [&] { swapOwner("S-1-22-1-1002"); }, "S-1-22-1-1002", true, 3},
      {"and kept", [] {}, "S-1-22-1-1002", true, 3},
      {"the first owner back", [&] { swapOwner("S-1-22-1-1001"); }, "alize", false, 4},
      {"no user file: looked up each time", [&] { ::unlink(r.store.passwdPath.c_str()); }, "alize", false, 5},
      {"no user file again", [] {}, "alize", false, 6},
      {"owner reset", [&] { ::unlink(r.path.c_str()); }, "", false, 6},
  };
  for (const auto& s : steps) {
    s.change();
    auto d = r.store.Describe();
    EXPECT_EQ(d.name, s.name) << s.what;
    EXPECT_EQ(d.unknown, s.unknown) << s.what;
    EXPECT_EQ(lookups, s.lookupsAfter) << s.what;
  }
  // Past the age bound the name is looked up again for the same owner and file.
  put(r.store.passwdPath, "alize:x:1001:1001::/home/alice:/bin/sh\n");
  ASSERT_TRUE(r.store.PinIfNone("S-1-22-1-1001"));
  (void)r.store.Describe();
  int before = lookups;
  (void)r.store.Describe();
  EXPECT_EQ(lookups, before);
  r.store.nameMaxAge = std::chrono::milliseconds(0);
  (void)r.store.Describe();
  EXPECT_EQ(lookups, before + 1);
}

TEST(Owner, ConcurrentFirstAskersPinOneOwner) {
  ownerRig r;
  std::vector<std::string> got(8);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto p = r.store.PinIfNone("S-1-22-1-" + std::to_string(1001 + i));
      got[i] = p ? *p : "error";
    });
  ts.clear();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(slurp(r.path), ownerFileBytes(got[0]));
}

TEST(OwnerRules, LoginDefsRange) {
  struct tc {
    const char* text;
    uid_t min, max;
  };
  for (auto c : std::vector<tc>{
           {"", 1000, 60000},
           {"UID_MIN 500\nUID_MAX 2000\n", 500, 2000},
           {"  UID_MIN\t\t1500\r\n# UID_MAX 9\nUID_MAX  30000  # note\n", 1500, 30000},
           {"UID_MIN abc\nUID_MAX\n", 1000, 60000},
           {"SYS_UID_MIN 100\nUID_MINIMUM 5\n", 1000, 60000},
           {"UID_MIN -5\nUID_MAX 99999999999\n", 1000, 60000},
       }) {
    auto r = parseLoginDefsUIDRange(c.text);
    EXPECT_EQ(r.min, c.min) << c.text;
    EXPECT_EQ(r.max, c.max) << c.text;
  }
  uidRange small{2000, 3000};
  EXPECT_FALSE(isUserAccountUID(1999, small));
  EXPECT_TRUE(isUserAccountUID(2000, small));
  EXPECT_TRUE(isUserAccountUID(3000, small));
  EXPECT_FALSE(isUserAccountUID(3001, small));
  uidRange wide{1000, 4000000};
  EXPECT_FALSE(isUserAccountUID(65534, wide));
  EXPECT_FALSE(isUserAccountUID(61184, wide));
  EXPECT_FALSE(isUserAccountUID(65519, wide));
  EXPECT_TRUE(isUserAccountUID(65520, wide));
}

TEST(OwnerRules, SIDForms) {
  for (auto s : {"S-1-5-18", "S-1-22-1-1001", "S-1-5-21-1-2-3-4", "S-1-0-0"}) EXPECT_TRUE(matchesSIDRe(s)) << s;
  for (auto s : {"", "S-1-", "S-1-5", "S-1-5-", "S-1--5", "S-1-5-18-", "s-1-5-18", "S-2-5-18", "S-1-5-1a"})
    EXPECT_FALSE(matchesSIDRe(s)) << s;
  EXPECT_TRUE(matchesUserSIDRe("S-1-22-1-1"));
  EXPECT_TRUE(matchesUserSIDRe("S-1-22-1-1234567890"));
  EXPECT_FALSE(matchesUserSIDRe("S-1-22-1-12345678901"));
  EXPECT_FALSE(matchesUserSIDRe("S-1-22-1-"));
  EXPECT_FALSE(matchesUserSIDRe("S-1-22-1--1"));
}

}  // namespace
}  // namespace krv
