/*
 * Checks the sliding-window recogniser's configuration, error type and update record against exact
 * expected values. The configuration tests pin the two presets, how seconds become sample counts
 * at 16 kHz, the exact refusal messages of validate(), the custom factory, the copies made by
 * applying(), and the conversion to the underlying ASRConfig. The error test pins each case's
 * code, description, domain and how a wrapped exception is described. The last test pins which
 * field tokens() reads.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"

namespace tesselaudio {
namespace {

using Config = SlidingWindowAsrConfig;
// NaN and infinity feed the validation cases whose durations cannot be turned into a sample count.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The description of the invalidConfiguration error `config.validate()` throws; empty when it passes.
std::string validationFailure(const Config& config) {
  // validate() is expected to report failure only by throwing SlidingWindowAsrError; any other
  // exception escapes the helper and fails the test.
  try {
    config.validate();
  } catch (const SlidingWindowAsrError& error) {
    // A different case records a non-fatal failure but still returns the description, so the
    // caller's string comparison shows what was thrown.
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    return error.errorDescription();
  }
  // An empty string means validation passed, which is why passing cases compare against "".
  return {};
}

// Starts from a default-constructed config, which equals the default preset, so only the three
// durations differ from it.
Config geometry(double left, double chunk, double right) {
  Config config;
  config.leftContextSeconds = left;
  config.chunkSeconds = chunk;
  config.rightContextSeconds = right;
  return config;
}

// The two presets differ only in hypothesis chunk and confirmation threshold. Samples are seconds
// times 16000: 2.0 s gives 32000 and 11.0 s gives 176000. The window is 32000 + 176000 + 32000 =
// 240000, exactly the model maximum, so both presets pass validation.
TEST(SlidingWindowAsrConfigTest, PresetsFieldByField) {
  const struct {
    const char* name;
    Config config;
    double hypothesis;
    double threshold;
  } cases[] = {{"default", Config::default_(), 2.0, 0.85}, {"streaming", Config::streaming(), 1.0, 0.8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.chunkSeconds, 11.0);
    EXPECT_EQ(c.config.hypothesisChunkSeconds, c.hypothesis);
    EXPECT_EQ(c.config.leftContextSeconds, 2.0);
    EXPECT_EQ(c.config.rightContextSeconds, 2.0);
    EXPECT_EQ(c.config.minContextForConfirmation, 10.0);
    EXPECT_EQ(c.config.confirmationThreshold, c.threshold);
    EXPECT_EQ(c.config.tdtConfig, std::nullopt);
    EXPECT_EQ(c.config.language, std::nullopt);
    EXPECT_EQ(c.config.leftContextSamples(), 32000);
    EXPECT_EQ(c.config.chunkSamples(), 176000);
    EXPECT_EQ(c.config.rightContextSamples(), 32000);
    EXPECT_EQ(c.config.windowSamples(), 240000);
    EXPECT_EQ(validationFailure(c.config), "");
  }
  // This equality is what lets geometry() build on the default preset.
  EXPECT_EQ(Config(), Config::default_());
}

// 2 + 11.5 + 2 = 15.5 s, or 248000 samples, is refused. 0 + 15 + 0 is exactly 240000 samples and
// passes, so the limit is inclusive. A right context of 2.0001 s is 32001.6 samples, truncated to
// 32001, which makes 240001 and is refused by a single sample.
TEST(SlidingWindowAsrConfigTest, WindowAboveTheModelInputIsRefusedWithItsSums) {
  EXPECT_EQ(validationFailure(geometry(2.0, 11.5, 2.0)),
            "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) "
            "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  EXPECT_EQ(validationFailure(geometry(0.0, 15.0, 0.0)), "");
  EXPECT_EQ(validationFailure(geometry(2.0, 11.0, 2.0001)),
            "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.0001s (240001 "
            "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

// Each duration is truncated to whole samples before the sum is taken. For example, 1.99999 s is
// 31999.84 samples and becomes 31999. The three terms then sum to 239997, while truncating the
// 14.99997 s total would give 239999. A third of a sample in each term gives 0 everywhere.
TEST(SlidingWindowAsrConfigTest, EachTermIsTruncatedOnItsOwn) {
  const struct {
    const char* name;
    Config config;
    int64_t left, chunk, right, window;
  } cases[] = {
      {"tinyLeftContext", geometry(0.00001, 11.0, 2.0), 0, 176000, 32000, 208000},
      {"justBelowWholeSamples", geometry(1.99999, 10.99999, 1.99999), 31999, 175999, 31999, 239997},
      {"thirdsOfASample", geometry(1.0 / 48000, 1.0 / 48000, 1.0 / 48000), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.leftContextSamples(), c.left);
    EXPECT_EQ(c.config.chunkSamples(), c.chunk);
    EXPECT_EQ(c.config.rightContextSamples(), c.right);
    EXPECT_EQ(c.config.windowSamples(), c.window);
  }
}

TEST(SlidingWindowAsrConfigTest, DurationsTheScheduleCannotUseAreRefused) {
  const struct {
    const char* name;
    Config config;
    std::string failure;
  } cases[] = {
      {"notANumberChunk", geometry(2.0, kNaN, 2.0), "chunkSeconds = nans cannot be counted in samples at 16 kHz"},
      {"infiniteLeft", geometry(kInfinity, 11.0, 2.0),
       "leftContextSeconds = infs cannot be counted in samples at 16 kHz"},
      {"beyondInt64Right", geometry(2.0, 11.0, 6e14),
       "rightContextSeconds = 600000000000000.0s cannot be counted in samples at 16 kHz"},
      {"negativeLeft", geometry(-1.0, 11.0, 2.0), "leftContextSeconds = -1.0s must not be negative"},
      {"negativeRight", geometry(2.0, 11.0, -0.5), "rightContextSeconds = -0.5s must not be negative"},
      {"zeroChunk", geometry(2.0, 0.0, 2.0), "chunkSeconds = 0.0s is shorter than one sample at 16 kHz"},
      {"chunkBelowOneSample", geometry(2.0, 0.00005, 2.0),
       "chunkSeconds = 5e-05s is shorter than one sample at 16 kHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validationFailure(c.config), "Invalid configuration: " + c.failure);
  }
  // One sample of centre is enough to advance.
  EXPECT_EQ(validationFailure(geometry(0.0, 1.0 / 16000, 0.0)), "");
  // The window length of a NaN chunk saturates at the int64 maximum, so the sum cannot wrap to a
  // value that looks valid.
  EXPECT_EQ(geometry(2.0, kNaN, 2.0).windowSamples(), std::numeric_limits<int64_t>::max());
}

TEST(SlidingWindowAsrConfigTest, CustomHalvesTheChunkForHypothesesUpToOneSecond) {
  const struct {
    const char* name;
    double chunk;
    double hypothesis;
  } cases[] = {{"short", 1.5, 0.75}, {"long", 4.0, 1.0}, {"exactlyTwo", 2.0, 1.0}, {"notANumber", kNaN, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = Config::custom(c.chunk, 0.7);
    EXPECT_EQ(config.hypothesisChunkSeconds, c.hypothesis);
    // NaN never compares equal to itself, so a NaN chunk is checked with isnan instead.
    EXPECT_TRUE(std::isnan(c.chunk) ? std::isnan(config.chunkSeconds) : config.chunkSeconds == c.chunk);
    EXPECT_EQ(config.leftContextSeconds, 2.0);
    EXPECT_EQ(config.rightContextSeconds, 2.0);
    EXPECT_EQ(config.minContextForConfirmation, 10.0);
    EXPECT_EQ(config.confirmationThreshold, 0.7);
    EXPECT_EQ(config.tdtConfig, std::nullopt);
    EXPECT_EQ(config.language, std::nullopt);
  }
}

// applying() returns a copy with one optional field replaced and leaves the receiver unchanged.
// Applying an empty optional clears that field. Clearing the language again yields a config equal
// to base, which shows nothing else was touched.
TEST(SlidingWindowAsrConfigTest, ApplyingReplacesOneFieldOfACopy) {
  const Config base = Config::streaming();
  const Config withLanguage = base.applying(std::optional(Language::german));
  EXPECT_EQ(withLanguage.language, Language::german);
  EXPECT_EQ(base.language, std::nullopt);
  EXPECT_EQ(withLanguage.applying(std::optional<Language>()).language, std::nullopt);
  EXPECT_EQ(withLanguage.applying(std::optional<Language>()), base);

  // The TdtConfig overload replaces only tdtConfig; the language set earlier survives.
  TdtConfig decoding;
  decoding.maxSymbolsPerStep = 3;
  const Config withDecoding = withLanguage.applying(std::optional(decoding));
  EXPECT_EQ(withDecoding.tdtConfig, decoding);
  EXPECT_EQ(withDecoding.language, Language::german);
  EXPECT_EQ(withDecoding.applying(std::optional<TdtConfig>()).tdtConfig, std::nullopt);
}

// Without a tdtConfig override, asrConfig() is exactly ASRConfig::default_(), and the field checks
// pin those defaults. With an override, tdtConfig is the only field that differs.
TEST(SlidingWindowAsrConfigTest, ParakeetConfigurationSubstitutesOnlyTheDecoderSettings) {
  const ASRConfig plain = Config::default_().asrConfig();
  EXPECT_EQ(plain, ASRConfig::default_());
  EXPECT_EQ(plain.sampleRate, 16000);
  EXPECT_EQ(plain.tdtConfig, TdtConfig::default_());
  EXPECT_EQ(plain.tdtConfig.blankId, 8192);
  EXPECT_EQ(plain.encoderHiddenSize, 1024);
  EXPECT_EQ(plain.parallelChunkConcurrency, 4);
  EXPECT_TRUE(plain.streamingEnabled);
  EXPECT_EQ(plain.streamingThreshold, 480000);
  EXPECT_EQ(plain.melChunkContextOverride, std::nullopt);
  EXPECT_FALSE(plain.dualDecodeArbitration);
  EXPECT_TRUE(plain.seamGapRepair);
  EXPECT_EQ(plain.seamGapRepairMinGapSeconds, 0.5);
  EXPECT_TRUE(plain.seamTimingRealignment);

  TdtConfig decoding;
  decoding.blankId = 1024;
  decoding.durationBins = {0, 1, 2};
  ASRConfig expected = ASRConfig::default_();
  expected.tdtConfig = decoding;
  EXPECT_EQ(Config::default_().applying(std::optional(decoding)).asrConfig(), expected);
}

// Each factory sets its case. The description is a fixed prefix plus the wrapped exception's
// what() text, and what() returns the same string. Domain and type name are the same for every
// case.
TEST(SlidingWindowAsrErrorTest, DescriptionsAndCodes) {
  using Case = SlidingWindowAsrError::Case;
  const auto wrapped = std::make_exception_ptr(std::runtime_error("decoder broke"));
  const struct {
    const char* name;
    SlidingWindowAsrError error;
    Case errorCase;
    std::string description;
  } cases[] = {
      {"streamMicrophone", SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone), Case::streamAlreadyExists,
       "A stream already exists for source: microphone"},
      {"streamSystem", SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), Case::streamAlreadyExists,
       "A stream already exists for source: system"},
      {"buffer", SlidingWindowAsrError::audioBufferProcessingFailed(wrapped), Case::audioBufferProcessingFailed,
       "Audio buffer processing failed: decoder broke"},
      {"conversion", SlidingWindowAsrError::audioConversionFailed(wrapped), Case::audioConversionFailed,
       "Audio conversion failed: decoder broke"},
      {"model", SlidingWindowAsrError::modelProcessingFailed(wrapped), Case::modelProcessingFailed,
       "Model processing failed: decoder broke"},
      {"configuration", SlidingWindowAsrError::invalidConfiguration("too long"), Case::invalidConfiguration,
       "Invalid configuration: too long"},
      {"models", SlidingWindowAsrError::modelsNotLoaded(), Case::modelsNotLoaded, "ASR models have not been loaded"},
      {"overflow", SlidingWindowAsrError::bufferOverflow(), Case::bufferOverflow, "Audio buffer overflow occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorCase(), c.errorCase);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_STREQ(c.error.what(), c.description.c_str());
    EXPECT_EQ(c.error.domain(), "TesselAudio.SlidingWindowAsrError");
    EXPECT_EQ(c.error.typeName(), "SlidingWindowAsrError");
  }
  // underlyingException() hands back the very exception_ptr that was wrapped.
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(wrapped).underlyingException(), wrapped);
  // A wrapped error of our own is described by its description.
  const auto nested = std::make_exception_ptr(SlidingWindowAsrError::bufferOverflow());
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(nested).errorDescription(),
            "Model processing failed: Audio buffer overflow occurred");
}

// tokens() reads the texts of tokenTimings, not tokenIds. The three ids here still give two
// tokens. The boosting fields start as nullopt, and an empty update has no tokens.
TEST(SlidingWindowTranscriptionUpdateTest, TokensAreTheTimingsTextsAndBoostingFieldsStartAbsent) {
  SlidingWindowTranscriptionUpdate update;
  update.tokenTimings = {{" Hello", 100, 0.0, 0.08, 0.9f}, {",", 101, 0.08, 0.16, 0.8f}};
  update.tokenIds = {100, 102, 101};
  EXPECT_EQ(update.tokens(), (std::vector<std::string>{" Hello", ","}));
  EXPECT_EQ(update.ctcDetectedTerms, std::nullopt);
  EXPECT_EQ(update.ctcAppliedTerms, std::nullopt);
  EXPECT_EQ(update.ctcReplacements, std::nullopt);
  EXPECT_TRUE(SlidingWindowTranscriptionUpdate{}.tokens().empty());
}

}  // namespace
}  // namespace tesselaudio
