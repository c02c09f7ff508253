/*
 * Checks RnntDecoder::decodeWithEOU against scripted decoder and joint models on two paths. The
 * reference path uses separate decoder and joint models; the fused path is chosen by passing the
 * fused model instead of null. A script lists the tokens each encoder frame yields in turn. The
 * result holds the emitted tokens, the frame of each, and whether the end-of-utterance token
 * stopped decoding. The scripted models count committed steps in their states, h holding the count
 * and c twice it, so the state after a call shows how many tokens were taken. Further tests cover
 * state carried between calls, snapshots, empty frame ranges, refused encoder outputs and the
 * order in which missing outputs are named.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

using testsupport::kTransducerBlankId;
using testsupport::kTransducerEouId;
using testsupport::TransducerStandIn;
using Script = std::vector<std::vector<std::int64_t>>;

// Selects which models makeDecoder passes; both paths must decode every case alike.
enum class Path { reference, fused };

// Gives readable parameter names in test output; the instantiations below also build test names
// from it.
std::string pathName(Path path) { return path == Path::reference ? "Reference" : "Fused"; }
void PrintTo(Path path, std::ostream* os) { *os << pathName(path); }

// Stand-ins are written and loaded once per variant and process.
const testsupport::TransducerModels& standIns(const TransducerStandIn& standIn = {}) {
  // The folder and the map are function statics, so they outlive every test and each variant's
  // models load only once.
  static testsupport::TemporaryFolder folder;
  static std::map<std::string, testsupport::TransducerModels> loaded;
  // Only the penalty, the decoder steps and the missing output names form the key, so two variants
  // get separate models only if they differ in one of these.
  std::string key = std::to_string(standIn.penalty) + "_" + std::to_string(standIn.decoderSteps);
  for (const auto& name : standIn.missingOutputs) key += "_" + name;
  auto it = loaded.find(key);
  // A std::map never moves its nodes, so references returned for earlier keys stay valid after
  // later emplaces.
  if (it == loaded.end()) it = loaded.emplace(key, testsupport::loadTransducerStandIns(folder / key, standIn)).first;
  return it->second;
}

// The fused slot is null on the reference path.
std::unique_ptr<RnntDecoder> makeDecoder(Path path, const TransducerStandIn& standIn = {}) {
  const auto& models = standIns(standIn);
  return std::make_unique<RnntDecoder>(models.decoder, models.joint, path == Path::fused ? models.fused : nullptr);
}

// Every element of a state array equals `value`.
void expectFilled(const platform::MLMultiArray& state, double value) {
  // [1, 1, 640] is the state shape both paths keep.
  EXPECT_EQ(state.shape(), (std::vector<std::int64_t>{1, 1, 640}));
  EXPECT_EQ(testsupport::arrayValues(state), std::vector<double>(640, value));
}

// `steps`: the tokens emitted, which the stand-ins' states count; `lastToken`: the last of them.
struct DecodeCase {
  // The defaults describe a call that emits nothing: no steps, and the last token left at blank.
  DecodeCase(const char* name, Script script, RnntDecoder::DecodeResult expected, int steps = 0,
             std::int64_t lastToken = kTransducerBlankId)
      : name(name), script(std::move(script)), expected(std::move(expected)), steps(steps), lastToken(lastToken) {}

  // Each modifier returns a changed copy, so table rows can chain them without touching the base
  // case.
  DecodeCase skip(std::int64_t frames) const { auto c = *this; c.skipFrames = frames; return c; }
  DecodeCase bound(std::int64_t frames) const { auto c = *this; c.validOutLen = frames; return c; }
  DecodeCase penalty(float value) const { auto c = *this; c.standIn.penalty = value; return c; }
  DecodeCase decoderSteps(std::int64_t steps) const { auto c = *this; c.standIn.decoderSteps = steps; return c; }
  DecodeCase frameMajorLayout() const { auto c = *this; c.frameMajor = true; return c; }

  const char* name;
  Script script;
  RnntDecoder::DecodeResult expected;
  int steps;
  std::int64_t lastToken;
  std::int64_t skipFrames = 0;
  // Without a value, every frame of the encoder output is decoded.
  std::optional<std::int64_t> validOutLen;
  TransducerStandIn standIn;
  bool frameMajor = false;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const std::int64_t kEou = kTransducerEouId;

// A frame yields at most two tokens: {5, 7} then nothing, or 5 twice with penalty 0, both end at
// frame 0. An end-of-utterance token first sets the flag and leaves the state untouched; after a
// token it ends all later frames. skipFrames keeps absolute frame indices, so skipping 1 reports 7
// at frame 1. A validOutLen past the end acts as the end, and a negative one decodes nothing. A
// three-step decoder output reaches the joint through its last step.
const DecodeCase kDecodeCases[] = {
    DecodeCase("TokensOnSeparateFrames", {{5}, {}, {7}}, {{5, 7}, {0, 2}, false}, 2, 7),
    DecodeCase("EouOnTheFirstAttemptLeavesTheStateAlone", {{kEou}, {5}}, {{}, {}, true}),
    DecodeCase("EouAfterATokenStopsTheRestOfTheFrames", {{5}, {kEou}, {7}}, {{5}, {0}, true}, 1, 5),
    DecodeCase("EouAsTheSecondDecisionOfAFrame", {{5, kEou}, {7}}, {{5}, {0}, true}, 1, 5),
    DecodeCase("TwoTokensShareAFrameAndNoThirdIsDecided", {{5, 7}, {}}, {{5, 7}, {0, 0}, false}, 2, 7),
    DecodeCase("WithoutPenaltyATokenRepeatsUpToTheLimit", {{5}, {}}, {{5, 5}, {0, 0}, false}, 2, 5).penalty(0),
    DecodeCase("BlankEverywhere", {{}, {}, {}}, {{}, {}, false}),
    DecodeCase("SkipFramesStartsLater", {{5}, {7}}, {{7}, {1}, false}, 1, 7).skip(1),
    DecodeCase("SkipFramesAtTheEndFrame", {{5}, {7}}, {{}, {}, false}).skip(2),
    DecodeCase("SkipFramesPastTheEndFrame", {{5}, {7}}, {{}, {}, false}).skip(9),
    DecodeCase("SkipFramesAtAValidOutLenEnd", {{5}, {7}, {9}}, {{}, {}, false}).skip(1).bound(1),
    DecodeCase("ValidOutLenBoundsTheFrames", {{5}, {7}, {9}}, {{5, 7}, {0, 1}, false}, 2, 7).bound(2),
    DecodeCase("ValidOutLenBeyondTheFrames", {{5}, {7}, {9}}, {{5, 7, 9}, {0, 1, 2}, false}, 3, 9).bound(10),
    DecodeCase("NegativeValidOutLen", {{5}}, {{}, {}, false}).bound(-1),
    DecodeCase("DecoderOfThreeStepsReachesTheJointAsItsLast", {{5}, {}, {7}}, {{5, 7}, {0, 2}, false}, 2, 7)
        .decoderSteps(3),
    DecodeCase("FrameMajorEncoderOutputIsReadThroughItsStrides", {{5}, {}, {7, 11}},
               {{5, 7, 11}, {0, 2, 2}, false}, 3, 11)
        .frameMajorLayout(),
};

class RnntDecoderDecodeTest : public testing::TestWithParam<std::tuple<DecodeCase, Path>> {};

TEST_P(RnntDecoderDecodeTest, DecodesAsScripted) {
  const auto& [c, path] = GetParam();
  // frameMajor swaps the encoder output's layout; the decoder reads either through its strides.
  const auto encoderOutput = testsupport::transducerEncoderOutput(c.script, c.frameMajor);
  // The result is the same whatever the time offset.
  for (std::int64_t timeOffset : {std::int64_t{0}, std::int64_t{12345}, std::int64_t{-7}}) {
    SCOPED_TRACE(testing::Message() << "timeOffset " << timeOffset);
    // A new decoder for each offset, so every run starts from blank and zero states.
    auto decoder = makeDecoder(path, c.standIn);
    const auto hBefore = decoder->hState();
    const auto cBefore = decoder->cState();

    EXPECT_EQ(decoder->decodeWithEOU(*encoderOutput, timeOffset, c.skipFrames, c.validOutLen), c.expected);

    EXPECT_EQ(decoder->lastToken(), c.lastToken);
    // For example, TokensOnSeparateFrames emits 5 and 7, so h is filled with 2 and c with 4.
    expectFilled(*decoder->hState(), c.steps);
    expectFilled(*decoder->cState(), 2.0 * c.steps);
    // When nothing is emitted the decoder must keep the very same state arrays, not merely equal
    // values.
    if (c.steps == 0) {
      EXPECT_EQ(decoder->hState(), hBefore);
      EXPECT_EQ(decoder->cState(), cBefore);
    }
  }
}

// Every case runs on both paths, named like TokensOnSeparateFramesFused.
INSTANTIATE_TEST_SUITE_P(EdgeCases, RnntDecoderDecodeTest,
                         testing::Combine(testing::ValuesIn(kDecodeCases),
                                          testing::Values(Path::reference, Path::fused)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + pathName(std::get<1>(info.param));
                         });

class RnntDecoderPathTest : public testing::TestWithParam<Path> {};

TEST_P(RnntDecoderPathTest, StateCarriesAcrossCallsUntilReset) {
  auto decoder = makeDecoder(GetParam());
  const auto five = testsupport::transducerEncoderOutput({{5}});
  // The single frame yields 5, emitted at frame 0.
  EXPECT_EQ(decoder->decodeWithEOU(*five, 0, 0, std::nullopt), (RnntDecoder::DecodeResult{{5}, {0}, false}));
  // The next chunk starts from token 5, whose penalty lets the blank win.
  EXPECT_EQ(decoder->decodeWithEOU(*five, 0, 0, std::nullopt), (RnntDecoder::DecodeResult{{}, {}, false}));
  // Only one token was taken over the two calls, so h holds 1.
  expectFilled(*decoder->hState(), 1);

  // Reset restores the blank last token and zero states, after which the first call's result comes
  // back.
  decoder->resetState();
  EXPECT_EQ(decoder->lastToken(), kTransducerBlankId);
  expectFilled(*decoder->hState(), 0);
  expectFilled(*decoder->cState(), 0);
  EXPECT_EQ(decoder->decodeWithEOU(*five, 0, 0, std::nullopt), (RnntDecoder::DecodeResult{{5}, {0}, false}));
}

// Steps write their outputs into arrays reused from step to step; a state handed out must never be
// one of them, whether it came from a call's first step or a later one.
TEST_P(RnntDecoderPathTest, StateSnapshotStaysAsItWasWhileDecodingGoesOn) {
  auto decoder = makeDecoder(GetParam());
  const auto blankThenFive = testsupport::transducerEncoderOutput({{}, {5}, {}});
  EXPECT_EQ(decoder->decodeWithEOU(*blankThenFive, 0, 0, std::nullopt), (RnntDecoder::DecodeResult{{5}, {1}, false}));
  // After one token the snapshot holds h 1 and c 2.
  const auto snapshot = decoder->state();

  const auto more = testsupport::transducerEncoderOutput({{7}, {}, {9}, {}});
  // Decoding continues from token 5: 7 and 9 make three tokens in all, so h holds 3 while the
  // snapshot stays at 1 and 2.
  EXPECT_EQ(decoder->decodeWithEOU(*more, 0, 0, std::nullopt), (RnntDecoder::DecodeResult{{7, 9}, {0, 2}, false}));
  expectFilled(*decoder->hState(), 3);
  expectFilled(*snapshot.hState, 1);
  expectFilled(*snapshot.cState, 2);

  // Restoring and decoding the same chunk gives the same result, and the snapshot's arrays are
  // still not written.
  decoder->restoreState(snapshot);
  EXPECT_EQ(decoder->decodeWithEOU(*more, 0, 0, std::nullopt), (RnntDecoder::DecodeResult{{7, 9}, {0, 2}, false}));
  expectFilled(*decoder->hState(), 3);
  expectFilled(*snapshot.hState, 1);
}

TEST_P(RnntDecoderPathTest, AnEmptyFrameRangeEvaluatesNoModel) {
  auto decoder = makeDecoder(GetParam());
  // Five features fit no stand-in: any evaluation would fail.
  const auto unfit = testsupport::makeArray({1, 5, 3}, std::vector<double>(15, 0.0));
  // The output has 3 frames of 5 features. Skipping all 3 leaves no frame, and so does skipping 1
  // with a bound of 1, or a bound of 0; each returns an empty result. Skipping only 2 leaves frame
  // 2, whose evaluation fails in the platform.
  EXPECT_EQ(decoder->decodeWithEOU(*unfit, 0, 3, std::nullopt), RnntDecoder::DecodeResult{});
  EXPECT_EQ(decoder->decodeWithEOU(*unfit, 0, 1, 1), RnntDecoder::DecodeResult{});
  EXPECT_EQ(decoder->decodeWithEOU(*unfit, 0, 0, 0), RnntDecoder::DecodeResult{});
  EXPECT_THROW(decoder->decodeWithEOU(*unfit, 0, 2, std::nullopt), platform::MLModelError);
}

TEST_P(RnntDecoderPathTest, EncoderOutputsOfAnotherTypeOrShapeAreRefused) {
  using platform::MLMultiArrayDataType;
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::int64_t skipFrames = 0;
  };
  // On either path every case must throw an ASRError of case processingFailed. The cases cover
  // other element types, other ranks, a trailing axis of 2, an empty batch and a negative
  // skipFrames.
  const Case cases[] = {
      {"float16", {1, 1027, 2}, MLMultiArrayDataType::float16},
      {"float64", {1, 1027, 2}, MLMultiArrayDataType::float64},
      {"int32", {1, 1027, 2}, MLMultiArrayDataType::int32},
      // Axes of 1 added or left out still read; these are other layouts.
      {"rank 1", {2054}, MLMultiArrayDataType::float32},
      {"trailing axis of 2", {1, 1027, 2, 2}, MLMultiArrayDataType::float32},
      {"rank 0", {}, MLMultiArrayDataType::float32},
      {"empty batch", {0, 1027, 2}, MLMultiArrayDataType::float32},
      {"negative skipFrames", {1, 1027, 2}, MLMultiArrayDataType::float32, -1},
  };
  auto decoder = makeDecoder(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::MLMultiArray encoderOutput(c.shape, c.type);
    try {
      decoder->decodeWithEOU(encoderOutput, 0, c.skipFrames, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed) << e.description();
    }
  }
  // None of the refused calls moved the last token off blank.
  EXPECT_EQ(decoder->lastToken(), kTransducerBlankId);
}

INSTANTIATE_TEST_SUITE_P(Paths, RnntDecoderPathTest, testing::Values(Path::reference, Path::fused),
                         [](const auto& info) { return pathName(info.param); });

TEST(RnntDecoderTest, MissingOutputsAreNamedInTheOrderTheyAreRead) {
  struct Case {
    const char* name;
    Path path;
    std::set<std::string> missing;
    const char* expected;
  };
  // Each case removes a set of outputs and expects the first one in read order. The reference path
  // reads decoder, then token_id, then h_out, then c_out; the fused cases start at token_id.
  const Case cases[] = {
      {"reference without decoder and states", Path::reference, {"decoder", "h_out", "c_out"}, "decoder"},
      {"reference without token and states", Path::reference, {"token_id", "h_out", "c_out"}, "token_id"},
      {"reference without states", Path::reference, {"h_out", "c_out"}, "h_out"},
      {"reference without cell state", Path::reference, {"c_out"}, "c_out"},
      {"fused without token and states", Path::fused, {"token_id", "h_out", "c_out"}, "token_id"},
      {"fused without states", Path::fused, {"h_out", "c_out"}, "h_out"},
      {"fused without cell state", Path::fused, {"c_out"}, "c_out"},
  };
  // A blank frame: the outputs are read before the token is looked at.
  const auto encoderOutput = testsupport::transducerEncoderOutput({{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransducerStandIn standIn;
    standIn.missingOutputs = c.missing;
    // makeDecoder keys the models on the missing names, so each set gets its own loaded models.
    auto decoder = makeDecoder(c.path, standIn);
    try {
      decoder->decodeWithEOU(*encoderOutput, 0, 0, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const RnntDecoderError& e) {
      // The error carries the missing output's name on its own as well as in its description,
      // under its own domain.
      EXPECT_EQ(e.errorCase(), RnntDecoderError::Case::missingOutput);
      EXPECT_EQ(e.outputName(), c.expected);
      EXPECT_EQ(e.description(), std::string("RNNT decoder missing expected output: ") + c.expected);
      EXPECT_EQ(e.domain(), "TesselAudio.RnntDecoderError");
    }
  }
}

}  // namespace
}  // namespace tesselaudio
