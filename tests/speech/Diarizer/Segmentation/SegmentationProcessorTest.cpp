/*
 * Tests SegmentationProcessor::getSegments and its two powerset conversions. getSegments feeds a
 * chunk of audio to a model and turns each frame's highest of seven class scores into a 0/1
 * activity per local speaker. The echo models used here read their scores back from the audio
 * starting at a given sample offset, and audioWithScores writes them there. The tests cover the
 * class-to-speaker table, zero padding of short slices, refused output shapes and names, NaN
 * handling, and agreement between the aligned and list conversions on random scores.
 */
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "tests/support/DiarizerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using testsupport::kDiarizerChunkSamples;
using testsupport::kSegmentationClasses;
using testsupport::kSegmentationFrames;
using Frame = std::vector<float>;
using ClassScores = std::array<float, 7>;

class SegmentationProcessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<const platform::MLModel> load(const testsupport::ModelBuilder& builder) {
    // models_ numbers the subfolders, so several models in one test never share a bundle path.
    const auto folder = folder_ / std::to_string(models_++);
    return std::make_shared<const platform::MLModel>(builder.writeBundle(folder));
  }

  // A chunk whose samples from `offset` on read as the class scores of consecutive frames.
  static std::vector<float> audioWithScores(std::int64_t offset, const std::vector<ClassScores>& frames,
                                            std::size_t samples = kDiarizerChunkSamples) {
    std::vector<float> audio(samples, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      // Callers keep offset + 7 × frames.size() within samples; nothing here checks it.
      for (std::size_t c = 0; c < 7; ++c) audio[static_cast<std::size_t>(offset) + f * 7 + c] = frames[f][c];
    }
    return audio;
  }

  testsupport::TemporaryFolder folder_;
  int models_ = 0;
  SegmentationProcessor processor_;
};

TEST_F(SegmentationProcessorTest, BestClassOfEachFrameBecomesItsLocalSpeakers) {
  struct Case {
    const char* name;
    ClassScores scores;
    Frame activity;
  };
  const Case cases[] = {
      {"class 4: speakers 0 and 1", {0.1f, 0.2f, 0.1f, 0.0f, 0.9f, 0.3f, 0.2f}, {1, 1, 0}},
      {"class 0: nobody", {0.8f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 0}},
      {"class 6: speakers 1 and 2", {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {0, 1, 1}},
      {"class 1: speaker 0", {-1.0f, 2.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f}, {1, 0, 0}},
      {"class 3: speaker 2", {0, 0, 0, 5, 0, 0, 0}, {0, 0, 1}},
      {"class 5: speakers 0 and 2", {0, 0, 0, 0, 0, 3, 0}, {1, 0, 1}},
      {"tie of classes 2 and 5: the lower wins", {0.1f, 0.1f, 0.7f, 0.1f, 0.1f, 0.7f, 0.1f}, {0, 1, 0}},
  };
  std::vector<ClassScores> frames;
  for (const auto& c : cases) frames.push_back(c.scores);
  const std::int64_t offset = 7000;
  // The echo model is given the same offset, so its first frame reads the first case.
  const auto model = load(testsupport::echoSegmentationModel(offset));

  // The audio already has kDiarizerChunkSamples samples, so no padding is involved.
  const auto output = processor_.getSegments(audioWithScores(offset, frames), *model, kDiarizerChunkSamples);

  ASSERT_EQ(output.segments.size(), 1u);
  ASSERT_EQ(output.segments[0].size(), static_cast<std::size_t>(kSegmentationFrames));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(output.segments[0][i], cases[i].activity);
  }
  // Frames of equal (zero) scores read class 0.
  EXPECT_EQ(output.segments[0].back(), (Frame{0, 0, 0}));
  ASSERT_NE(output.featureProvider, nullptr);
  // The raw "segments" output stays available through the feature provider, shaped [1, 589, 7].
  const auto segments = output.featureProvider->featureValue("segments");
  ASSERT_NE(segments, nullptr);
  EXPECT_EQ(segments->multiArrayValue()->shape(), (std::vector<std::int64_t>{1, 589, 7}));
}

TEST_F(SegmentationProcessorTest, ShortSliceIsZeroPadded) {
  // Frames 0 to 9 come from before sample 80,000, frames 10 on from after it.
  const std::int64_t offset = 80000 - 10 * 7;
  const ClassScores class4{0, 0, 0, 0, 1, 0, 0};
  // The buffer holds the pattern past the slice too: only the slice may reach the model.
  const auto buffer = audioWithScores(offset, std::vector<ClassScores>(kSegmentationFrames, class4));
  const auto model = load(testsupport::echoSegmentationModel(offset));

  // Only the first 80,000 samples are passed; the rest of the chunk is zero padding, and all-zero
  // frames read as class 0.
  const auto output = processor_.getSegments(std::span(buffer).first(80000), *model, kDiarizerChunkSamples);

  const auto& frames = output.segments.at(0);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    // Class 4 gives speakers 0 and 1 for the ten frames inside the slice.
    EXPECT_EQ(frames[f], (f < 10 ? Frame{1, 1, 0} : Frame{0, 0, 0}));
  }
}

TEST_F(SegmentationProcessorTest, MissingSegmentsOutputFails) {
  // The model's output is named "logits", so no "segments" feature exists.
  const auto model = load(testsupport::echoSegmentationModel(0, {1, 589, 7}, "logits"));
  try {
    processor_.getSegments(std::vector<float>(kDiarizerChunkSamples, 0.0f), *model, kDiarizerChunkSamples);
    FAIL() << "expected processingFailed";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.errorCode(), DiarizerError::Code::processingFailed);
    EXPECT_EQ(error.description(), "Processing failed: Missing segments output from segmentation model");
  }
}

TEST_F(SegmentationProcessorTest, OutputsOutsideThePowersetDesignAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
  };
  const Case cases[] = {
      {"one dimension", {4123}},
      {"no frames", {1, 0, 7}},
      {"eight classes", {1, 589, 8}},
  };
  // Scores that peak at a class beyond 6 if a frame of eight were read.
  std::vector<float> audio(kDiarizerChunkSamples, 0.0f);
  for (std::size_t i = 7; i < audio.size(); i += 8) audio[i] = 1.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = load(testsupport::echoSegmentationModel(0, c.shape));
    try {
      processor_.getSegments(audio, *model, kDiarizerChunkSamples);
      ADD_FAILURE() << "expected processingFailed";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.errorCode(), DiarizerError::Code::processingFailed);
    }
  }
}

// NaN ranks below every score, in the model's output and in both conversions alike; a frame of NaN
// alone names no class and is the engine's error.
TEST_F(SegmentationProcessorTest, NaNScoresNeverWinAndAFrameWithoutANumberIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ClassScores nanSilence{nan, 0, 0.5f, 0, 0, 0, 0};
  const ClassScores allNaN{nan, nan, nan, nan, nan, nan, nan};
  const auto model = load(testsupport::echoSegmentationModel(0));

  const auto output = processor_.getSegments(audioWithScores(0, {nanSilence}), *model, kDiarizerChunkSamples);
  // Class 0 is NaN and class 2 leads at 0.5, so speaker 1 alone is active.
  EXPECT_EQ(output.segments.at(0).at(0), (Frame{0, 1, 0}));

  const std::string noNumber = "Processing failed: Model output \"segments\" holds no number in a row of 7 scores";
  try {
    processor_.getSegments(audioWithScores(0, {nanSilence, allNaN}), *model, kDiarizerChunkSamples);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.description(), noNumber);
  }
  // The same two frames go straight to both conversions, which must fail with the same message as
  // getSegments.
  const SegmentationProcessor::Scores scores{{Frame(nanSilence.begin(), nanSilence.end()),
                                              Frame(allNaN.begin(), allNaN.end())}};
  for (const bool optimized : {true, false}) {
    SCOPED_TRACE(optimized ? "aligned" : "lists");
    try {
      optimized ? processor_.powersetConversionOptimized(scores) : processor_.powersetConversionFallback(scores);
      ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.description(), noNumber);
    }
  }
}

// Further axes of 1 read as rank three; an empty one leaves nothing to read.
TEST_F(SegmentationProcessorTest, FurtherAxesOfOneReadAsRankThreeAndEmptyOnesAreRefused) {
  const ClassScores class4{0, 0, 0, 0, 1, 0, 0};
  const auto audio = audioWithScores(0, std::vector<ClassScores>(kSegmentationFrames, class4));
  const auto rankFour = load(testsupport::echoSegmentationModel(0, {1, kSegmentationFrames, kSegmentationClasses, 1}));
  // A trailing axis of 1 leaves [1, 589, 7], and class 4 gives speakers 0 and 1 in every frame.
  const auto output = processor_.getSegments(audio, *rankFour, kDiarizerChunkSamples);
  EXPECT_EQ(output.segments.at(0), std::vector<Frame>(kSegmentationFrames, Frame{1, 1, 0}));

  const auto empty = load(testsupport::echoSegmentationModel(0, {1, kSegmentationFrames, kSegmentationClasses, 0}));
  try {
    processor_.getSegments(audio, *empty, kDiarizerChunkSamples);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    // The message gives the output's type and shape and the smallest shape the read accepts.
    EXPECT_EQ(error.description(),
              "Processing failed: Model output \"segments\" is float32 [1, 589, 7, 0]; the read needs float32 or "
              "float16 or float64 of at least [1, 1, 1]");
  }
}

TEST_F(SegmentationProcessorTest, PredictionErrorPassesUnchanged) {
  const auto model = load(testsupport::failingSegmentationModel());
  // The model's own MLModelError reaches the caller instead of being turned into a DiarizerError.
  EXPECT_THROW(processor_.getSegments(std::vector<float>(kDiarizerChunkSamples, 0.0f), *model,
                                      kDiarizerChunkSamples),
               platform::MLModelError);
}

TEST_F(SegmentationProcessorTest, AlignedAndListConversionsAgree) {
  const unsigned seed = 589;
  // The seed is fixed and printed so that a failing case can be rebuilt.
  std::printf("SegmentationProcessorTest seed: %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> score(-4.0f, 4.0f);
  // Coarse values as well, so that ties between classes occur.
  std::uniform_int_distribution<int> coarse(0, 2);
  // Three batches of 589 seven-class frames: batch 1 draws the integers 0 to 2 so ties are common,
  // and the others draw floats in [-4, 4).
  SegmentationProcessor::Scores scores(3, std::vector<Frame>(kSegmentationFrames, Frame(7)));
  for (std::size_t b = 0; b < scores.size(); ++b) {
    for (auto& frame : scores[b]) {
      for (float& value : frame) value = b == 1 ? static_cast<float>(coarse(random)) : score(random);
    }
  }
  // A frame of fewer classes and one without scores.
  scores[2][5] = {0.1f, 0.3f};
  scores[2][6] = {};

  const auto optimized = processor_.powersetConversionOptimized(scores);
  const auto fallback = processor_.powersetConversionFallback(scores);
  EXPECT_EQ(optimized, fallback);
  ASSERT_EQ(optimized.size(), 3u);
  // The two-class frame (0.1, 0.3) picks class 1, speaker 0; the empty frame is nobody.
  EXPECT_EQ(optimized[2][5], (Frame{1, 0, 0}));
  EXPECT_EQ(optimized[2][6], (Frame{0, 0, 0}));
}

TEST_F(SegmentationProcessorTest, ConversionsRefuseScoresOutsideTheDesign) {
  struct Case {
    const char* name;
    SegmentationProcessor::Scores scores;
  };
  const Case cases[] = {
      {"no batch", {}},
      {"batches of unequal length", {{Frame(7), Frame(7)}, {Frame(7)}}},
      {"a frame of eight classes", {{Frame(7), Frame{0, 0, 0, 0, 0, 0, 0, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(processor_.powersetConversionOptimized(c.scores), DiarizerError);
    EXPECT_THROW(processor_.powersetConversionFallback(c.scores), DiarizerError);
  }
}

}  // namespace
}  // namespace tesselaudio
