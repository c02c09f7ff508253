// The trace of biased picks, switched by TESSELAUDIO_BIAS_LOG once per process. Each process of
// this test is started with one value (see multilingual_bias.cmake); the table says what each
// value must yield.

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/Environment.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;

// Only absent, empty, "0" and "false" in any case keep it off.
const std::map<std::string, bool> kValues{
    {"", false}, {"0", false}, {"false", false}, {"FALSE", false}, {"1", true}, {"true", true}, {"no", true},
};

bool expectedOn() {
  const auto value = platform::Environment::value(Manager::kBiasLogSwitch);
  if (!value) return false;
  const auto row = kValues.find(*value);
  if (row == kValues.end()) {
    ADD_FAILURE() << "no expectation for \"" << *value << "\"";
    return false;
  }
  return row->second;
}

TEST(MultilingualBiasTraceTest, AFlipIsTracedOnlyWhenTheSwitchWasOnAtFirstUse) {
  const bool on = expectedOn();
  testsupport::TemporaryFolder folder;
  std::ofstream(folder / "tokenizer.json") << R"({"0": "▁to", "1": "▁tok", "2": "<blank>"})";
  Manager::State state;
  state.config.blankIdx = 2;
  state.config.vocabSize = 2;
  state.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                          std::set<std::int64_t>{});
  // '▁tok' alone is a fresh start: it overturns the blank.
  state.vocabularyBias = std::make_shared<NemotronVocabularyBias>(
      *NemotronVocabularyBias::make({CustomVocabularyTerm("Tok")}, {{1, "▁tok"}}, 4.5f));
  const auto logits = testsupport::makeArray({1, 1, 1, 3}, {-5.0, 0.5, 1.0});

  std::string traced;
  {
    testsupport::OutputCapture capture(STDERR_FILENO);
    EXPECT_EQ(Manager::selectToken(state, *logits), 1);
    traced = capture.text();
  }
  EXPECT_EQ(traced, on ? "bias-flip: '<blank>'(1.0) -> '▁tok'(0.5)\n" : "");
  EXPECT_EQ(Manager::biasLogEnabled(), on);

  // Read once: a later change is not seen.
  testsupport::ScopedVariable flipped(Manager::kBiasLogSwitch, on ? "0" : "1");
  EXPECT_EQ(Manager::biasLogEnabled(), on);
}

}  // namespace
}  // namespace tesselaudio
