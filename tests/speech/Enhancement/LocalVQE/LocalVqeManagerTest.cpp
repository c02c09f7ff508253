#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/AudioError.h"
#include "platform/ml/MLModel.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/speech/Enhancement/LocalVQE/LocalVqeFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/LocalVqeModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using localvqetest::cleaned;
using localvqetest::configFor;
using localvqetest::expectSamples;
using localvqetest::ramp;
using testsupport::LocalVqeStandInOptions;

class LocalVqeManagerTest : public localvqetest::StandInTest {};

TEST_F(LocalVqeManagerTest, WholeBufferComesBackAlignedAfterFewestCalls) {
  struct Case {
    const char* name;
    std::int64_t samplesPerCall;
    std::size_t samples;
    // Worked values: one sample gives ceil(257/256) = 2; 1,000 realtime gives ceil(1256/256) = 5;
    // 3,840 batch gives 4096/4096 = 1 exactly, while 3,841 needs 2; 16,000 realtime gives
    // ceil(16256/256) = 64.
    std::uint64_t predictions;  // ceil((n + 256) / samplesPerCall), none for nothing
  };
  const Case cases[] = {
      {"empty realtime", 256, 0, 0},
      {"empty batch", 4096, 0, 0},
      {"one sample", 256, 1, 2},
      {"1,000 realtime", 256, 1000, 5},
      {"1,000 batch", 4096, 1000, 1},
      {"3,840 batch fills one call exactly", 4096, 3840, 1},
      {"3,841 batch", 4096, 3841, 2},
      {"a second realtime", 256, 16000, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& vqe = manager(c.samplesPerCall);
    // The reference has its own start and a steeper step, so a sample taken from the wrong signal
    // or the wrong position changes the expected value.
    const auto mic = ramp(c.samples, 0.5f), ref = ramp(c.samples, -4.0f, 1.0f / 256);
    const auto out = vqe.process(mic, ref);
    ASSERT_EQ(out.size(), c.samples);
    expectSamples(out, cleaned(mic, ref));
    EXPECT_EQ(predictions(), c.predictions);
  }
}

TEST_F(LocalVqeManagerTest, MicrophoneAloneIsEnhancedAgainstSilence) {
  auto& vqe = manager();
  const auto mic = ramp(1000, 0.25f);
  // Leaving out the reference is the same as passing zeros, and with a zero reference mic − 0.5·0
  // returns the microphone unchanged.
  EXPECT_EQ(vqe.process(mic), vqe.process(mic, std::vector<float>(mic.size(), 0.0f)));
  EXPECT_EQ(vqe.process(mic), mic);
}

TEST_F(LocalVqeManagerTest, StreamsCarryTheConfigurationsCallLength) {
  for (std::int64_t samples : {256, 4096}) {
    SCOPED_TRACE(samples);
    auto& vqe = manager(samples);
    EXPECT_TRUE(vqe.isAvailable());
    EXPECT_EQ(vqe.config(), configFor(samples));
    EXPECT_EQ(vqe.makeStream()->samplesPerCall(), samples);
  }
}

TEST_F(LocalVqeManagerTest, ModelWithoutMicAndRefFailsWhenTheStreamIsMade) {
  auto& vqe = manager(256, {.withRef = false});
  // The manager does not check the inputs when the model is handed over; the check comes when a
  // stream is made, here inside process.
  EXPECT_TRUE(vqe.isAvailable()) << "a handed-over model is taken unexamined";
  try {
    vqe.process(ramp(1000, 1.0f));
    FAIL() << "processed";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e.description(), "Failed to load LocalVQE model: model lacks 'mic'/'ref' inputs");
  }
  // The refusal comes before any prediction runs.
  EXPECT_EQ(predictions(), 0u);
}

TEST_F(LocalVqeManagerTest, WithoutModelEveryOperationIsRefused) {
  // A null model gives a manager that reports itself unavailable; both makeStream and process
  // throw, and process throws notInitialized.
  const LocalVqeManager vqe(LocalVqeConfig::default_(), std::shared_ptr<const platform::MLModel>());
  EXPECT_FALSE(vqe.isAvailable());
  const std::vector<float> nothing;
  EXPECT_THROW(vqe.makeStream(), LocalVqeError);
  try {
    vqe.process(nothing, nothing);
    FAIL() << "processed";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e, LocalVqeError::notInitialized());
  }
}

TEST_F(LocalVqeManagerTest, BadInputGivesNoPartialOutput) {
  auto& vqe = manager();
  try {
    // Unequal lengths are refused before any model call, and the error carries both lengths (1,000
    // and 999).
    vqe.process(std::vector<float>(1000), std::vector<float>(999));
    FAIL() << "processed";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e, LocalVqeError::lengthMismatch(1000, 999));
  }
  EXPECT_EQ(predictions(), 0u);

  // The missing 'enhanced' output only shows when a prediction's result is read, so it surfaces as
  // modelProcessingFailed rather than a load error.
  auto& broken = manager(256, {.withEnhanced = false});
  try {
    broken.process(ramp(1000, 1.0f));
    FAIL() << "processed";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e, LocalVqeError::modelProcessingFailed("missing 'enhanced' output"));
  }
}

// 48 kHz AAC files, read at 16 kHz: the reference is brought to the microphone's length.
class LocalVqeFileTest : public LocalVqeManagerTest {
 protected:
  fs::path write(const std::string& name, double seconds, double frequency) {
    const auto path = folder_ / (name + ".m4a");
    // Frames at 48 kHz: for example, 1.0 s gives 48,000 frames and 0.5 s gives 24,000.
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    testsupport::writeAac(path, 48000, {testsupport::sine(frequency, 48000, frames, 0.4f)});
    return path;
  }

  std::vector<float> read(const fs::path& path) const { return AudioConverter().resampleAudioFile(path); }
};

TEST_F(LocalVqeFileTest, ReferenceIsPaddedWithSilenceOrCutToTheMicrophone) {
  const auto micFile = write("mic", 1.0, 440);
  const auto mic = read(micFile);
  // One second read at 16 kHz is about 16,000 samples, so a result above 15,000 rules out a short
  // or failed read.
  ASSERT_GT(mic.size(), 15000u);
  struct Case {
    const char* name;
    std::optional<double> referenceSeconds;
  };
  for (const Case c : {Case{"shorter", 0.5}, Case{"longer", 1.5}, Case{"none", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto& vqe = manager(4096);
    std::optional<fs::path> referenceFile;
    std::vector<float> reference;
    if (c.referenceSeconds) {
      referenceFile = write(c.name, *c.referenceSeconds, 1000);
      reference = read(*referenceFile);
      // References of 0.5 s and 1.5 s are shorter and longer than the 1 s microphone, so both the
      // padding path and the cutting path run.
      ASSERT_NE(reference.size(), mic.size());
    }
    // The expected reference is the read file cut or padded with zeros to the microphone's length,
    // or all zeros when there is no file.
    reference.resize(mic.size(), 0.0f);

    const auto out = vqe.process(micFile, referenceFile);
    ASSERT_EQ(out.size(), mic.size());
    expectSamples(out, cleaned(mic, reference));
    if (!c.referenceSeconds) {
      // With no reference file, the file overload gives the same result as the buffer call on the
      // microphone alone.
      EXPECT_EQ(out, vqe.process(mic));
    }
  }
}

TEST_F(LocalVqeFileTest, UnreadableFileIsReportedByTheReader) {
  auto& vqe = manager();
  const auto micFile = write("mic", 0.2, 440);
  // A missing microphone file or a missing reference file fails in the audio reader with
  // AudioError, and no prediction runs.
  EXPECT_THROW(vqe.process(folder_ / "missing.m4a", std::nullopt), platform::AudioError);
  EXPECT_THROW(vqe.process(micFile, folder_ / "missing.m4a"), platform::AudioError);
  EXPECT_EQ(predictions(), 0u);
}

}  // namespace
}  // namespace tesselaudio
