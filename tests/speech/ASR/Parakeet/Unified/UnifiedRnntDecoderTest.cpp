/*
 * Checks UnifiedRnntDecoder's greedy transducer decoding against decoder and joint models built
 * from a TransducerStandIn in a temporary folder. The fixture builds a fresh model set in its own
 * numbered subfolder for each decoder, and keeps the latest set so the tests can count that set's
 * decoder and joint predictions. The cases cover the starting state and a scripted frame-by-frame
 * decode with symbol limits and frame offsets. They also cover state carried between calls and
 * cleared by reset, the token probability, rollback when the joint fails, errors that name their
 * stage, and encoder arrays that are refused before any prediction.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::TransducerStandIn;
using Emission = UnifiedRnntDecoder::Emission;
using Script = std::vector<std::vector<std::int64_t>>;

// Used both to build the encoder output and as the models' blank, so the two agree; a new
// decoder's last token is this id.
constexpr std::int64_t kBlank = 1024;

// Every element of a state array (they all move together in the stand-in).
float stateValue(const MLMultiArray& state) { return state[0].floatValue(); }

// Each inner vector lists the tokens scripted at one frame, in emission order; frameMajor lays the
// frames out along the other axis, so the decoder must follow the array's strides.
std::shared_ptr<MLMultiArray> encoded(const Script& script, bool frameMajor = false) {
  return testsupport::transducerEncoderOutput(script, frameMajor, kBlank);
}

class UnifiedRnntDecoderTest : public testing::Test {
 protected:
  // A decoder over fresh stand-ins with two state layers and the English blank.
  std::unique_ptr<UnifiedRnntDecoder> decoderWith(TransducerStandIn standIn = {}, std::int64_t maxSymbolsPerFrame = 10) {
    // Blank and layer count are always overwritten, whatever the caller passed, so every model set
    // matches kBlank and the two-layer state shape.
    standIn.blank = kBlank;
    standIn.layers = 2;
    // sets_++ gives each call its own subfolder so earlier models are not overwritten, and
    // replacing models_ makes the call counts below refer to the newest decoder.
    models_ = testsupport::loadTransducerStandIns(folder_.path() / std::to_string(sets_++), standIn);
    UnifiedConfig config;
    config.maxSymbolsPerFrame = maxSymbolsPerFrame;
    return std::make_unique<UnifiedRnntDecoder>(models_.decoder, models_.joint, config);
  }

  // Counts predictions on the most recent model set only.
  std::uint64_t decoderCalls() const { return models_.decoder->predictionCount(); }
  std::uint64_t jointCalls() const { return models_.joint->predictionCount(); }

  testsupport::TemporaryFolder folder_;
  testsupport::TransducerModels models_;
  int sets_ = 0;
};

TEST_F(UnifiedRnntDecoderTest, StartsFromZeroStatesAndTheBlank) {
  auto decoder = decoderWith();
  EXPECT_EQ(decoder->lastToken(), kBlank);
  EXPECT_EQ(decoder->hState()->shape(), (std::vector<std::int64_t>{2, 1, 640}));
  EXPECT_EQ(decoder->cState()->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(stateValue(*decoder->hState()), 0.0f);
  EXPECT_EQ(stateValue(*decoder->cState()), 0.0f);
}

TEST_F(UnifiedRnntDecoderTest, DecodesAsScripted) {
  struct Case {
    const char* name;
    Script script;
    std::int64_t maxSymbolsPerFrame;
    std::int64_t offset;
    bool frameMajor;
    std::vector<Emission> emissions;
    std::int32_t lastToken;
  };
  const Case cases[] = {
      {"tokensOnSeparateFrames", {{5}, {}, {7}}, 10, 100, false, {{5, 100, 0}, {7, 102, 0}}, 7},
      {"twoTokensAtOneFrameShareItInOrder", {{5, 7}, {}}, 2, 0, false, {{5, 0, 0}, {7, 0, 0}}, 7},
      {"symbolLimitMovesOnToTheNextFrame", {{5, 7}, {9}}, 1, 3, false, {{5, 3, 0}, {9, 4, 0}}, 9},
      {"noSymbolsPerFrame", {{5}, {7}}, 0, 0, false, {}, kBlank},
      {"blankEverywhere", {{}, {}, {}}, 10, 0, false, {}, kBlank},
      {"frameMajorEncoderIsReadThroughItsStrides", {{5}, {}, {7, 11}}, 2, 0, true,
       {{5, 0, 0}, {7, 2, 0}, {11, 2, 0}}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = decoderWith({}, c.maxSymbolsPerFrame);
    const auto array = encoded(c.script, c.frameMajor);
    EXPECT_EQ(decoder->decode(*array, 0, static_cast<std::int64_t>(c.script.size()), c.offset), c.emissions);
    EXPECT_EQ(decoder->lastToken(), c.lastToken);
    // The stored state is the one before the last token was consumed: one step per emission.
    const auto count = static_cast<float>(c.emissions.size());
    // Two emissions give h 2 and c 4; no emissions leave both at 0.
    EXPECT_EQ(stateValue(*decoder->hState()), count);
    EXPECT_EQ(stateValue(*decoder->cState()), 2 * count);
    // One decoder step per emission and one for the call.
    EXPECT_EQ(decoderCalls(), c.emissions.size() + 1);
    if (c.maxSymbolsPerFrame == 0) {
      // A limit of zero skips the joint entirely, yet the decoder still runs its one step for the
      // call.
      EXPECT_EQ(jointCalls(), 0u);
    }
  }
}

TEST_F(UnifiedRnntDecoderTest, EmptyRangeMakesOneDecoderPredictionAndKeepsTheState) {
  auto decoder = decoderWith();
  const auto array = encoded({{5}, {7}});
  decoder->decode(*array, 0, 1, 0);
  const auto h = decoder->hState();
  const auto c = decoder->cState();
  const auto calls = decoderCalls();

  // Start equals end, so no frame is in range.
  EXPECT_TRUE(decoder->decode(*array, 1, 1, 0).empty());

  EXPECT_EQ(decoderCalls(), calls + 1);
  // Pointer comparison: the very same arrays are kept, not merely equal values.
  EXPECT_EQ(decoder->hState(), h);
  EXPECT_EQ(decoder->cState(), c);
  EXPECT_EQ(decoder->lastToken(), 5);
}

TEST_F(UnifiedRnntDecoderTest, StateCarriesAcrossCallsUntilReset) {
  auto decoder = decoderWith();
  const auto five = encoded({{5}});
  EXPECT_EQ(decoder->decode(*five, 0, 1, 0), (std::vector<Emission>{{5, 0, 0}}));
  // 5 is still the last token, so the stand-in does not emit it again.
  EXPECT_TRUE(decoder->decode(*five, 0, 1, 1).empty());
  decoder->reset();
  EXPECT_EQ(decoder->lastToken(), kBlank);
  EXPECT_EQ(stateValue(*decoder->hState()), 0.0f);
  EXPECT_EQ(stateValue(*decoder->cState()), 0.0f);
  // After reset the same input emits 5 again, now at offset 2.
  EXPECT_EQ(decoder->decode(*five, 0, 1, 2), (std::vector<Emission>{{5, 2, 0}}));
}

TEST_F(UnifiedRnntDecoderTest, ProbabilityComesFromTheJointOrIsZero) {
  TransducerStandIn withProbability;
  withProbability.tokenProb = 0.75f;
  auto decoder = decoderWith(withProbability);
  EXPECT_EQ(decoder->decode(*encoded({{5}}), 0, 1, 0), (std::vector<Emission>{{5, 0, 0.75f}}));

  auto without = decoderWith();
  // Without tokenProb the joint gives no probability and the emission carries 0.
  EXPECT_EQ(without->decode(*encoded({{5}}), 0, 1, 0), (std::vector<Emission>{{5, 0, 0.0f}}));
}

TEST_F(UnifiedRnntDecoderTest, FailureAtTheThirdFrameStoresNothing) {
  TransducerStandIn poisoned;
  poisoned.failOnCode = 999;
  auto decoder = decoderWith(poisoned);
  decoder->decode(*encoded({{3}}), 0, 1, 0);
  const auto h = decoder->hState();
  const auto c = decoder->cState();
  ASSERT_EQ(decoder->lastToken(), 3);

  // Tokens are found at the first two frames before the joint fails at the third.
  EXPECT_ANY_THROW(decoder->decode(*encoded({{5}, {6}, {999}}), 0, 3, 10));

  EXPECT_EQ(decoder->lastToken(), 3);
  EXPECT_EQ(decoder->hState(), h);
  EXPECT_EQ(decoder->cState(), c);
  // These are the values after the first call's single emission, so the steps taken for 5 and 6
  // before the failure were not committed.
  EXPECT_EQ(stateValue(*h), 1.0f);
  EXPECT_EQ(stateValue(*c), 2.0f);
}

TEST_F(UnifiedRnntDecoderTest, MissingOutputsFailWithTheirStage) {
  struct Case {
    const char* name;
    std::set<std::string> missing;
    const char* message;
  };
  // A missing decoder, h_out or c_out output gives one shared decoder message; a missing token_id
  // gives the joint's own message.
  const Case cases[] = {
      {"decoder", {"decoder"}, "Unified decoder failed"},
      {"hOut", {"h_out"}, "Unified decoder failed"},
      {"cOut", {"c_out"}, "Unified decoder failed"},
      {"tokenId", {"token_id"}, "Unified joint decision missing token_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransducerStandIn standIn;
    standIn.missingOutputs = c.missing;
    auto decoder = decoderWith(standIn);
    try {
      decoder->decode(*encoded({{5}}), 0, 1, 0);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      EXPECT_EQ(error.message(), c.message);
    }
    // A failed decode leaves the last token at the blank.
    EXPECT_EQ(decoder->lastToken(), kBlank);
  }
}

TEST_F(UnifiedRnntDecoderTest, EncoderOutputOfAnotherTypeOrRankIsRefused) {
  auto decoder = decoderWith();
  const MLMultiArray int32s({1, 2, 3}, MLMultiArrayDataType::int32);
  const MLMultiArray rankTwo({2, 3}, MLMultiArrayDataType::float32);
  for (const MLMultiArray* array : {&int32s, &rankTwo}) {
    try {
      // The range is empty, and an empty range still costs one decoder prediction, so the zero
      // count below shows the type and rank check runs before anything else.
      decoder->decode(*array, 0, 0, 0);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    }
  }
  EXPECT_EQ(decoderCalls(), 0u);
}

}  // namespace
}  // namespace tesselaudio
