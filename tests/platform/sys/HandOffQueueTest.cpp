/*
 * Tests the hand-off queue: each pushed item is passed to the consumer given to the constructor,
 * and items from one producer arrive in the order they were pushed. sync(f) runs f only after
 * everything pushed before it has been consumed, and it rethrows what f throws. An item whose
 * consumer throws costs only that item. Destruction consumes whatever is still queued. pushFilled
 * lets a producer fill an item in place that may reuse a consumed one, and a fill that throws
 * hands nothing over.
 */
#include "platform/sys/HandOffQueue.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Item {
  int producer = 0;
  int sequence = 0;
};

// Producers interleave freely, so only each producer's own order is checked, not any order across
// producers.
TEST(HandOffQueueTest, EachProducersItemsArriveInOrderAndNoneIsLost) {
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  std::vector<std::vector<int>> seen(kProducers);
  HandOffQueue<Item> queue("handoff-test", [&](Item& item) {
    seen[static_cast<std::size_t>(item.producer)].push_back(item.sequence);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems; ++i) queue.push({p, i});
    });
  }
  for (auto& producer : producers) producer.join();
  // Called after the joins, sync returns only once all 80000 items are consumed, so seen is read
  // after the consumer is done with it.
  queue.sync([] {});
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(seen[static_cast<std::size_t>(p)].size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)], i);
  }
}

TEST(HandOffQueueTest, SyncRunsAfterEverythingHandedOverBefore) {
  std::vector<int> consumed;
  HandOffQueue<int> queue("handoff-test", [&](int& value) { consumed.push_back(value); });
  for (int round = 0; round < 200; ++round) {
    // Rounds alternate between a worker still looking for work and one that went to sleep.
    queue.push(2 * round);
    queue.push(2 * round + 1);
    std::size_t count = 0;
    // The count taken inside the barrier must include both items of the round, e.g. round 3 pushes
    // 6 and 7 and expects 8.
    queue.sync([&] { count = consumed.size(); });
    ASSERT_EQ(count, static_cast<std::size_t>(2 * round + 2));
  }
}

TEST(HandOffQueueTest, SyncRethrowsAndAFailingItemCostsOnlyItself) {
  std::vector<int> consumed;
  HandOffQueue<int> queue("handoff-test", [&](int& value) {
    if (value == 1) throw std::runtime_error("bad item");
    consumed.push_back(value);
  });
  queue.push(0);
  queue.push(1);
  queue.push(2);
  // The exception from item 1 stays inside the queue. sync reports only the one its own function
  // throws.
  EXPECT_THROW(queue.sync([] { throw std::logic_error("barrier"); }), std::logic_error);
  queue.sync([] {});
  // Item 2 is still consumed after item 1 failed.
  EXPECT_EQ(consumed, (std::vector<int>{0, 2}));
}

TEST(HandOffQueueTest, DestructionConsumesWhatWasHandedOver) {
  auto consumed = std::make_shared<std::atomic<int>>(0);
  {
    // Items are move-only here. The consumer holds its own share of the counter, which the test
    // reads after the queue is gone.
    HandOffQueue<std::unique_ptr<int>> queue("handoff-test", [consumed](std::unique_ptr<int>& value) {
      *consumed += *value;
    });
    for (int i = 1; i <= 1000; ++i) queue.push(std::make_unique<int>(i));
  }
  // The sum 1 + 2 + … + 1000 = 500500 is reached only if the destructor consumed every queued item
  // before returning.
  EXPECT_EQ(consumed->load(), 500500);
}

// Filled items reuse consumed ones: each must arrive with exactly what its producer wrote, never a
// leftover of the item whose memory it reuses.
TEST(HandOffQueueTest, FilledItemsArriveWhole) {
  constexpr int kProducers = 3;
  constexpr int kItems = 5000;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> mixed{0};
  HandOffQueue<std::vector<int>> queue("handoff-test", [&](std::vector<int>& item) {
    const int producer = item.at(0);
    const int sequence = item.at(1);
    // Lengths vary, so a reused vector shrinks and grows.
    if (item.size() != static_cast<std::size_t>(2 + sequence % 7)) ++mixed;
    for (std::size_t i = 2; i < item.size(); ++i) {
      if (item[i] != sequence) ++mixed;
    }
    seen[static_cast<std::size_t>(producer)].push_back(sequence);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems; ++i) {
        // Every third item is pushed by value and the rest are filled in place, so both paths
        // share the queue and its reused items.
        if (i % 3 == 0) {
          std::vector<int> item{p, i};
          item.resize(static_cast<std::size_t>(2 + i % 7), i);
          queue.push(std::move(item));
          continue;
        }
        queue.pushFilled([&](std::vector<int>& item) {
          // assign rewrites the first two values and resize sets the length, so nothing of the
          // reused vector's earlier content should survive.
          item.assign({p, i});
          item.resize(static_cast<std::size_t>(2 + i % 7), i);
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  queue.sync([] {});
  EXPECT_EQ(mixed.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(seen[static_cast<std::size_t>(p)].size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)], i);
  }
}

TEST(HandOffQueueTest, AFillThatThrowsHandsNothingOver) {
  std::vector<int> consumed;
  HandOffQueue<int> queue("handoff-test", [&](int& value) { consumed.push_back(value); });
  queue.pushFilled([](int& value) { value = 1; });
  // The fill's exception reaches the caller, and no half-filled item is queued, so the consumer
  // sees only 1 and 2.
  EXPECT_THROW(queue.pushFilled([](int&) { throw std::runtime_error("no item"); }), std::runtime_error);
  queue.pushFilled([](int& value) { value = 2; });
  queue.sync([] {});
  EXPECT_EQ(consumed, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace platform
