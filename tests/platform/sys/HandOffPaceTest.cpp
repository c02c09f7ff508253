// Both hand-offs, the queue for any number of producers and the ring for one at a time: order,
// a producer that never waits, the flush behind sync() and destruction, and a worker that went to
// sleep after a quiet spell and is woken by the next item.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/HandOffQueue.h"

namespace platform {
namespace {

using Item = std::vector<int>;

// Writes item `sequence` in place: its number, then `sequence % 7` copies of it, so that a reused
// item shrinks and grows and a leftover of an earlier one shows.
void fillItem(Item& item, int sequence) {
  item.assign(1, sequence);
  item.resize(static_cast<std::size_t>(1 + sequence % 7), sequence);
}

bool whole(const Item& item) {
  if (item.empty() || item.size() != static_cast<std::size_t>(1 + item[0] % 7)) return false;
  for (int value : item) {
    if (value != item[0]) return false;
  }
  return true;
}

// Waits for `done` with a hang guard far beyond any honest wait; false when the guard ran out.
template <class Done>
bool eventually(Done&& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class Queue>
class HandOffPaceTest : public ::testing::Test {};

using Queues = ::testing::Types<HandOffQueue<Item>, HandOffRing<Item>>;
TYPED_TEST_SUITE(HandOffPaceTest, Queues);

TYPED_TEST(HandOffPaceTest, FilledItemsArriveWholeAndInOrder) {
  constexpr int kItems = 20000;
  std::vector<int> seen;
  int broken = 0;
  TypeParam queue("handoff-test", [&](Item& item) {
    if (!whole(item)) ++broken;
    seen.push_back(item.empty() ? -1 : item[0]);
  });
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) queue.pushFilled([i](Item& item) { fillItem(item, i); });
  });
  producer.join();
  queue.sync([] {});
  EXPECT_EQ(broken, 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// The worker is held on the first item while the producer hands over many more: a producer that
// waited for room would never finish, and nothing may be dropped meanwhile.
TYPED_TEST(HandOffPaceTest, AStuckWorkerNeverHoldsUpTheProducer) {
  constexpr int kItems = 1000;
  std::latch release(1);
  std::vector<int> seen;
  TypeParam queue("handoff-test", [&](Item& item) {
    if (item[0] == 0) release.wait();
    seen.push_back(item[0]);
  });
  for (int i = 0; i < kItems; ++i) queue.pushFilled([i](Item& item) { fillItem(item, i); });
  release.count_down();
  queue.sync([] {});
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TYPED_TEST(HandOffPaceTest, SyncRunsAfterEverythingHandedOverBefore) {
  std::vector<int> seen;
  TypeParam queue("handoff-test", [&](Item& item) { seen.push_back(item[0]); });
  for (int round = 0; round < 200; ++round) {
    // Rounds of one to twelve items cross the ring's segments at every offset.
    const int count = 1 + round % 12;
    const int first = static_cast<int>(seen.size());
    for (int i = 0; i < count; ++i) queue.pushFilled([&](Item& item) { fillItem(item, first + i); });
    std::size_t consumed = 0;
    queue.sync([&] { consumed = seen.size(); });
    ASSERT_EQ(consumed, static_cast<std::size_t>(first + count));
  }
  EXPECT_THROW(queue.sync([] { throw std::logic_error("barrier"); }), std::logic_error);
}

TYPED_TEST(HandOffPaceTest, DestructionConsumesWhatWasHandedOver) {
  auto total = std::make_shared<std::atomic<long>>(0);
  {
    TypeParam queue("handoff-test", [total](Item& item) { *total += item[0]; });
    for (int i = 1; i <= 1000; ++i) queue.pushFilled([i](Item& item) { fillItem(item, i); });
  }
  EXPECT_EQ(total->load(), 500500);
}

TYPED_TEST(HandOffPaceTest, AFillThatThrowsHandsNothingOver) {
  std::vector<int> seen;
  TypeParam queue("handoff-test", [&](Item& item) { seen.push_back(item[0]); });
  queue.pushFilled([](Item& item) { fillItem(item, 1); });
  EXPECT_THROW(queue.pushFilled([](Item&) { throw std::runtime_error("no item"); }), std::runtime_error);
  queue.pushFilled([](Item& item) { fillItem(item, 2); });
  queue.sync([] {});
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// After a quiet spell the worker sleeps until woken; the next item alone must wake it, with no
// sync() to help. A lost wake-up leaves the item unconsumed and the guard runs out.
TYPED_TEST(HandOffPaceTest, AnItemAfterAQuietSpellWakesTheWorker) {
  std::atomic<int> consumed{0};
  TypeParam queue("handoff-test", [&](Item&) { ++consumed; });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return queue.workerAsleep(); }));
    queue.pushFilled([round](Item& item) { fillItem(item, round); });
    ASSERT_TRUE(eventually([&] { return consumed.load() == round; }));
  }
}

// An item that counts the live ones, so that memory a burst left behind shows.
struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { ++live; }
  Counted(const Counted&) = delete;
  ~Counted() { --live; }
  int value = 0;
};

// At a steady pace the ring's producer fills the item consumed last, the same one every time; a
// burst while the worker is held needs many, and once it is drained only a few stay.
TEST(HandOffRingTest, AtAPaceTheProducerRefillsOneItemAndABurstLeavesOnlyAFew) {
  const int liveBefore = Counted::live.load();
  {
    std::latch release(1);
    std::atomic<bool> hold{false};
    std::vector<int> seen;
    HandOffRing<Counted> ring("handoff-test", [&](Counted& item) {
      if (hold.exchange(false)) release.wait();
      seen.push_back(item.value);
    });
    std::vector<const Counted*> filled;
    const auto paced = [&](int first, int count) {
      for (int i = first; i < first + count; ++i) {
        ring.pushFilled([&](Counted& item) {
          filled.push_back(&item);
          item.value = i;
        });
        ring.sync([] {});
      }
    };
    paced(0, 10);
    for (const Counted* item : filled) ASSERT_EQ(item, filled.front());

    hold = true;
    for (int i = 10; i < 1010; ++i) ring.pushFilled([i](Counted& item) { item.value = i; });
    EXPECT_GE(Counted::live.load() - liveBefore, 1000);
    release.count_down();
    ring.sync([] {});
    EXPECT_LE(Counted::live.load() - liveBefore, static_cast<int>(HandOffRing<Counted>::kKeptItems));

    filled.clear();
    paced(1010, 10);
    for (const Counted* item : filled) ASSERT_EQ(item, filled.front());
    ASSERT_EQ(seen.size(), 1020u);
    for (int i = 0; i < 1020; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
  }
  EXPECT_EQ(Counted::live.load(), liveBefore);
}

}  // namespace
}  // namespace platform
