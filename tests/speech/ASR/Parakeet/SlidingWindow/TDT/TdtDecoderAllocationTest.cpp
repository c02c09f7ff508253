// Counts heap allocations (tests/support/AllocationCounter), so it has a binary of its own.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ReusableJointInputProvider.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ParakeetModelBuilder.h"
#include "tests/support/TemporaryFolder.h"


namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Allocations made while `body` runs.
using testsupport::allocationsOf;

// [1, frames, 1024] where every frame answers token 17 with one frame of duration, then a blank.
std::shared_ptr<MLMultiArray> tokenPerFrame(int64_t frames) {
  std::vector<double> values(static_cast<size_t>(frames + 1) * 1024, 0.0);
  for (int64_t t = 0; t < frames; ++t) {
    // The joint rounds these to class 1, token 17, and to duration class 1, so every token row
    // emits and feeds one token.
    values[static_cast<size_t>(t) * 1024] = 1.3;
    values[static_cast<size_t>(t) * 1024 + 1] = 0.7;
  }
  return testsupport::makeArray({1, frames + 1, 1024}, values);
}

TEST(TdtDecoderAllocationTest, AMainLoopStepAllocatesOnlyWhatItsPredictionsDo) {
  testsupport::TemporaryFolder folder;
  testsupport::ParakeetJointScript script;
  script.tokenIds = {8192, 17};
  script.probabilities = {0.9f, 0.8f};
  const platform::MLModel joint(testsupport::parakeetJoint(script).writeBundle(folder / "joint"));
  const platform::MLModel network(testsupport::parakeetDecoder({}).writeBundle(folder / "decoder"));
  const TdtDecoderV3 decoder(ASRConfig::default_());

  auto decodeWindow = [&](const std::shared_ptr<MLMultiArray>& output) {
    // Each window gets a fresh state, so both windows pay the same priming run and the subtraction
    // below cancels it.
    TdtDecoderState state(2);
    const int64_t frames = output->shape()[1];
    return allocationsOf([&] {
      const TdtHypothesis h = decoder.decodeWithTimings(output, frames, frames, network, joint, state, 0, false, 0,
                                                        std::nullopt, nullptr, nullptr, std::nullopt, std::nullopt, {});
      // `frames` counts the trailing blank row too, so tokenPerFrame(n) must give exactly n
      // tokens, one per main-loop step.
      ASSERT_EQ(static_cast<int64_t>(h.ySequence.size()), frames - 1);
    });
  };
  const auto short_ = tokenPerFrame(10);
  const auto long_ = tokenPerFrame(30);
  decodeWindow(long_);  // warm-up
  // This is 30 token rows minus 10: twenty more main-loop steps, each a joint call and a network
  // run to feed the emitted token.
  const long twentyMoreSteps = decodeWindow(long_) - decodeWindow(short_);

  // The same two predictions made directly, with the same kinds of inputs and backings.
  auto encoderStep = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true);
  auto decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
  const ReusableJointInputProvider jointInputs(encoderStep, decoderStep);
  platform::MLPredictionOptions jointOptions;
  for (const char* name : {"token_id", "duration"}) {
    jointOptions.outputBackings[name] =
        std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
  }
  jointOptions.outputBackings["token_prob"] =
      std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, MLMultiArrayDataType::float32);
  TdtDecoderState state(2);
  const platform::MLDictionaryFeatureProvider networkInputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"targets", testsupport::makeArray({1, 1}, {17}, MLMultiArrayDataType::int32)},
      {"target_length", testsupport::makeArray({1}, {1}, MLMultiArrayDataType::int32)},
      {"h_in", state.hiddenState},
      {"c_in", state.cellState}});
  platform::MLPredictionOptions networkOptions;
  // The network writes its new hidden and cell state back into the state's own arrays, the same
  // arrays it reads as h_in and c_in.
  networkOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
  // This is one step that emits a token: the joint decides, then the network is run on the token.
  auto step = [&] {
    joint.prediction(jointInputs, jointOptions);
    network.prediction(networkInputs, networkOptions);
  };
  step();  // warm-up
  const long oneStepsPredictions = allocationsOf(step);

  // A count of zero would mean the counter does not see the predictions at all, and the bound
  // below would then demand no allocations.
  EXPECT_GT(oneStepsPredictions, 0);
  // Twenty extra steps may allocate no more than twenty steps' worth of predictions, so the
  // decoder's own loop adds nothing per step.
  EXPECT_LE(twentyMoreSteps, 20 * oneStepsPredictions);
}

}  // namespace
}  // namespace tesselaudio
