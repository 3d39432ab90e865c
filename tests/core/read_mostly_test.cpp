// ReadMostly: a value published rarely and read by many threads. The faults these would catch: a
// read that serves a value replaced before it, a piece that keeps a replaced value alive, and a
// value that ends under the piece's lock or on the wrong thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/read_mostly.h"

namespace krv {
namespace {

TEST(ReadMostly, ReadsTheLastPublicationAtOnce) {
  ReadMostly<const std::string> empty;
  EXPECT_EQ(empty.get(), nullptr);

  auto published = std::make_shared<const std::string>("первое");
  const std::weak_ptr<const std::string> count = published;
  ReadMostly<const std::string> r(std::move(published));
  auto first = r.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "первое");

  r.publish(std::make_shared<const std::string>("второе"));
  EXPECT_EQ(*r.get(), "второе") << "a read served the value replaced";
  EXPECT_EQ(*first, "первое") << "a copy taken before the publication changed";
  first.reset();
  EXPECT_TRUE(count.expired()) << "the replaced value outlived its last holder";

  r.publish(nullptr);
  EXPECT_EQ(r.get(), nullptr);
  r.publish(std::make_shared<const std::string>("третье"));
  EXPECT_EQ(*r.get(), "третье");
}

// A read in place (read) sees what get would: nothing before a publication, the value last
// published at once after one, and a replaced value is not kept by a read in place.
TEST(ReadMostly, AReadInPlaceSeesTheLastPublication) {
  const auto text = [](const std::string* s) { return s ? *s : std::string("(нет)"); };
  ReadMostly<const std::string> r;
  EXPECT_EQ(r.read(text), "(нет)");

  auto first = std::make_shared<const std::string>("первое");
  const std::weak_ptr<const std::string> firstCount = first;
  r.publish(std::move(first));
  EXPECT_EQ(r.read(text), "первое") << "the first read after a publication";
  EXPECT_EQ(r.read(text), "первое") << "a second read";
  EXPECT_EQ(r.read([](const std::string* s) { return s->size(); }), std::string("первое").size());

  r.publish(std::make_shared<const std::string>("второе"));
  EXPECT_TRUE(firstCount.expired()) << "a read in place kept the replaced value";
  EXPECT_EQ(r.read(text), "второе") << "a read in place served the value replaced";
  EXPECT_EQ(*r.get(), "второе");
  r.publish(nullptr);
  EXPECT_EQ(r.read(text), "(нет)");
}

// Who holds the value when it is replaced, and so where it must end.
struct tracked {
  std::atomic<bool>* ended;
  std::thread::id* endedOn;
  ReadMostly<tracked>* owner;
  ~tracked() {
    // A value may end on the thread that publishes or reads; neither holds a lock of the piece
    // then (a value's end may stop a process, and another reader must not wait for
    // it), so the piece can be read from here.
    (void)owner->get();
    *endedOn = std::this_thread::get_id();
    ended->store(true);
  }
};

TEST(ReadMostly, AReplacedValueEndsWithItsLastHolder) {
  enum class holder { nobody, otherThread, publisher };
  struct testCase {
    const char* name;
    holder holds;
  };
  const testCase cases[] = {
      {"held by nobody: ends in publish", holder::nobody},
      {"held by a reader: ends when that reader lets go, on its thread", holder::otherThread},
      {"held by the publisher: ends at its own release", holder::publisher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadMostly<tracked> r;
    std::atomic<bool> ended = false;
    std::thread::id endedOn;
    r.publish(std::make_shared<tracked>(&ended, &endedOn, &r));

    std::mutex mu;
    std::condition_variable cv;
    bool published = false, readerHolds = false;
    std::thread::id readerId;
    std::optional<std::jthread> reader;
    std::shared_ptr<tracked> mine;
    if (c.holds == holder::otherThread) {
      reader.emplace([&] {
        auto held = r.get();
        std::unique_lock lk(mu);
        readerId = std::this_thread::get_id();
        readerHolds = true;
        cv.notify_all();
        cv.wait(lk, [&] { return published; });
        EXPECT_FALSE(ended.load()) << "the value ended while a reader held it";
        lk.unlock();
        held.reset();
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return readerHolds; });
    } else {
      // The publisher reads once; in the last case it keeps a copy.
      (void)r.get();
      if (c.holds == holder::publisher) mine = r.get();
    }

    r.publish(std::make_shared<tracked>(&ended, &endedOn, &r));
    switch (c.holds) {
      case holder::nobody:
        EXPECT_TRUE(ended.load()) << "the piece kept the replaced value alive";
        EXPECT_EQ(endedOn, std::this_thread::get_id());
        break;
      case holder::otherThread: {
        EXPECT_FALSE(ended.load());
        {
          std::lock_guard lk(mu);
          published = true;
        }
        cv.notify_all();
        reader.reset();  // joins
        EXPECT_TRUE(ended.load());
        EXPECT_EQ(endedOn, readerId) << "the value did not end with its last holder";
        break;
      }
      case holder::publisher:
        EXPECT_FALSE(ended.load());
        mine.reset();
        EXPECT_TRUE(ended.load());
        break;
    }
    // The current value ends with the piece (its own end reads nothing freed: `r` still lives).
    ended = false;
    r.publish(nullptr);
    EXPECT_TRUE(ended.load());
  }
}

// Readers race one publisher, each reading by turns a copy (get) and in place (read): no
// reader ever goes back to an older value than one it read, each reads the last value once the
// publisher is done, and by then every value but the last has ended (the sanitizers watch the
// rest).
TEST(ReadMostly, ReadersRacingAPublisherNeverGoBack) {
  constexpr int kReaders = 18, kPublications = 300;
  ReadMostly<const int> r(std::make_shared<const int>(0));
  std::vector<std::weak_ptr<const int>> all;
  std::atomic<bool> done = false;
  std::atomic<int> wentBack = 0, staleAtEnd = 0;
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kReaders; ++t)
      readers.emplace_back([&] {
        int last = 0;
        for (unsigned n = 0; !done.load(); ++n) {
          int v = n % 2 ? *r.get() : r.read([](const int* p) { return *p; });
          if (v < last) ++wentBack;
          last = v;
          std::this_thread::yield();  // more readers than cores: let the publisher in
        }
        if (*r.get() != kPublications || r.read([](const int* p) { return *p; }) != kPublications) ++staleAtEnd;
      });
    for (int i = 1; i <= kPublications; ++i) {
      auto v = std::make_shared<const int>(i);
      all.push_back(v);
      r.publish(std::move(v));
    }
    done = true;
  }
  EXPECT_EQ(wentBack.load(), 0);
  EXPECT_EQ(staleAtEnd.load(), 0) << "a read served a value replaced before it";
  EXPECT_EQ(*r.get(), kPublications);
  int alive = 0;
  for (size_t i = 0; i + 1 < all.size(); ++i) alive += !all[i].expired();
  EXPECT_EQ(alive, 0) << "replaced values still held after the readers ended";
}

// A publication built from the one before (go2rtc numbers its records so) sees every earlier
// one, also when several threads publish at once.
TEST(ReadMostly, PublicationsBuiltFromThePreviousFollowEachOther) {
  constexpr int kThreads = 4, kEach = 200;
  ReadMostly<const int> r(std::make_shared<const int>(0));
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          r.publishWith([](const std::shared_ptr<const int>& old) { return std::make_shared<const int>(*old + 1); });
      });
  }
  EXPECT_EQ(*r.get(), kThreads * kEach) << "a publication was built from a value already replaced";
}

}  // namespace
}  // namespace krv
