/*
 * Tests EncoderFrameView, which reads a rank-3 encoder output shaped [1, hidden, time] or [1,
 * time, hidden] and copies one frame at a time into a strided float destination. encoderOutput()
 * builds such arrays on test-owned memory with chosen strides. It writes valueAt(t, h) into each
 * real element and kPadding everywhere else, so a copied frame reveals both wrong values and reads
 * from padding. The suites cover the layout choice and frame count, refused shapes and types,
 * copies into padded, aligned and overlapping destinations, and range checks that fail before any
 * element is written.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/EncoderFrameView.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

const auto frameViewFailureOf = testsupport::thrownDescription<ASRError>;

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// valueAt is always at least 1, so this value marks memory the test never wrote and destination
// slots a copy must leave alone.
constexpr float kPadding = -7.0f;
// This is 2^31, one past the largest 32-bit signed integer, used to push sizes and strides out of
// their supported range.
constexpr int64_t kTwoTo31 = int64_t{1} << 31;

// The value the test writes at frame t, hidden index h: exact in float32 for these sizes.
float valueAt(int64_t t, int64_t h) { return static_cast<float>(t * 2048 + h + 1); }

// An encoder output on test-owned memory with the given strides, its padding filled with
// kPadding. Layout [1, hidden, time] when hiddenFirst, else [1, time, hidden]. The memory lives as
// long as the array.
std::shared_ptr<MLMultiArray> encoderOutput(bool hiddenFirst, int64_t hidden, int64_t time,
                                            std::vector<int64_t> strides,
                                            MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  const std::vector<int64_t> shape = hiddenFirst ? std::vector<int64_t>{1, hidden, time}
                                                 : std::vector<int64_t>{1, time, hidden};
  // The buffer is the batch stride times a batch of 1, so gaps between frames or hidden entries
  // are included and stay kPadding.
  auto memory = std::make_shared<std::vector<float>>(static_cast<size_t>(strides[0] * shape[0]), kPadding);
  // The layout decides which stride belongs to the hidden axis and which to the time axis.
  const int64_t hiddenStride = strides[hiddenFirst ? 1 : 2];
  const int64_t timeStride = strides[hiddenFirst ? 2 : 1];
  // Only float32 memory receives values; for any other type the buffer is padding throughout.
  if (type == MLMultiArrayDataType::float32) {
    for (int64_t t = 0; t < time; ++t) {
      for (int64_t h = 0; h < hidden; ++h) (*memory)[static_cast<size_t>(t * timeStride + h * hiddenStride)] = valueAt(t, h);
    }
  }
  // The deleter captures the vector's shared pointer, so the memory lives exactly as long as the
  // array.
  return std::make_shared<MLMultiArray>(memory->data(), shape, type, std::move(strides), [memory](void*) {});
}


// The frame is prefilled with kPadding and copied with destination stride 1, so any entry the copy
// skips shows up as padding.
std::vector<float> copiedFrame(const EncoderFrameView& view, int64_t at) {
  std::vector<float> frame(static_cast<size_t>(view.hiddenSize()), kPadding);
  view.copyFrame(at, frame.data(), 1);
  return frame;
}

std::vector<float> expectedFrame(int64_t t, int64_t hidden) {
  std::vector<float> frame;
  for (int64_t h = 0; h < hidden; ++h) frame.push_back(valueAt(t, h));
  return frame;
}

TEST(EncoderFrameViewTest, ChoosesLayoutAndCountsFrames) {
  struct Case {
    const char* name;
    bool hiddenFirst;
    int64_t hidden;
    int64_t time;
    std::vector<int64_t> strides;
    int64_t validLength;
    int64_t timeAxis;
    int64_t count;
  };
  // The time axis is 2 for hidden-first and 1 for time-first. The count is the smaller of
  // validLength and the time dimension, so 50 valid frames over 10 real ones count as 10.
  const Case cases[] = {
      // The time axis padded from 188 to 192, as an aligned array would be.
      {"hidden first, padded", true, 1024, 188, {1024 * 192, 192, 1}, 150, 2, 150},
      {"time first, padded", false, 1024, 188, {188 * 1040, 1040, 1}, 150, 1, 150},
      {"square takes hidden first", true, 1024, 1024, {1024 * 1024, 1024, 1}, 2000, 2, 1024},
      {"valid length beyond the frames", false, 1024, 10, {10 * 1024, 1024, 1}, 50, 1, 10},
      {"small hidden size", true, 512, 5, {512 * 16, 16, 1}, 5, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncoderFrameView view(encoderOutput(c.hiddenFirst, c.hidden, c.time, c.strides), c.validLength, c.hidden);
    EXPECT_EQ(view.timeAxis(), c.timeAxis);
    // The hidden axis is the other of axes 1 and 2, hence 3 − timeAxis.
    EXPECT_EQ(view.hiddenAxis(), 3 - c.timeAxis);
    EXPECT_EQ(view.timeStride(), c.strides[static_cast<size_t>(c.timeAxis)]);
    EXPECT_EQ(view.hiddenStride(), c.strides[static_cast<size_t>(3 - c.timeAxis)]);
    EXPECT_EQ(view.timeBaseOffset(), 0);
    EXPECT_EQ(view.count(), c.count);
    EXPECT_EQ(view.hiddenSize(), c.hidden);
    EXPECT_EQ(view.basePointer(), view.array()->dataPointer());
    EXPECT_EQ(copiedFrame(view, 0), expectedFrame(0, c.hidden));
    // The last counted frame copies correctly, while one past it and −1 both fail with the index
    // in the message.
    EXPECT_EQ(copiedFrame(view, c.count - 1), expectedFrame(c.count - 1, c.hidden));
    EXPECT_EQ(frameViewFailureOf([&] { copiedFrame(view, c.count); }),
              "ASR processing failed: Encoder frame index out of range: " + std::to_string(c.count));
    EXPECT_EQ(frameViewFailureOf([&] { copiedFrame(view, -1); }),
              "ASR processing failed: Encoder frame index out of range: -1");
  }
}

TEST(EncoderFrameViewTest, RefusesOutputsItCannotRead) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<MLMultiArray>()> make;
    int64_t validLength;
    const char* description;
  };
  // Rank, batch, hidden size against the expected 1024, frame count and data type are all checked
  // when the view is made. A valid length of 0 is refused even over 10 real frames.
  const Case cases[] = {
      {"rank 2", [] { return std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1024}, MLMultiArrayDataType::float32); },
       1, "Invalid encoder output shape: [1, 1024]"},
      {"batch 2",
       [] { return std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 1024, 10}, MLMultiArrayDataType::float32); },
       10, "Unsupported batch dimension: 2"},
      {"hidden size mismatch",
       [] { return std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 512, 10}, MLMultiArrayDataType::float32); },
       10, "Encoder hidden size mismatch: [1, 512, 10], expected 1024"},
      {"valid length 0", [] { return encoderOutput(true, 1024, 10, {10240, 10, 1}); }, 0,
       "Encoder output has no frames"},
      {"no frames at all",
       [] { return std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 0, 1024}, MLMultiArrayDataType::float32); },
       10, "Encoder output has no frames"},
      {"float16",
       [] { return std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1024, 10}, MLMultiArrayDataType::float16); },
       10, "Unsupported encoder output type: float16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frameViewFailureOf([&] { EncoderFrameView(c.make(), c.validLength, 1024); }),
              std::string("ASR processing failed: ") + c.description);
  }
}

TEST(EncoderFrameViewTest, CopyIntoPaddedDestinationLeavesTheGapsAlone) {
  // The source's time stride is 192 for 188 frames, so its padding must never be copied. The
  // destination stride of 16 puts hidden entry h at element 16h.
  const EncoderFrameView view(encoderOutput(true, 1024, 188, {1024 * 192, 192, 1}), 188, 1024);
  std::vector<float> destination(1024 * 16, kPadding);
  view.copyFrame(37, destination.data(), 16);
  for (int64_t i = 0; i < static_cast<int64_t>(destination.size()); ++i) {
    // Only every 16th element holds frame 37's values; the 15 elements between each pair stay
    // kPadding.
    const float expected = i % 16 == 0 ? valueAt(37, i / 16) : kPadding;
    ASSERT_EQ(destination[static_cast<size_t>(i)], expected) << "element " << i;
  }
}

TEST(EncoderFrameViewTest, CopyIntoTheDecodersAlignedEncoderStep) {
  // The joint's "encoder_step" [1, 1024, 1] gets strides [16384, 16, 1] on aligned memory.
  auto step = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true);
  const EncoderFrameView view(encoderOutput(false, 1024, 20, {20 * 1024, 1024, 1}), 20, 1024);
  // The destination stride is taken from the aligned array's own hidden stride rather than
  // assumed.
  view.copyFrame(19, static_cast<float*>(step->dataPointer()), step->strides()[1]);
  for (int64_t h = 0; h < 1024; ++h) ASSERT_EQ((*step)[h].floatValue(), valueAt(19, h)) << h;
}

TEST(EncoderFrameViewTest, CopyInPlaceOfItselfIsHarmless) {
  const EncoderFrameView view(encoderOutput(false, 16, 4, {64, 16, 1}), 4, 16);
  // In the time-first layout with hidden 16, frame 2 starts 32 floats in, so this copy reads and
  // writes the very same elements.
  float* frame2 = static_cast<float*>(view.array()->dataPointer()) + 2 * 16;
  view.copyFrame(2, frame2, 1);
  EXPECT_EQ(std::vector<float>(frame2, frame2 + 16), expectedFrame(2, 16));
}

TEST(EncoderFrameViewTest, StridesAndSizesOutsideItsRangeFailWithoutWriting) {
  // Memory for the views below is never read: each copy fails before it starts.
  float tiny[16] = {};
  auto overTiny = [&](std::vector<int64_t> shape, std::vector<int64_t> strides) {
    return std::make_shared<MLMultiArray>(tiny, std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
  };
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> array;
    int64_t hidden;
    int64_t destinationStride;
    const char* description;
  };
  // Making each view succeeds. Only copyFrame rejects a zero hidden stride, or a hidden size,
  // hidden stride or destination stride beyond the 32-bit range.
  const Case cases[] = {
      {"hidden stride 0", overTiny({1, 4, 2}, {8, 0, 1}), 4, 1, "Invalid hidden stride: 0"},
      {"hidden size beyond 32 bits", overTiny({1, kTwoTo31, 2}, {2, 1, 1}), kTwoTo31, 1,
       "Hidden size exceeds supported range"},
      {"hidden stride beyond 32 bits", overTiny({1, 4, 2}, {8, kTwoTo31, 1}), 4, 1,
       "Hidden stride exceeds supported range"},
      {"destination stride beyond 32 bits", overTiny({1, 4, 2}, {8, 2, 1}), 4, kTwoTo31,
       "Destination stride exceeds supported range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncoderFrameView view(c.array, 2, c.hidden);
    float destination[4] = {kPadding, kPadding, kPadding, kPadding};
    EXPECT_EQ(frameViewFailureOf([&] { view.copyFrame(1, destination, c.destinationStride); }),
              std::string("ASR processing failed: ") + c.description);
    // A failed copy leaves every destination element at kPadding.
    for (float value : destination) EXPECT_EQ(value, kPadding);
  }
}

}  // namespace
}  // namespace tesselaudio
