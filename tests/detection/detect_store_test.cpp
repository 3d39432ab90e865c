#include "detection/detect_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/age_clock.h"
#include "detection/detect_testutil.h"
#include "support/eventually.h"
#include "support/hand_clock.h"

using namespace krv;
using namespace std::chrono_literals;
using detect_test::readText;
using krvtest::tmpDir;
using detect_test::writeText;
namespace fs = std::filesystem;

namespace {

WallTime at(const char* s) { return *parseRFC3339(s); }

struct FakeClock {
  WallTime t = at("2025-03-07T12:00:00Z");
  WallClock fn() {
    return [this] { return t; };
  }
};

detectEvent newEvent(const std::string& id, WallTime start, const std::string& camera = "cam",
                     const std::string& cloud = "local", const std::string& host = "") {
  detectEvent e;
  e.ID = id;
  e.Camera = camera;
  e.Kind = "motion";
  e.Source = "snapshot";
  e.StartedAt = start;
  e.Cloud = cloud;
  e.CloudHost = host;
  return e;
}

std::string evLine(const std::string& id, int rev, const std::string& started, const std::string& extra = "") {
  return R"({"t":"ev","id":")" + id + R"(","rev":)" + std::to_string(rev) + R"(,"camera":"cam","kind":"motion",)" +
         R"("source":"camera","started_at":")" + started + R"(","cloud":"local","created":")" + started + "\"" +
         extra + "}";
}

// Runs fn in a child process for at most `limit` and gives its exit code, or -1 when it had to
// be killed: a load or append that blocks for ever fails the test instead of hanging it.
int runBounded(const std::function<int()>& fn, std::chrono::seconds limit = 20s) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  if (pid < 0) return -3;
  int st = 0;
  if (krvtest::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit))
    return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

std::vector<std::string> ids(const eventPage& p) {
  std::vector<std::string> out;
  for (auto& v : p.items) out.push_back(v.ID);
  return out;
}

}  // namespace

TEST(EventStore, LineFormatIsFixed) {
  detectEvent e = newEvent("id-1", at("2025-03-07T10:00:00.5Z"), "cam \"1\"", "pending", "host");
  e.Rev = 2;
  e.EndedAt = at("2025-03-07T10:00:10Z");
  e.Score = 0.25;
  e.Created = at("2025-03-07T10:00:00.123456789Z");
  auto c = std::make_shared<clipInfo>();
  c->State = "ready";
  c->DurationMS = 9000;
  c->Bytes = 12345;
  c->Codec = "avc1";
  c->Root = "r1";
  e.Clip = c;
  EXPECT_EQ(detectEvLine(e, at("2025-03-07T10:00:11.100Z")),
            R"({"t":"ev","id":"id-1","rev":2,"camera":"cam \"1\"","kind":"motion","source":"snapshot",)"
            R"("started_at":"2025-03-07T10:00:00.5Z","ended_at":"2025-03-07T10:00:10Z","score":0.25,"zone":null,)"
            R"("armed":null,"cloud":"pending","cloud_host":"host","created":"2025-03-07T10:00:00.123456789Z",)"
            R"("at":"2025-03-07T10:00:11.1Z","clip":{"state":"ready","duration_ms":9000,"pre_ms":0,"bytes":12345,)"
            R"("codec":"avc1","reason":"","short_preroll":false,"capped":false,"root":"r1"}})");
  EXPECT_EQ(detectAckLine("id-1", 2, "rejected", "", at("2025-03-07T10:00:12Z")),
            R"({"t":"ack","id":"id-1","rev":2,"cloud":"rejected","at":"2025-03-07T10:00:12Z"})");
}

TEST(EventStore, TimesRoundTripAndDayNames) {
  EXPECT_EQ(formatRFC3339(at("2025-03-07T23:30:00-02:00")), "2025-03-08T01:30:00Z");
  EXPECT_EQ(formatRFC3339(at("2025-03-07T10:00:00.120000000Z")), "2025-03-07T10:00:00.12Z");
  EXPECT_EQ(detectDayName(at("2025-03-07T23:59:59.999Z")), "2025-03-07");
  // Years past what 64-bit nanoseconds hold are refused rather than overflowing.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-07 10:00:00Z", "2025-03-07T10:00:00", "x",
                          "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  EXPECT_TRUE(validDayName("2024-02-29"));
  EXPECT_FALSE(validDayName("2025-02-29"));
  EXPECT_FALSE(validDayName("2025-2-01"));
}

TEST(EventStore, RestartKeepsEventsAcksAndClips) {
  tmpDir d;
  FakeClock clk;
  {
    eventStore s(d.path, clk.fn());
    ASSERT_TRUE(s.load());
    ASSERT_TRUE(s.create(newEvent("a", at("2025-03-07T10:00:00Z"), "cam", "pending", "h1"))->appendErr);
    ASSERT_TRUE(s.create(newEvent("b", at("2025-03-06T23:59:59Z")))->appendErr);
    EXPECT_FALSE(s.create(newEvent("a", at("2025-03-07T10:00:00Z"))));  // duplicate
    EXPECT_EQ(s.create(newEvent("", at("2025-03-07T10:00:00Z"))).error().message(), "у события нет идентификатора");
    ASSERT_TRUE(s.closeEvent("a", at("2025-03-07T10:00:30Z"), 0.5)->appendErr);
    ASSERT_TRUE(s.closeEvent("b", at("2025-03-06T23:00:00Z"), std::nullopt));  // before start: end = start
    clipInfo ci;
    ci.State = "ready";
    ci.DurationMS = 30000;
    ci.Unavailable = true;
    ASSERT_TRUE(s.setClip("a", ci)->appendErr);
    ASSERT_TRUE(s.ack("a", 2, "sent", ""));
    ASSERT_TRUE(s.ack("unknown", 1, "sent", ""));  // ignored
    EXPECT_EQ(s.closeEvent("zz", clk.t, std::nullopt).error().message(), "событие zz не найдено");
  }
  // "b" started the day before, so its lines go to that day's file.
  EXPECT_TRUE(fs::exists(d.file("events/2025-03-06.jsonl")));
  EXPECT_TRUE(fs::exists(d.file("events/2025-03-07.jsonl")));
  EXPECT_EQ((fs::status(d.file("events")).permissions() & fs::perms::all), fs::perms::owner_all);

  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  auto a = s.get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Rev, 3);
  EXPECT_EQ(a->EndedAt, at("2025-03-07T10:00:30Z"));
  EXPECT_EQ(a->Score, 0.5);
  ASSERT_TRUE(a->Clip);
  EXPECT_EQ(a->Clip->State, "ready");
  EXPECT_EQ(a->Clip->DurationMS, 30000);
  EXPECT_TRUE(a->Clip->Unavailable);
  EXPECT_EQ(a->AckRev, 2);
  EXPECT_EQ(a->AckCloud, "sent");
  EXPECT_EQ(a->Cloud, "pending");
  EXPECT_EQ(a->CloudHost, "h1");
  auto b = s.get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->EndedAt, b->StartedAt);
  EXPECT_EQ(b->Cloud, "local");
  // Revision 3 awaits upload again, shown as "sent" meanwhile.
  EXPECT_EQ(s.takePending("h1", clk.t, 0).size(), 1u);
  EXPECT_EQ(s.list({}).items.front().Cloud, "sent");
}

// One damaged line (too long to read) must not hide the rest of its day file.
TEST(EventStore, OverlongLineSkipsOnlyThatLine) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  const std::string start = "2025-03-07T10:00:00Z";
  auto padded = [&](const std::string& id, size_t len) {
    auto withPad = [&](size_t n) {
      return evLine(id, 1, start, R"(,"ended_at":")" + start + R"(","pad":")" + std::string(n, 'x') + "\"");
    };
    std::string line = withPad(len - withPad(0).size());
    EXPECT_EQ(line.size(), len);
    return line;
  };
  std::string text = evLine("before", 1, start, R"(,"ended_at":")" + start + "\"") + "\n" +
                     padded("fits", kJournalMaxLine - 1) + "\n" + padded("toolong", kJournalMaxLine) + "\n" +
                     padded("toolong2", kJournalMaxLine + 300000) + "\n" + "not json\n" +
                     evLine("after", 1, start, R"(,"ended_at":")" + start + "\"") + "\n" +
                     R"({"t":"ack","id":"after","rev":1,"cloud":"sent"})" + "\n";
  writeText(d.file("events/2025-03-07.jsonl"), text);
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_TRUE(s.get("before"));
  EXPECT_TRUE(s.get("fits"));
  EXPECT_FALSE(s.get("toolong"));
  EXPECT_FALSE(s.get("toolong2"));
  ASSERT_TRUE(s.get("after"));
  EXPECT_EQ(s.get("after")->AckCloud, "sent");
  EXPECT_EQ(s.size(), 3u);
}

// A power cut inside the whole-file write of the run days' list leaves its temporary in the
// events folder: the next load removes it, and nothing else of the folder.
TEST(EventStore, LoadRemovesTheTemporaryACutWriteLeft) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  writeText(d.file("events/.host-Ab12Cd.tmp"), "2025-03-07\n");
  writeText(d.file("events/2025-03-07.jsonl"), evLine("e1", 1, "2025-03-07T10:00:00Z", "") + "\n");
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_FALSE(fs::exists(d.file("events/.host-Ab12Cd.tmp")));
  EXPECT_TRUE(fs::exists(d.file("events/2025-03-07.jsonl")));
  EXPECT_TRUE(s.get("e1"));
}

TEST(EventStore, TornLastLineGetsSeparated) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  const std::string path = d.file("events/2025-03-07.jsonl");
  writeText(path, evLine("old", 1, "2025-03-07T09:00:00Z", R"(,"ended_at":"2025-03-07T09:00:01Z")") + "\n{\"t\":\"ev\",\"id\":\"torn");
  {
    eventStore s(d.path, clk.fn());
    ASSERT_TRUE(s.load());
    ASSERT_TRUE(s.create(newEvent("new", at("2025-03-07T11:00:00Z")))->appendErr);
  }
  EXPECT_NE(readText(path).find("\"torn\n{\"t\":\"ev\",\"id\":\"new\""), std::string::npos);
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_TRUE(s.get("old"));
  EXPECT_TRUE(s.get("new"));
}

TEST(EventStore, RevisionsAndCloseAtLoad) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  const std::string s0 = "2025-03-07T10:00:00Z";
  writeText(d.file("events/2025-03-07.jsonl"),
            evLine("hi", 3, s0, R"(,"ended_at":"2025-03-07T10:00:09Z")") + "\n" +
                evLine("hi", 2, s0, R"(,"ended_at":"2025-03-07T10:00:01Z")") + "\n" +
                evLine("same", 1, s0, R"(,"ended_at":"2025-03-07T10:00:01Z")") + "\n" +
                evLine("same", 1, s0, R"(,"ended_at":"2025-03-07T10:00:02Z")") + "\n" +
                evLine("open", 1, s0) + "\n" + evLine("open", 2, s0, R"(,"at":"2025-03-07T10:00:05Z")") + "\n" +
                evLine("norev", 0, s0) + "\n" + R"({"t":"other","id":"x"})" + "\n" +
                R"({"t":"ev","id":"badtype","rev":"1"})" + "\n");
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.get("hi")->Rev, 3);
  EXPECT_EQ(s.get("hi")->EndedAt, at("2025-03-07T10:00:09Z"));
  EXPECT_EQ(s.get("same")->EndedAt, at("2025-03-07T10:00:02Z"));
  EXPECT_FALSE(s.get("norev"));
  EXPECT_FALSE(s.get("badtype"));
  auto open = s.get("open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Rev, 3);
  EXPECT_EQ(open->EndedAt, at("2025-03-07T10:00:05Z"));
  // The closing line was appended to the start day's file and wins at the next load.
  std::string text = readText(d.file("events/2025-03-07.jsonl"));
  EXPECT_NE(text.find(R"("id":"open","rev":3)"), std::string::npos);
  eventStore again(d.path, clk.fn());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.get("open")->Rev, 3);
}

TEST(EventStore, LoadSkipsOldFilesAndEvictsToCap) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  writeText(d.file("events/2025-02-04.jsonl"), evLine("tooold", 1, "2025-02-04T10:00:00Z") + "\n");
  writeText(d.file("events/2025-02-05.jsonl"), evLine("edge", 1, "2025-02-05T10:00:00Z", R"(,"ended_at":null)") + "\n");
  std::string big;
  for (size_t i = 0; i <= kJournalMaxEvents; ++i)
    big += evLine("e" + std::to_string(i), 1, formatRFC3339(at("2025-03-07T00:00:00Z") + std::chrono::seconds(i)),
                  R"(,"ended_at":"2025-03-07T00:00:00Z")") +
           "\n";
  writeText(d.file("events/2025-03-07.jsonl"), big);
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_FALSE(s.get("tooold"));
  EXPECT_EQ(s.size(), kJournalMaxEvents);
  EXPECT_FALSE(s.get("edge"));  // the oldest two of 20,002 leave memory
  EXPECT_FALSE(s.get("e0"));
  EXPECT_TRUE(s.get("e1"));
}

TEST(EventStore, UploadQueue) {
  tmpDir d;
  FakeClock clk;
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  auto mk = [&](const std::string& id, const std::string& cam, const std::string& host, WallTime created) {
    auto e = newEvent(id, created, cam, "pending", host);
    e.Created = created;
    ASSERT_TRUE(s.create(e));
  };
  mk("p2", "cam", "h1", clk.t - 2h);
  mk("p1", "cam", "h1", clk.t - 3h);
  mk("p0", "cam", "h1", clk.t - 3h);  // same time as p1: ordered by id
  mk("skip", "hidden", "h1", clk.t - 1h);
  mk("other", "cam", "h2", clk.t - 1h);
  mk("expired", "cam", "h1", clk.t - 24h);
  ASSERT_TRUE(s.create(newEvent("local", clk.t, "cam", "weird", "h1")));
  EXPECT_EQ(s.get("local")->Cloud, "local");
  EXPECT_TRUE(s.get("local")->CloudHost.empty());

  auto skipHidden = [](const std::string& cam) { return cam == "hidden"; };
  auto got = s.takePending("h1", clk.t, 0, skipHidden);
  std::vector<std::string> order;
  for (auto& e : got) order.push_back(e.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_EQ(s.get("expired")->AckCloud, "dropped");
  EXPECT_EQ(s.get("expired")->AckCode, "EXPIRED");
  EXPECT_EQ(s.takePending("h1", clk.t, 2, skipHidden).size(), 2u);

  ASSERT_TRUE(s.ack("p0", 1, "sent", ""));
  ASSERT_TRUE(s.ack("p1", 1, "rejected", "BAD"));
  EXPECT_EQ(s.takePending("h1", clk.t, 0, skipHidden).size(), 1u);  // p2
  ASSERT_TRUE(s.closeEvent("p0", clk.t, std::nullopt));           // revision 2 awaits again
  ASSERT_TRUE(s.closeEvent("p1", clk.t, std::nullopt));           // rejected stays out
  EXPECT_EQ(s.takePending("h1", clk.t, 0, skipHidden).size(), 2u);

  EXPECT_EQ(s.dropPending("h1"), 1);  // "other" of h2
  EXPECT_EQ(s.get("other")->AckCode, "HOST_CHANGED");
  EXPECT_EQ(s.dropPending(""), 3);  // p0, p2, skip
  EXPECT_EQ(s.get("p2")->AckCode, "REVOKED");
  EXPECT_TRUE(s.takePending("h1", clk.t, 0).empty());

  std::map<std::string, std::string> shown;
  for (auto& v : s.list({.Limit = 200}).items) shown[v.ID] = v.Cloud;
  EXPECT_EQ(shown["p1"], "rejected");
  EXPECT_EQ(shown["p2"], "dropped");
  EXPECT_EQ(shown["local"], "local");

  // Every answer survives a restart.
  eventStore again(d.path, clk.fn());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.get("p1")->AckCloud, "rejected");
  EXPECT_EQ(again.get("p2")->AckCode, "REVOKED");
  EXPECT_EQ(again.get("p0")->AckRev, 2);
  EXPECT_TRUE(again.takePending("h1", clk.t, 0).empty());
}

TEST(EventStore, ListPagesAndCursor) {
  tmpDir d;
  FakeClock clk;
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  for (int i = 0; i < 250; ++i) {
    char id[16];
    snprintf(id, sizeof id, "e%03d", i);
    // Pairs of equal start times are ordered by id, newest first.
    ASSERT_TRUE(s.create(newEvent(id, at("2025-03-07T08:00:00Z") + std::chrono::seconds(i / 2), i % 3 ? "a" : "b")));
  }
  EXPECT_EQ(s.list({.Limit = 0}).items.size(), 50u);
  EXPECT_EQ(s.list({.Limit = 500}).items.size(), 200u);
  auto unknown = s.list({.Before = "nope"});
  EXPECT_TRUE(unknown.items.empty());
  EXPECT_TRUE(unknown.next.empty());
  auto first = s.list({.Limit = 3});
  EXPECT_EQ(ids(first), (std::vector<std::string>{"e249", "e248", "e247"}));
  EXPECT_EQ(first.next, "e247");

  // Appending newer events does not move the pages after a cursor.
  std::vector<std::string> all = ids(first);
  std::string cursor = first.next;
  int added = 0;
  while (!cursor.empty()) {
    ASSERT_TRUE(s.create(newEvent("new" + std::to_string(added++), at("2025-03-07T12:00:00Z"))));
    auto page = s.list({.Before = cursor, .Limit = 7});
    for (auto& id : ids(page)) all.push_back(id);
    cursor = page.next;
    ASSERT_LT(added, 100);
  }
  ASSERT_EQ(all.size(), 250u);
  for (int i = 0; i < 250; ++i) {
    char id[16];
    snprintf(id, sizeof id, "e%03d", 249 - i);
    EXPECT_EQ(all[i], id);
  }
  // The page that ends exactly at the last event has no cursor.
  auto tail = s.list({.Before = "e005", .Limit = 5});
  EXPECT_EQ(tail.items.size(), 5u);
  EXPECT_TRUE(tail.next.empty());

  auto camB = s.list({.Camera = "b", .Limit = 200});
  for (auto& v : camB.items) EXPECT_EQ(v.Camera, "b");
  EXPECT_EQ(camB.items.size(), 84u);
  // A cursor outside the camera's own list gives an empty page.
  EXPECT_TRUE(s.list({.Camera = "b", .Before = "e001"}).items.empty());
  auto camBNext = s.list({.Camera = "b", .Before = "e003", .Limit = 1});
  EXPECT_EQ(ids(camBNext), (std::vector<std::string>{"e000"}));
  EXPECT_TRUE(camBNext.next.empty());
  EXPECT_EQ(s.lastEventAt("b"), at("2025-03-07T08:00:00Z") + std::chrono::seconds(249 / 2));
  EXPECT_FALSE(s.lastEventAt("none"));
}

TEST(EventStore, RetentionByAgeThenSize) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  auto sparse = [&](const std::string& day, off_t size) {
    std::string p = d.file("events/" + day + ".jsonl");
    writeText(p, "");
    ASSERT_EQ(truncate(p.c_str(), size), 0);
  };
  const WallTime today = at("2025-03-07T12:00:00Z");
  for (int i = 0; i < 40; ++i) sparse(detectDayName(today - std::chrono::days(i)), 2 * 1048576);
  sparse("2025-02-30", 10);                    // not a date
  writeText(d.file("events/notes.jsonl"), "x");
  fs::create_directory(d.file("events/2000-01-01.jsonl"));  // a folder
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.prune(today));
  std::vector<std::string> left;
  uintmax_t total = 0;
  for (auto& e : fs::directory_iterator(d.file("events"))) {
    left.push_back(e.path().filename().string());
    if (e.is_regular_file() && validDayName(e.path().stem().string())) total += e.file_size();
  }
  EXPECT_EQ(total, kJournalMaxBytes);
  EXPECT_EQ(left.size(), 25u + 3u);
  EXPECT_TRUE(fs::exists(d.file("events/2025-03-07.jsonl")));
  EXPECT_TRUE(fs::exists(d.file("events/" + detectDayName(today - std::chrono::days(24)) + ".jsonl")));
  EXPECT_FALSE(fs::exists(d.file("events/" + detectDayName(today - std::chrono::days(25)) + ".jsonl")));
  EXPECT_TRUE(fs::exists(d.file("events/2025-02-30.jsonl")));
  EXPECT_TRUE(fs::exists(d.file("events/notes.jsonl")));
  EXPECT_TRUE(fs::is_directory(d.file("events/2000-01-01.jsonl")));

  tmpDir one;
  fs::create_directory(one.file("events"));
  std::string p = one.file("events/2025-03-07.jsonl");
  writeText(p, "");
  ASSERT_EQ(truncate(p.c_str(), 80 * 1048576), 0);
  eventStore s1(one.path, clk.fn());
  ASSERT_TRUE(s1.prune(today));
  EXPECT_TRUE(fs::exists(p));

  tmpDir none;
  eventStore s2(none.path, clk.fn());
  EXPECT_TRUE(s2.prune(today));  // no folder yet

  // The retention task prunes at once and ends with its context.
  tmpDir task;
  fs::create_directory(task.file("events"));
  writeText(task.file("events/2025-01-01.jsonl"), "{}\n");
  writeText(task.file("events/2025-03-07.jsonl"), "{}\n");
  eventStore s3(task.path, clk.fn());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  s3.runRetention(ctx);
  EXPECT_FALSE(fs::exists(task.file("events/2025-01-01.jsonl")));
  EXPECT_TRUE(fs::exists(task.file("events/2025-03-07.jsonl")));
}

TEST(EventStore, UnopenableDayFileEndsLoad) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  writeText(d.file("events/2025-03-06.jsonl"), evLine("a", 1, "2025-03-06T10:00:00Z") + "\n" +
                                                   R"({"t":"ack","id":"a","rev":1,"cloud":"sent"})" + "\n");
  writeText(d.file("events/2025-03-07.jsonl"), evLine("b", 1, "2025-03-07T10:00:00Z") + "\n");
  // A regular day file that cannot be opened (EACCES), whoever runs the test.
  std::atomic<int> refused = 0;
  eventStoreOps ops;
  ops.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
    if (std::string_view(name) == "2025-03-07.jsonl") {
      ++refused;
      errno = EACCES;
      return -1;
    }
    return ::openat(dirFd, name, flags, mode);
  };
  eventStore s(d.path, clk.fn(), ops);
  auto r = s.load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrno(EACCES)) << r.error().message();
  EXPECT_GT(refused.load(), 0);
  auto a = s.get("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->EndedAt);           // nothing was closed
  EXPECT_TRUE(a->AckCloud.empty());  // acknowledgements not applied
  EXPECT_EQ(ids(s.list({})), std::vector<std::string>{"a"});
  EXPECT_EQ(readText(d.file("events/2025-03-06.jsonl")).find("ended_at"), std::string::npos);  // nothing appended
}

// Day names that are links, FIFOs or devices are skipped with a log line and the load goes on;
// before, a FIFO blocked the load (and the journal's lock) for good, a link to /dev/zero read
// without end, and a link out of the folder was read and appended to.
TEST(EventStore, DayFilesThatAreNotRegularAreSkipped) {
  tmpDir d, outside;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  ASSERT_EQ(mkfifo(d.file("events/2025-03-03.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d.file("events/2025-03-04.jsonl"));
  const std::string outsideLine = evLine("outside", 1, "2025-03-05T10:00:00Z") + "\n";
  writeText(outside.file("day.jsonl"), outsideLine);
  fs::create_symlink(outside.file("day.jsonl"), d.file("events/2025-03-05.jsonl"));
  fs::create_symlink("2025-03-06.jsonl", d.file("events/2025-03-06.jsonl"));  // a loop
  // An open event of a regular day file, closed by the load with an append.
  writeText(d.file("events/2025-03-07.jsonl"), evLine("a", 1, "2025-03-07T10:00:00Z") + "\n");
  int rc = runBounded([&] {
    eventStore s(d.path, clk.fn());
    if (!s.load()) return 1;
    if (s.size() != 1 || !s.get("a") || !s.get("a")->EndedAt) return 2;
    if (s.get("outside")) return 3;
    // Appends to such a day file fail with a clear error and write nothing.
    for (const char* day : {"2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06"}) {
      auto c = s.create(newEvent(std::string("new-") + day, at((std::string(day) + "T11:00:00Z").c_str())));
      if (!c) return 4;
      if (c->appendErr || c->appendErr.error().message().find("не обычный файл") == std::string::npos) return 5;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(readText(outside.file("day.jsonl")), outsideLine);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(d.file("events/2025-03-03.jsonl"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d.file("events/2025-03-05.jsonl"))));
  EXPECT_NE(readText(d.file("events/2025-03-07.jsonl")).find("\"ended_at\":\"2025-03-07T10:00:00Z\""), std::string::npos);
}

// A line with bytes that are not UTF-8 keeps its event, and what the journal writes back is
// UTF-8: each bad byte is U+FFFD.
TEST(EventStore, InvalidUTF8IsNotWrittenBack) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  const std::string path = d.file("events/2025-03-07.jsonl");
  std::string line = evLine("a", 1, "2025-03-07T10:00:00Z");
  line.replace(line.find("\"cam\""), 5, "\"cam\xff\xd0\"");
  writeText(path, line + "\n");
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  ASSERT_TRUE(s.get("a"));
  EXPECT_EQ(s.get("a")->Camera, "cam\xef\xbf\xbd\xef\xbf\xbd");
  std::string text = readText(path);
  ASSERT_EQ(text.rfind(line + "\n", 0), 0u);  // the damaged line itself stays as it was
  std::string appended = text.substr(line.size() + 1);
  EXPECT_NE(appended.find("\"camera\":\"cam\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << appended;
  EXPECT_EQ(appended.find('\xff'), std::string::npos);
}

// A journal large enough to be read by several threads, whose events have lines in the files
// of other runs of days: the merged scans must give what one reading in day order gives.
// Case "fallback" adds an event whose later run starts below the revision held before it, so
// the merge cannot tell its latest line time and the files are read again in one scan.
// Enough bytes over enough day files that a machine with the cores reads them in more than
// four runs at once: lines of one event in the first and the last run, and an acknowledgement
// in a later run than its event, still meet as in one reading.
TEST(EventStore, ManyDayFilesReadAtOnceMeetAsOneReading) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  constexpr int kDays = 7;
  const std::string u1 = "0a1b2c3d-0000-4000-8000-0000000000a1", u2 = "0a1b2c3d-0000-4000-8000-0000000000a2",
                    u3 = "0a1b2c3d-0000-4000-8000-0000000000a3";
  std::string text[kDays];
  char id[40];
  int perDay = 0;
  for (int f = 0; f < kDays; ++f) {
    const WallTime day = at("2025-03-01T00:00:00Z") + std::chrono::days(f);
    int n = 0;
    for (; text[f].size() < 3'400'000; ++n) {
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", unsigned(f), unsigned(n));
      detectEvent e = newEvent(id, day + std::chrono::seconds(n), "cam-" + std::to_string(n % 4));
      e.Rev = 1;
      e.EndedAt = e.StartedAt;
      text[f] += detectEvLine(e, e.StartedAt) + "\n";
    }
    perDay = n;
  }
  ASSERT_GT(perDay * 2, int(kJournalMaxEvents));  // the last two days fill memory
  const WallTime late = at("2025-03-07T11:00:00Z");
  detectEvent e1 = newEvent(u1, late);
  e1.Rev = 1;
  text[0] += detectEvLine(e1, late) + "\n";
  e1.Rev = 2;
  e1.EndedAt = late + 5min;
  text[kDays - 1] += detectEvLine(e1, late + 5min) + "\n";  // newer revision in the last run
  detectEvent e2 = newEvent(u2, late + 1s);
  e2.Rev = 3;
  e2.EndedAt = late + 2s;
  text[kDays - 1] += detectEvLine(e2, late + 2s) + "\n";
  detectEvent e3 = newEvent(u3, late + 2s);
  e3.Rev = 1;
  e3.EndedAt = late + 3s;
  text[1] += detectEvLine(e3, late + 3s) + "\n";
  text[kDays - 1] += detectAckLine(u3, 1, "sent", "", late + 4s) + "\n";
  for (int f = 0; f < kDays; ++f)
    writeText(d.file("events/" + detectDayName(at("2025-03-01T00:00:00Z") + std::chrono::days(f)) + ".jsonl"),
              text[f]);

  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.size(), kJournalMaxEvents);
  auto g1 = s.get(u1);
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->Rev, 2);  // not closed again at load: its last revision is closed
  EXPECT_EQ(g1->EndedAt, late + 5min);
  auto g2 = s.get(u2);
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->Rev, 3);
  auto g3 = s.get(u3);
  ASSERT_TRUE(g3);
  EXPECT_EQ(g3->AckCloud, "sent");
  EXPECT_EQ(g3->AckRev, 1);
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", unsigned(kDays - 1), unsigned(perDay - 1));
  auto newest = s.get(id);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Camera, "cam-" + std::to_string((perDay - 1) % 4));
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 0u, 0u);
  EXPECT_FALSE(s.get(id));  // the oldest left memory
  auto page = s.list({.Limit = 3});
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].ID, u3);
  EXPECT_EQ(page.items[1].ID, u2);
  EXPECT_EQ(page.items[2].ID, u1);
  EXPECT_EQ(page.items[2].Camera, "cam");
}

// The load keys an event by its id's 128 bits when the id is a lower-case UUID and by its text
// otherwise: ids one digit apart at any place, and the same digits in upper case, stay apart.
TEST(EventStore, IdsOneDigitApartStayApart) {
  tmpDir d;
  FakeClock clk;
  fs::create_directory(d.file("events"));
  const std::string base = "0123abcd-ef45-4789-8bcd-ef0123456789";
  std::vector<std::string> ids{base};
  for (size_t pos = 0; pos < base.size(); ++pos) {
    if (base[pos] == '-') continue;
    for (char c : std::string_view("09afA")) {
      std::string id = base;
      if (id[pos] == c) continue;
      id[pos] = c;
      ids.push_back(id);
    }
  }
  std::string upper = base;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ids.push_back(upper);
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    detectEvent e = newEvent(ids[i], clk.t - std::chrono::minutes(i + 1));
    e.Rev = int64_t(i % 3) + 1;
    e.EndedAt = e.StartedAt + 1s;
    text += detectEvLine(e, *e.EndedAt) + "\n";
  }
  writeText(d.file("events/" + detectDayName(clk.t) + ".jsonl"), text);
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto got = s.get(ids[i]);
    ASSERT_TRUE(got) << ids[i];
    EXPECT_EQ(got->Rev, int64_t(i % 3) + 1) << ids[i];
    EXPECT_EQ(got->StartedAt, clk.t - std::chrono::minutes(i + 1)) << ids[i];
  }
}

TEST(EventStore, LargeJournalAcrossFilesLoadsAsOneReading) {
  const std::string u1 = "0a1b2c3d-0000-4000-8000-000000000001", u3 = "0a1b2c3d-0000-4000-8000-000000000003";
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "merged");
    tmpDir d;
    FakeClock clk;
    fs::create_directory(d.file("events"));
    const std::string pad(600, 'p');  // long camera names: fewer events than the memory cap
    const char* days[] = {"2025-03-05", "2025-03-06", "2025-03-07"};
    std::string text[3];
    for (int f = 0; f < 3; ++f) {
      std::string& t = text[f];
      t.reserve(3500000);
      for (int n = 0; t.size() < 3300000; ++n) {
        std::string start = std::string(days[f]) + "T01:" + (n / 60 % 60 < 10 ? "0" : "") +
                            std::to_string(n / 60 % 60) + ":" + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + "Z";
        std::string line = evLine("f" + std::to_string(f) + "-" + std::to_string(n), 1, start,
                                  R"(,"ended_at":")" + start + "\"");
        line.replace(line.find("\"cam\""), 5, "\"cam" + pad + "\"");
        t += line + "\n";
      }
    }
    const std::string closed = R"(,"ended_at":"2025-03-05T10:05:00Z")";
    // The first run holds the first two files, the second the third.
    text[0] += evLine(u1, 1, "2025-03-05T10:00:00Z") + "\n";
    text[2] += evLine(u1, 2, "2025-03-05T10:00:00Z", closed) + "\n";    // newer revision in a later run
    text[0] += evLine("x2", 2, "2025-03-05T10:00:00Z", closed) + "\n";
    text[2] += evLine("x2", 1, "2025-03-05T10:00:00Z") + "\n";          // older: changes nothing
    text[1] += evLine(u3, 1, "2025-03-05T10:00:00Z", closed) + "\n";
    text[2] += R"({"t":"ack","id":")" + u3 + R"(","rev":1,"cloud":"sent"})" + "\n";
    text[0] += evLine("x4", 1, "2025-03-05T10:00:00Z", closed) + "\n";
    text[2] += evLine("x4", 5, "2025-03-05T10:00:00Z", closed).substr(5) + "\n";  // damaged
    if (fallback) {
      text[0] += evLine("x5", 3, "2025-03-05T10:00:00Z", R"(,"at":"2025-03-05T10:00:30Z")") + "\n";
      text[2] += evLine("x5", 2, "2025-03-05T10:00:00Z", R"(,"at":"2025-03-07T11:00:00Z")") + "\n";
      text[2] += evLine("x5", 4, "2025-03-05T10:00:00Z", R"(,"at":"2025-03-05T10:01:00Z")") + "\n";
    }
    for (int f = 0; f < 3; ++f) writeText(d.file(std::string("events/") + days[f] + ".jsonl"), text[f]);

    eventStore s(d.path, clk.fn());
    ASSERT_TRUE(s.load());
    auto e1 = s.get(u1);
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->Rev, 2);
    EXPECT_EQ(e1->EndedAt, at("2025-03-05T10:05:00Z"));
    auto e2 = s.get("x2");
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->Rev, 2);
    EXPECT_EQ(e2->EndedAt, at("2025-03-05T10:05:00Z"));
    auto e3 = s.get(u3);
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->AckCloud, "sent");
    EXPECT_EQ(e3->AckRev, 1);
    auto e4 = s.get("x4");
    ASSERT_TRUE(e4);
    EXPECT_EQ(e4->Rev, 1);
    EXPECT_TRUE(s.get("f0-0") && s.get("f2-0"));
    if (fallback) {
      // Closed at its latest line among those it replaced: not the older revision's later time.
      auto e5 = s.get("x5");
      ASSERT_TRUE(e5);
      EXPECT_EQ(e5->Rev, 5);
      EXPECT_EQ(e5->EndedAt, at("2025-03-05T10:01:00Z"));
    }
  }
}

namespace {

// Every field of an event as the store hands it out: its "ev" line (each stored member, in
// the file's form) and the members kept in memory only.
std::string describe(const detectEvent& e) {
  return detectEvLine(e, WallTime{}) + " ack=" + std::to_string(e.AckRev) + "/" + e.AckCloud + "/" + e.AckCode +
         " last=" + formatRFC3339(e.lastAt);
}

std::string describe(const eventView& v) {
  detectEvent e;
  e.ID = v.ID;
  e.Camera = v.Camera;
  e.Kind = v.Kind;
  e.Source = v.Source;
  e.StartedAt = v.StartedAt;
  e.EndedAt = v.EndedAt;
  e.Score = v.Score;
  e.Cloud = v.Cloud;
  e.Clip = v.Clip;
  return "label=" + v.Label + " " + detectEvLine(e, WallTime{});
}

std::string describeAll(const eventStore& s, const std::vector<std::string>& idList) {
  std::string out;
  for (const auto& id : idList) {
    auto e = s.get(id);
    out += e ? describe(*e) : id + " missing";
    out += '\n';
  }
  return out;
}

std::string describePage(const eventPage& p) {
  std::string out;
  for (const auto& v : p.items) out += describe(v) + '\n';
  return out + "next=" + p.next + '\n';
}

clipInfo clipOf(const char* state, const char* reason, const char* codec, const char* root, int64_t ms) {
  clipInfo c;
  c.State = state;
  c.Reason = reason;
  c.Codec = codec;
  c.Root = root;
  c.DurationMS = ms;
  c.PreMS = ms / 5;
  c.Bytes = ms * 131;
  return c;
}

// The events of the golden check below, in every kind the journal holds: local and pending
// (two hosts), both sources, with and without a score, open and closed, clip results of every
// state (with reasons, codecs, folders, short pre-rolls, caps, a folder away), every cloud
// answer, texts too long to sit inside a string, an id too long for its place, times with
// nanoseconds.
void enterEveryKind(eventStore& s, FakeClock& clk) {
  auto step = [&] { clk.t += 1234567ns; };
  auto mk = [&](const char* id, const char* start, const char* camera, const char* source, const char* cloud,
                const char* host, WallTime created = {}) {
    detectEvent e = newEvent(id, at(start), camera, cloud, host);
    e.Source = source;
    e.Created = created;
    if (std::string_view(source) == "snapshot") e.Score = 0.1627906976744186;
    step();
    ASSERT_TRUE(s.create(e));
  };
  mk("e01-local", "2025-03-07T08:00:00Z", "cam-192-168-1-10", "camera", "local", "");
  mk("e02-pending", "2025-03-07T08:00:01.5Z", "cam-192-168-1-10", "snapshot", "pending", "h1");
  mk("e03-long", "2025-03-07T08:00:02.123456789Z", "Задний двор — калитка", "snapshot", "pending", "h1");
  mk("e04-failed", "2025-03-07T08:00:03Z", "garage", "camera", "pending", "h1");
  mk("e05-deleted", "2025-03-07T08:00:03Z", "garage", "camera", "pending", "h1");  // same start as e04
  mk("e06-open", "2025-03-07T08:00:05Z", "porch", "snapshot", "local", "host-ignored");
  mk("e07-a-very-long-event-id-that-does-not-fit-inside-the-place-it-gets", "2025-03-06T23:59:59.999999999Z",
     "cam-192-168-1-10", "camera", "pending", "h2-b7c1d2e3-6f10-4a2b-9c3d-000000000001");
  mk("e08-twice", "2025-03-07T08:00:08Z", "porch", "camera", "pending", "h1");
  mk("e09-expired", "2025-03-06T11:00:00Z", "porch", "camera", "pending", "h1", clk.t - 25h);
  mk("e10-recording", "2025-03-07T08:00:10Z", "Кухня", "camera", "local", "");

  auto close = [&](const char* id, std::chrono::nanoseconds after, std::optional<double> score) {
    step();
    auto e = s.get(id);
    ASSERT_TRUE(e);
    ASSERT_TRUE(s.closeEvent(id, e->StartedAt + after, score));
  };
  auto clip = [&](const char* id, const clipInfo& c) {
    step();
    ASSERT_TRUE(s.setClip(id, c));
  };
  close("e01-local", 12s, std::nullopt);
  close("e02-pending", 9500ms, 0.5);
  close("e03-long", 3s + 1ns, 1.0);
  close("e04-failed", -1s, std::nullopt);  // before its start: ends at its start
  close("e05-deleted", 4s, std::nullopt);
  close("e07-a-very-long-event-id-that-does-not-fit-inside-the-place-it-gets", 2s, std::nullopt);
  close("e08-twice", 1s, std::nullopt);
  close("e08-twice", 6s, std::nullopt);  // closed again: the new end
  close("e09-expired", 5s, std::nullopt);
  clip("e01-local", clipOf("ready", "", "avc1.64001f", "r3fa91c00b2e7", 15000));
  clipInfo partial = clipOf("partial", "DIR_UNAVAILABLE", "hvc1.1.6.L120.B0", "r0c44d1e9a5b3", 7000);
  partial.ShortPreroll = true;
  partial.Capped = true;
  partial.Unavailable = true;
  clip("e03-long", partial);
  clip("e04-failed", clipOf("failed", "STREAM_FAILED", "", "", 0));
  clip("e05-deleted", clipOf("deleted", "", "avc1.4d401e", "", 30000));
  clip("e08-twice", clipOf("recording", "", "avc1.64001f", "r0c44d1e9a5b3", 0));
  clip("e08-twice", clipOf("ready", "", "avc1.64001f", "r0c44d1e9a5b3", 21000));
  clip("e10-recording", clipOf("recording", "", "avc1.64001f", "", 0));
  step();
  ASSERT_TRUE(s.ack("e02-pending", 1, "sent", ""));
  ASSERT_TRUE(s.ack("e04-failed", 3, "rejected", "BAD_EVENT"));
  ASSERT_TRUE(s.ack("e08-twice", 5, "sent", ""));
  EXPECT_EQ(s.takePending("h1", clk.t, 0).size(), 3u);  // e02 (sent at an older revision), e03, e05; e09 expires
  EXPECT_EQ(s.dropPending("h1"), 1);                     // e07, of h2
}

// Lines in shapes only the general reader takes, and values this host never writes: members
// out of order, white space, escapes, a zone and the armed flag, other kinds, sources and cloud
// words, a revision past 32 bits, a clip with a folder away and no root.
const char* const kHandLines =
    R"({ "id" : "h01-zone", "t":"ev", "rev":1099511627776, "camera":"cam\u00e9 \"q\"", "kind":"tamper", )"
    R"("source":"other", "started_at":"2025-03-07T09:00:00+01:00", "ended_at":"2025-03-07T08:00:01.000000001Z", )"
    R"("score":0, "zone":"door", "armed":true, "cloud":"weird", "cloud_host":"h9", "created":"2025-03-07T08:00:00Z", )"
    R"("at":"2025-03-07T08:00:02Z", "clip":{"unavailable":true,"state":"ready","bytes":5,"duration_ms":1,)"
    R"("pre_ms":0,"codec":"","reason":"","short_preroll":false,"capped":true}})"
    "\n"
    R"({"t":"ev","id":"h02-armed","rev":2,"camera":"porch","kind":"motion","source":"camera",)"
    R"("started_at":"2025-03-07T08:30:00Z","ended_at":null,"score":null,"zone":"","armed":false,"cloud":"pending",)"
    R"("cloud_host":"h1","created":"2025-03-07T08:30:00.5Z","at":"2025-03-07T08:30:07Z"})"
    "\n"
    R"({"t":"ack","id":"h02-armed","rev":1,"cloud":"sent","code":"X-1","at":"2025-03-07T08:30:08Z"})"
    "\n"
    R"({"t":"ev","id":"h03-fast-zone","rev":1,"camera":"garage","kind":"motion","source":"snapshot",)"
    R"("started_at":"2025-03-07T08:40:00Z","ended_at":"2025-03-07T08:40:03Z","score":0.75,"zone":"z","armed":null,)"
    R"("cloud":"local","cloud_host":"","created":"2025-03-07T08:40:00Z","at":"2025-03-07T08:40:03Z",)"
    R"("clip":{"state":"partial","duration_ms":2500,"pre_ms":500,"bytes":777,"codec":"avc1.64001f",)"
    R"("reason":"CRASH","short_preroll":true,"capped":false,"root":"r3fa91c00b2e7","unavailable":true}})"
    "\n";

const std::vector<std::string> kEveryID = {
    "e01-local", "e02-pending", "e03-long", "e04-failed", "e05-deleted", "e06-open",
    "e07-a-very-long-event-id-that-does-not-fit-inside-the-place-it-gets", "e08-twice", "e09-expired",
    "e10-recording", "h01-zone", "h02-armed", "h03-fast-zone"};

// A section of the golden file: the text between its "#### name" line and the next such line.
std::string golden(const std::string& name) {
  const std::string text = readText(std::string(KRV_SOURCE_DIR) + "/tests/detection/golden/every_kind.txt");
  const std::string head = "#### " + name + "\n";
  size_t from = text.rfind(head, 0) == 0 ? 0 : text.find("\n" + head);
  if (from == std::string::npos) return "no section " + name;
  from = text.find('\n', from + 1) + 1;
  size_t to = text.find("\n#### ", from - 1);
  return text.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
}

std::string dayFiles(const tmpDir& d) {
  std::string out;
  for (const char* day : {"2025-03-06", "2025-03-07", "2025-03-08"}) {
    out += std::string("== ") + day + '\n';
    out += readText(d.file(std::string("events/") + day + ".jsonl"));
  }
  return out;
}

}  // namespace

// The golden check of the journal's memory: events of every kind go in through the API and
// through hand-written lines, come back through every reader of the store (get, list pages,
// the upload queue) before and after a restart, and are written back after it. Every day-file
// byte and every field handed out is pinned, so that a change of how the store holds its
// events in memory shows as a changed line here.
TEST(EventStore, EveryKindOfEventComesBackAsItWent) {
  tmpDir d;
  FakeClock clk;
  {
    eventStore s(d.path, clk.fn());
    ASSERT_TRUE(s.load());
    enterEveryKind(s, clk);
    EXPECT_EQ(describeAll(s, kEveryID), golden("live"));
  }
  writeText(d.file("events/2025-03-07.jsonl"), readText(d.file("events/2025-03-07.jsonl")) + kHandLines);
  EXPECT_EQ(dayFiles(d), golden("files"));

  // A load that ends at a day file it cannot open keeps every event as read.
  {
    eventStoreOps ops;
    writeText(d.file("events/2025-03-08.jsonl"), "");
    ops.openat = [](int dirFd, const char* name, int flags, mode_t mode) {
      if (std::string_view(name) == "2025-03-08.jsonl") {
        errno = EACCES;
        return -1;
      }
      return ::openat(dirFd, name, flags, mode);
    };
    eventStore s(d.path, clk.fn(), ops);
    ASSERT_FALSE(s.load());
    EXPECT_EQ(describeAll(s, kEveryID), golden("as-read"));
    fs::remove(d.file("events/2025-03-08.jsonl"));
  }

  clk.t += 1h;
  eventStore s(d.path, clk.fn());
  ASSERT_TRUE(s.load());
  EXPECT_EQ(describeAll(s, kEveryID), golden("loaded"));
  std::string pages = describePage(s.list({.Limit = 4}));
  pages += describePage(s.list({.Before = "e05-deleted", .Limit = 3}));
  pages += describePage(s.list({.Camera = "porch", .Limit = 200}));
  for (const auto& e : s.takePending("h1", clk.t, 0)) pages += "pending " + describe(e) + '\n';
  EXPECT_EQ(pages, golden("pages"));

  // Written back after the restart: every event changed once more.
  for (const auto& id : kEveryID) {
    clk.t += 1ms;
    auto r = s.closeEvent(id, clk.t, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->appendErr);
  }
  ASSERT_TRUE(s.ack("h02-armed", 4, "rejected", "LATE"));
  EXPECT_EQ(dayFiles(d), golden("files-after"));
}

// Every line the journal appends reaches the disk through a sync of its day file: an event's
// first line, its close, its clip result and a cloud answer, each by the next group commit.
// Without it the lines wait in the page cache, and a power cut takes the events the list showed.
TEST(EventStore, EveryAppendedLineIsSyncedByTheNextRound) {
  tmpDir d;
  FakeClock clk;
  struct synced {
    std::mutex mu;
    std::vector<ino_t> inodes;
  };
  auto seen = std::make_shared<synced>();
  eventStoreOps ops;
  ops.sync.fdatasync = [seen](int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return -1;
    std::lock_guard lk(seen->mu);
    seen->inodes.push_back(st.st_ino);
    return 0;
  };
  ops.sync.every = 0ms;
  eventStore s(d.path, clk.fn(), ops);
  ASSERT_TRUE(s.load());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread loop([&s, c = ctx] { s.runSync(c); });
  const std::string day = d.path + "/events/2025-03-07.jsonl";
  auto dayIno = [&] {
    struct stat st{};
    return ::stat(day.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  auto syncedAfter = [&](const std::function<void()>& change) {
    {
      std::lock_guard lk(seen->mu);
      seen->inodes.clear();
    }
    change();
    return krvtest::eventually([&] {
      std::lock_guard lk(seen->mu);
      return !seen->inodes.empty() && seen->inodes.back() == dayIno();
    }, 5s);
  };
  EXPECT_TRUE(syncedAfter([&] { ASSERT_TRUE(s.create(newEvent("e1", clk.t))); })) << "first line";
  clipInfo c;
  c.State = "ready";
  c.Bytes = 10;
  EXPECT_TRUE(syncedAfter([&] { ASSERT_TRUE(s.setClip("e1", c)); })) << "clip result";
  EXPECT_TRUE(syncedAfter([&] { ASSERT_TRUE(s.closeEvent("e1", clk.t + 5s, std::nullopt)); })) << "close";
  EXPECT_TRUE(syncedAfter([&] { ASSERT_TRUE(s.ack("e1", 3, "sent", "")); })) << "cloud answer";
  cancel();
  loop.join();
}

// The group commit: descriptors of one file taken together are one sync; lines that come while
// a round is not due wait for it (one round a second however many writers); the round after a
// quiet time runs at once; a failing sync is reported, the others still run, and nothing stays
// open; a loop that ends syncs what is left.
TEST(JournalSync, GroupsRoundsAndSyncsTheRestAtTheEnd) {
  tmpDir d;
  std::atomic<int> calls{0};
  std::atomic<int> failFd{-1};
  journalSyncOps ops;
  ops.fdatasync = [&](int fd) {
    calls++;
    if (fd == failFd.load()) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  ops.every = 1s;
  auto openFile = [&](const std::string& name) {
    return ::open((d.path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  };
  auto openFds = [] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, n++;
    return n;
  };
  const int fdsBefore = openFds();
  {
    journalSync s(ops);
    s.add(openFile("a"), "a");
    s.add(openFile("a"), "a");  // the same file: closed at once, one sync covers it
    s.add(openFile("b"), "b");
    EXPECT_EQ(s.pending(), 2u);
    const int bad = openFile("c");
    failFd = bad;
    s.add(bad, "c");
    auto st = s.flush();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isErrno(EIO)) << st.error().message();
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(openFds(), fdsBefore) << "every descriptor closed after its round";

    calls = 0;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread loop([&s, c = ctx] { s.run(c); });
    const auto t0 = Clock::now();
    s.add(openFile("a"), "a");
    ASSERT_TRUE(krvtest::eventually([&] { return calls.load() == 1; }, 5s)) << "the first round runs at once";
    EXPECT_LT(Clock::now() - t0, 900ms) << "not held back to the next second";
    for (int i = 0; i < 20; i++) {
      s.add(openFile("a"), "a");
      s.add(openFile("b"), "b");
    }
    ASSERT_TRUE(krvtest::eventually([&] { return calls.load() >= 3; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 3) << "twenty writes of two files within a round are one round of two syncs";
    s.add(openFile("c2"), "c2");
    cancel();  // before its round is due: the loop's end syncs it
    loop.join();
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(s.pending(), 0u);
    s.add(openFile("d"), "d");  // no loop: the end of the owner syncs it
  }
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(openFds(), fdsBefore);
}

namespace {

// The store's fake clock as the age clock reads it (boot time moves with it).
struct fakeSeam final : clockSeam {
  explicit fakeSeam(FakeClock& c) : c(c) {}
  WallTime wall() const override { return c.t; }
  Duration mono() const override { return c.t.time_since_epoch(); }
  Duration boot() const override { return c.t.time_since_epoch(); }
  FakeClock& c;
};

// Sets every day file's time, as the kernel would have under the fake clock.
void dateDayFiles(const std::string& events, WallTime t) {
  const auto ns = t.time_since_epoch().count();
  const timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  for (auto& e : fs::directory_iterator(events))
    if (e.path().extension() == ".jsonl") {
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
    }
}

}  // namespace

// A start under a clock far from what the journal last recorded (a box without a real-time
// clock, before NTP) deletes no day file by age and still lists the journal; events written
// while the clock was behind (dated sixty days back) survive its correction and the next start.
TEST(EventStore, AClockFarOffDeletesNoDayFile) {
  const WallTime t = at("2025-03-07T12:00:00Z");
  const auto retention = std::chrono::days{7};
  auto startAt = [&](const tmpDir& d, FakeClock& clk, bool synced, std::unique_ptr<eventStore>& s) {
    auto ages = std::make_shared<ageClock>(std::make_shared<fakeSeam>(clk), [synced] { return synced; });
    s = std::make_unique<eventStore>(d.path, clk.fn());
    const auto newest = s->newestRecorded();
    (void)ages->check(newest, retention);
    EXPECT_TRUE(s->load(ages->now() ? std::nullopt : newest));
    return ages;
  };
  for (bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "NTP synchronised" : "not synchronised");
    tmpDir d;
    FakeClock clk;
    fs::create_directory(d.file("events"));
    writeText(d.file("events/2025-03-01.jsonl"),
              evLine("e0", 1, "2025-03-01T10:00:00Z", R"(,"ended_at":"2025-03-01T10:01:00Z")") + "\n");
    {
      eventStore s(d.path, clk.fn());
      ASSERT_TRUE(s.load());
      ASSERT_TRUE(s.create(newEvent("e1", t)));
      ASSERT_TRUE(s.create(newEvent("e2", t + 1min)));
    }
    dateDayFiles(d.file("events"), t + 1min);
    clk.t = t + std::chrono::days{40};
    std::unique_ptr<eventStore> s;
    auto ages = startAt(d, clk, synced, s);
    ASSERT_TRUE(s->prune(ages->now()));
    EXPECT_TRUE(fs::exists(d.file("events/2025-03-07.jsonl"))) << "the last run wrote to it";
    if (synced) {
      EXPECT_FALSE(fs::exists(d.file("events/2025-03-01.jsonl"))) << "a vouched-for clock ages as it says";
    } else {
      EXPECT_TRUE(fs::exists(d.file("events/2025-03-01.jsonl")));
      EXPECT_EQ(ids(s->list(eventQuery{.Limit = 10})), (std::vector<std::string>{"e2", "e1", "e0"}));
    }
  }

  tmpDir d;
  FakeClock clk;
  {
    eventStore s(d.path, clk.fn());
    ASSERT_TRUE(s.load());
    ASSERT_TRUE(s.create(newEvent("e0", t)));
  }
  dateDayFiles(d.file("events"), t);
  clk.t = t - std::chrono::days{60};  // booted sixty days behind
  std::unique_ptr<eventStore> s;
  auto ages = startAt(d, clk, false, s);
  EXPECT_FALSE(ages->now());
  ASSERT_TRUE(s->create(newEvent("e1", clk.t)));
  ASSERT_TRUE(s->create(newEvent("e2", clk.t + 1s)));
  clk.t = t + 1h;  // the clock comes right
  ASSERT_TRUE(ages->now());
  ASSERT_TRUE(s->prune(ages->now()));
  EXPECT_TRUE(fs::exists(d.file("events/" + detectDayName(t - std::chrono::days{60}) + ".jsonl")))
      << "this run wrote to it";
  s.reset();
  dateDayFiles(d.file("events"), t + 1h);
  clk.t = t + 2h;
  ages = startAt(d, clk, false, s);
  ASSERT_TRUE(ages->now());
  ASSERT_TRUE(s->prune(ages->now()));
  // e1 and e2 happened after e0, under a clock sixty days behind: they list above it.
  EXPECT_EQ(ids(s->list(eventQuery{.Limit = 10})), (std::vector<std::string>{"e2", "e1", "e0"}))
      << "the last run's days are read and kept";
}

// The list keeps the order the events happened in when the wall clock is stepped: after a step
// back the next event would list below those entered before it, and after a step forward and
// back the events made while the clock was ahead would stay on top for as long as the step. The
// order holds page by page through the cursor, for eviction (the first entered go first),
// across a restart that reads it back from the day files (whose names follow the wall clock),
// and for the events entered after that restart. The times shown stay the times stored.
TEST(EventStore, TheListKeepsTheOrderOfEntryAcrossClockSteps) {
  struct step {
    int before;  // the event the wall clock is stepped before
    Duration by;
  };
  struct tcase {
    const char* name;
    std::vector<step> steps;
  };
  const tcase cases[] = {
      {"back 2 h", {{2, -2h}}},
      {"ahead 3 days, then back", {{1, 72h}, {3, -72h}}},
      {"back 2 h twice", {{1, -2h}, {3, -2h}}},
      {"no step", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmpDir d;
    krvtest::handClock hc;  // starts at midnight: a step back changes the day file too
    auto wall = [&hc] { return hc.wall(); };
    std::vector<std::string> entered;  // latest first
    std::map<std::string, WallTime> startOf;
    auto enter = [&](eventStore& s) {
      const std::string id = "e" + std::to_string(entered.size());
      auto e = newEvent(id, hc.wall());
      e.Created = hc.wall();
      e.EndedAt = e.StartedAt + 10s;
      ASSERT_TRUE(s.create(e));
      entered.insert(entered.begin(), id);
      startOf[id] = e.StartedAt;
      hc.advance(1min);
    };
    auto paged = [](const eventStore& s) {
      std::vector<std::string> all;
      std::string cursor;
      for (int n = 0; n < 20; ++n) {
        auto p = s.list({.Before = cursor, .Limit = 2});
        for (auto& id : ids(p)) all.push_back(id);
        if (p.next.empty()) break;
        cursor = p.next;
      }
      return all;
    };
    {
      eventStoreOps ops;
      ops.maxEvents = 4;
      eventStore s(d.path, wall, ops);
      ASSERT_TRUE(s.load());
      for (int i = 0; i < 5; ++i) {
        for (const auto& st : c.steps)
          if (st.before == i) hc.stepWall(st.by);
        enter(s);
      }
      const std::vector<std::string> kept(entered.begin(), entered.begin() + 4);
      EXPECT_EQ(ids(s.list({.Limit = 10})), kept) << "the first entered leaves memory first";
      EXPECT_EQ(paged(s), kept);
      for (const auto& v : s.list({.Limit = 10}).items) EXPECT_EQ(v.StartedAt, startOf[v.ID]) << v.ID;
      // The clip sweep adopts a clip missing from memory only past this point: the clip of the
      // event memory let go (still in the files) must not come back as an orphan's event.
      const auto since = s.keptSince();
      ASSERT_TRUE(since);
      EXPECT_TRUE(startOf[entered[4]] <= *since) << "the event let go lies past the window's start";
    }
    // Every line stays in the files: the load holds all five, in the same order.
    eventStore s(d.path, wall);
    ASSERT_TRUE(s.load());
    EXPECT_EQ(ids(s.list({.Limit = 10})), entered);
    EXPECT_EQ(paged(s), entered);
    enter(s);
    EXPECT_EQ(ids(s.list({.Limit = 10})), entered) << "an event entered after the restart goes on top";
    for (const auto& v : s.list({.Limit = 10}).items) EXPECT_EQ(v.StartedAt, startOf[v.ID]) << v.ID;
  }
}

// An event made again from a clip's file comes with its place set to its start: it is listed
// where its start puts it, even when that start lies within a minute of a clock stepped back
// (a restart right after the step), not on top as a new event would be.
TEST(EventStore, AnEventWithItsPlaceSetIsListedByIt) {
  tmpDir d;
  krvtest::handClock hc;
  hc.advance(12h);
  auto wall = [&hc] { return hc.wall(); };
  eventStore s(d.path, wall);
  ASSERT_TRUE(s.load());
  ASSERT_TRUE(s.create(newEvent("before", hc.wall())));
  hc.advance(1min);
  hc.stepWall(-2h);
  ASSERT_TRUE(s.create(newEvent("after", hc.wall())));
  auto adopted = newEvent("adopted", hc.wall() - 30s);
  adopted.Seq = adopted.StartedAt;
  ASSERT_TRUE(s.create(adopted));
  EXPECT_EQ(ids(s.list({.Limit = 10})), (std::vector<std::string>{"after", "before", "adopted"}));
}

// A load that keeps the latest 20,000 of more events keeps the latest entered: those entered
// after a step back stay, the first entered go.
TEST(EventStore, LoadKeepsTheLatestEnteredAcrossAStepBack) {
  tmpDir d;
  krvtest::handClock hc;
  hc.advance(12h);
  const WallTime t0 = hc.wall();
  fs::create_directory(d.file("events"));
  std::string big;
  for (size_t i = 0; i < kJournalMaxEvents; ++i)
    big += evLine("old" + std::to_string(i), 1, formatRFC3339(t0 + std::chrono::seconds(i)),
                  R"(,"ended_at":")" + formatRFC3339(t0 + std::chrono::seconds(i)) + "\"") +
           "\n";
  writeText(d.file("events/" + detectDayName(t0) + ".jsonl"), big);
  hc.advance(std::chrono::seconds(kJournalMaxEvents));
  auto wall = [&hc] { return hc.wall(); };
  {
    eventStore s(d.path, wall);
    ASSERT_TRUE(s.load());
    hc.stepWall(-2h);
    for (const char* id : {"new0", "new1"}) {
      auto e = newEvent(id, hc.wall());
      e.EndedAt = e.StartedAt + 5s;
      ASSERT_TRUE(s.create(e));
      hc.advance(1s);
    }
  }
  eventStore s(d.path, wall);
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.size(), kJournalMaxEvents);
  EXPECT_EQ(ids(s.list({.Limit = 3})),
            (std::vector<std::string>{"new1", "new0", "old" + std::to_string(kJournalMaxEvents - 1)}));
  EXPECT_TRUE(s.get("new0"));
  EXPECT_FALSE(s.get("old0"));
  EXPECT_FALSE(s.get("old1"));
  EXPECT_TRUE(s.get("old2"));
}

// The upload queue's 24 hours are true time: an event entered in this run ages on the boot
// clock from its entry, so a step of the wall clock either way expires nothing early and keeps
// nothing late; an event read at load ages against the age clock's time, and not at all while
// that is in doubt.
TEST(EventStore, TheUploadQueueAgesOnTheBootClock) {
  struct tcase {
    const char* name;
    Duration step;     // of the wall clock alone, right after the event is entered
    Duration elapsed;  // true time after it
    bool expired;
  };
  const tcase cases[] = {
      {"no step, 23 h 59 min", 0s, 23h + 59min, false},
      {"no step, 24 h", 0s, 24h, true},
      {"ahead 3 days, 1 min later", 72h, 1min, false},
      {"ahead 3 days, 24 h later", 72h, 24h, true},
      {"back 3 days, 24 h later", -72h, 24h, true},
      {"back 2 h, 23 h later", -2h, 23h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmpDir d;
    krvtest::handClock hc;
    eventStoreOps ops;
    ops.boot = [&hc] { return hc.boot(); };
    eventStore s(d.path, [&hc] { return hc.wall(); }, ops);
    ASSERT_TRUE(s.load());
    auto e = newEvent("p", hc.wall(), "cam", "pending", "h1");
    e.Created = hc.wall();
    ASSERT_TRUE(s.create(e));
    hc.stepWall(c.step);
    hc.advance(c.elapsed);
    EXPECT_EQ(s.takePending("h1", hc.wall(), 0).empty(), c.expired);
    EXPECT_EQ(s.get("p")->AckCode, c.expired ? "EXPIRED" : "");
  }

  // Read at load: its age is the age clock's time less its entry time.
  tmpDir d;
  krvtest::handClock hc;
  const WallTime entered = hc.wall();
  {
    eventStore s(d.path, [&hc] { return hc.wall(); });
    ASSERT_TRUE(s.load());
    auto e = newEvent("p", entered, "cam", "pending", "h1");
    e.Created = entered;
    ASSERT_TRUE(s.create(e));
  }
  hc.advance(25h);
  eventStore s(d.path, [&hc] { return hc.wall(); });
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.takePending("h1", std::nullopt, 0).size(), 1u) << "a clock in doubt ages nothing";
  EXPECT_EQ(s.takePending("h1", entered + 23h, 0).size(), 1u);
  EXPECT_TRUE(s.takePending("h1", entered + 24h, 0).empty());
  EXPECT_EQ(s.get("p")->AckCode, "EXPIRED");
}
