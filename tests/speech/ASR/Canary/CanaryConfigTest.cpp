/*
 * Checks CanaryConfig's prompt building, the parsing of CanaryLanguage and CanaryPrecision, and
 * the VAD segmentation preset. makePrompt is exercised for the default English prompt, for other
 * languages, and for every ordered source/target pair. Only pairs that involve English, or a
 * language paired with itself, yield a 10-token prompt; any other pair throws an ASRError that
 * names it. The preset test pins each field for one silence value and rejects negative, NaN and
 * infinite durations.
 */
#include "speech/ASR/Canary/CanaryConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/InvalidArgumentError.h"
#include "speech/ASR/Canary/CanaryLanguage.h"
#include "speech/ASR/Canary/CanaryPrecision.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using Prompt = std::vector<std::int32_t>;

TEST(CanaryConfigTest, PromptsOfTheDefaultTaskAndOfAnotherLanguage) {
  const Prompt english = CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::english, true);
  EXPECT_EQ(english, Prompt(CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()));
  // Only positions 4, 5 and 6 differ between these prompts: the source token, the target token and
  // the punctuation flag.
  EXPECT_EQ(english, (Prompt{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}));
  EXPECT_EQ(CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::german, false),
            (Prompt{16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}));
  // With an English source and a Ukrainian target, only position 5 moves away from the default, so
  // position 4 follows the source and position 5 follows the target.
  EXPECT_EQ(CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::ukrainian, true),
            (Prompt{16053, 7, 4, 16, 64, 192, 5, 9, 11, 13}));
}

TEST(CanaryConfigTest, OnlyPairsWithEnglishOrOneLanguageAreTrained) {
  int accepted = 0;
  // This walks all 625 ordered pairs (25 × 25), and the scoped trace labels any failure as
  // "source→target" in raw codes.
  for (const CanaryLanguage source : CanaryLanguage::allCases()) {
    for (const CanaryLanguage target : CanaryLanguage::allCases()) {
      SCOPED_TRACE(std::string(source.rawValue()) + "\u2192" + std::string(target.rawValue()));
      const bool trained =
          source == CanaryLanguage::english || target == CanaryLanguage::english || source == target;
      if (!trained) {
        // An untrained pair is checked with pnc set to true only.
        EXPECT_THROW(CanaryConfig::makePrompt(source, target, true), ASRError);
        continue;
      }
      ++accepted;
      for (const bool pnc : {true, false}) {
        const Prompt prompt = CanaryConfig::makePrompt(source, target, pnc);
        ASSERT_EQ(prompt.size(), 10u);
        EXPECT_EQ(prompt[CanaryConfig::promptSourceLangIndex], source.tokenId());
        EXPECT_EQ(prompt[CanaryConfig::promptTargetLangIndex], target.tokenId());
        // Position 6 carries the punctuation flag: 5 with pnc and 6 without.
        EXPECT_EQ(prompt[6], pnc ? 5 : 6);
      }
    }
  }
  // English to and from the 24 others, and each of the 25 to itself.
  EXPECT_EQ(accepted, 24 + 24 + 25);
}

TEST(CanaryConfigTest, UntrainedPairIsNamedInTheError) {
  // The message joins the ASRError prefix, the model name and the pair, written as raw codes with
  // an arrow between them.
  EXPECT_EQ(testsupport::thrownDescription<ASRError>(
                [] { CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::french, true); }),
            "ASR processing failed: canary-1b-v2 only supports translation to or from English; "
            "de\u2192fr is not a trained task");
}

TEST(CanaryConfigTest, LanguagesReadOnlyTheirOwnCodes) {
  const auto all = CanaryLanguage::allCases();
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front(), CanaryLanguage::bulgarian);
  EXPECT_EQ(all.back(), CanaryLanguage::ukrainian);
  for (const CanaryLanguage language : all) {
    // Every language round-trips through its own raw code.
    EXPECT_EQ(CanaryLanguage::fromRawValue(language.rawValue()), language) << language.rawValue();
  }
  EXPECT_EQ(CanaryLanguage(CanaryLanguage::german).rawValue(), "de");
  EXPECT_EQ(CanaryLanguage(CanaryLanguage::greek).tokenId(), 79);
  EXPECT_EQ(CanaryLanguage(CanaryLanguage::maltese).tokenId(), 127);
  // Only exact lower-case codes parse. A region suffix, upper case, a three-letter form, a
  // language outside the 25 and the empty string all give an empty result.
  for (const char* other : {"en-US", "ja", "EN", "", "eng"}) {
    EXPECT_FALSE(CanaryLanguage::fromRawValue(other)) << other;
  }
  // Precision names are case-sensitive too, and near spellings and the empty string are refused.
  for (const char* other : {"INT4", "Fp16", "int16", ""}) {
    EXPECT_FALSE(CanaryPrecision::fromRawValue(other)) << other;
  }
  EXPECT_EQ(CanaryPrecision::fromRawValue("int8"), CanaryPrecision::int8);
}

TEST(CanaryConfigTest, SegmentationPresetKeepsSpeechWhole) {
  // The argument becomes minSilenceDuration; each of the other fields is fixed.
  const VadSegmentationConfig preset = CanaryConfig::vadSegmentation(0.5);
  EXPECT_EQ(preset.minSpeechDuration, 0.15);
  EXPECT_EQ(preset.minSilenceDuration, 0.5);
  // No upper bound is placed on the length of a speech segment.
  EXPECT_EQ(preset.maxSpeechDuration, std::numeric_limits<double>::infinity());
  EXPECT_EQ(preset.speechPadding, 0.1);
  EXPECT_EQ(preset.silenceThresholdForSplit, 0.3f);
  EXPECT_FALSE(preset.negativeThreshold);
  EXPECT_EQ(preset.negativeThresholdOffset, 0.15f);
  EXPECT_EQ(preset.minSilenceAtMaxSpeech, 0.098);
  EXPECT_TRUE(preset.useMaxPossibleSilenceAtMaxSpeech);

  // Zero silence is accepted, while negative, NaN and infinite values throw InvalidArgumentError.
  EXPECT_EQ(CanaryConfig::vadSegmentation(0).minSilenceDuration, 0.0);
  for (const double refused : {-0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(CanaryConfig::vadSegmentation(refused), platform::InvalidArgumentError) << refused;
  }
}

}  // namespace
}  // namespace tesselaudio
