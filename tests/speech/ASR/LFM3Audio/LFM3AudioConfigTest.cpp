/*
 * Tests the LFM3-Audio configuration surface: backend raw values, error descriptions and their
 * cache-preservation flag, default compute units, the real-time factor, fixed token constants and
 * the ASR prompt text. It also tests splitLongAudio, which cuts long audio at the middle of the
 * quietest short window near a hard segment length. The splitting tests check tiling, the exact
 * cut against hand-placed quiet windows, forward progress in a degenerate setting, and bounds over
 * hours of random noise. The last tests swap the process-wide HostEnvironment for DiskHost to see
 * which cache folder freeDiskBytes asks about, putting the previous host back after each query.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/HostEnvironment.h"
#include "speech/ASR/LFM3Audio/LFM3AudioBackend.h"
#include "speech/ASR/LFM3Audio/LFM3AudioComputeUnits.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTranscription.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using LFM3AudioConfig::Segment;
using platform::MLComputeUnits;

constexpr int kRate = 16000;

std::vector<Segment> split(const std::vector<float>& samples) {
  // At 16 kHz, 30, 40 and 5 seconds are 480,000, 640,000 and 80,000 samples. Input up to 640,000
  // samples stays whole, and each cut of longer input lies within 80,000 samples before a
  // 480,000-sample mark.
  return LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, kRate);
}

// Segments in order, each starting where the one before ended, from 0 to `count`.
void expectTiling(const std::vector<Segment>& segments, std::size_t count) {
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().start, 0u);
  EXPECT_EQ(segments.back().end, count);
  for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_EQ(segments[i].start, segments[i - 1].end) << i;
}

TEST(LFM3AudioBackendTest, RawValuesAreExact) {
  EXPECT_EQ(LFM3AudioBackend::fromRawValue("coreml"), LFM3AudioBackend(LFM3AudioBackend::coreML));
  EXPECT_EQ(LFM3AudioBackend::fromRawValue("coreai"), LFM3AudioBackend(LFM3AudioBackend::coreAI));
  // Matching is case-sensitive, and the empty string maps to no backend.
  EXPECT_EQ(LFM3AudioBackend::fromRawValue("CoreML"), std::nullopt);
  EXPECT_EQ(LFM3AudioBackend::fromRawValue(""), std::nullopt);
  ASSERT_EQ(LFM3AudioBackend::allCases().size(), 2u);
  EXPECT_EQ(LFM3AudioBackend::allCases()[0], LFM3AudioBackend::coreML);
  EXPECT_EQ(LFM3AudioBackend::allCases()[1], LFM3AudioBackend::coreAI);
}

TEST(LFM3AudioErrorTest, DescriptionsAndCachePreservation) {
  struct Case {
    const char* name;
    LFM3AudioError error;
    LFM3AudioError::Case errorCase;
    std::string description;
    bool preservesCache;
  };
  const std::string coreAI = "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
  // Free space is shown in whole decimal gigabytes, rounded down: 12,345,678,901 bytes shows as 12
  // GB and 999,999,999 bytes as 0 GB. Only the lowDiskSpace cases preserve the model cache.
  const Case cases[] = {
      {"unsupportedPlatform", LFM3AudioError::unsupportedPlatform(coreAI), LFM3AudioError::Case::unsupportedPlatform,
       coreAI, false},
      {"modelNotFound", LFM3AudioError::modelNotFound("config.json"), LFM3AudioError::Case::modelNotFound,
       "LFM3-Audio model not found: config.json", false},
      {"invalidModel", LFM3AudioError::invalidModel("missing tensor x"), LFM3AudioError::Case::invalidModel,
       "Invalid LFM3-Audio model: missing tensor x", false},
      {"contextFull", LFM3AudioError::contextFull(4097, 4096), LFM3AudioError::Case::contextFull,
       "LFM3-Audio context full: 4097 positions needed, 4096 available", false},
      {"processingFailed", LFM3AudioError::processingFailed("head"), LFM3AudioError::Case::processingFailed,
       "LFM3-Audio processing failed: head", false},
      {"lowDiskSpace", LFM3AudioError::lowDiskSpace(12'345'678'901, "load failed"),
       LFM3AudioError::Case::lowDiskSpace,
       "LFM3-Audio failed to load with 12 GB free disk; preparing the compiled models likely ran out of space "
       "mid-load. Free at least 30 GB and retry: load failed",
       true},
      {"lowDiskSpaceBelowOneGigabyte", LFM3AudioError::lowDiskSpace(999'999'999, "x"),
       LFM3AudioError::Case::lowDiskSpace,
       "LFM3-Audio failed to load with 0 GB free disk; preparing the compiled models likely ran out of space "
       "mid-load. Free at least 30 GB and retry: x",
       true},
      {"speechNotLoaded", LFM3AudioError::speechNotLoaded(), LFM3AudioError::Case::speechNotLoaded,
       "LFM3-Audio speech models are not loaded (load with includeSpeech: true)", false},
      {"liveSessionActive", LFM3AudioError::liveSessionActive(), LFM3AudioError::Case::liveSessionActive,
       "A LFM3-Audio live transcription session is active; finish it first", false},
      {"noLiveSession", LFM3AudioError::noLiveSession(), LFM3AudioError::Case::noLiveSession,
       "No LFM3-Audio live transcription session; call startLiveTranscription() first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorCase(), c.errorCase);
    EXPECT_EQ(c.error.description(), c.description);
    // what() returns the same text as description().
    EXPECT_STREQ(c.error.what(), c.description.c_str());
    EXPECT_EQ(c.error.domain(), LFM3AudioError::kDomain);
    EXPECT_EQ(c.error.typeName(), "LFM3AudioError");
    // What model delivery sees when it catches the error as a cache-preserving one.
    const ModelCachePreservingError& marker = c.error;
    EXPECT_EQ(marker.preservesModelCache(), c.preservesCache);
  }
  // The raw byte count is kept alongside the rounded figure in the text.
  EXPECT_EQ(LFM3AudioError::lowDiskSpace(12'345'678'901, "x").freeBytes(), 12'345'678'901);
  EXPECT_EQ(LFM3AudioError::contextFull(4097, 4096).needed(), 4097);
}

TEST(LFM3AudioErrorTest, CaughtAsThePlatformErrorBase) {
  try {
    throw LFM3AudioError::invalidModel("x");
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.description(), "Invalid LFM3-Audio model: x");
    // The same object is also a ModelCachePreservingError, so it can be caught through either
    // base.
    EXPECT_NE(dynamic_cast<const ModelCachePreservingError*>(&error), nullptr);
  }
}

TEST(LFM3AudioComputeUnitsTest, Defaults) {
  const LFM3AudioComputeUnits units = LFM3AudioComputeUnits::default_();
  EXPECT_EQ(units.languageModel, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(units.offlineEncoder, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(units.liveEncoder, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(units.depthDecoder, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(units.codec, MLComputeUnits::cpuAndNeuralEngine);
}

TEST(LFM3AudioTranscriptionTest, RtfxIsZeroWithoutProcessingTime) {
  // A zero or negative third field gives 0 instead of dividing by it; with 2.5, the second field
  // 10 gives 10 / 2.5 = 4.
  EXPECT_EQ((LFM3AudioTranscription{"a", 10, 0, 1}).rtfx(), 0);
  EXPECT_EQ((LFM3AudioTranscription{"a", 10, -1, 1}).rtfx(), 0);
  EXPECT_DOUBLE_EQ((LFM3AudioTranscription{"a", 10, 2.5, 1}).rtfx(), 4);
}

TEST(LFM3AudioConfigTest, Constants) {
  EXPECT_EQ(LFM3AudioConfig::offlineEncoderTokens(), (std::vector<int>{96, 375}));
  EXPECT_EQ(LFM3AudioConfig::deferredPrefillRows(), (std::set<int>{13, 16}));
  EXPECT_EQ(LFM3AudioConfig::Token::placeholders(), (std::set<std::int32_t>{125031, 125032}));
  EXPECT_EQ(LFM3AudioConfig::Token::eos(), (std::set<std::int32_t>{124900, 125014}));
}

TEST(LFM3AudioConfigTest, AsrPromptWrapsTheInstruction) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    const char* instruction;
  };
  const Case cases[] = {
      {"none", std::nullopt, "Perform ASR."},
      {"japanese", "Japanese", "Perform ASR in Japanese."},
      {"empty", "", "Perform ASR in ."},
      {"kept as passed", "日本語 ", "Perform ASR in 日本語 ."},
  };
  // The language goes in verbatim, so an empty string or a trailing space shows up in the
  // instruction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prompt = LFM3AudioConfig::asrPrompt(c.language);
    EXPECT_EQ(prompt.prefix, std::string("<|startoftext|><|im_start|>system\n") + c.instruction +
                                 "<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(prompt.suffix, "<|im_end|>\n<|im_start|>assistant\n");
  }
}

TEST(LFM3AudioConfigTest, ShortInputStaysWhole) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::size_t segments;
  };
  // 640,000 samples is the longest input left whole; one more sample makes two segments, and empty
  // input still yields one empty segment.
  const Case cases[] = {
      {"empty", 0, 1},
      {"one hard segment", 480'000, 1},
      {"single pass exactly", 640'000, 1},
      {"one past single pass", 640'001, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> samples = std::vector<float>(c.samples, 0.25f);
    const auto segments = split(samples);
    ASSERT_EQ(segments.size(), c.segments);
    expectTiling(segments, c.samples);
  }
}

TEST(LFM3AudioConfigTest, FirstCutOfJustTooLongInputLiesInTheSearchRange) {
  // A fixed seed keeps this noise, and so the chosen cut, the same on every run.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> samples(640'001);
  for (float& sample : samples) sample = noise(random);
  const auto segments = split(samples);
  ASSERT_EQ(segments.size(), 2u);
  // The cut is the centre of a 320-sample window starting between 400,000 and 479,680, so it falls
  // between 400,160 and 479,840.
  EXPECT_GE(segments[0].end, 400'160u);
  EXPECT_LE(segments[0].end, 479'840u);
}

TEST(LFM3AudioConfigTest, CutsInTheMiddleOfTheQuietestWindow) {
  std::vector<float> samples(700'000, 0.5f);
  // A quiet window of 320 samples starting at 450,000: the cut lands 160 samples into it.
  std::fill(samples.begin() + 450'000, samples.begin() + 450'320, 0.0f);
  // The window from 450,000 to 450,320 is the quietest, and its centre is 450,000 + 160.
  EXPECT_EQ(split(samples).front().end, 450'160u);
  // Digital silence everywhere: the earliest window of the search wins.
  EXPECT_EQ(split(std::vector<float>(700'000, 0.0f)).front().end, 400'160u);
  // A quiet window as late as it can be: it ends at the hard end.
  std::vector<float> late(700'000, 0.5f);
  // 479,680 is the last start the search allows, since 479,680 + 320 = 480,000.
  std::fill(late.begin() + 479'680, late.begin() + 480'000, 0.0f);
  // The cut at 479,680 + 160 = 479,840 is the same upper bound the random test checks.
  EXPECT_EQ(split(late).front().end, 479'840u);
}

TEST(LFM3AudioConfigTest, EverySegmentMovesForward) {
  // 50 samples per second: a window of one sample, a search as long as the segment. The quietest
  // window of silence is the first one, which would put the cut on the segment's start.
  const std::vector<float> silence(120, 0.0f);
  // At a rate of 50, the arguments give a 50-sample hard length, no single-pass allowance and a
  // 50-sample search.
  const auto segments = LFM3AudioConfig::splitLongAudio(silence, 1, 0, 1, 50);
  expectTiling(segments, silence.size());
  // 71 non-empty segments that sum to 120, with the last holding 50, leave 70 segments of exactly
  // one sample, so each forced cut advances by one sample.
  ASSERT_EQ(segments.size(), 71u);
  for (const Segment& segment : segments) EXPECT_GT(segment.count(), 0u);
  EXPECT_EQ(segments.back().count(), 50u);
}

TEST(LFM3AudioConfigTest, RandomHoursTileWithinBounds) {
  // A fresh seed each run, traced so that a failing run can be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Between one and three hours of audio at 16 kHz.
  const std::size_t count = std::uniform_int_distribution<std::size_t>(3600u * kRate, 3u * 3600u * kRate)(random);
  std::vector<float> samples(count);
  // Noise whose loudness drifts, so that quiet windows turn up anywhere in the search range.
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // Loudness is fixed for each 4000-sample block (a quarter second) and redrawn for the next one,
  // so quiet stretches fall at random places.
  for (std::size_t i = 0; i < count; i += 4000) {
    const float scale = level(random);
    for (std::size_t j = i; j < std::min(count, i + 4000); ++j) samples[j] = noise(random) * scale;
  }
  const auto segments = split(samples);
  expectTiling(segments, count);
  const std::size_t hard = 480'000, reach = 80'000, window = 320;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // A non-final segment holds from 480,000 − 80,000 + 160 = 400,160 up to 480,000 − 160 =
    // 479,840 samples.
    ASSERT_GE(segments[i].count(), hard - reach + window / 2) << i;
    ASSERT_LE(segments[i].count(), hard - window / 2) << i;
  }
  // The remainder is at most one hard length, not the longer single-pass length.
  EXPECT_LE(segments.back().count(), hard);
}

// The real host, with a volume reading that answers from the test.
class DiskHost : public platform::HostEnvironment {
 public:
  explicit DiskHost(std::optional<std::int64_t> bytes) : bytes_(bytes) {}
  std::optional<std::int64_t> availableCapacity(const std::filesystem::path& path) const override {
    // Recording the path from a const override is why asked is mutable.
    asked = path;
    return bytes_;
  }
  mutable std::filesystem::path asked;

 private:
  std::optional<std::int64_t> bytes_;
};

TEST(LFM3AudioConfigTest, FreeDiskBytesFollowsTheHost) {
  testsupport::TemporaryFolder folder;
  const testsupport::ScopedVariable caches("XDG_CACHE_HOME", folder.path().string());
  for (const std::optional<std::int64_t> bytes : {std::optional<std::int64_t>(12'345'678'901), std::optional<std::int64_t>()}) {
    auto host = std::make_shared<DiskHost>(bytes);
    // replace installs the fake and returns the host it displaced, which is put back right after
    // the query.
    const auto previous = platform::HostEnvironment::replace(host);
    // The host's answer, a count or nullopt, comes back unchanged.
    EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), bytes);
    platform::HostEnvironment::replace(previous);
    // With XDG_CACHE_HOME set, the folder asked about is that variable's value itself.
    EXPECT_EQ(host->asked, folder.path());
  }
}

TEST(LFM3AudioConfigTest, FreeDiskBytesReadsTheCachesVolume) {
  testsupport::TemporaryFolder folder;
  {
    // A caches folder nobody has made yet is read from the volume it would be made on.
    const testsupport::ScopedVariable caches("XDG_CACHE_HOME", (folder / "not-yet/cache").string());
    // The real host must still answer for a folder that does not exist yet.
    const auto bytes = LFM3AudioConfig::freeDiskBytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 0);
  }
  {
    // Without XDG_CACHE_HOME the home folder's .cache is read.
    const testsupport::ScopedVariable caches("XDG_CACHE_HOME", std::nullopt);
    const testsupport::ScopedVariable home("HOME", folder.path().string());
    auto host = std::make_shared<DiskHost>(1);
    const auto previous = platform::HostEnvironment::replace(host);
    LFM3AudioConfig::freeDiskBytes();
    platform::HostEnvironment::replace(previous);
    // Without XDG_CACHE_HOME, the path is HOME followed by .cache.
    EXPECT_EQ(host->asked, folder / ".cache");
  }
  // The restored host answers nullopt for an empty path.
  EXPECT_EQ(platform::HostEnvironment::current()->availableCapacity(""), std::nullopt);
}

}  // namespace
}  // namespace tesselaudio
