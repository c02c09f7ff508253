/*
 * Checks two parts of TdtModelInference. The static normalizeDecoderProjection copies a 640-wide
 * decoder projection into a float32 [1, 640, 1] step. The projection may be [1, 1, 640] or [1,
 * 640, 1], dense or padded, and the step is either a new 64-byte-aligned array or the caller's.
 * Bad ranks, batches, types, axes and strides are refused with exact messages. runJointPrepared is
 * driven through JointFixture, which loads a scripted joint from a temporary folder, copies each
 * frame into a reused encoder step and reads the decision back from caller-owned arrays registered
 * as output backings. Top-K is read only when asked for, and faults in the backings surface as
 * platform MLModelError, not ASRError.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtModelInference.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ReusableJointInputProvider.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ParakeetModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

// Runs a callable and gives the description of the ASRError it throws, so each case compares the
// whole message, prefix included.
const auto inferenceFailureOf = testsupport::thrownDescription<ASRError>;

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::ElementType;
using testsupport::ParakeetJointScript;

// One past the largest int32 value, used as a stride that does not fit 32 bits.
constexpr int64_t kTwoTo31 = int64_t{1} << 31;


// 640 distinct values from -40 in steps of 0.25, ending at 119.75 (639 × 0.25 − 40), so any
// element moved or dropped by a copy changes the comparison.
std::vector<double> projectionValues() {
  std::vector<double> values;
  for (int i = 0; i < 640; ++i) values.push_back(i * 0.25 - 40);
  return values;
}

TEST(TdtModelInferenceTest, BothProjectionLayoutsGiveTheSamePreparedStep) {
  // Both layouts hold the same values: wide along the last axis, tall along the middle one.
  const auto wide = testsupport::makeArray({1, 1, 640}, projectionValues());
  const auto tall = testsupport::makeArray({1, 640, 1}, projectionValues());
  // A runtime may hand out a padded [1, 640, 1]: stride 16 along the hidden axis.
  auto padded = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
  // Each value is set by its logical index i, so the gaps of the stride are not written.
  for (int64_t i = 0; i < 640; ++i) padded->set(i, projectionValues()[static_cast<size_t>(i)]);

  // With no destination given the call allocates the prepared step itself; its shape, type and
  // alignment are checked next.
  const auto fresh = TdtModelInference::normalizeDecoderProjection(*wide);
  EXPECT_EQ(fresh->shape(), (std::vector<int64_t>{1, 640, 1}));
  EXPECT_EQ(fresh->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fresh->dataPointer()) % 64, 0u);
  EXPECT_EQ(testsupport::arrayValues(*fresh), projectionValues());
  // Padding between the values stays zero.
  EXPECT_EQ(static_cast<const float*>(fresh->dataPointer())[1], 0.0f);

  // A tall source and a padded source must both land in the caller's aligned destination, and the
  // call hands back that same array rather than a new one.
  for (const auto& source : {tall, padded}) {
    auto into = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    EXPECT_EQ(TdtModelInference::normalizeDecoderProjection(*source, into), into);
    EXPECT_EQ(testsupport::arrayValues(*into), projectionValues());
  }
  // A dense destination with unit strides is accepted as well, so the destination need not be
  // padded.
  auto dense = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 640, 1}, MLMultiArrayDataType::float32);
  TdtModelInference::normalizeDecoderProjection(*wide, dense);
  EXPECT_EQ(testsupport::arrayValues(*dense), projectionValues());
}

TEST(TdtModelInferenceTest, BadProjectionsAndDestinationsFail) {
  // Backs arrays whose declared strides reach far past these 16 floats; the expected messages show
  // such strides are refused for not fitting 32 bits.
  float tiny[16] = {};
  auto overTiny = [&](std::vector<int64_t> shape, std::vector<int64_t> strides) {
    return std::make_shared<MLMultiArray>(tiny, std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
  };
  auto array = [](std::vector<int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
  };
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> projection;
    std::shared_ptr<MLMultiArray> into;
    const char* description;
  };
  // Each case names the one check it trips. "batch before type" pairs batch 2 with float16 and
  // still reports the batch, so the batch is checked first. The [1, 640, 640] and [1, 2, 640]
  // cases show that a 640 axis alone is not enough: the other non-batch axis must be 1. A float16
  // destination of the right shape is reported as a shape mismatch, so that text covers the type
  // as well.
  const Case cases[] = {
      {"rank 2", array({1, 640}), nullptr, "Invalid decoder projection rank: [1, 640]"},
      {"batch before type", array({2, 640, 1}, MLMultiArrayDataType::float16), nullptr,
       "Unsupported decoder batch dimension: 2"},
      {"float16", array({1, 640, 1}, MLMultiArrayDataType::float16), nullptr,
       "Unsupported decoder projection type: float16"},
      {"no 640 axis", array({1, 320, 1}), nullptr, "Decoder projection hidden size mismatch: [1, 320, 1]"},
      {"time axis of 640", array({1, 640, 640}), nullptr, "Decoder projection time axis must be 1: [1, 640, 640]"},
      {"time axis of 2", array({1, 2, 640}), nullptr, "Decoder projection time axis must be 1: [1, 2, 640]"},
      {"destination of two steps", array({1, 640, 1}), array({1, 640, 2}),
       "Prepared decoder step shape mismatch: 1x640x2"},
      {"float16 destination", array({1, 640, 1}), array({1, 640, 1}, MLMultiArrayDataType::float16),
       "Prepared decoder step shape mismatch: 1x640x1"},
      {"destination stride beyond 32 bits", array({1, 640, 1}), overTiny({1, 640, 1}, {1, kTwoTo31, 1}),
       "Decoder destination stride exceeds supported range"},
      {"projection stride beyond 32 bits", overTiny({1, 640, 1}, {1, kTwoTo31, 1}), array({1, 640, 1}),
       "Decoder projection stride exceeds supported range"},
  };
  // into is null in the projection cases, which takes the allocating path; SCOPED_TRACE names the
  // failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inferenceFailureOf([&] { TdtModelInference::normalizeDecoderProjection(*c.projection, c.into); }),
              std::string("ASR processing failed: ") + c.description);
  }
}

// A fault of the scripted joint and the text it ends a call with.
struct DamagedJoint {
  const char* name;
  // Changes a copy of the base script before it is written out; see loadDamaged.
  std::function<void(ParakeetJointScript&)> damage;
  // For top-K faults, the whole message after "ASR processing failed: "; for backing faults, only
  // a fragment the platform's message must contain.
  const char* description;
};

// A scripted joint loaded from a temporary folder, the per-call buffers of a decode loop, and an
// encoder output [1, frames, 1024] whose frame t asks for class classes[t] and duration class
// durations[t].
class JointFixture : public ::testing::Test {
 protected:
  // Three scripted rows, one for each class a frame can ask for. Row t gives tokenIds[t],
  // probabilities[t] and, when logits are present, logits[t] over logitIds; topK 3 keeps the three
  // largest. Ids 8192 and -1 show that the decision passes ids on as the joint writes them.
  static ParakeetJointScript script() {
    ParakeetJointScript s;
    s.tokenIds = {8192, 17, -1};
    s.probabilities = {0.25f, 0.75f, 0.5f};
    s.logitIds = {10, 11, 12, 13};
    s.logits = {{1, 2, 3, 4}, {4, 3, 2, 1}, {0, 9, 0, 8}};
    s.topK = 3;
    return s;
  }

  // Each load writes the bundle into the same folder and replaces joint_, so a test can reload a
  // changed script between runs.
  void load(const ParakeetJointScript& s) {
    joint_ = std::make_unique<platform::MLModel>(testsupport::parakeetJoint(s).writeBundle(folder_.path()));
  }

  // Loads the script with `joint`'s fault and returns a one-frame view asking for token 17.
  EncoderFrameView loadDamaged(const DamagedJoint& joint);

  // Feature 0 carries the class and feature 1 the duration, nudged by 0.2 in opposite directions
  // so rounding restores them. Class 2 becomes 2.2 and rounds to 2; duration 3 becomes 2.8 and
  // rounds to 3. The other 1022 features stay 0.
  EncoderFrameView frames(const std::vector<int>& classes, const std::vector<int>& durations) {
    std::vector<double> values;
    for (size_t t = 0; t < classes.size(); ++t) {
      std::vector<double> frame(1024, 0.0);
      frame[0] = classes[t] + 0.2;  // the joint rounds
      frame[1] = durations[t] - 0.2;
      values.insert(values.end(), frame.begin(), frame.end());
    }
    return EncoderFrameView(testsupport::makeArray({1, static_cast<int64_t>(classes.size()), 1024}, values),
                            static_cast<int64_t>(classes.size()), 1024);
  }

  // Hands runJointPrepared the encoder step's raw floats and its axis-1 stride (16 for the padded
  // step), so frame t is copied into the step the provider feeds the joint. tokenId_, tokenProb_
  // and duration_ are the arrays the joint writes into.
  TdtJointDecision run(const EncoderFrameView& view, int64_t timeIndex, bool needsTopK) {
    return inference_.runJointPrepared(view, timeIndex, *decoderStep_, *joint_, *encoderStep_,
                                       static_cast<float*>(encoderStep_->dataPointer()), encoderStep_->strides()[1],
                                       provider_, tokenId_, tokenProb_, duration_, needsTopK);
  }

  testsupport::TemporaryFolder folder_;
  std::unique_ptr<platform::MLModel> joint_;
  TdtModelInference inference_;
  std::shared_ptr<MLMultiArray> encoderStep_ =
      ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true);
  std::shared_ptr<MLMultiArray> decoderStep_ =
      ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
  // The provider holds both step arrays, so filling them in place is all a call needs to change
  // the joint's inputs.
  ReusableJointInputProvider provider_{encoderStep_, decoderStep_};
  // Each output array is [1, 1, 1]: one decision per call, overwritten by the next.
  std::shared_ptr<MLMultiArray> tokenId_ =
      std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
  std::shared_ptr<MLMultiArray> tokenProb_ =
      std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, MLMultiArrayDataType::float32);
  std::shared_ptr<MLMultiArray> duration_ =
      std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
};

TEST_F(JointFixture, ReadsTheDecisionFromTheBackings) {
  load(script());
  const EncoderFrameView view = frames({0, 1, 2}, {0, 3, 1});
  struct Case {
    int64_t frame;
    int64_t token;
    float probability;
    int64_t durationBin;
  };
  // Frame t asks for class t, so frame 1 reads script row 1: token 17, probability 0.75 and the
  // duration 3 set by frames().
  const Case cases[] = {{0, 8192, 0.25f, 0}, {1, 17, 0.75f, 3}, {2, -1, 0.5f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const TdtJointDecision decision = run(view, c.frame, false);
    EXPECT_EQ(decision.token, c.token);
    EXPECT_EQ(decision.probability, c.probability);
    EXPECT_EQ(decision.durationBin, c.durationBin);
    // needsTopK was false, so neither top-K output is read.
    EXPECT_EQ(decision.topKIds, std::nullopt);
    EXPECT_EQ(decision.topKLogits, std::nullopt);
    // The joint wrote into the caller's arrays.
    EXPECT_EQ((*tokenId_)[0].int64Value(), c.token);
    EXPECT_EQ((*duration_)[0].int64Value(), c.durationBin);
    // The frame sits in the encoder step, 16 elements apart.
    EXPECT_FLOAT_EQ(static_cast<const float*>(encoderStep_->dataPointer())[16], c.durationBin - 0.2f);
  }
  // Exactly three arrays are registered as output backings, and token_prob is the caller's own
  // array.
  EXPECT_EQ(inference_.predictionOptions->outputBackings.size(), 3u);
  EXPECT_EQ(inference_.predictionOptions->outputBackings.at("token_prob"), tokenProb_);
  // The view holds frames 0 to 2, so index 3 is one past the end and is refused.
  EXPECT_EQ(inferenceFailureOf([&] { run(view, 3, false); }), "ASR processing failed: Encoder frame index out of range: 3");
}

TEST_F(JointFixture, ReadsTopKOnlyWhenAskedAndPresent) {
  load(script());
  const EncoderFrameView view = frames({0, 2}, {0, 0});
  // Frame 1 asks for class 2, whose logits {0, 9, 0, 8} over ids {10, 11, 12, 13} give 11 (9), 13
  // (8) and 10 (0); of the two zeros, id 10 is kept.
  const TdtJointDecision decision = run(view, 1, true);
  EXPECT_EQ(decision.topKIds, (std::vector<int64_t>{11, 13, 10}));
  EXPECT_EQ(decision.topKLogits, (std::vector<float>{9, 8, 0}));

  ParakeetJointScript withoutTopK = script();
  // With no scripted logits the joint has no top-K outputs, and asking for them yields nullopt
  // instead of an error.
  withoutTopK.logits.clear();
  load(withoutTopK);
  EXPECT_EQ(run(view, 1, true).topKIds, std::nullopt);
}

// Every damaged case uses one frame asking for class 1, which the base script answers with token
// 17.
EncoderFrameView JointFixture::loadDamaged(const DamagedJoint& joint) {
  ParakeetJointScript s = script();
  joint.damage(s);
  load(s);
  return frames({1}, {0});
}

TEST_F(JointFixture, BrokenTopKOutputsFailWhenAsked) {
  // Each fault breaks one rule of the top-K read: ids without logits, lengths 3 and 2, float ids,
  // integer logits.
  const DamagedJoint cases[] = {
      {"ids alone", [](ParakeetJointScript& s) { s.withoutTopKLogits = true; },
       "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
      {"unequal lengths", [](ParakeetJointScript& s) { s.shortTopKLogits = true; },
       "Joint decision top-K length mismatch: 3 vs 2"},
      {"float ids", [](ParakeetJointScript& s) { s.topKIdsType = ElementType::float32; },
       "Model output \"top_k_ids\" is float32 [3]; the read needs int32 token ids"},
      {"integer logits", [](ParakeetJointScript& s) { s.topKLogitsType = ElementType::int32; },
       "Expected Float32 for top_k_logits, got 131104"},
  };
  for (const DamagedJoint& c : cases) {
    SCOPED_TRACE(c.name);
    const EncoderFrameView view = loadDamaged(c);
    EXPECT_EQ(inferenceFailureOf([&] { run(view, 0, true); }), std::string("ASR processing failed: ") + c.description);
    // Not asked for, the same outputs are never read.
    EXPECT_EQ(run(view, 0, false).token, 17);
  }
}

TEST_F(JointFixture, JointOutputsThatDoNotFitTheBackingsFailInThePlatform) {
  // These faults sit in token_id and token_prob, which are bound as backings, so the platform
  // refuses the prediction itself; only part of its message is matched.
  const DamagedJoint cases[] = {
      {"no token_id", [](ParakeetJointScript& s) { s.withoutTokenId = true; },
       "Output backing 'token_id' names no output of the model."},
      {"two-element token_prob", [](ParakeetJointScript& s) { s.twoElementProbability = true; },
       "Output backing 'token_prob' has shape"},
  };
  for (const DamagedJoint& c : cases) {
    SCOPED_TRACE(c.name);
    const EncoderFrameView view = loadDamaged(c);
    try {
      run(view, 0, false);
      // Reached only if the damaged joint ran without throwing.
      ADD_FAILURE() << "ran";
    } catch (const platform::MLModelError& e) {
      EXPECT_NE(e.description().find(c.description), std::string::npos) << e.description();
    }
  }
}

}  // namespace
}  // namespace tesselaudio
