/*
 * Tests the mel extractor, which turns a fixed-length audio window into a [1, bands, frames]
 * float32 array plus an int32 valid-frame count, and the three feature providers that hand arrays
 * to the encoder, decoder and joint-decision models by input name. The mel tests fill a window
 * with noise and two tones up to a chosen valid count, then check frame counts, per-band
 * standardisation, zero padding and where the tones land. The provider tests check that each input
 * name returns the very array it was given and that every other name returns null.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/Unified/UnifiedDecoderFeatureProvider.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderFeatureProvider.h"
#include "speech/ASR/Parakeet/Unified/UnifiedJointDecisionFeatureProvider.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr std::int64_t kOfflineWindow = 240000;

// Element [0, band, frame] of a [1, bands, frames] array.
float melAt(const MLMultiArray& mel, std::int64_t band, std::int64_t frame) {
  return mel[std::vector<std::int64_t>{0, band, frame}].floatValue();
}

std::int64_t lengthOf(const UnifiedMelExtractor::Features& features) {
  return (*features.length)[0].int64Value();
}

// Audio in the first `validCount` samples of an offline window, zeros after.
std::vector<float> windowWith(std::int64_t validCount) {
  std::vector<float> window(kOfflineWindow, 0.0f);
  const auto audio = testsupport::unifiedSpokenAudio(15, {{1.0, 1000}, {2.5, 3000}});
  // The clamp lets negative and oversized valid counts be passed without copying out of range;
  // samples past the valid count stay zero.
  std::copy(audio.begin(), audio.begin() + std::clamp<std::int64_t>(validCount, 0, kOfflineWindow), window.begin());
  return window;
}

class UnifiedMelExtractorTest : public testing::Test {
 protected:
  UnifiedMelExtractor extractor_{128, kOfflineWindow};
};

// totalFrames is window / hop + 1: 240000 / 160 + 1 = 1501, and 122880 / 160 + 1 = 769.
TEST_F(UnifiedMelExtractorTest, GeometryOfTheOfflineWindow) {
  EXPECT_EQ(extractor_.nMels(), 128);
  EXPECT_EQ(extractor_.hopLength(), 160);
  EXPECT_EQ(extractor_.windowSamples(), 240000);
  EXPECT_EQ(extractor_.totalFrames(), 1501);
  EXPECT_EQ(UnifiedMelExtractor(128, 122880).totalFrames(), 769);
}

TEST_F(UnifiedMelExtractorTest, ValidFramesFollowTheValidCount) {
  struct Case {
    const char* name;
    std::int64_t validCount;
    std::int64_t frames;
  };
  // Valid frames are the whole hops in the valid count, so 159 gives 0 and 239360 / 160 gives
  // 1496. A whole window gives 1500, a count far beyond it is capped at 1501, and negatives give
  // 0. The arrays keep their full [1, 128, 1501] shape in every case.
  const Case cases[] = {
      {"none", 0, 0},
      {"lessThanAHop", 159, 0},
      {"oneHop", 160, 1},
      {"fullOfflineSlice", 239360, 1496},
      {"wholeWindow", 240000, 1500},
      {"beyondTheWindowIsCapped", 10'000'000, 1501},
      {"negativeIsNone", -320, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto features = extractor_.features(windowWith(c.validCount), c.validCount);
    EXPECT_EQ(features.mel->shape(), (std::vector<std::int64_t>{1, 128, 1501}));
    EXPECT_EQ(features.mel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(features.length->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(features.length->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(lengthOf(features), c.frames);
  }
}

TEST_F(UnifiedMelExtractorTest, NoValidFrameGivesAllZeros) {
  // The window is full of audio but the valid count is 0, so the output is decided by the count,
  // not by the samples present.
  const auto features = extractor_.features(windowWith(kOfflineWindow), 0);
  const auto* values = static_cast<const float*>(features.mel->dataPointer());
  for (std::int64_t i = 0; i < features.mel->count(); ++i) ASSERT_EQ(values[i], 0.0f) << i;
}

TEST_F(UnifiedMelExtractorTest, SingleValidFrameNormalisesToZero) {
  // The window holds loud audio throughout, so frames after the first would not be 0 by themselves.
  const auto features = extractor_.features(windowWith(kOfflineWindow), 160);
  // With one valid frame each band's mean is that frame itself, so standardising leaves 0, and
  // every later frame is zero-filled.
  const auto* values = static_cast<const float*>(features.mel->dataPointer());
  for (std::int64_t i = 0; i < features.mel->count(); ++i) ASSERT_EQ(values[i], 0.0f) << i;
}

TEST_F(UnifiedMelExtractorTest, ValidFramesAreStandardisedPerBandAndTheRestIsZero) {
  const std::int64_t validCount = 16000 * 6;  // 600 frames of noise and two tones
  const auto features = extractor_.features(windowWith(validCount), validCount);
  const std::int64_t n = lengthOf(features);
  ASSERT_EQ(n, 600);
  // Each band over the 600 valid frames must have mean near 0 and sample standard deviation (n − 1
  // divisor) near 1, and frames 600 to 1500 must be exactly 0.
  for (std::int64_t band = 0; band < 128; ++band) {
    SCOPED_TRACE(band);
    double sum = 0;
    double squares = 0;
    for (std::int64_t f = 0; f < n; ++f) sum += melAt(*features.mel, band, f);
    const double mean = sum / static_cast<double>(n);
    for (std::int64_t f = 0; f < n; ++f) squares += std::pow(melAt(*features.mel, band, f) - mean, 2);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(n - 1)), 1.0, 1e-3);
    for (std::int64_t f = n; f < 1501; ++f) ASSERT_EQ(melAt(*features.mel, band, f), 0.0f) << f;
  }
}

TEST_F(UnifiedMelExtractorTest, ToneLandsInItsBandAtItsFrames) {
  // The 1 kHz tone spans 1.0 to 1.4 s, mel frames 100 to 140; the 3 kHz one 2.5 to 2.9 s.
  const auto features = extractor_.features(windowWith(kOfflineWindow), kOfflineWindow);
  // Frame 120 (1.2 s) lies inside the 1 kHz tone and frame 270 (2.7 s) inside the 3 kHz one; after
  // standardisation each tone's band should exceed 3 at its own frame and stay under 1 at the
  // other tone's frame.
  const std::int64_t low = testsupport::unifiedMelBand(1000);
  const std::int64_t high = testsupport::unifiedMelBand(3000);
  EXPECT_GT(melAt(*features.mel, low, 120), 3.0f);
  EXPECT_LT(melAt(*features.mel, low, 270), 1.0f);
  EXPECT_GT(melAt(*features.mel, high, 270), 3.0f);
  EXPECT_LT(melAt(*features.mel, high, 120), 1.0f);
}

// The provider tests compare pointers only, so the content and type do not matter; any one-element
// array serves as a distinct input.
std::shared_ptr<MLMultiArray> int32Array() {
  return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
}

// The array behind `name`, or null.
const MLMultiArray* arrayBehind(const platform::MLFeatureProvider& provider, const std::string& name) {
  const auto value = provider.featureValue(name);
  return value ? value->multiArrayValue().get() : nullptr;
}

TEST(UnifiedFeatureProvidersTest, EncoderInputsWithAndWithoutPrompt) {
  const auto mel = int32Array();
  const auto length = int32Array();
  const auto prompt = int32Array();
  // A null prompt leaves prompt_id out of the names entirely, as for English; passing a prompt
  // adds it.
  const UnifiedEncoderFeatureProvider english(mel, length, nullptr);
  EXPECT_EQ(english.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
  EXPECT_EQ(arrayBehind(english, "mel"), mel.get());
  EXPECT_EQ(arrayBehind(english, "mel_length"), length.get());
  EXPECT_EQ(english.featureValue("prompt_id"), nullptr);

  const UnifiedEncoderFeatureProvider prompted(mel, length, prompt);
  EXPECT_EQ(prompted.featureNames(), (std::set<std::string>{"mel", "mel_length", "prompt_id"}));
  EXPECT_EQ(arrayBehind(prompted, "prompt_id"), prompt.get());
  // Lookups match the whole name exactly; prefixes, truncations and other casing return null.
  for (const char* other : {"", "me", "mel_len", "MEL", "prompt"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(prompted.featureValue(other), nullptr);
  }
}

TEST(UnifiedFeatureProvidersTest, DecoderAndJointAnswerExactlyTheirNames) {
  const auto h = int32Array();
  const auto c = int32Array();
  const auto targets = int32Array();
  const auto targetLength = int32Array();
  const UnifiedDecoderFeatureProvider decoder(h, c, targets, targetLength);
  EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
  EXPECT_EQ(arrayBehind(decoder, "h_in"), h.get());
  EXPECT_EQ(arrayBehind(decoder, "c_in"), c.get());
  EXPECT_EQ(arrayBehind(decoder, "targets"), targets.get());
  EXPECT_EQ(arrayBehind(decoder, "target_length"), targetLength.get());
  // Look-alikes of the same length or first letter are not inputs of this model.
  for (const char* other : {"", "tarrget", "hxxx", "cxxx", "target", "h_out", "lengths"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(decoder.featureValue(other), nullptr);
  }

  const auto encoderStep = int32Array();
  const auto decoderStep = int32Array();
  const UnifiedJointDecisionFeatureProvider joint(encoderStep, decoderStep);
  EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
  EXPECT_EQ(arrayBehind(joint, "encoder_step"), encoderStep.get());
  EXPECT_EQ(arrayBehind(joint, "decoder_step"), decoderStep.get());
  for (const char* other : {"", "e", "encoder", "decoder"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(joint.featureValue(other), nullptr);
  }
}

}  // namespace
}  // namespace tesselaudio
