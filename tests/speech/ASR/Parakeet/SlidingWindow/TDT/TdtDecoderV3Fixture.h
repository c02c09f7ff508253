#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ParakeetModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::tdttest {

using platform::MLMultiArray;
using testsupport::ParakeetDecoderScript;
using testsupport::ParakeetJointScript;

inline constexpr int64_t kBlank = 8192;

// What frame t of a scripted encoder output asks the joint for.
struct Frame {
  int joint;     // class: blank, 17, 18, 19, 20, 506 for 0 to 5
  int duration;  // duration class
};

// The joint's classes, their tokens and probabilities, and top-K rows over the ids of kTopKIds.
inline const std::vector<int32_t> kTopKIds = {17, 18, 19, 506, 547, 21, 8192};

inline ParakeetJointScript jointScript() {
  ParakeetJointScript s;
  s.tokenIds = {8192, 17, 18, 19, 20, 506, 8192};
  s.probabilities = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, NAN};
  s.logitIds = kTopKIds;
  const std::vector<float> quiet(7, -9.0f);
  s.logits = {quiet, {5, 3, 1, -9, -9, -9, -9}, quiet, quiet, quiet, {-9, -9, -9, 9, 8, 7, 6.5f}, quiet};
  s.topK = 4;
  return s;
}

inline const std::map<int, std::string>& vocabulary() {
  static const std::map<int, std::string> v = {{17, "\u2581hello"}, {18, "\u2581привет"}, {19, "\u2581"},
                                               {20, ","},           {506, "\u2581the"},    {547, "\u2581and"},
                                               {21, "\u2581le"}};
  return v;
}

// One decode call's arguments, with the defaults of a plain window.
struct Call {
  explicit Call(std::vector<Frame> frames) : frames(std::move(frames)) {}

  std::vector<Frame> frames;
  std::optional<int64_t> actualAudioFrames;
  int64_t contextFrameAdjustment = 0;
  bool isLastChunk = false;
  int64_t globalFrameOffset = 0;
  std::optional<Language> language;
  std::optional<int64_t> emitTokensAfterGlobalFrame;
  std::optional<int64_t> initialTimeIndexOverride;
  std::stop_token stop;
};

// A decoder over stand-in networks whose joint answers what each encoder frame asks for. Members
// are public so that a failure table can arrange the fixture.
class TdtDecoderV3Fixture : public ::testing::Test {
 public:
  void SetUp() override {
    joint_ = load(testsupport::parakeetJoint(jointScript()));
    decoderModel_ = load(testsupport::parakeetDecoder({}));
  }

  std::unique_ptr<platform::MLModel> load(const testsupport::ModelBuilder& model) {
    return std::make_unique<platform::MLModel>(model.writeBundle(folder_.path() / std::to_string(++models_)));
  }

  // [1, frames, 1024]; the joint rounds, so the values sit off the integers.
  static std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<Frame>& frames) {
    std::vector<double> values(frames.size() * 1024, 0.0);
    for (size_t t = 0; t < frames.size(); ++t) {
      values[t * 1024] = frames[t].joint + 0.3;
      values[t * 1024 + 1] = frames[t].duration - 0.3;
    }
    return testsupport::makeArray({1, static_cast<int64_t>(frames.size()), 1024}, values);
  }

  TdtHypothesis decode(const Call& call, TdtDecoderState& state) {
    const auto frames = static_cast<int64_t>(call.frames.size());
    return decoder_.decodeWithTimings(encoderOutput(call.frames), frames, call.actualAudioFrames.value_or(frames),
                                      *decoderModel_, *joint_, state, call.contextFrameAdjustment, call.isLastChunk,
                                      call.globalFrameOffset, call.language, &vocabulary(), nullptr,
                                      call.emitTokensAfterGlobalFrame, call.initialTimeIndexOverride, call.stop);
  }

  // The prediction network adds 1 to the hidden state per run: its runs since the state was zeroed.
  static int runsOf(const TdtDecoderState& state) { return (*state.hiddenState)[0].intValue(); }

  testsupport::TemporaryFolder folder_;
  int models_ = 0;
  std::unique_ptr<platform::MLModel> joint_;
  std::unique_ptr<platform::MLModel> decoderModel_;
  TdtDecoderV3 decoder_{ASRConfig::default_()};
};

inline std::vector<Frame> repeated(Frame frame, size_t count) { return std::vector<Frame>(count, frame); }

}  // namespace tesselaudio::tdttest
