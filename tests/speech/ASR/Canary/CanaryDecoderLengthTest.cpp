// The decoder length L a recogniser takes from its decoder: a fixed L too short for the prompt is
// the recogniser's error naming the input, never an empty transcript; an open L takes the longest
// sequence the recogniser decodes, within the range the network allows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/CanaryModelBuilder.h"
#include "tests/support/OutputPerturbation.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Prompt = std::vector<std::int32_t>;

Prompt defaultPrompt() {
  return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

class CanaryDecoderLengthTest : public testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  std::shared_ptr<const CanaryModels> models(const testsupport::CanaryStandIns& options, bool open = false) {
    const fs::path set = folder_.path() / ("set" + std::to_string(sets_++));
    testsupport::writeCanaryFolder(set, options);
    if (open) testsupport::openInputAxes(set / "Decoder.mlmodelc");
    return std::make_shared<const CanaryModels>(CanaryModels::load(set, CanaryPrecision::fp16));
  }

  testsupport::TemporaryFolder folder_;
  int sets_ = 0;
};

TEST_F(CanaryDecoderLengthTest, PromptFillingTheDecoderIsAnErrorNamingTheInput) {
  testsupport::CanaryStandIns options;
  options.script = std::vector<int>{5};
  const auto set = models(options);
  // L = 24: a prompt of 24 tokens or more leaves no position to decode.
  for (const std::size_t length : {std::size_t{24}, std::size_t{30}}) {
    SCOPED_TRACE(length);
    CanaryManager canary(set, Prompt(length, 7));
    const std::string thrown =
        testsupport::thrownDescription<ASRError>([&] { canary.transcribe(std::vector<float>(16000, 0.0f)); });
    EXPECT_NE(thrown.find("\"input_ids\""), std::string::npos) << thrown;
  }
  EXPECT_EQ(set->decoder->predictionCount(), 0u);
  EXPECT_EQ(CanaryManager(set, defaultPrompt()).transcribe(std::vector<float>(16000, 0.0f)), "w5");
}

TEST_F(CanaryDecoderLengthTest, OpenLengthTakesTheLongestSequence) {
  // Stand-in rows for the longest sequence, so that its steps can be read.
  testsupport::CanaryStandIns options;
  options.decoderLength = CanaryConfig::maxDecoderSteps;
  std::vector<int> endless;
  for (int id = 5; id < 200; ++id) endless.push_back(id);
  options.script = endless;
  const auto set = models(options, true);
  EXPECT_EQ(set->decoder->modelDescription().inputDescriptionsByName.at("input_ids").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{0, 0}));
  const std::string text = CanaryManager(set, defaultPrompt()).transcribe(std::vector<float>(16000, 0.0f));
  // Positions 10 … 127 are filled: 118 tokens, w5 … w122.
  EXPECT_EQ(set->decoder->predictionCount(), 118u);
  EXPECT_TRUE(text.starts_with("w5 w6 ")) << text;
  EXPECT_TRUE(text.ends_with(" w122")) << text;
}

}  // namespace
}  // namespace tesselaudio
