// Built only with AddressSanitizer: the executor's pool hands out whole size classes and keeps freed
// blocks, so without poisoning a read past a tensor or of a freed tensor would go unreported.

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include "platform/ml/MemoryPool.h"
#include "platform/ml/Tensor.h"

namespace platform {
namespace {

bool poisoned(const void* address) { return __asan_address_is_poisoned(address) != 0; }

TEST(MemoryPoolPoisoningTest, OnlyTheBytesATensorAskedForAreReadable) {
  struct Case {
    const char* name;
    ml::ElementType type;
    ml::Shape shape;
    size_t bytes;  // what the tensor may read
  };
  const Case cases[] = {
      {"one byte", ml::ElementType::bool_, {1}, 1},
      {"empty", ml::ElementType::float32, {0}, 1},
      {"three floats", ml::ElementType::float32, {3}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ml::Tensor t(c.type, c.shape);
    const auto* bytes = reinterpret_cast<const char*>(t.bytes());
    EXPECT_FALSE(poisoned(bytes));
    EXPECT_FALSE(poisoned(bytes + c.bytes - 1));
    EXPECT_TRUE(poisoned(bytes + c.bytes));  // the rest of the size class
  }
}

TEST(MemoryPoolPoisoningTest, ABlockBackInThePoolIsPoisonedUntilHandedOutAgain) {
  for (size_t bytes : {size_t{1}, size_t{48}, size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<char*>(ml::poolAllocate(bytes));
    block[bytes - 1] = 1;
    ml::poolFree(block, bytes);
    EXPECT_TRUE(poisoned(block));
    EXPECT_TRUE(poisoned(block + bytes - 1));

    auto* again = static_cast<char*>(ml::poolAllocate(bytes));
    ASSERT_EQ(again, block);  // the pool gives the same block back for the same size
    EXPECT_FALSE(poisoned(again));
    EXPECT_FALSE(poisoned(again + bytes - 1));
    ml::poolFree(again, bytes);
  }
}

}  // namespace
}  // namespace platform
