/*
 * Tests the helpers that lay out MLMultiArrays for ANE use: padded stride calculation, aligned
 * zero-filled allocation, copies between arrays with different strides, zero-copy views into
 * another array's memory, and float32-to-float16 conversion. Aligned arrays pad the innermost row
 * to a multiple of 16 elements and start at a multiple of aneAlignment bytes. The copy and
 * conversion helpers read and write by logical position, so padding never changes what arrayValues
 * reports. Each error path is checked by its ANEMemoryError case, and a refused copy must leave
 * its destination untouched.
 */
#include "speech/Shared/ANEMemoryUtils.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/MultiArrays.h"

namespace tesselaudio {
namespace {

using ANEMemoryUtils::ANEMemoryError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::arrayValues;
using testsupport::makeArray;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kAneFloat32 = MLMultiArrayDataType::float32;

bool isAligned(const MLMultiArray& array) {
  return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % ANEMemoryUtils::aneAlignment == 0;
}

// Runs `body` and returns the ANEMemoryError case it throws; fails the test when it throws nothing.
template <typename Body>
ANEMemoryError::Case aneThrownCase(Body body) {
  // Only ANEMemoryError is caught; any other exception reaches gtest as an unexpected throw.
  try {
    body();
  } catch (const ANEMemoryError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no ANEMemoryError thrown";
  // Reached only when body returned normally; the test has already failed, and this value just
  // gives the function something to return.
  return ANEMemoryError::Case::allocationFailed;
}

// 0, 1, 2, ... in row-major order.
std::vector<double> ramp(int64_t count, double start = 0) {
  std::vector<double> values;
  for (int64_t i = 0; i < count; ++i) values.push_back(start + static_cast<double>(i));
  return values;
}

// Sets values by flat logical index, so a padded array gets the same values in the same order as a
// dense one.
void fillRamp(MLMultiArray& array, double start) {
  for (int64_t i = 0; i < array.count(); ++i) array.set(i, start + static_cast<double>(i));
}

TEST(ANEMemoryUtilsTest, ErrorDescriptionsAreExact) {
  struct Case {
    ANEMemoryError error;
    const char* description;
  };
  const Case cases[] = {
      {ANEMemoryError::allocationFailed(), "Failed to allocate ANE-aligned memory."},
      {ANEMemoryError::invalidShape(), "Invalid shape for ANE-aligned array."},
      {ANEMemoryError::unsupportedDataType(), "Unsupported MLMultiArray data type for ANE memory operation."},
      {ANEMemoryError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.domain(), ANEMemoryError::kDomain);
    EXPECT_EQ(c.error, c.error);
  }
  EXPECT_FALSE(ANEMemoryError::invalidShape() == ANEMemoryError::invalidArrayBounds());
}

TEST(ANEMemoryUtilsTest, PaddedStridesRoundTheInnermostRowUpToSixteen) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // Only the innermost row is padded, to the next multiple of 16, and the outer strides multiply
  // up: {2, 3, 20} pads 20 to 32, giving {3 × 32, 32, 1} = {96, 32, 1}. A zero-length row keeps
  // stride 0 above it, while a zero outer dimension still gets inner strides ({0, 4, 17} gives 4 ×
  // 32 = 128).
  const Case cases[] = {
      {"three dimensions", {2, 3, 20}, {96, 32, 1}},
      {"row already a multiple", {5, 32}, {32, 1}},
      {"one dimension", {7}, {1}},
      {"empty shape", {}, {}},
      {"short rows", {1, 1, 5}, {16, 16, 1}},
      {"zero-length rows stay zero", {3, 0}, {0, 1}},
      {"zero outer dimension", {0, 4, 17}, {128, 32, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
  }
}

TEST(ANEMemoryUtilsTest, AlignedArraysCoverTheirRoundedAllocation) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    MLMultiArrayDataType type;
    std::vector<int64_t> strides;
    size_t allocatedBytes;
  };
  // Expected sizes are stride(0) × d0 × element size, raised to 64 bytes where smaller: {1, 1, 5}
  // float32 is 16 × 4 = 64, the float16 case is 16 × 2 = 32 raised to 64, {4, 64} float64 is 4 ×
  // 64 × 8 = 2048, {3, 17} int32 is 3 × 32 × 4 = 384, and empty or zero-size shapes still get 64.
  const Case cases[] = {
      {"short float32 rows", {1, 1, 5}, kAneFloat32, {16, 16, 1}, 64},
      {"float16 rounds 32 bytes up", {1, 1, 5}, MLMultiArrayDataType::float16, {16, 16, 1}, 64},
      {"double already a multiple", {4, 64}, MLMultiArrayDataType::float64, {64, 1}, 2048},
      {"int32 padded rows", {3, 17}, MLMultiArrayDataType::int32, {32, 1}, 384},
      {"empty shape takes the minimum", {}, kAneFloat32, {}, 64},
      {"zero dimension takes the minimum", {0, 8}, kAneFloat32, {16, 1}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(array->shape(), c.shape);
    EXPECT_EQ(array->strides(), c.strides);
    EXPECT_EQ(array->dataType(), c.type);
    EXPECT_TRUE(isAligned(*array));
    // Every byte of the rounded allocation is there (the address sanitizer checks) and zeroed.
    const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
    size_t nonZero = 0;
    for (size_t i = 0; i < c.allocatedBytes; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
  }
}

TEST(ANEMemoryUtilsTest, AlignedAllocationRefusesBadShapes) {
  EXPECT_EQ(aneThrownCase([] { ANEMemoryUtils::createAlignedArray({2, -1}, kAneFloat32, true); }),
            ANEMemoryError::Case::invalidShape);
  // 2^40 × 2^40 is 2^80 elements, which cannot be counted in 64 bits, and this must give
  // allocationFailed rather than a shape error.
  const int64_t huge = int64_t{1} << 40;
  EXPECT_EQ(aneThrownCase([&] { ANEMemoryUtils::createAlignedArray({huge, huge}, kAneFloat32, false); }),
            ANEMemoryError::Case::allocationFailed);
}

TEST(ANEMemoryUtilsTest, RefusedWrappingFreesTheMemoryAndPassesTheRuntimeError) {
  // The runtime refuses an unknown element type after the memory is allocated; the leak checker
  // of the sanitizer build sees whether it was freed.
  EXPECT_THROW(ANEMemoryUtils::createAlignedArray({4}, static_cast<MLMultiArrayDataType>(12345), true),
               platform::MLModelError);
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyKeepsLogicalContents) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> from;
    std::shared_ptr<MLMultiArray> to;
  };
  const std::vector<int64_t> shape{2, 3, 5};
  auto alignedFrom = ANEMemoryUtils::createAlignedArray(shape, kAneFloat32, true);
  fillRamp(*alignedFrom, 1);
  Case cases[] = {
      {"equal padded strides", alignedFrom, ANEMemoryUtils::createAlignedArray(shape, kAneFloat32, true)},
      {"dense into padded", makeArray(shape, ramp(30, 1)), ANEMemoryUtils::createAlignedArray(shape, kAneFloat32, true)},
      {"padded into dense", alignedFrom, makeArray(shape, std::vector<double>(30, 0))},
      {"one dimension", makeArray({7}, ramp(7, 1)), ANEMemoryUtils::createAlignedArray({7}, kAneFloat32, true)},
      {"float16 rows", makeArray({2, 3}, ramp(6, 1), MLMultiArrayDataType::float16),
       ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float16, true)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANEMemoryUtils::strideAwareCopy(*c.from, *c.to);
    // Compared by logical values, so differing strides and padding between source and destination
    // don't matter.
    EXPECT_EQ(arrayValues(*c.to), arrayValues(*c.from));
  }
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyLeavesDestinationPaddingAlone) {
  auto from = makeArray({2, 3}, ramp(6, 1));
  auto to = ANEMemoryUtils::createAlignedArray({2, 3}, kAneFloat32, true);
  auto* raw = static_cast<float*>(to->dataPointer());
  std::fill(raw, raw + 32, -7.0f);
  ANEMemoryUtils::strideAwareCopy(*from, *to);
  // Rows of 3 are padded to 16, so the values land in elements 0–2 and 16–18; the other 26 keep
  // the −7 fill, which shows the copy writes each row's logical elements only.
  EXPECT_THAT(std::vector<float>(raw, raw + 32),
              ElementsAreArray({1.f, 2.f, 3.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f,
                                -7.f, 4.f, 5.f, 6.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f, -7.f,
                                -7.f, -7.f}));
}

TEST(ANEMemoryUtilsTest, EqualStridesStayInsideTightCallerBuffers) {
  // Rows of 5 with a stride of 16: the last row ends 11 elements before stride(0) x d0.
  std::vector<float> fromMemory(21, 3.0f);
  std::vector<float> toMemory(21, 0.0f);
  MLMultiArray from(fromMemory.data(), {2, 5}, kAneFloat32, {16, 1});
  MLMultiArray to(toMemory.data(), {2, 5}, kAneFloat32, {16, 1});
  // Even with equal strides, only each row's 5 elements are copied; copying the whole 2 × 16 span
  // would run 11 elements past both 21-element vectors.
  ANEMemoryUtils::strideAwareCopy(from, to);
  EXPECT_EQ(arrayValues(to), std::vector<double>(10, 3.0));
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyRefusesMismatchesAndCopiesNothing) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> from;
    ANEMemoryError::Case error;
  };
  std::vector<float> strided(12, 9.0f);
  // Strides {6, 2} make the innermost step 2 elements, which the copy refuses even though the
  // shape and type match.
  auto stridedArray = std::make_shared<MLMultiArray>(strided.data(), std::vector<int64_t>{2, 3}, kAneFloat32,
                                                     std::vector<int64_t>{6, 2});
  const Case cases[] = {
      {"other shape", makeArray({3, 2}, ramp(6, 1)), ANEMemoryError::Case::invalidShape},
      {"other rank", makeArray({6}, ramp(6, 1)), ANEMemoryError::Case::invalidShape},
      {"other data type", makeArray({2, 3}, ramp(6, 1), MLMultiArrayDataType::float64),
       ANEMemoryError::Case::unsupportedDataType},
      {"innermost stride not 1", stridedArray, ANEMemoryError::Case::invalidShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto to = makeArray({2, 3}, std::vector<double>(6, 0));
    EXPECT_EQ(aneThrownCase([&] { ANEMemoryUtils::strideAwareCopy(*c.from, *to); }), c.error);
    // A refused copy has written nothing, so the destination keeps its zeros.
    EXPECT_EQ(arrayValues(*to), std::vector<double>(6, 0));
  }
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyOfEmptyShapesCopiesNothing) {
  auto scalar = makeArray({}, {5});
  auto other = makeArray({3}, {0, 0, 0});
  // A source with an empty shape copies nothing and throws nothing, even though the destination's
  // shape differs.
  EXPECT_NO_THROW(ANEMemoryUtils::strideAwareCopy(*scalar, *other));
  EXPECT_EQ(arrayValues(*other), std::vector<double>(3, 0));
  auto empty = ANEMemoryUtils::createAlignedArray({2, 0, 3}, kAneFloat32, true);
  auto emptyDense = std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 0, 3}, kAneFloat32);
  // A zero-size dimension means no elements, so the padded and dense layouts of {2, 0, 3} copy
  // nothing and raise no error.
  EXPECT_NO_THROW(ANEMemoryUtils::strideAwareCopy(*emptyDense, *empty));
}

TEST(ANEMemoryUtilsTest, ZeroCopyViewsStayInsideTheSource) {
  struct Case {
    const char* name;
    int64_t offset;
    std::vector<int64_t> shape;
    std::optional<std::vector<int64_t>> strides;
    bool fits;
  };
  // The source holds 12 float32 values, and a view fits only when every element it reaches lies
  // inside them. Offset 2 with 10 elements ends exactly at 12, while offset 5 would reach 15.
  // Default strides for {2, 5} pad rows to 16 and need 32 elements. Strides {1, 6} on {2, 3} put
  // the last element at 1 + 2 × 6 = 13. An offset past the end fails even for an empty view, and
  // every refusal is invalidShape.
  const Case cases[] = {
      {"reaching past the end", 5, {10}, std::nullopt, false},
      {"ending at the end", 2, {10}, std::nullopt, true},
      {"negative offset", -1, {4}, std::nullopt, false},
      {"offset beyond the source", 13, {0}, std::nullopt, false},
      {"offset that overflows", std::numeric_limits<int64_t>::max(), {2}, std::nullopt, false},
      {"padded rows need 32 elements", 0, {2, 5}, std::nullopt, false},
      {"given strides inside", 0, {2, 5}, std::vector<int64_t>{6, 1}, true},
      {"given strides reaching past stride(0) x d0", 0, {2, 3}, std::vector<int64_t>{1, 6}, false},
      {"negative dimension", 0, {-2}, std::nullopt, false},
      {"strides of another rank", 0, {2, 3}, std::vector<int64_t>{1}, false},
      {"negative stride", 0, {2}, std::vector<int64_t>{-1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeArray({12}, ramp(12));
    if (c.fits) {
      auto view = ANEMemoryUtils::createZeroCopyView(*source, c.offset, c.shape, c.strides);
      EXPECT_EQ(view->shape(), c.shape);
      // The view's data starts offset elements into the source's memory.
      EXPECT_EQ(view->dataPointer(), static_cast<float*>(source->dataPointer()) + c.offset);
    } else {
      EXPECT_EQ(aneThrownCase([&] { ANEMemoryUtils::createZeroCopyView(*source, c.offset, c.shape, c.strides); }),
                ANEMemoryError::Case::invalidShape);
    }
  }
}

TEST(ANEMemoryUtilsTest, ZeroCopyViewSharesMemoryAndOwnsNothing) {
  auto source = makeArray({12}, ramp(12));
  {
    auto view = ANEMemoryUtils::createZeroCopyView(*source, 2, {10});
    EXPECT_EQ(view->dataType(), kAneFloat32);
    EXPECT_EQ((*view)[0].doubleValue(), 2.0);
    // The view starts 2 elements in, so view index 3 is source index 5 and source index 11 is view
    // index 9; a write through either shows in the other.
    view->set(3, 100.0);
    source->set(11, -1.0);
    EXPECT_EQ((*source)[5].doubleValue(), 100.0);
    EXPECT_EQ((*view)[9].doubleValue(), -1.0);
  }
  // The view is gone; the source's memory is still its own.
  EXPECT_EQ((*source)[5].doubleValue(), 100.0);
}

TEST(ANEMemoryUtilsTest, ZeroCopyViewOfPaddedSourceUsesItsWholeAllocation) {
  auto source = ANEMemoryUtils::createAlignedArray({2, 5}, kAneFloat32, true);  // 32 elements
  // The bound is the source's allocation, not its 10 logical elements: 16 + 16 = 32 elements fit
  // the padded {2, 5} array exactly, so view element 15 is source element 31, while offset 17
  // would need 33.
  auto view = ANEMemoryUtils::createZeroCopyView(*source, 16, {16});
  view->set(15, 4.0);
  EXPECT_EQ(static_cast<float*>(source->dataPointer())[31], 4.0f);
  EXPECT_EQ(aneThrownCase([&] { ANEMemoryUtils::createZeroCopyView(*source, 17, {16}); }),
            ANEMemoryError::Case::invalidShape);
}

TEST(ANEMemoryUtilsTest, Float16ConversionPlacesEveryElementByLogicalPosition) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> source;
  };
  auto padded = ANEMemoryUtils::createAlignedArray({2, 5}, kAneFloat32, true);
  fillRamp(*padded, 0.5);
  std::vector<float> transposedMemory{1, 4, 2, 5, 3, 6};
  // Strides {1, 2} store columns first: element (r, c) sits at r + 2c, so memory {1, 4, 2, 5, 3,
  // 6} reads as rows {1, 2, 3} and {4, 5, 6}.
  auto transposed = std::make_shared<MLMultiArray>(transposedMemory.data(), std::vector<int64_t>{2, 3}, kAneFloat32,
                                                   std::vector<int64_t>{1, 2});
  const Case cases[] = {
      {"dense rows of sixteen", makeArray({2, 16}, ramp(32, -3))},
      {"dense short rows", makeArray({2, 3}, ramp(6, 1))},
      {"padded source", padded},
      {"transposed source", transposed},
      {"one dimension", makeArray({20}, ramp(20, 0.25))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto half = ANEMemoryUtils::convertToFloat16(*c.source);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half->shape(), c.source->shape());
    // Whatever the source's layout, the result is a fresh aligned array with padded strides.
    EXPECT_EQ(half->strides(), ANEMemoryUtils::calculateOptimalStrides(c.source->shape()));
    EXPECT_TRUE(isAligned(*half));
    // Every source value is a small integer or lies on a quarter step, which float16 holds
    // exactly, so the values must match exactly.
    EXPECT_EQ(arrayValues(*half), arrayValues(*c.source));
  }
}

TEST(ANEMemoryUtilsTest, Float16ConversionRefusesOtherTypes) {
  // Only float32 sources convert, so even a float16 source is refused.
  for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto array = makeArray({2}, {1, 2}, type);
    EXPECT_EQ(aneThrownCase([&] { ANEMemoryUtils::convertToFloat16(*array); }),
              ANEMemoryError::Case::unsupportedDataType);
  }
}

}  // namespace
}  // namespace tesselaudio
