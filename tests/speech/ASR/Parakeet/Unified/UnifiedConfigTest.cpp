/*
 * Checks UnifiedConfig's defaults, the sample counts, latency and context suffix it derives from
 * its frame geometry, and how its full constructor picks a blank index. It then checks the batch
 * layout that cuts long audio into overlapping offline windows, and the string tables behind
 * encoder precision, Nemotron language and model family. Expected values are literals, so a change
 * to any default, prompt id or file name must be mirrored here. The catalogue test ties the
 * family's file-name methods to the ModelNames constants, so the two must stay in step.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/Unified/UnifiedBatchLayout.h"
#include "speech/Shared/ModelNames.h"

namespace tesselaudio {
namespace {

using Language = NemotronUnifiedLanguage;
using Precision = UnifiedEncoderPrecision;

// Changes only chunk and right context on a default config, so left context stays 70 frames,
// frames stay 1280 samples and the rate stays 16000; the geometry cases below rely on those
// values.
UnifiedConfig configWith(std::int64_t chunkFrames, std::int64_t rightFrames) {
  UnifiedConfig config;
  config.chunkFrames = chunkFrames;
  config.rightFrames = rightFrames;
  return config;
}

TEST(UnifiedConfigTest, DefaultsAreTheReadyMadeValues) {
  const UnifiedConfig config;
  EXPECT_EQ(config.family, UnifiedModelFamily::parakeetEnglish());
  EXPECT_EQ(config.leftFrames, 70);
  EXPECT_EQ(config.chunkFrames, 13);
  EXPECT_EQ(config.rightFrames, 13);
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.frameSamples, 1280);
  EXPECT_EQ(config.melFeatures, 128);
  EXPECT_EQ(config.decoderLayers, 2);
  EXPECT_EQ(config.decoderHidden, 640);
  EXPECT_EQ(config.blankIdx, 1024);
  EXPECT_EQ(config.maxSymbolsPerFrame, 10);
  EXPECT_TRUE(config.seamTimingRealignment);
}

TEST(UnifiedConfigTest, ReadyMadeGeometriesGiveTheirWindowsLatenciesAndSuffixes) {
  struct Case {
    const char* name;
    std::int64_t chunkFrames, rightFrames, windowSamples, latencyMs;
    const char* contextSuffix;
  };
  // Expected values follow window = (70 + chunk + right) × 1280 and latency = (chunk + right) ×
  // 1280 × 1000 / 16000; for 7/1 that is 78 × 1280 = 99840 samples and 8 × 80 = 640 ms. The
  // offline 15 s preset shares the 2080 ms geometry, and the suffix joins left, chunk and right
  // frame counts with underscores.
  const Case cases[] = {
      {"parakeetUnified2080ms", 13, 13, 122880, 2080, "70_13_13"},
      {"parakeetUnified1120ms", 7, 7, 107520, 1120, "70_7_7"},
      {"parakeetUnified320ms", 2, 2, 94720, 320, "70_2_2"},
      {"parakeetUnified640ms", 7, 1, 99840, 640, "70_7_1"},
      {"parakeetUnifiedOffline15s", 13, 13, 122880, 2080, "70_13_13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UnifiedConfig config = configWith(c.chunkFrames, c.rightFrames);
    EXPECT_EQ(config.windowSamples(), c.windowSamples);
    EXPECT_EQ(config.latencyMs(), c.latencyMs);
    EXPECT_EQ(config.contextSuffix(), c.contextSuffix);
    EXPECT_EQ(config.chunkSamples(), c.chunkFrames * 1280);
    EXPECT_EQ(config.rightSamples(), c.rightFrames * 1280);
  }
}

TEST(UnifiedConfigTest, LatencyIsRoundedTowardsZero) {
  // With one frame and no right context only frameSamples and sampleRate matter; a ceiling
  // division would give 3 here instead of the expected 2.
  UnifiedConfig config = configWith(1, 0);
  config.frameSamples = 7;
  config.sampleRate = 3000;
  EXPECT_EQ(config.latencyMs(), 2);  // 7000 / 3000 = 2.33
}

TEST(UnifiedConfigTest, BlankOfNoneIsTheFamilysAndAGivenOneIsKept) {
  struct Case {
    const char* name;
    UnifiedModelFamily family;
    std::optional<std::int64_t> blankIdx;
    std::int64_t stored;
  };
  // A missing blank index falls back to the family's own (1024 English, 4095 multilingual), while
  // a given one is stored as is even when it differs from the family's, as in englishGiven.
  const Case cases[] = {
      {"englishNone", UnifiedModelFamily::parakeetEnglish(), std::nullopt, 1024},
      {"germanNone", UnifiedModelFamily::nemotronMultilingual(Language::de), std::nullopt, 4095},
      {"germanGiven", UnifiedModelFamily::nemotronMultilingual(Language::de), 77, 77},
      {"englishGiven", UnifiedModelFamily::parakeetEnglish(), 4095, 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below show chunk 7, right 1, mel 80, decoder layers 1, hidden 320 and max symbols
    // 3 landing in their fields; using values that differ from the defaults lets a swapped
    // argument show up.
    const UnifiedConfig config(70, 7, 1, 16000, 1280, 80, 1, 320, c.blankIdx, 3, false, c.family);
    EXPECT_EQ(config.blankIdx, c.stored);
    EXPECT_EQ(config.family, c.family);
    EXPECT_EQ(config.chunkFrames, 7);
    EXPECT_EQ(config.rightFrames, 1);
    EXPECT_EQ(config.melFeatures, 80);
    EXPECT_EQ(config.decoderLayers, 1);
    EXPECT_EQ(config.decoderHidden, 320);
    EXPECT_EQ(config.maxSymbolsPerFrame, 3);
    EXPECT_FALSE(config.seamTimingRealignment);
  }
}

TEST(UnifiedBatchLayoutTest, WindowOverlapAndStrideOfTheDefaults) {
  // The window is 15 s (240000 samples) cut down to whole 1280-sample frames, 187 × 1280 = 239360;
  // the overlap is 2 s, 32000 samples or exactly 25 frames; the stride is window minus overlap,
  // 207360.
  const UnifiedBatchLayout layout{UnifiedConfig()};
  EXPECT_EQ(layout.windowSamples(), 239360);
  EXPECT_EQ(layout.overlapSamples(), 32000);
  EXPECT_EQ(layout.strideSamples(), 207360);
}

TEST(UnifiedBatchLayoutTest, OverlapIsAtMostHalfAWindow) {
  UnifiedConfig config;
  config.sampleRate = 100;
  config.frameSamples = 100;  // windows of 1,500 samples: 2 s of overlap would be 200, half is 750
  EXPECT_EQ(UnifiedBatchLayout{config}.overlapSamples(), 200);
  config.frameSamples = 1000;  // one frame per window: half a window is 500, shortened to no frame
  EXPECT_EQ(UnifiedBatchLayout{config}.windowSamples(), 1000);
  EXPECT_EQ(UnifiedBatchLayout{config}.overlapSamples(), 0);
}

TEST(UnifiedBatchLayoutTest, ChunkStarts) {
  struct Case {
    const char* name;
    std::int64_t totalSamples;
    std::vector<std::int64_t> starts;
  };
  // With stride 207360 and window 239360, a start is added only while the previous window ends
  // before the total: 239361 needs a second window, whereas 207361 and 446720 (the second window's
  // exact end) do not. 600000 needs three, since 207360 + 239360 = 446720 < 600000. Totals of zero
  // or below give no windows.
  const Case cases[] = {
      {"negative", -5, {}},
      {"empty", 0, {}},
      {"oneSample", 1, {0}},
      {"oneStride", 207360, {0}},
      {"oneWindow", 239360, {0}},
      {"oneSampleMore", 239361, {0, 207360}},
      {"justPastOneStride", 207361, {0}},
      {"sixHundredThousand", 600000, {0, 207360, 414720}},
      {"lastStartExactlyAtOverlapEnd", 414720 + 32000, {0, 207360}},
  };
  const UnifiedBatchLayout layout{UnifiedConfig()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto starts = layout.chunkStarts(c.totalSamples);
    EXPECT_EQ(starts, c.starts);
    // Every window reaches past its predecessor, and the last one reaches the end.
    if (!starts.empty()) {
      EXPECT_GE(starts.back() + layout.windowSamples(), c.totalSamples);
    }
  }
}

TEST(UnifiedEncoderPrecisionTest, RawValuesAreExact) {
  // Parsing is exact and case-sensitive: only the lowercase strings match, and anything else,
  // including empty, yields nullopt rather than a default. allCases is expected in the order int8,
  // then fp16.
  EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("int8"), Precision::int8);
  EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("fp16"), Precision::fp16);
  EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("FP16"), std::nullopt);
  EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue(""), std::nullopt);
  const auto all = UnifiedEncoderPrecision::allCases();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Precision::int8);
  EXPECT_EQ(all[1], Precision::fp16);
}

TEST(NemotronUnifiedLanguageTest, PromptTableInOrder) {
  struct Row {
    const char* rawValue;
    std::int32_t promptId;
  };
  // Rows are in allCases order, auto first and then the codes alphabetically; each row also checks
  // that fromRawValue returns the same case, so rawValue and fromRawValue round-trip.
  const std::vector<Row> table = {
      {"auto", 127}, {"bg", 30}, {"cs", 22}, {"da", 25}, {"de", 9},  {"el", 21},  {"en", 0},
      {"es", 3},     {"et", 60}, {"fi", 26}, {"fr", 8},  {"hr", 29}, {"hu", 23},  {"it", 15},
      {"lt", 31},    {"lv", 61}, {"mt", 102}, {"nl", 16}, {"pl", 17}, {"pt", 13}, {"ro", 20},
      {"ru", 11},    {"sk", 28}, {"sl", 62}, {"sv", 24}, {"uk", 19}};
  const auto all = NemotronUnifiedLanguage::allCases();
  ASSERT_EQ(all.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].rawValue);
    EXPECT_EQ(all[i].rawValue(), table[i].rawValue);
    EXPECT_EQ(all[i].promptId(), table[i].promptId);
    EXPECT_EQ(NemotronUnifiedLanguage::fromRawValue(table[i].rawValue), all[i]);
  }
}

TEST(NemotronUnifiedLanguageTest, OtherRawValuesGiveNone) {
  // Upper or mixed case, a trailing underscore as in the auto_ identifier, region tags and
  // unlisted codes all give nullopt.
  for (const char* raw : {"EN", "auto_", "Auto", "", "en-US", "zh"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(NemotronUnifiedLanguage::fromRawValue(raw), std::nullopt);
  }
}

TEST(UnifiedModelFamilyTest, MembersOfBothFamilies) {
  // The English family has no prompt or language and uses blank 1024; the multilingual family
  // takes its prompt id from the language (127 for auto, 9 for de), uses blank 4095, and shows
  // auto in its display name.
  const auto english = UnifiedModelFamily::parakeetEnglish();
  EXPECT_EQ(english.displayName(), "Parakeet Unified 0.6B");
  EXPECT_EQ(english.repo(), Repo::parakeetUnified);
  EXPECT_EQ(english.promptId(), std::nullopt);
  EXPECT_EQ(english.language(), std::nullopt);
  EXPECT_EQ(english.blankIdx(), 1024);
  EXPECT_EQ(english.vocab(), "vocab.json");
  EXPECT_EQ(english.metadata(), "metadata.json");

  const auto automatic = UnifiedModelFamily::nemotronMultilingual(Language::auto_);
  EXPECT_EQ(automatic.displayName(), "Nemotron Unified ASR 0.6B (auto)");
  EXPECT_EQ(automatic.repo(), Repo::nemotronUnified);
  EXPECT_EQ(automatic.promptId(), 127);
  EXPECT_EQ(automatic.blankIdx(), 4095);
  EXPECT_EQ(UnifiedModelFamily::nemotronMultilingual(Language::de).promptId(), 9);
  EXPECT_EQ(UnifiedModelFamily::nemotronMultilingual(Language::de).language(), Language::de);
}

TEST(UnifiedModelFamilyTest, FileNamesOfBothFamiliesAndPrecisions) {
  struct Case {
    const char* name;
    UnifiedModelFamily family;
    const char* prefix;
  };
  const Case cases[] = {
      {"english", UnifiedModelFamily::parakeetEnglish(), "parakeet_unified"},
      {"multilingual", UnifiedModelFamily::nemotronMultilingual(Language::fr), "nemotron_unified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.prefix;
    // Both families share one naming scheme under their own prefix: int8 encoders end in _int8,
    // fp16 ones carry no precision tag, and streaming encoders put the context suffix before that
    // tag.
    EXPECT_EQ(c.family.decoderFile(), prefix + "_decoder.mlmodelc");
    EXPECT_EQ(c.family.jointDecisionFile(), prefix + "_joint_decision_single_step.mlmodelc");
    EXPECT_EQ(c.family.offlineEncoderFile(Precision::int8), prefix + "_encoder_int8.mlmodelc");
    EXPECT_EQ(c.family.offlineEncoderFile(Precision::fp16), prefix + "_encoder.mlmodelc");
    EXPECT_EQ(c.family.streamingEncoderFile(Precision::int8, "70_13_13"),
              prefix + "_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(c.family.streamingEncoderFile(Precision::fp16, "70_7_1"), prefix + "_encoder_streaming_70_7_1.mlmodelc");
  }
}

TEST(UnifiedModelFamilyTest, CatalogueListsTheFamilysFiles) {
  const auto english = UnifiedModelFamily::parakeetEnglish();
  EXPECT_EQ(english.decoderFile(), ModelNames::ParakeetUnified::decoderFile);
  EXPECT_EQ(english.jointDecisionFile(), ModelNames::ParakeetUnified::jointDecisionFile);
  EXPECT_EQ(english.streamingEncoderFile(Precision::int8, "70_13_13"),
            ModelNames::ParakeetUnified::streamingEncoderInt8File);
  EXPECT_EQ(english.streamingEncoderFile(Precision::fp16, "70_13_13"),
            ModelNames::ParakeetUnified::streamingEncoderFp16File);
  for (const auto family : {english, UnifiedModelFamily::nemotronMultilingual(Language::auto_)}) {
    // The family comparison picks which catalogue to check; the offline set is the int8 offline
    // encoder plus decoder, joint decision, vocab and metadata, with no streaming encoder.
    const auto required = family == english ? ModelNames::ParakeetUnified::requiredModels("offline")
                                            : ModelNames::NemotronUnified::requiredModels("offline");
    EXPECT_EQ(required, (ModelNames::NameSet{family.offlineEncoderFile(Precision::int8), family.decoderFile(),
                                             family.jointDecisionFile(), family.vocab(), family.metadata()}));
  }
}

}  // namespace
}  // namespace tesselaudio
