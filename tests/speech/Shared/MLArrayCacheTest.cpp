/*
 * Tests MLArrayCache, a pool of MLMultiArray objects keyed by shape and element type. getArray
 * hands back a returned array when one is on hand and allocates otherwise. returnArray stores
 * arrays last in, first out, under one budget of 100 that is split evenly across the keys present
 * when an array comes back. prewarm fills each listed pair up to five arrays within the same
 * split, and clear empties every list. Further tests cover allocation errors, threads that share
 * one cache, and the process-wide sharedMLArrayCache.
 */
#include "speech/Shared/MLArrayCache.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/Shared/ANEMemoryError.h"
#include "tests/support/MultiArrays.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::arrayValues;

constexpr auto kCacheFloat32 = MLMultiArrayDataType::float32;

class MLArrayCacheTest : public ::testing::Test {
 protected:
  // Gives back `count` new arrays of the shape.
  void returnNew(const std::vector<int64_t>& shape, int count) {
    // Each call allocates a distinct array, so every return is a new entry rather than a
    // duplicate.
    for (int i = 0; i < count; ++i) cache_.returnArray(std::make_shared<MLMultiArray>(shape, kCacheFloat32));
  }

  MLArrayCache cache_;
};

TEST_F(MLArrayCacheTest, GivesBackTheSameArrayWithItsContents) {
  auto array = cache_.getArray({2, 5}, kCacheFloat32);
  // The rows of a 2×5 float32 array are padded from 5 to 16 elements, which is 64 bytes, matching
  // the 64-byte aligned data start checked next.
  EXPECT_EQ(array->strides(), (std::vector<int64_t>{16, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
  EXPECT_EQ(arrayValues(*array), std::vector<double>(10, 0));
  array->set(3, 7.5);
  cache_.returnArray(array);

  auto again = cache_.getArray({2, 5}, kCacheFloat32);
  EXPECT_EQ(again, array);
  EXPECT_EQ((*again)[3].doubleValue(), 7.5);
  // The only array for this key was taken above, so this call must allocate.
  EXPECT_NE(cache_.getArray({2, 5}, kCacheFloat32), array);  // the list is empty again
}

TEST_F(MLArrayCacheTest, HandsOutLastInFirstOutPerShapeAndType) {
  auto first = std::make_shared<MLMultiArray>(std::vector<int64_t>{4}, kCacheFloat32);
  auto second = std::make_shared<MLMultiArray>(std::vector<int64_t>{4}, kCacheFloat32);
  auto otherType = std::make_shared<MLMultiArray>(std::vector<int64_t>{4}, MLMultiArrayDataType::int32);
  cache_.returnArray(first);
  cache_.returnArray(second);
  cache_.returnArray(otherType);
  EXPECT_EQ(cache_.getArray({4}, kCacheFloat32), second);
  EXPECT_EQ(cache_.getArray({4}, kCacheFloat32), first);
  EXPECT_EQ(cache_.getArray({4}, MLMultiArrayDataType::int32), otherType);
  EXPECT_EQ(cache_.count({4}, kCacheFloat32), 0u);
}

TEST_F(MLArrayCacheTest, KeysShareABudgetOfOneHundred) {
  returnNew({1}, 101);
  // With one key the whole budget is its own, so the 101st return is dropped.
  EXPECT_EQ(cache_.count({1}, kCacheFloat32), 100u);

  MLArrayCache four;
  for (int64_t key = 1; key <= 4; ++key) four.returnArray(std::make_shared<MLMultiArray>(std::vector<int64_t>{key}, kCacheFloat32));
  for (int i = 0; i < 30; ++i) four.returnArray(std::make_shared<MLMultiArray>(std::vector<int64_t>{2}, kCacheFloat32));
  // Four keys split 100 into 25 each, so key {2}, with 1 plus 30 returns, stops at 25.
  EXPECT_EQ(four.count({2}, kCacheFloat32), 25u);
  EXPECT_EQ(four.count({3}, kCacheFloat32), 1u);
}

TEST_F(MLArrayCacheTest, ListsLongerThanALaterLimitKeepTheirArrays) {
  returnNew({1}, 60);
  returnNew({2}, 60);  // two keys: 50 each
  // The split is applied when an array is returned: key {1} reached 60 while it was alone, and the
  // later limit of 50 trims nothing from it.
  EXPECT_EQ(cache_.count({1}, kCacheFloat32), 60u);
  EXPECT_EQ(cache_.count({2}, kCacheFloat32), 50u);
}

TEST_F(MLArrayCacheTest, ArrayGivenBackTwiceIsHeldOnce) {
  auto array = cache_.getArray({3}, kCacheFloat32);
  cache_.returnArray(array);
  cache_.returnArray(array);
  EXPECT_EQ(cache_.count({3}, kCacheFloat32), 1u);
  EXPECT_EQ(cache_.getArray({3}, kCacheFloat32), array);
  EXPECT_NE(cache_.getArray({3}, kCacheFloat32), array);
}

TEST_F(MLArrayCacheTest, PrewarmSharesTheBudgetBetweenPairs) {
  struct Case {
    int pairs;
    size_t perKey;
  };
  // perKey is min(5, 100 / pairs) in integer division; for example, 30 pairs give 100 / 30 = 3,
  // and 101 pairs give 0.
  const Case cases[] = {{1, 5}, {2, 5}, {20, 5}, {30, 3}, {40, 2}, {50, 2}, {51, 1}, {100, 1}, {101, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    MLArrayCache cache;
    std::vector<MLArrayCache::ShapeAndType> shapes;
    for (int i = 0; i < c.pairs; ++i) shapes.push_back({{1, i + 1}, kCacheFloat32});
    cache.prewarm(shapes);
    for (const auto& pair : shapes) ASSERT_EQ(cache.count(pair.shape, pair.dataType), c.perKey);
    auto array = cache.getArray({1, 1}, kCacheFloat32);
    EXPECT_EQ(arrayValues(*array), std::vector<double>(1, 0));
  }
}

TEST_F(MLArrayCacheTest, OverfullPrewarmDropsEveryLaterReturn) {
  std::vector<MLArrayCache::ShapeAndType> shapes;
  for (int i = 0; i < 101; ++i) shapes.push_back({{i + 1}, kCacheFloat32});
  cache_.prewarm(shapes);
  auto array = cache_.getArray({1}, kCacheFloat32);
  cache_.returnArray(array);
  // 101 prewarmed keys leave each key a limit of 100 / 101 = 0, so the returned array is dropped.
  EXPECT_EQ(cache_.count({1}, kCacheFloat32), 0u);
  EXPECT_NE(cache_.getArray({1}, kCacheFloat32), array);
}

TEST_F(MLArrayCacheTest, PrewarmReplacesListsAndSkipsPairsThatCannotBeAllocated) {
  auto old = std::make_shared<MLMultiArray>(std::vector<int64_t>{2}, kCacheFloat32);
  cache_.returnArray(old);
  auto kept = std::make_shared<MLMultiArray>(std::vector<int64_t>{5}, kCacheFloat32);
  cache_.returnArray(kept);

  // Three pairs: 5 arrays each, except the one that cannot be allocated.
  EXPECT_NO_THROW(cache_.prewarm({{{2}, kCacheFloat32}, {{-1}, kCacheFloat32}, {{3}, kCacheFloat32}}));
  EXPECT_EQ(cache_.count({2}, kCacheFloat32), 5u);
  EXPECT_EQ(cache_.count({3}, kCacheFloat32), 5u);
  EXPECT_EQ(cache_.count({-1}, kCacheFloat32), 0u);
  // Prewarm replaced the {2} list, so none of its five arrays is the one returned before.
  for (int i = 0; i < 5; ++i) EXPECT_NE(cache_.getArray({2}, kCacheFloat32), old);
  // Key {5} was not in the prewarm list, so its returned array is still there.
  EXPECT_EQ(cache_.getArray({5}, kCacheFloat32), kept);

  // A failing pair leaves an existing list as it was.
  cache_.returnArray(kept);
  // A 2^40 × 2^40 array cannot be allocated; the {5} pair in the same call still gets its five
  // arrays.
  const int64_t huge = int64_t{1} << 40;
  cache_.prewarm({{{5}, kCacheFloat32}, {{huge, huge}, kCacheFloat32}});
  EXPECT_EQ(cache_.count({5}, kCacheFloat32), 5u);
}

TEST_F(MLArrayCacheTest, ClearDropsEveryArrayOnHand) {
  auto array = cache_.getArray({3}, kCacheFloat32);
  cache_.returnArray(array);
  cache_.prewarm({{{4}, kCacheFloat32}});
  cache_.clear();
  EXPECT_EQ(cache_.count({3}, kCacheFloat32), 0u);
  EXPECT_EQ(cache_.count({4}, kCacheFloat32), 0u);
  EXPECT_NE(cache_.getArray({3}, kCacheFloat32), array);
}

TEST_F(MLArrayCacheTest, AllocationErrorsReachTheCaller) {
  EXPECT_THROW(cache_.getArray({-2}, kCacheFloat32), ANEMemoryUtils::ANEMemoryError);
}

TEST_F(MLArrayCacheTest, ConcurrentCallersNeverShareAnArray) {
  std::mutex mutex;
  std::set<MLMultiArray*> inUse;
  bool shared = false;
  constexpr int kThreads = 8;
  {
    // The jthreads join when this block ends, so every check below runs after all 4,000 get and
    // return calls.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          auto array = cache_.getArray({2, 3}, kCacheFloat32);
          {
            std::scoped_lock lock(mutex);
            // A failed insert means another thread holds the same array right now.
            if (!inUse.insert(array.get()).second) shared = true;
          }
          array->set(0, t);
          {
            std::scoped_lock lock(mutex);
            inUse.erase(array.get());
          }
          cache_.returnArray(array);
        }
      });
    }
  }
  EXPECT_FALSE(shared);
  // Each thread holds at most one array at a time, so no more than eight are ever returned to the
  // list.
  EXPECT_LE(cache_.count({2, 3}, kCacheFloat32), static_cast<size_t>(kThreads));
}

TEST_F(MLArrayCacheTest, SharedCacheIsOneInstance) {
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
  auto array = sharedMLArrayCache().getArray({1, 240}, kCacheFloat32);
  sharedMLArrayCache().returnArray(array);
  EXPECT_EQ(sharedMLArrayCache().getArray({1, 240}, kCacheFloat32), array);
}

}  // namespace
}  // namespace tesselaudio
