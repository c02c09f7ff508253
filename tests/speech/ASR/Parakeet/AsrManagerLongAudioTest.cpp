#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/ASR/Parakeet/SlidingWindow/TDT/LongAudioFixture.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

// The recogniser's long road end to end: a 40 s recording of level-coded speech through the file
// entry (a disk-backed source, for a file above the streaming threshold) and as a sample array.
class AsrManagerLongAudioTest : public LongAudioFixture {
 protected:
  // A word every 1.2 s, some with a continuation or a full stop, and a breath ending the speech.
  void SetUp() override {
    LongAudioFixture::SetUp();
    recogniser(AsrModelVersion::v3);
    const std::vector<std::string> cycle = {"\u2581Hello", "\u2581world", "\u2581go", "\u2581now"};
    for (std::int64_t k = 0; k < 32; ++k) {
      const std::int64_t frame = 10 + 15 * k;
      words_[frame] = cycle[static_cast<std::size_t>(k % 4)];
      if (k % 4 == 2) words_[frame + 1] = "ing";
      if (k % 8 == 7) words_[frame + 2] = ".";
    }
    samples_ = spoken(640000, words_, 495);
    for (const auto& [frame, word] : words_) {
      const std::string text = word.starts_with("\u2581") ? " " + word.substr(3) : word;
      expectedText_ += text;
      expectedFrames_.push_back(frame);
    }
    expectedText_.erase(0, 1);
  }

  // Every window reported once, in a count that every report agrees on.
  void expectOneReportPerWindow() const {
    ASSERT_FALSE(windows_.empty());
    std::set<std::int64_t> indices;
    for (const auto& window : windows_) {
      EXPECT_EQ(window.windowCount, std::ssize(windows_));
      indices.insert(window.index);
    }
    EXPECT_EQ(std::ssize(indices), std::ssize(windows_));
    EXPECT_GE(windows_.size(), 3u);
  }

  std::map<std::int64_t, std::string> words_;
  std::vector<float> samples_;
  std::string expectedText_;
  std::vector<std::int64_t> expectedFrames_;
};

TEST_F(AsrManagerLongAudioTest, FileAndSampleArrayGiveTheSameResult) {
  const auto file = folder_.path() / "talk.wav";
  testsupport::writeEncoded(file, 16000, {samples_}, "pcm_s16le");

  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "DualDecode" : "Windowed");
    ASRConfig config;
    config.dualDecodeArbitration = dual;
    const auto manager = recogniser(AsrModelVersion::v3, config);

    windows_.clear();
    TdtDecoderState state(2);
    const ASRResult fromFile = manager->transcribe(file, state);
    EXPECT_EQ(fromFile.text, expectedText_);
    EXPECT_EQ(startFrames(fromFile), expectedFrames_);
    EXPECT_DOUBLE_EQ(fromFile.duration, 40.0);
    expectOneReportPerWindow();

    windows_.clear();
    const ASRResult fromSamples = manager->transcribe(samples_, state);
    EXPECT_EQ(fromSamples.text, fromFile.text);
    EXPECT_EQ(fromSamples.tokenTimings, fromFile.tokenTimings);
    EXPECT_EQ(fromSamples.confidence, fromFile.confidence);
    expectOneReportPerWindow();
  }
}

// The seam tables are those of the installed vocabulary, shared by worker clones, and a newly
// installed set brings its own.
TEST_F(AsrManagerLongAudioTest, SeamTablesFollowTheInstalledSet) {
  const auto manager = recogniser(AsrModelVersion::v3);
  const auto vocabulary = manager->vocabulary();
  const auto tables = manager->seamVocabulary();
  EXPECT_EQ(*tables->vocabulary, vocabulary);
  EXPECT_EQ(tables->spliceSafeTokenIds, ChunkProcessor::spliceSafeTokenIds(vocabulary));
  EXPECT_EQ(tables->caseVariantIds, ChunkProcessor::caseVariantCanonicalIds(vocabulary));
  ASSERT_TRUE(tables->caseVariantIds.has_value());
  EXPECT_EQ(manager->makeWorkerClone()->seamVocabulary(), tables);

  // A set without the "\u2581The" variants.
  manager->loadModels(load(AsrModelVersion::v3));
  const auto reloaded = manager->seamVocabulary();
  EXPECT_EQ(*reloaded->vocabulary, manager->vocabulary());
  EXPECT_NE(*reloaded->vocabulary, vocabulary);
  EXPECT_EQ(reloaded->caseVariantIds, std::nullopt);
}

}  // namespace
}  // namespace tesselaudio
