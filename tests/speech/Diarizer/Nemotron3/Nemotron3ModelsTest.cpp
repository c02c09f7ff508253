/*
 * Tests Nemotron3Models against small networks built by the test support code. Embedding rows
 * encode a speaker as a band of ones, and the networks answer with predictions that rate that
 * speaker high, so loudest() can read back which rows the model saw and in what order. The tests
 * cover the fused run, the split run and chunk-length rounding. They also cover float16 outputs,
 * rejected output backings, missing embeddings and input arrays reused across calls. Finally they
 * check refused argument shapes and reading MLMultiArray values in logical order from any stride
 * and element type.
 */
#include "speech/Diarizer/Nemotron3/Nemotron3Models.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Error.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/Nemotron3ModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::Nemotron3FusedVariant;
using testsupport::Nemotron3ModelSizes;

constexpr float kHigh = 0.880797f;  // sigmoid(4 × 0.5)
constexpr float kLow = 0.119203f;   // sigmoid(−4 × 0.5)

// Chunks of 4 frames with 1 frame of right context, a FIFO of 6 and a cache of 16: W 5, T 27.
Nemotron3Config modelsTinyConfig(bool split = false) { return Nemotron3Config(4, 0, 1, 6, 16, 4, "Tiny.mlmodelc", split); }

// Embedding rows in which row i speaks as speakers[i] (band k all ones; −1 is silence).
std::vector<float> speakerRows(const std::vector<int>& speakers, std::int64_t capacity) {
  // capacity rows of 512 values each. Row i, if it speaks, gets ones in columns 16k to 16k+15,
  // e.g. speaker 3 fills columns 48 to 63; rows past speakers.size() stay zero.
  std::vector<float> rows(static_cast<std::size_t>(capacity * 512), 0.0f);
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    if (speakers[i] < 0) continue;
    std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(i * 512 + 16 * speakers[i]), 16, 1.0f);
  }
  return rows;
}

// The speaker that row `row` of a prediction array rates high, or −1 when none does.
int loudest(const std::vector<float>& predictions, std::int64_t row) {
  // Returns -1 when no speaker passes 0.5 and -2 when more than one does, so a blurred row never
  // matches a single expected speaker.
  int found = -1;
  for (int k = 0; k < 8; ++k) {
    const float p = predictions[static_cast<std::size_t>(row * 8 + k)];
    if (p > 0.5f) found = found == -1 ? k : -2;
  }
  return found;
}

// Keeps only this component's backing-rejection warnings; its other lines are ignored.
std::vector<std::string> warnings(const testsupport::SystemLogCapture& log) {
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    if (record.category == "Nemotron3Models" && record.message.starts_with("Output backings rejected")) {
      out.push_back(record.message);
    }
  }
  return out;
}

class Nemotron3ModelsTest : public testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Writes the builder's bundle into folder_ and wraps the loaded model for the Nemotron3Models
  // constructor.
  std::shared_ptr<const platform::MLModel> build(const testsupport::ModelBuilder& builder) {
    return std::make_shared<platform::MLModel>(builder.writeBundle(folder_.path()));
  }

  // A fused set with a zero silence embedding. With splitConfig the configuration is marked split
  // and given the identity projection, while the network stays fused.
  Nemotron3Models fused(Nemotron3FusedVariant variant = Nemotron3FusedVariant::plain, bool splitConfig = false) {
    const auto config = modelsTinyConfig(splitConfig);
    std::optional<std::vector<float>> projection;
    if (splitConfig) projection = testsupport::nemotron3IdentityProjection();
    return Nemotron3Models(config, build(testsupport::nemotron3FusedModel("Fused", {}, variant)),
                           std::vector<float>(512, 0.0f), projection, 0.0);
  }

  // A split set: split network, identity projection and zero silence embedding.
  Nemotron3Models split() {
    return Nemotron3Models(modelsTinyConfig(true), build(testsupport::nemotron3SplitModel("Split")),
                           std::vector<float>(512, 0.0f), testsupport::nemotron3IdentityProjection(), 0.0);
  }

  // A state with two cache rows of speaker 3 and one FIFO row of speaker 5.
  Nemotron3StreamingState busyState() const {
    Nemotron3StreamingState state(modelsTinyConfig());
    // Capacities match the configuration, 16 cache rows and 6 FIFO rows, with only the first rows
    // valid.
    state.spkcache = speakerRows({3, 3}, 16);
    state.spkcacheLength = 2;
    state.fifo = speakerRows({5}, 6);
    state.fifoLength = 1;
    return state;
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  // Window rows speaking as speakers 0, 1, 2, none and 4.
  const std::vector<float> chunk_ = testsupport::nemotron3Chunk({}, {0, 1, 2, -1, 4});
};

TEST_F(Nemotron3ModelsTest, RunReadsCacheFifoAndWindowRowsInOrder) {
  const auto models = fused();
  // 40 mel frames give 5 encoder frames.
  const auto output = models.run(chunk_, 40, busyState(), modelsTinyConfig());
  // Outputs cover all 27 rows with eight speakers each, and eight sub-rows per row at high
  // resolution.
  ASSERT_EQ(output.predictions.size(), 27u * 8);
  ASSERT_EQ(output.highResPredictions.size(), 27u * 8 * 8);
  // Valid cache rows come first, then the FIFO row, then the window rows, packed with no gap: the
  // FIFO row is row 2, not row 16.
  const int expected[] = {3, 3, 5, 0, 1, 2, -1, 4};
  for (int row = 0; row < 8; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(loudest(output.predictions, row), expected[row]);
  }
  EXPECT_NEAR(output.predictions[3 * 8 + 0], kHigh, 1e-5);
  EXPECT_NEAR(output.predictions[3 * 8 + 1], kLow, 1e-5);
  // In this network each high-resolution sub-row repeats its row's predictions; row 3 is checked.
  for (int sub = 0; sub < 8; ++sub) {
    EXPECT_EQ(std::vector<float>(output.highResPredictions.begin() + (3 * 8 + sub) * 8,
                                 output.highResPredictions.begin() + (3 * 8 + sub + 1) * 8),
              std::vector<float>(output.predictions.begin() + 3 * 8, output.predictions.begin() + 4 * 8));
  }
  // chunkEmbeddings gives back the 5 window rows as the network received them.
  EXPECT_EQ(output.chunkEmbeddings, speakerRows({0, 1, 2, -1, 4}, 5));
  EXPECT_EQ(output.chunkLength, 5);
}

TEST_F(Nemotron3ModelsTest, ChunkLengthCountsEncoderFramesRoundedUp) {
  const auto config = Nemotron3Config::offline();
  const Nemotron3ModelSizes sizes{380, 40, 264};
  const Nemotron3Models models(config, build(testsupport::nemotron3FusedModel("Offline", sizes)),
                               std::vector<float>(512, 0.0f), std::nullopt, 0.0);
  const std::vector<float> chunk(3040 * 128, 0.0f);
  const Nemotron3StreamingState state(config);
  struct Case {
    std::int64_t melFrames, encoderFrames;
  };
  // Encoder frames are mel frames divided by 8 and rounded up: 3033 → 380, 561 → 71 (70.125
  // rounded up), 0 → 0. Output sizes stay at the fixed capacities whatever the length.
  for (const auto& c : {Case{3040, 380}, Case{3033, 380}, Case{561, 71}, Case{0, 0}}) {
    SCOPED_TRACE(c.melFrames);
    const auto output = models.run(chunk, c.melFrames, state, config);
    EXPECT_EQ(output.chunkLength, c.encoderFrames);
    EXPECT_EQ(output.chunkEmbeddings.size(), 380u * 512);
    EXPECT_EQ(output.predictions.size(), 684u * 8);
    EXPECT_EQ(output.highResPredictions.size(), 684u * 64);
  }
}

TEST_F(Nemotron3ModelsTest, Float16OutputsReadBackAsTheirValues) {
  const auto wide = fused().run(chunk_, 40, busyState(), modelsTinyConfig());
  const auto half = fused(Nemotron3FusedVariant::float16Outputs);
  // This variant's prediction backing is float16, so run must convert when it reads.
  EXPECT_EQ(half.predsBacking->dataType(), MLMultiArrayDataType::float16);
  const auto narrow = half.run(chunk_, 40, busyState(), modelsTinyConfig());
  ASSERT_EQ(narrow.predictions.size(), wide.predictions.size());
  ASSERT_EQ(narrow.chunkEmbeddings.size(), wide.chunkEmbeddings.size());
  // Predictions agree to 1e-3; embeddings made of ones and zeros are exact in float16.
  for (std::size_t i = 0; i < wide.predictions.size(); ++i) ASSERT_NEAR(narrow.predictions[i], wide.predictions[i], 1e-3);
  EXPECT_EQ(narrow.chunkEmbeddings, wide.chunkEmbeddings);
  // Float16 backings are accepted, so no retry warning appears.
  EXPECT_TRUE(warnings(log_).empty());
}

TEST_F(Nemotron3ModelsTest, RejectedBackingsAreDroppedOnceForEveryCopy) {
  const auto models = fused(Nemotron3FusedVariant::longPredictions);
  const auto first = models.run(chunk_, 40, busyState(), modelsTinyConfig());
  // This variant gives 28 prediction rows rather than 27. The backing is rejected and the run
  // retried without backings, and the model's full output comes back.
  EXPECT_EQ(first.predictions.size(), 28u * 8);
  EXPECT_EQ(loudest(first.predictions, 3), 0);
  const auto logged = warnings(log_);
  ASSERT_EQ(logged.size(), 1u);
  // One warning, naming the backing and ending with the retry notice.
  EXPECT_TRUE(logged[0].ends_with("); retrying without them")) << logged[0];
  EXPECT_NE(logged[0].find("Output backing"), std::string::npos) << logged[0];

  // A copy taken after the drop has no backings. Later runs on the copy or the original log
  // nothing new.
  const Nemotron3Models copy = models;
  EXPECT_TRUE(copy.predictionOptions->outputBackings.empty());
  copy.run(chunk_, 40, busyState(), modelsTinyConfig());
  models.run(chunk_, 40, busyState(), modelsTinyConfig());
  EXPECT_EQ(warnings(log_).size(), 1u);
}

TEST_F(Nemotron3ModelsTest, MissingEmbeddingsFailWithOrWithoutABacking) {
  // With a backing the runtime refuses, its zeros would fill the speaker cache in silence.
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split ? "no backing" : "with a backing");
    const auto set = fused(Nemotron3FusedVariant::withoutEmbeddings, split);
    // The split configuration gives no embeddings backing and the fused one does; both must fail
    // the same way.
    EXPECT_EQ(static_cast<bool>(set.embsBacking), !split);
    try {
      set.run(chunk_, 40, busyState(), modelsTinyConfig(split));
      ADD_FAILURE() << "no error";
    } catch (const Nemotron3Error& e) {
      EXPECT_EQ(e.errorCode(), Nemotron3Error::Code::inferenceFailed);
      EXPECT_EQ(e.description(), "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output");
    }
  }
}

TEST_F(Nemotron3ModelsTest, RunSplitPacksOnlyTheValidRows) {
  const auto models = split();
  const Nemotron3StreamingState empty(modelsTinyConfig(true));
  // 9 mel frames round up to 2 encoder frames.
  const auto output = models.runSplit(chunk_, 9, empty, modelsTinyConfig(true));
  EXPECT_EQ(output.chunkLength, 2);
  const auto reference = fused().run(chunk_, 40, empty, modelsTinyConfig());
  // The embeddings match the fused run, which is given all 40 frames.
  EXPECT_EQ(output.chunkEmbeddings, reference.chunkEmbeddings);

  // The packed input holds the 2 valid rows first and zeros through row 26.
  const float* packed = static_cast<const float*>(models.packedArray->dataPointer());
  EXPECT_EQ(std::vector<float>(packed, packed + 2 * 512), std::vector<float>(reference.chunkEmbeddings.begin(),
                                                                           reference.chunkEmbeddings.begin() + 2 * 512));
  EXPECT_TRUE(std::all_of(packed + 2 * 512, packed + 27 * 512, [](float v) { return v == 0.0f; }));
  // Valid positions get bias 0 and mask 1, the rest bias -30000 and mask 0; e.g. with 2 valid
  // rows, position 2 is masked.
  const float* bias = static_cast<const float*>(models.attnBiasArray->dataPointer());
  const float* mask = static_cast<const float*>(models.outputMaskArray->dataPointer());
  for (int i = 0; i < 27; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bias[i], i < 2 ? 0.0f : -30000.0f);
    EXPECT_EQ(mask[i], i < 2 ? 1.0f : 0.0f);
  }
  EXPECT_EQ(loudest(output.predictions, 0), 0);
  EXPECT_EQ(loudest(output.predictions, 1), 1);
  // Row 2 is masked, so its predictions are exactly zero.
  EXPECT_EQ(output.predictions[2 * 8], 0.0f);

  // With a cache and a FIFO their valid rows come first.
  auto state = busyState();
  const auto withMemory = models.runSplit(chunk_, 40, state, modelsTinyConfig(true));
  const int expected[] = {3, 3, 5, 0, 1, 2, -1, 4};
  for (int row = 0; row < 8; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(loudest(withMemory.predictions, row), expected[row]);
  }
  // The same arrays are rewritten in place. Now 8 rows are valid (2 cache, 1 FIFO, 5 window), so
  // position 7 is open and position 8 masked.
  EXPECT_EQ(bias[7], 0.0f);
  EXPECT_EQ(bias[8], -30000.0f);
}

TEST_F(Nemotron3ModelsTest, RunSplitOnAFusedSetFailsBeforeAnything) {
  const auto models = fused();
  EXPECT_FALSE(models.packedArray);
  try {
    models.runSplit(chunk_, 40, busyState(), modelsTinyConfig());
    ADD_FAILURE() << "no error";
  } catch (const Nemotron3Error& e) {
    EXPECT_EQ(e.errorCode(), Nemotron3Error::Code::invalidState);
    EXPECT_EQ(e.description(), "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
  }
  // The check comes before any input is written, so the chunk array still holds zeros.
  const float* chunk = static_cast<const float*>(models.chunkArray->dataPointer());
  EXPECT_TRUE(std::all_of(chunk, chunk + 40 * 128, [](float v) { return v == 0.0f; }));
}

TEST_F(Nemotron3ModelsTest, InputsAreAllocatedOnceAndOverwrittenEachCall) {
  const auto models = fused();
  // The data pointers of the four input arrays must be the same before and after two runs.
  const std::vector<void*> before = {models.chunkArray->dataPointer(), models.spkcacheArray->dataPointer(),
                                     models.fifoArray->dataPointer(), models.chunkLengthArray->dataPointer()};
  models.run(chunk_, 40, busyState(), modelsTinyConfig());
  const Nemotron3StreamingState empty(modelsTinyConfig());
  // The second run has an empty state and zero chunk length. With nothing valid, no row names a
  // speaker and the cache array is fully zeroed, so nothing of the busy state leaks through.
  const auto output = models.run(std::vector<float>(40 * 128, 0.0f), 0, empty, modelsTinyConfig());
  const std::vector<void*> after = {models.chunkArray->dataPointer(), models.spkcacheArray->dataPointer(),
                                    models.fifoArray->dataPointer(), models.chunkLengthArray->dataPointer()};
  EXPECT_EQ(before, after);
  // Nothing of the first call reaches the second.
  for (int row = 0; row < 8; ++row) EXPECT_EQ(loudest(output.predictions, row), -1);
  const float* cache = static_cast<const float*>(models.spkcacheArray->dataPointer());
  EXPECT_TRUE(std::all_of(cache, cache + 16 * 512, [](float v) { return v == 0.0f; }));
}

TEST_F(Nemotron3ModelsTest, RefusesCallsTheBuffersCannotTake) {
  const auto models = fused();
  struct Case {
    const char* name;
    std::size_t chunkValues;
    std::int64_t chunkLength;
    std::int64_t spkcacheLength, fifoLength;
    std::size_t fifoValues;
    Nemotron3Config config;
  };
  auto other = modelsTinyConfig();
  other.fifoLen = 7;
  // Each case breaks one limit of the tiny configuration: 40 × 128 chunk values, a chunk length of
  // 0 to 40, 16 cache rows, 6 FIFO rows of 512 values, or a configuration other than the set's
  // own.
  const Case cases[] = {
      {"short chunk", 40 * 128 - 1, 40, 0, 0, 6 * 512, modelsTinyConfig()},
      {"chunk length beyond the window", 40 * 128, 41, 0, 0, 6 * 512, modelsTinyConfig()},
      {"negative chunk length", 40 * 128, -1, 0, 0, 6 * 512, modelsTinyConfig()},
      {"cache length beyond capacity", 40 * 128, 40, 17, 0, 6 * 512, modelsTinyConfig()},
      {"fifo length beyond capacity", 40 * 128, 40, 0, 7, 6 * 512, modelsTinyConfig()},
      {"short fifo", 40 * 128, 40, 0, 0, 5 * 512, modelsTinyConfig()},
      {"another configuration", 40 * 128, 40, 0, 0, 6 * 512, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nemotron3StreamingState state(modelsTinyConfig());
    state.spkcacheLength = c.spkcacheLength;
    state.fifoLength = c.fifoLength;
    state.fifo.resize(c.fifoValues);
    try {
      models.run(std::vector<float>(c.chunkValues, 0.0f), c.chunkLength, state, c.config);
      ADD_FAILURE() << "no error";
    } catch (const Nemotron3Error& e) {
      EXPECT_EQ(e.errorCode(), Nemotron3Error::Code::invalidState) << e.description();
    }
  }
  // The split road reads W rows of 1024 values and at most W valid rows.
  const auto splitSet = split();
  const Nemotron3StreamingState empty(modelsTinyConfig(true));
  // One value short of 5 × 1024, then a length of 41 mel frames.
  EXPECT_THROW(splitSet.runSplit(std::vector<float>(5 * 1024 - 1, 0.0f), 8, empty, modelsTinyConfig(true)), Nemotron3Error);
  EXPECT_THROW(splitSet.runSplit(chunk_, 41, empty, modelsTinyConfig(true)), Nemotron3Error);
}

// An array over `values` stored as `type` at the given strides.
struct StridedArray {
  // The array is built over memory.data(), so the bytes are kept in the same struct as the array.
  std::vector<std::uint8_t> memory;
  std::shared_ptr<MLMultiArray> array;
};

StridedArray strided(MLMultiArrayDataType type, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                     std::int64_t elements, const std::vector<float>& values) {
  StridedArray out;
  // Every byte starts as 0xFF, so a read that lands in a stride gap gives a wrong value rather
  // than a zero that could match the real value 0.
  out.memory.assign(static_cast<std::size_t>(elements) * platform::elementSize(type), 0xFF);
  out.array = std::make_shared<MLMultiArray>(out.memory.data(), shape, type, strides);
  // set with a flat index places each value at its logical position through the strides.
  for (std::size_t i = 0; i < values.size(); ++i) out.array->set(static_cast<std::int64_t>(i), platform::NSNumber(values[i]));
  return out;
}

TEST(Nemotron3FloatsTest, ReadsEveryLayoutInLogicalOrder) {
  std::vector<float> twelve(12);
  // Values run from -2.0 to 3.5 in steps of 0.5, all exact in float16, so the float16 cases
  // compare exactly.
  for (int i = 0; i < 12; ++i) twelve[static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(i) - 2.0f;
  struct Case {
    const char* name;
    MLMultiArrayDataType type;
    std::vector<std::int64_t> shape, strides;
    std::int64_t elements;
  };
  // Layouts with gaps between rows, gaps between columns, three-dimensional padding, dense and
  // flat, over float16, float32 and float64.
  const Case cases[] = {
      {"float16 rows 8 apart", MLMultiArrayDataType::float16, {1, 3, 4}, {24, 8, 1}, 24},
      {"float32 rows 8 apart", MLMultiArrayDataType::float32, {1, 3, 4}, {24, 8, 1}, 24},
      {"float32 columns 2 apart", MLMultiArrayDataType::float32, {1, 3, 4}, {24, 8, 2}, 24},
      {"float64 dense", MLMultiArrayDataType::float64, {1, 3, 4}, {12, 4, 1}, 12},
      {"float32 dense three-dimensional", MLMultiArrayDataType::float32, {2, 3, 2}, {6, 2, 1}, 12},
      {"float16 padded three-dimensional", MLMultiArrayDataType::float16, {2, 3, 2}, {24, 8, 1}, 48},
      {"float32 flat", MLMultiArrayDataType::float32, {12}, {1}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = strided(c.type, c.shape, c.strides, c.elements, twelve);
    EXPECT_EQ(Nemotron3Models::floats(*input.array), twelve);
  }
  // A zero-dimensional array holds one element and reads back as a single value.
  const auto scalar = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{}, MLMultiArrayDataType::float32);
  scalar->set(0, platform::NSNumber(3.5f));
  EXPECT_EQ(Nemotron3Models::floats(*scalar), std::vector<float>{3.5f});
}

}  // namespace
}  // namespace tesselaudio
