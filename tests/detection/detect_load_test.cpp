// The journal loader on its own, as the event store meets it: what `loadJournal` hands to its
// taker and what the built journal holds, without a store.
#include "detection/detect_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "core/task.h"
#include "detection/detect_testutil.h"

using namespace krv;
using krvtest::tmpDir;
using detect_test::writeText;
namespace fs = std::filesystem;

namespace {

WallTime at(const char* s) { return *parseRFC3339(s); }

// Ends every event a load built and gives its place back, as a store does with what it took.
void dropBuilt(const loadedJournal& j, heldPlaces& places) {
  for (size_t i = 0; i < j.size; ++i) {
    j.at(i)->~heldEvent();
    places.give(j.at(i));
  }
}

struct take {
  size_t lo, hi;
  std::thread::id thread;
  size_t builtIDs;  // places of the run that held an event with its id when it was taken
};

// A journal large enough to be read by several threads and built in several runs (about 10 MB
// over three days): its events' ids and their latest revisions.
std::map<std::string, int> writeLargeJournal(const tmpDir& d) {
  std::map<std::string, int> latest;
  fs::create_directory(d.file("events"));
  const std::string camera = "cam" + std::string(600, 'p');
  const char* days[] = {"2025-03-05", "2025-03-06", "2025-03-07"};
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int n = 0; text.size() < 3300000; ++n) {
      detectEvent e;
      e.ID = "f" + std::to_string(f) + "-" + std::to_string(n);
      e.Rev = 1 + n % 3;
      e.Camera = camera;
      e.Kind = "motion";
      e.Source = "snapshot";
      e.StartedAt = at((std::string(days[f]) + "T01:00:00Z").c_str()) + std::chrono::seconds(n);
      e.EndedAt = e.StartedAt + std::chrono::seconds(5);
      e.Cloud = "local";
      e.Created = e.StartedAt;
      text += detectEvLine(e, e.StartedAt) + "\n";
      latest[e.ID] = int(e.Rev);
    }
    writeText(d.file(std::string("events/") + days[f] + ".jsonl"), text);
  }
  return latest;
}

TEST(JournalLoad, HandsEveryPlaceOverOnceInOrderOnTheLoadingThread) {
  tmpDir d;
  const std::map<std::string, int> latest = writeLargeJournal(d);
  const eventStoreOps ops = withSystemCalls({});
  heldPlaces places(sizeof(heldEvent));
  std::vector<take> takes;
  auto loaded = loadJournal(journalLoadIn{d.file("events"), at("2025-03-07T12:00:00Z"), ops, places},
                            [&](loadedJournal& j, size_t lo, size_t hi) {
                              size_t ids = 0;
                              for (size_t i = lo; i < hi; ++i) ids += j.good[i] && !j.at(i)->id().empty();
                              takes.push_back({lo, hi, std::this_thread::get_id(), ids});
                            });
  ASSERT_TRUE(loaded) << loaded.error().message();
  const loadedJournal& j = *loaded;
  EXPECT_FALSE(j.openErr);
  EXPECT_EQ(j.bad, 0);
  ASSERT_EQ(j.size, latest.size());

  // Runs in ascending order that cover every place once, each taken on this thread once built.
  ASSERT_FALSE(takes.empty());
  size_t next = 0;
  for (const take& t : takes) {
    EXPECT_EQ(t.lo, next);
    EXPECT_LE(t.lo, t.hi);
    EXPECT_EQ(t.thread, std::this_thread::get_id());
    EXPECT_EQ(t.builtIDs, t.hi - t.lo);
    next = t.hi;
  }
  EXPECT_EQ(next, j.size);
  if (usableCores() > 1) {
    EXPECT_GT(takes.size(), 1u) << "a journal this large is built in runs";
  }

  // Every event once, at its latest revision, with its camera as read; all stay (under the cap).
  std::map<std::string, int> seen;
  for (size_t i = 0; i < j.size; ++i) {
    ASSERT_TRUE(j.good[i]) << i;
    EXPECT_TRUE(j.stays[i]) << i;
    const heldEvent& h = *j.at(i);
    EXPECT_TRUE(seen.emplace(std::string(h.id()), int(h.rev)).second) << h.id();
    EXPECT_EQ(wordOf(j.texts[i][hgOrigin], owCamera).substr(0, 3), "cam");
    EXPECT_TRUE(wordOf(j.texts[i][hgOrigin], owHost).empty());
  }
  EXPECT_EQ(seen, latest);

  // The list order names every built event once, newest first.
  ASSERT_EQ(j.order.size(), j.size);
  EXPECT_TRUE(std::is_sorted(j.order.begin(), j.order.end()));
  std::vector<size_t> index;
  for (const listKey& k : j.order) index.push_back(j.indexOf(k.ev));
  std::sort(index.begin(), index.end());
  EXPECT_EQ(std::adjacent_find(index.begin(), index.end()), index.end());
  EXPECT_LT(index.back(), j.size);
  dropBuilt(j, places);
}

TEST(JournalLoad, FolderStates) {
  struct tc {
    const char* name;
    bool folderIsFile;
    bool fails;
  } cases[] = {
      {"missing folder: an empty journal", false, false},
      {"a file where the folder should be", true, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    tmpDir d;
    if (c.folderIsFile) writeText(d.file("events"), "not a folder");
    const eventStoreOps ops = withSystemCalls({});
    heldPlaces places(sizeof(heldEvent));
    size_t handed = 0;
    auto loaded = loadJournal(journalLoadIn{d.file("events"), at("2025-03-07T12:00:00Z"), ops, places},
                              [&](loadedJournal&, size_t lo, size_t hi) { handed += hi - lo; });
    EXPECT_EQ(!loaded, c.fails);
    EXPECT_EQ(handed, 0u);
    if (loaded) {
      EXPECT_EQ(loaded->size, 0u);
      EXPECT_TRUE(loaded->order.empty());
    }
  }
}

}  // namespace
