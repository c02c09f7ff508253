/*
 * Drives LFM3AudioCoreMLEncoder against encoder bundles written by the pack builder, whose emb
 * rows carry a call counter in column 64 and otherwise repeat the fixture's row. Calls come from
 * LFM3AudioEncoderPlanner pushes of silent mel buffers, so row counts follow the planner's eight
 * frames per token, and run appends the float16 rows to a caller's vector. callNumbers reads back
 * which call produced each row. The tests check that the counter and conv state outlive a run
 * until resetState, that the two conv output sets take turns, that encode picks functions and
 * restarts from zero state, and that missing functions, mismatched sizes and missing tensors raise
 * LFM3AudioError.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

// Row width in float16 values; rows lie back to back in the output vector, so row r starts at r *
// kWidth.
constexpr int kWidth = LFM3AudioCoreMLEncoder::kRowWidth;

using Models = std::map<int, std::shared_ptr<platform::MLModel>>;

// Zeroed band-major buffer of kBands × frames values; only the frame count matters here, since the
// planner turns it into calls.
LFM3AudioMelBuffer silence(int frames) {
  return {std::vector<float>(static_cast<size_t>(LFM3AudioMelBuffer::kBands) * frames, 0.0f), frames};
}

// Column 64 of every row: the call that produced it.
std::vector<int> callNumbers(const std::vector<std::uint16_t>& rows) {
  // The output must hold whole rows; a trailing partial row would mean a wrong element count was
  // appended.
  EXPECT_EQ(rows.size() % kWidth, 0u);
  std::vector<int> calls;
  for (size_t r = 0; r < rows.size() / kWidth; ++r)
    calls.push_back(static_cast<int>(platform::floatFromFloat16(rows[r * kWidth + 64])));
  return calls;
}

// `count` rows from each call in turn.
std::vector<int> callsOf(const std::vector<int>& rowsPerCall) {
  std::vector<int> calls;
  // For example {12, 1} gives twelve 0s then one 1, matching a 12-row call followed by a 1-row
  // call.
  for (size_t call = 0; call < rowsPerCall.size(); ++call) calls.insert(calls.end(), rowsPerCall[call], static_cast<int>(call));
  return calls;
}

// Returns the LFM3AudioError that body throws, if any, so a test can check errorCase and text.
std::optional<LFM3AudioError> encoderThrown(const std::function<void()>& body) {
  return testsupport::thrownError<LFM3AudioError>(body);
}

// Only tokensPerCall is set; every other field keeps its default, as in a fresh stream.
LFM3AudioEncoderPlanner planner(int tokensPerCall) {
  LFM3AudioEncoderPlanner stream;
  stream.tokensPerCall = tokensPerCall;
  return stream;
}

class LFM3AudioCoreMLEncoderTest : public ::testing::Test {
 protected:
  // Values j % 13 - 6 are integers from -6 to 6, which float16 holds exactly, so the bit-for-bit
  // comparison with float16FromFloat cannot fail on rounding.
  LFM3AudioCoreMLEncoderTest() {
    for (int j = 0; j < kWidth; ++j) row_[j] = static_cast<float>(j % 13) - 6.0f;
  }

  // Writes one bundle with a function per key and loads it once per key, selecting function
  // "n<key>", the name run reports for an absent key. shortEmb gives an emb output with fewer rows
  // than the key reads; it goes to its own folder so both bundles can exist in one test.
  Models load(const std::vector<int>& keys, bool shortEmb = false) {
    const auto bundle = testsupport::Lfm3PackBuilder(folder_.path() / (shortEmb ? "short" : "good")).writeEncoder(keys, row_, shortEmb);
    Models models;
    for (int key : keys) {
      platform::MLModelConfiguration configuration;
      configuration.functionName = "n" + std::to_string(key);
      models[key] = std::make_shared<platform::MLModel>(bundle, configuration);
    }
    return models;
  }

  testsupport::TemporaryFolder folder_;
  std::vector<float> row_ = std::vector<float>(kWidth);
};

TEST_F(LFM3AudioCoreMLEncoderTest, StateRunsOnAcrossRunsUntilReset) {
  LFM3AudioCoreMLEncoder encoder(load({12}));
  auto stream = planner(12);
  std::vector<std::uint16_t> rows;
  // 192 frames are two whole blocks of 96 (12 tokens of 8 frames), so calls 0 and 1; the final
  // push of 100 adds a third whole call and a 1-row call for the 4 leftover frames.
  encoder.run(stream.push(silence(192), false), 12, rows);
  encoder.run(stream.push(silence(100), true), 12, rows);
  // Numbering continues at 2 in the second run, so the state outlived the first run.
  EXPECT_EQ(callNumbers(rows), callsOf({12, 12, 12, 1}));
  // Every other column is the chosen row, bit for bit.
  for (int j : {0, 63, 65, 2047}) EXPECT_EQ(rows[static_cast<size_t>(kWidth) * 30 + j], platform::float16FromFloat(row_[j]));

  // After the reset the next stream's only row is numbered 0 again.
  encoder.resetState();
  rows.clear();
  auto next = planner(12);
  encoder.run(next.push(silence(8), true), 12, rows);
  EXPECT_EQ(callNumbers(rows), callsOf({1}));
}

TEST_F(LFM3AudioCoreMLEncoderTest, CallsAlternateBetweenTwoOutputSets) {
  LFM3AudioCoreMLEncoder encoder(load({12}));
  // 384 frames are four whole 96-frame blocks; without the final flag no padded call follows,
  // hence exactly four calls.
  const auto calls = planner(12).push(silence(8 * 12 * 4), false);
  ASSERT_EQ(calls.size(), 4u);
  // read[0] is the conv set before any call; each later entry is the set after one more call.
  std::vector<std::shared_ptr<platform::MLMultiArray>> read = {encoder.conv()};
  std::vector<std::uint16_t> rows;
  for (const auto& call : calls) {
    // Each call switches the current output set, so the flag must change after every single call.
    const int flip = encoder.flip();
    encoder.run({call}, 12, rows);
    EXPECT_NE(encoder.flip(), flip);
    read.push_back(encoder.conv());
    // The test model's conv output counts calls, so after the n-th call its first element is n,
    // here read.size() - 1.
    EXPECT_EQ((*encoder.conv())[0].floatValue(), static_cast<float>(read.size() - 1));
  }
  for (size_t i = 1; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    // What a call wrote is never what it read, and the sets take turns.
    EXPECT_NE(read[i], read[i - 1]);
    if (i >= 3) {
      EXPECT_EQ(read[i], read[i - 2]);
    }
  }
  // The k and v caches are separate arrays.
  EXPECT_NE(encoder.k(), encoder.v());
  encoder.resetState();
  // Reset goes back to the first set and zeroes it, so the next call starts like a fresh encoder.
  EXPECT_EQ(encoder.conv(), read[0]);
  EXPECT_EQ((*encoder.conv())[0].floatValue(), 0.0f);
}

TEST_F(LFM3AudioCoreMLEncoderTest, EmptyFinalCallRunsAndAppendsNothing) {
  LFM3AudioCoreMLEncoder encoder(load({12}));
  auto stream = planner(12);
  std::vector<std::uint16_t> rows;
  // A final push of no frames still plans one call, with zero output rows.
  encoder.run(stream.push({}, true), 12, rows);
  EXPECT_TRUE(rows.empty());
  // Same encoder, fresh planner: its one row is numbered 1, so the empty call advanced the state.
  encoder.run(planner(12).push(silence(8), true), 12, rows);
  EXPECT_EQ(callNumbers(rows), callsOf({0, 1}));  // the empty call still ran
}

TEST_F(LFM3AudioCoreMLEncoderTest, EncodePicksTheSmallestCoveringFunction) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int frames;
    std::vector<int> rowsPerCall;
  };
  // Eight frames make a token, a final call rounding up: 180 frames are 22.5 tokens, one call of
  // function 96 with 23 rows; 4000 frames are 500 tokens, 375 then 125; 768 frames are exactly 96;
  // with only 12, one whole 12-row call takes 96 frames and the 84 left give 11 rows.
  const std::vector<Case> cases = {
      {"180 frames fit 96", {12, 96, 375}, 180, {23}},
      {"4,000 frames take two calls of 375", {12, 96, 375}, 4000, {375, 125}},
      {"exactly 96 tokens stay in one call", {12, 96, 375}, 768, {96}},
      {"12 when it is the only key", {12}, 180, {12, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LFM3AudioCoreMLEncoder encoder(load(c.keys));
    EXPECT_EQ(callNumbers(encoder.encode(silence(c.frames))), callsOf(c.rowsPerCall));
  }
}

TEST_F(LFM3AudioCoreMLEncoderTest, EncodeStartsFromZeroStateEveryTime) {
  LFM3AudioCoreMLEncoder encoder(load({12, 96}));
  // 2000 frames are 250 tokens: 96, 96 and 58 rows.
  const auto once = encoder.encode(silence(2000));  // 3 calls: the buffer sets end swapped
  const auto twice = encoder.encode(silence(2000));
  EXPECT_EQ(callNumbers(once), callsOf({96, 96, 58}));
  // The second encode matches the first even though the first ended on the other output set, so
  // encode starts from zero state.
  EXPECT_EQ(once, twice);
}

TEST_F(LFM3AudioCoreMLEncoderTest, FailuresNameWhatIsMissing) {
  // An empty function map is rejected at construction.
  EXPECT_EQ(encoderThrown([] { LFM3AudioCoreMLEncoder encoder({}); })->text(), "AudioEncoder functions");

  LFM3AudioCoreMLEncoder encoder(load({12}));
  std::vector<std::uint16_t> rows;
  // Key 96 was never loaded; the text names the function the way load names it.
  const auto absent = encoderThrown([&] { encoder.run({}, 96, rows); });
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->errorCase(), LFM3AudioError::Case::modelNotFound);
  EXPECT_EQ(absent->text(), "AudioEncoder function n96");

  // A call planned for 96 tokens does not fit the arrays of 12.
  auto calls = planner(96).push(silence(8), true);
  // 13312 is 104 mel columns (8 × 12 + 8) per band for the loaded key 12, and 99328 is 776 (8 × 96
  // + 8) for the call planned at 96, over the same band count.
  const auto misfit = encoderThrown([&] { encoder.run(calls, 12, rows); });
  ASSERT_TRUE(misfit);
  EXPECT_EQ(misfit->errorCase(), LFM3AudioError::Case::processingFailed);
  EXPECT_EQ(misfit->text(), "encoder input size 99328 != 13312");
  // The size check fails before any row is appended.
  EXPECT_TRUE(rows.empty());

  // A model with mel and conv inputs and an emb output but no k tensor, loaded without a function
  // name; construction rejects it by naming k.
  testsupport::ModelBuilder bare("Bare");
  bare.input("mel", testsupport::ElementType::float16, {2})
      .input("conv", testsupport::ElementType::float16, {1, 4})
      .output("emb", testsupport::ElementType::float16, {2})
      .node("Identity", {"mel"}, {"emb"});
  const auto noState = encoderThrown([&] {
    LFM3AudioCoreMLEncoder({{12, std::make_shared<platform::MLModel>(bare.writeBundle(folder_.path()))}});
  });
  ASSERT_TRUE(noState);
  EXPECT_EQ(noState->errorCase(), LFM3AudioError::Case::invalidModel);
  EXPECT_EQ(noState->text(), "missing tensor k");
}

TEST_F(LFM3AudioCoreMLEncoderTest, ShortEmbeddingOutputFailsInsteadOfReadingPastIt) {
  LFM3AudioCoreMLEncoder encoder(load({12}, true));
  std::vector<std::uint16_t> rows;
  // The final call of 3 rows fits the 11 rows the model gives; a whole call of 12 does not.
  encoder.run(planner(12).push(silence(24), true), 12, rows);
  // 24 frames, under one 96-frame block, become a single padded call of 3 tokens.
  EXPECT_EQ(rows.size(), 3u * kWidth);
  // With only key 12, 96 frames are one whole 12-row call, more than the 11 rows emb holds, so
  // encode throws instead of reading past them.
  const auto error = encoderThrown([&] { encoder.encode(silence(96)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::processingFailed);
  EXPECT_EQ(error->text(), "Model output \"emb\" holds 11 rows; 12 are read");
}

}  // namespace
}  // namespace tesselaudio
