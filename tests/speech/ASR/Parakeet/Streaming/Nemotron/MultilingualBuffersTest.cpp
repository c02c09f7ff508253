// Mel-cache and step arrays of the multilingual recogniser, on small arrays dense and transposed.

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using Manager = StreamingNemotronMultilingualAsrManager;
using Values = std::vector<double>;

// Two mel bins, five frames into the encoder, two of them carried over.
constexpr std::int64_t kBins = 2;
constexpr std::int64_t kTotal = 5;
constexpr std::int64_t kCached = 2;

// [1, rows, columns] holding `value(row, column)`, dense or laid out column-major (a transposed
// view, whose skipped elements hold a poison value).
ArrayPtr matrix(std::int64_t rows, std::int64_t columns, bool transposed,
                const std::function<double(std::int64_t, std::int64_t)>& value) {
  // Values are listed row by row; the dense form stores them in that order.
  Values values;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < columns; ++c) values.push_back(value(r, c));
  }
  if (!transposed) return testsupport::makeArray({1, rows, columns}, values);
  // Builds a column-major view where column c starts at c × (rows + 1), leaving one unused element
  // after each column. With two rows, element (r, c) sits at 3c + r. The batch stride is never
  // stepped because the batch axis has size 1.
  return testsupport::makeStridedArray({1, rows, columns}, values, {rows * columns + 3, 1, rows + 1});
}

// Mel frame j of bin i holds 100 i + j + 1.
ArrayPtr mel(std::int64_t frames, bool transposed = false, double offset = 1) {
  // The offset tells a cache apart from a chunk: offset 7 gives bin 0 the values 7, 8 and bin 1
  // the values 107, 108, while a chunk starts at 1 and 101.
  return matrix(kBins, frames, transposed, [&](std::int64_t i, std::int64_t j) { return 100.0 * i + j + offset; });
}

// Returns the description of the ASRError the body throws, so tests compare it as text.
std::string failure(const std::function<void()>& body) { return testsupport::thrownDescription<ASRError>(body); }

// The output's frames 0–1 come from the cache and frames 2–4 from the chunk, in each bin. No cache
// gives zeros, a 4-frame chunk loses its last frame, a 2-frame chunk gets one zero of padding, and
// a 1-frame cache fills frame 0 and leaves frame 1 zero.
TEST(MultilingualBuffersTest, BuildsTheEncoderMelFromTheCacheAndTheChunk) {
  struct Case {
    const char* name;
    ArrayPtr cache;
    std::int64_t chunkFrames;
    Values expected;
  };
  const Case cases[] = {
      {"noCacheAfterAReset", nullptr, 3, {0, 0, 1, 2, 3, 0, 0, 101, 102, 103}},
      {"longChunkIsCut", nullptr, 4, {0, 0, 1, 2, 3, 0, 0, 101, 102, 103}},
      {"shortChunkIsPadded", nullptr, 2, {0, 0, 1, 2, 0, 0, 0, 101, 102, 0}},
      {"shortCacheAtFrameZero", mel(1, false, 7), 3, {7, 0, 1, 2, 3, 107, 0, 101, 102, 103}},
      {"fullCache", mel(2, false, 7), 3, {7, 8, 1, 2, 3, 107, 108, 101, 102, 103}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on dense and on strided arrays, and both must give the same values.
    for (const bool transposed : {false, true}) {
      SCOPED_TRACE(transposed ? "transposed" : "dense");
      // The transposed run rebuilds the cache as a strided array with the same frame count and
      // offset.
      const ArrayPtr cache = c.cache && transposed ? mel(c.cache->shape()[2], true, 7) : c.cache;
      const auto input = Manager::prependMelCachePure(cache, *mel(c.chunkFrames, transposed), kTotal, kBins, kCached);
      EXPECT_EQ(input->shape(), (std::vector<std::int64_t>{1, kBins, kTotal}));
      EXPECT_EQ(testsupport::arrayValues(*input), c.expected);
    }
  }
}

// The next cache is the last two frames of the mel, or all of it when the mel is shorter: frames
// 1–4 keep 3, 4 and 103, 104.
TEST(MultilingualBuffersTest, CutsTheNextCacheFromTheEndOfAMel) {
  struct Case {
    const char* name;
    std::int64_t frames;
    std::vector<std::int64_t> shape;
    Values expected;
  };
  const Case cases[] = {
      {"longMel", 4, {1, 2, 2}, {3, 4, 103, 104}},
      {"exactlyTheCache", 2, {1, 2, 2}, {1, 2, 101, 102}},
      {"shortMel", 1, {1, 2, 1}, {1, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool transposed : {false, true}) {
      const auto cache = Manager::extractMelCachePure(*mel(c.frames, transposed), kBins, kCached);
      EXPECT_EQ(cache->shape(), c.shape);
      EXPECT_EQ(testsupport::arrayValues(*cache), c.expected);
    }
  }
}

// The member forms read bins, total frames and cache length from config, and the cache from state.
// With those set to the pure forms' arguments, both forms must give the same values.
TEST(MultilingualBuffersTest, TheRecognisersFormsAgreeWithThePureOnes) {
  Manager manager;
  const auto cache = mel(1, false, 7);
  manager.updateState([&](Manager::State& s) {
    s.config.melFeatures = kBins;
    s.config.totalMelFrames = kTotal;
    s.config.preEncodeCache = kCached;
    s.melCache = cache;
  });
  // A transposed four-frame chunk checks cutting and strided reading at the same time.
  const auto chunk = mel(4, true);
  EXPECT_EQ(testsupport::arrayValues(*manager.prependMelCache(*chunk)),
            testsupport::arrayValues(*Manager::prependMelCachePure(cache, *chunk, kTotal, kBins, kCached)));
  EXPECT_EQ(testsupport::arrayValues(*manager.extractMelCache(*chunk)),
            testsupport::arrayValues(*Manager::extractMelCachePure(*chunk, kBins, kCached)));
}

TEST(MultilingualBuffersTest, CopiesOneStepOutOfEncoderDecoderAndProjectionOutputs) {
  for (const bool transposed : {false, true}) {
    SCOPED_TRACE(transposed ? "transposed" : "dense");
    // Encoder [1, D = 3, T = 2] and decoder output alike: element (i, t) = 10 i + t.
    const auto encoded = matrix(3, 2, transposed, [](std::int64_t i, std::int64_t t) { return 10.0 * i + t; });
    // Projection [1, T = 2, P = 3]: element (t, i) = 10 t + i.
    const auto projection = matrix(2, 3, transposed, [](std::int64_t t, std::int64_t i) { return 10.0 * t + i; });

    // Step 1 of the encoder is column t = 1 across D, giving 1, 11, 21 shaped [1, D, 1].
    const auto step = Manager::extractEncoderStep(*encoded, 1);
    EXPECT_EQ(step->shape(), (std::vector<std::int64_t>{1, 3, 1}));
    EXPECT_EQ(testsupport::arrayValues(*step), (Values{1, 11, 21}));
    // The projection is laid out time-first, so step 1 is row t = 1, giving 10, 11, 12 shaped [1,
    // 1, P].
    const auto projected = Manager::extractEncoderProjStep(*projection, 1);
    EXPECT_EQ(projected->shape(), (std::vector<std::int64_t>{1, 1, 3}));
    EXPECT_EQ(testsupport::arrayValues(*projected), (Values{10, 11, 12}));
    // The decoder slice takes column 0: 0, 10, 20.
    const auto decoderStep = Manager::sliceDecoderOutput(*encoded);
    EXPECT_EQ(decoderStep->shape(), (std::vector<std::int64_t>{1, 3, 1}));
    EXPECT_EQ(testsupport::arrayValues(*decoderStep), (Values{0, 10, 20}));

    auto reusable = testsupport::makeArray({1, 3, 1}, {0, 0, 0});
    // The fill forms write into an existing buffer of the step's shape rather than making a new
    // array.
    Manager::fillEncoderStep(*reusable, *encoded, 0);
    EXPECT_EQ(testsupport::arrayValues(*reusable), (Values{0, 10, 20}));
    auto reusableProjection = testsupport::makeArray({1, 1, 3}, {0, 0, 0});
    Manager::fillEncoderProjStep(*reusableProjection, *projection, 0);
    EXPECT_EQ(testsupport::arrayValues(*reusableProjection), (Values{0, 1, 2}));
  }
}

TEST(MultilingualBuffersTest, AStepBufferOfAnotherWidthIsNeverWrittenPast) {
  const auto encoded = matrix(3, 2, false, [](std::int64_t i, std::int64_t t) { return 10.0 * i + t; });
  const auto projection = matrix(2, 3, false, [](std::int64_t t, std::int64_t i) { return 10.0 * t + i; });

  // The preallocated buffers are made from the configuration; a model may be wider.
  const auto narrow = testsupport::makeArray({1, 2, 1}, {-1, -1});
  // The fill form refuses a buffer of another element count with an ASRError rather than writing
  // past it.
  EXPECT_EQ(failure([&] { Manager::fillEncoderStep(*narrow, *encoded, 1); }),
            "ASR processing failed: Encoder step buffer holds 2 elements, the step needs 3");
  // When the buffer does not fit, encoderStepInput returns a fresh array and leaves the narrow
  // buffer's -1s untouched.
  const auto step = Manager::encoderStepInput(narrow, *encoded, 1);
  EXPECT_NE(step, narrow);
  EXPECT_EQ(testsupport::arrayValues(*step), (Values{1, 11, 21}));
  EXPECT_EQ(testsupport::arrayValues(*narrow), (Values{-1, -1}));

  const auto fitting = testsupport::makeArray({1, 3, 1}, {0, 0, 0});
  // A fitting buffer is filled and returned as the same pointer; a null buffer gets a fresh array.
  EXPECT_EQ(Manager::encoderStepInput(fitting, *encoded, 1), fitting);
  EXPECT_EQ(testsupport::arrayValues(*fitting), (Values{1, 11, 21}));
  EXPECT_EQ(testsupport::arrayValues(*Manager::encoderStepInput(nullptr, *encoded, 0)), (Values{0, 10, 20}));

  // The 640-wide projection buffer against a narrower projection: a step of the model's width.
  const auto wide = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 640}, MLMultiArrayDataType::float32);
  // A larger buffer is not reused either: the step has the projection's own width of 3.
  const auto projected = Manager::encoderProjStepInput(wide, *projection, 1);
  EXPECT_EQ(projected->shape(), (std::vector<std::int64_t>{1, 1, 3}));
  EXPECT_EQ(testsupport::arrayValues(*projected), (Values{10, 11, 12}));
  const auto tiny = testsupport::makeArray({1, 1, 2}, {0, 0});
  EXPECT_EQ(failure([&] { Manager::fillEncoderProjStep(*tiny, *projection, 0); }),
            "ASR processing failed: Projection step buffer holds 2 elements, the step needs 3");
}

TEST(MultilingualBuffersTest, RefusesSourcesOfAnotherTypeOrRank) {
  // One axis: no frames beside the values (a leading axis of 1 left out would still read).
  const auto flat = testsupport::makeArray({6}, Values(6, 1.0));
  const auto integers = testsupport::makeArray({1, 2, 3}, Values(6, 1.0), MLMultiArrayDataType::int32);
  const auto buffer = testsupport::makeArray({1, 2, 1}, {0, 0});
  // Each call pairs a flat array, an int32 array, or a float chunk with an int32 cache, and every
  // one must throw an ASRError carrying a description.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"prependChunk", [&] { Manager::prependMelCachePure(nullptr, *flat, kTotal, kBins, kCached); }},
      {"prependCache", [&] { Manager::prependMelCachePure(integers, *mel(3), kTotal, kBins, kCached); }},
      {"extract", [&] { Manager::extractMelCachePure(*integers, kBins, kCached); }},
      {"slice", [&] { Manager::sliceDecoderOutput(*flat); }},
      {"encoderStep", [&] { Manager::extractEncoderStep(*integers, 0); }},
      {"fillEncoderStep", [&] { Manager::fillEncoderStep(*buffer, *flat, 0); }},
      // A lone axis of values reads as the one frame of a projection at step 0: another type is refused.
      {"projectionStep", [&] { Manager::extractEncoderProjStep(*integers, 0); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_NE(failure(call), "");
  }
}

}  // namespace
}  // namespace tesselaudio
