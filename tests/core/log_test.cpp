#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/log_level.h"
#include "core/logfile.h"
#include "support/log_capture.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

using namespace krv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) { return readFile(p).value_or("<missing>"); }

void fill(const std::string& p, size_t n, char c) {
  std::ofstream(p, std::ios::binary) << std::string(n, c);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Log : public ::testing::Test {
 protected:
  void TearDown() override { closeLogFile(); }
  krvtest::tmpDir tmp{"log"};
  std::string dir = tmp.path;
  krvtest::ScopedOverride ops{logFileOps()};  // the real table again after each test, however it ends
};

// Sizes around the limit: whether the next record rotates first.
TEST_F(Log, RotationThreshold) {
  struct Case {
    const char* name;
    size_t before;  // bytes already in host.log
    size_t rec;     // record length
    bool rotates;
  };
  const Case cases[] = {
      {"5,242,000 + 1,000 passes the limit", 5'242'000, 1'000, true},
      {"exactly at the limit, any record", 5'242'880, 1, true},
      {"ending exactly at the limit", 5'241'880, 1'000, false},
      {"empty file, record over the limit", 0, 6'000'000, false},
      {"left over-size by an earlier run", 7'000'000, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir + "/" + std::to_string(&c - cases);
    const std::string p = sub + "/logs/host.log";
    fs::create_directories(sub + "/logs");
    fill(p, c.before, 'a');
    auto f = rotatingFile::open(p);
    ASSERT_TRUE(f) << f.error().message();
    std::string rec(c.rec - 1, 'r');
    rec += '\n';
    auto n = (*f)->write(rec);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, rec.size());
    EXPECT_EQ(fs::exists(p + ".1"), c.rotates);
    EXPECT_EQ(fs::file_size(p), c.rotates ? rec.size() : c.before + rec.size());
  }
}

TEST_F(Log, RotationMovesGenerations) {
  const std::string p = dir + "/logs/host.log";
  fs::create_directories(dir + "/logs");
  fill(p, kLogFileLimit, 'c');  // current, exactly 5,242,880 bytes
  fill(p + ".1", 100, 'b');
  fill(p + ".2", 50, 'a');
  auto f = rotatingFile::open(p);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write("2026/01/01 00:00:00 сервер: новая строка\n"));
  EXPECT_EQ(slurp(p), "2026/01/01 00:00:00 сервер: новая строка\n");
  EXPECT_EQ(fs::file_size(p + ".1"), size_t(kLogFileLimit));
  EXPECT_EQ(slurp(p + ".2"), std::string(100, 'b'));  // the old .2 is gone
  EXPECT_FALSE(fs::exists(p + ".rot"));
  // The fresh file rotates again only at the limit.
  EXPECT_TRUE((*f)->write("x\n"));
  EXPECT_EQ(slurp(p + ".2"), std::string(100, 'b'));
}

// A current file that cannot be moved keeps every record, and rotation is retried only
// after another 64 KiB.
TEST_F(Log, FailedRotationKeepsLoggingAndBacksOff) {
  const std::string p = dir + "/logs/host.log";
  fs::create_directories(dir + "/logs");
  fill(p, 1000, 'x');
  int attempts = 0;
  const auto realRename = logFileOps().rename;
  logFileOps().rename = [&](const char* from, const char* to) {
    if (std::string_view(from) == p) {
      ++attempts;
      errno = EBUSY;
      return -1;
    }
    return ::rename(from, to);
  };
  auto f = rotatingFile::open(p, 1000);
  ASSERT_TRUE(f);
  const std::string rec(99, 'r');
  ASSERT_TRUE((*f)->write(rec + "\n"));
  EXPECT_EQ(attempts, 1);
  // 655 more records of 100 bytes stay below 1,100 + 65,536: no new attempt.
  for (int i = 0; i < 655; ++i) ASSERT_TRUE((*f)->write(rec + "\n"));
  EXPECT_EQ(attempts, 1);
  ASSERT_TRUE((*f)->write(rec + "\n"));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(fs::file_size(p), 1000u + 657u * 100u);  // every record landed in host.log
  EXPECT_FALSE(fs::exists(p + ".1"));

  // Once renaming works again, the next attempt succeeds and the backoff is reset.
  logFileOps().rename = realRename;
  for (int i = 0; i < 700; ++i) ASSERT_TRUE((*f)->write(rec + "\n"));
  EXPECT_TRUE(fs::exists(p + ".1"));
  EXPECT_LT(fs::file_size(p), 1001u);
}

TEST_F(Log, SetupModesShapeAndClose) {
  ASSERT_TRUE(setupLogFile(dir));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/logs/host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    krvtest::logCapture err;
    logLine("сервер: слушаю 127.0.0.1:8080");
    logf("камеры: {} шт.\n", 3);  // a message with its own line feed gets no second one
    EXPECT_EQ(err.text(), slurp(dir + "/logs/host.log"));
    closeLogFile();
    logLine("после закрытия");
    EXPECT_NE(err.text().find("после закрытия"), std::string::npos);
  }
  auto ls = lines(slurp(dir + "/logs/host.log"));
  ASSERT_EQ(ls.size(), 2u);
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
  EXPECT_TRUE(std::regex_match(ls[0], shape)) << ls[0];
  EXPECT_TRUE(ls[0].ends_with(" сервер: слушаю 127.0.0.1:8080"));
  EXPECT_TRUE(ls[1].ends_with(" камеры: 3 шт."));
  // No descriptor of the closed log is left open.
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    EXPECT_NE(target.string(), dir + "/logs/host.log");
  }
}

TEST_F(Log, SetupFailsWhenFolderCannotBeMade) {
  fill(dir + "/logs", 1, 'x');  // a file where the folder should be
  auto st = setupLogFile(dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isErrno(ENOTDIR));
}

// A record the file refuses (a full disk) still reaches standard error.
TEST_F(Log, FailedFileWriteStillReachesStderr) {
  ASSERT_TRUE(setupLogFile(dir));
  logFileOps().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  krvtest::logCapture err;
  logLine("данные: диск заполнен");
  EXPECT_NE(err.text().find("данные: диск заполнен"), std::string::npos);
}

// Standard error that is the journal's stream gets each line without the time stamp, with its
// level as the journal's priority; the file keeps the stamp. Any other standard error, or a
// variable that names another file or is malformed, gets the stamped line.
TEST_F(Log, TheJournalGetsPrioritiesInPlaceOfTimeStamps) {
  ASSERT_TRUE(setupLogFile(dir));
  const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d сервер: (раз|два)\n$)");
  struct tc {
    const char* name;
    std::function<std::string(const struct stat&)> value;  // of JOURNAL_STREAM; empty: unset
    bool journal;
  } cases[] = {
      {"names standard error", [](const struct stat& st) { return fmt::format("{}:{}", st.st_dev, st.st_ino); }, true},
      {"another inode", [](const struct stat& st) { return fmt::format("{}:{}", st.st_dev, st.st_ino + 1); }, false},
      {"another device", [](const struct stat& st) { return fmt::format("{}:{}", st.st_dev + 1, st.st_ino); }, false},
      {"malformed", [](const struct stat& st) { return fmt::format("{}:{}x", st.st_dev, st.st_ino); }, false},
      {"no inode", [](const struct stat& st) { return fmt::format("{}", st.st_dev); }, false},
      {"unset", [](const struct stat&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    krvtest::logCapture err;
    struct stat st{};
    ASSERT_EQ(::fstat(2, &st), 0);
    std::string v = c.value(st);
    if (v.empty()) ::unsetenv("JOURNAL_STREAM");
    else ::setenv("JOURNAL_STREAM", v.c_str(), 1);
    logLine("сервер: раз");
    logErrorf("сервер: {}", "два");
    ::unsetenv("JOURNAL_STREAM");
    std::string got = err.stop();
    if (c.journal) {
      EXPECT_EQ(got, "<6>сервер: раз\n<3>сервер: два\n") << c.name;
    } else {
      auto ls = lines(got);
      ASSERT_EQ(ls.size(), 2u) << c.name << ": " << got;
      for (const auto& l : ls) EXPECT_TRUE(std::regex_match(l + "\n", stamped)) << c.name << ": " << l;
    }
  }
  closeLogFile();
  auto file = lines(slurp(dir + "/logs/host.log"));
  ASSERT_EQ(file.size(), 2 * std::size(cases));
  for (const auto& l : file) EXPECT_TRUE(std::regex_match(l + "\n", stamped)) << l;
}

// Lines from many threads arrive whole, none lost, through rotations as well.
TEST_F(Log, ConcurrentRecordsAreNeverSplit) {
  constexpr int kThreads = 8, kLines = 3000;
  const std::regex rec(R"(^t(\d) n(\d+) (x+)$)");
  auto check = [&](const std::vector<std::string>& files, bool complete) {
    std::map<int, std::set<int>> seen;
    for (const auto& f : files) {
      if (!fs::exists(f)) continue;
      for (const auto& l : lines(slurp(f))) {
        std::smatch m;
        std::string body = l.size() > 20 && l[4] == '/' ? l.substr(20) : l;  // drop the stamp if any
        ASSERT_TRUE(std::regex_match(body, m, rec)) << "split or mixed line: " << l;
        int t = std::stoi(m[1]), n = std::stoi(m[2]);
        ASSERT_EQ(m[3].length(), size_t(10 + (n % 50))) << l;
        EXPECT_TRUE(seen[t].insert(n).second) << "duplicate " << l;
      }
    }
    if (!complete) return;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), size_t(kLines)) << "thread " << t;
  };
  auto body = [](int t, int n) { return "t" + std::to_string(t) + " n" + std::to_string(n) + " " + std::string(10 + n % 50, 'x'); };

  {  // the rotating file alone, with a small limit so rotations happen under contention
    const std::string p = dir + "/r/host.log";
    auto f = rotatingFile::open(p, 64 * 1024);
    ASSERT_TRUE(f);
    std::vector<std::thread> ths;
    for (int t = 0; t < kThreads; ++t)
      ths.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) (void)(*f)->write(body(t, n) + "\n");
      });
    for (auto& th : ths) th.join();
    check({p, p + ".1", p + ".2"}, false);
  }
  {  // the process log: every line in host.log, once
    ASSERT_TRUE(setupLogFile(dir));
    krvtest::logCapture err;  // keeps the console quiet
    std::vector<std::thread> ths;
    for (int t = 0; t < kThreads; ++t)
      ths.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) logLine(body(t, n));
      });
    for (auto& th : ths) th.join();
    closeLogFile();
    check({dir + "/logs/host.log"}, true);
  }
}

// Standard error a pipe nobody reads: logging goes on at full speed, host.log gets every line,
// standard error what fitted (whole lines only), and the rest is counted as dropped.
TEST_F(Log, AFullStandardErrorNeverStallsTheLog) {
  ASSERT_TRUE(setupLogFile(dir));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int saved = ::dup(2);
  ::dup2(p[1], 2);
  const uint64_t dropped0 = stderrDropped();
  constexpr int kThreads = 4, kLines = 25000;
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::jthread> ths;
    for (int t = 0; t < kThreads; ++t)
      ths.emplace_back([t] {
        for (int n = 0; n < kLines; ++n) logLine("сервер: поток " + std::to_string(t) + " строка " + std::to_string(n));
      });
  });
  bool finished = done.wait_for(60s) == std::future_status::ready;
  // Let a stalled writer go (so the test ends either way), then look at what the pipe holds.
  ::dup2(saved, 2);
  ::close(saved);
  ::close(p[1]);
  // The log may still hold its own opening of the pipe until its next record: read what is there.
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(p[0]);
  done.wait();
  ASSERT_TRUE(finished) << "logging stalled on a full standard error";
  closeLogFile();
  // About 6 MB: one rotation on the way.
  EXPECT_EQ(lines(slurp(dir + "/logs/host.log")).size() + lines(slurp(dir + "/logs/host.log.1")).size(),
            size_t(kThreads * kLines));
  EXPECT_GT(stderrDropped() - dropped0, 0u);
  EXPECT_LT(got.size(), size_t(1) << 20);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  const std::regex whole(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d сервер: поток \d строка \d+$)");
  for (const auto& l : lines(got)) ASSERT_TRUE(std::regex_match(l, whole)) << "torn line: " << l;
  EXPECT_EQ(lines(got).size() + (stderrDropped() - dropped0), size_t(kThreads * kLines));
}

TEST(LogURL, Reduction) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:secret@192.168.1.10:554/Streaming/Channels/101?token=abc#frag",
       "rtsp://192.168.1.10:554/Streaming/Channels/101"},
      {"https://api.example.com/api/v1/host?x=1", "https://api.example.com/api/v1/host"},
      {"HTTP://Example.com", "http://Example.com"},
      {"http://user@[::1]:8080/p", "http://[::1]:8080/p"},
      {"http://a:b@c@host/p", "http://host/p"},
      {"http://127.0.0.1:1984", "http://127.0.0.1:1984"},
      {"file:///etc/passwd", "(адрес скрыт)"},
      {"mailto:a@b.c", "(адрес скрыт)"},
      {"no url at all", "(адрес скрыт)"},
      {"", "(адрес скрыт)"},
      {"http://host:port/x", "(адрес скрыт)"},
      {"http://[::1/x", "(адрес скрыт)"},
      {"http://user:pass@/x", "(адрес скрыт)"},
      {"://host/x", "(адрес скрыт)"},
      {"1http://host/x", "(адрес скрыт)"},
      {"http://host/a b", "(адрес скрыт)"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(logURL(in), want) << in;
}

TEST(LogLimiter, OneLinePerKeyPerHour) {
  TimePoint t0 = Clock::now(), now = t0;
  logLimiter lim;
  lim.now = [&] { return now; };
  EXPECT_TRUE(lim.allow("storm-cam1"));
  now = t0 + 59min;
  EXPECT_FALSE(lim.allow("storm-cam1"));
  EXPECT_TRUE(lim.allow("storm-cam2"));  // another key at once
  now = t0 + 60min;
  EXPECT_TRUE(lim.allow("storm-cam1"));
  now = t0 + 61min;
  EXPECT_FALSE(lim.allow("storm-cam1"));  // counted from the last line written
}

}  // namespace
