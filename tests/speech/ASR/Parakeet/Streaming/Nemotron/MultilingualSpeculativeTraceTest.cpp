// The trace of a biased pick in a window of the batched joint. Its process is started with
// TESSELAUDIO_BIAS_LOG=1 (see multilingual_speculative.cmake): the switch is read once per process.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/OutputCapture.h"

namespace tesselaudio::multilingualtest {
namespace {

using A = MultilingualAsset;

class MultilingualSpeculativeTraceTest : public MultilingualStreamTest {};

TEST_F(MultilingualSpeculativeTraceTest, ABoostOverTheBlankIsTracedAsAFlipFromTheBlank) {
  ASSERT_TRUE(Manager::biasLogEnabled());
  MultilingualStandIn standIn;
  standIn.levels = {{-1e30f, {testsupport::kMultilingualOpenFrame}}};
  standIn.encodedFrames = 1;
  standIn.encoderProj = true;
  // The blank scores 0.5 (2.5 less the penalty on the blank as the last token), every id 0.
  standIn.openFrameBlank = 2.5f;
  const auto manager = loaded(standIn, {{A::encoder, BundleForm::compiled},
                                        {A::decoder, BundleForm::compiled},
                                        {A::joint, BundleForm::compiled},
                                        {A::jointNoEncProjBatched, BundleForm::compiled}});
  manager->setCustomVocabulary({CustomVocabularyTerm("hello")});
  std::string traced;
  {
    testsupport::OutputCapture capture(STDERR_FILENO);
    manager->processChunk(tone(kChunk), std::nullopt);
    traced = capture.text();
  }
  ASSERT_EQ(manager->specWindowsHitNonBlank(), 1);
  EXPECT_TRUE(traced.starts_with("bias-flip: '<blank>'(0.5) -> '▁hello'(0.0)\n")) << traced;
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
