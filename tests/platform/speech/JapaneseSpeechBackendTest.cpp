/*
 * Exercises the Japanese speech backend on a model set that Stand writes into the fixture's folder
 * before every test. The tests check which locale and audio format the backend offers and when the
 * set counts as installed. They also check how a set that lacks its networks, or holds a damaged
 * one, is handled, and how live transcription cuts final results into sentences. The said helper
 * turns results into timed sentences through the live transcriber's splitter, and requestCount
 * from the fixture shows whether any request went out.
 */
#include "platform/speech/JapaneseSpeechBackend.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DevadEvev/LiveTranscriber.h"
#include "platform/speech/SpeechError.h"
#include "platform/sys/StandardPaths.h"
#include "tests/platform/speech/JapaneseBackendFixture.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Options = SpeechTranscriber::Options;

// The token pieces of one spoken sentence each. The tests expect them joined without the leading
// word marker, as はいー。 and そうです？.
const std::vector<std::string> kYes = {"\u2581はい", "ー", "。"};
const std::vector<std::string> kQuestion = {"\u2581そう", "です", "？"};

class JapaneseSpeechBackendTest : public testsupport::JapaneseBackendFixture {
 protected:
  void SetUp() override {
    JapaneseBackendFixture::SetUp();
    Stand::write(modelFolder());
  }

  // The final results as (text, start, end).
  struct Said {
    std::string text;
    double start;
    double end;
  };
  // The sentences of the final results, as the live recogniser cuts them.
  static std::vector<Said> said(const std::vector<Result>& results) {
    std::vector<Said> out;
    for (const auto& result : finals(results)) {
      for (const auto& sentence : devadevev::LiveTranscriber::sentences(result.text)) {
        out.push_back({sentence.text, sentence.start.value_or(NAN), sentence.end.value_or(NAN)});
      }
    }
    return out;
  }

  static std::vector<fs::path> temporaryFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(StandardPaths::temporaryDirectory())) files.push_back(entry.path());
    return files;
  }
};

TEST_F(JapaneseSpeechBackendTest, OffersJapaneseOnly) {
  EXPECT_EQ(backend_->supportedLocale("ja-JP"), "ja-JP");
  EXPECT_EQ(backend_->supportedLocale("en-US"), std::nullopt);
  EXPECT_EQ(backend_->bestAvailableAudioFormat("ja-JP", Options::finalWithAudioTimeRange()),
            AudioFormat::float32(16000, 1));
  EXPECT_EQ(backend_->bestAvailableAudioFormat("en-US", Options::finalWithAudioTimeRange()), std::nullopt);
  EXPECT_FALSE(backend_->assetsInstalled("en-US"));
}

TEST_F(JapaneseSpeechBackendTest, CompleteSetLoadsWithoutNetwork) {
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP"));
  // Loaded once: the files may go now.
  fs::remove_all(modelFolder());
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP"));
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(JapaneseSpeechBackendTest, IncompleteSetIsNotInstalledUntilItIsPlaced) {
  fs::remove(modelFolder() / "vocab.json");
  EXPECT_FALSE(backend_->assetsInstalled("ja-JP"));
  // Rewriting the set turns the answer to true, so an earlier false is not kept.
  Stand::write(modelFolder());
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP"));
}

TEST_F(JapaneseSpeechBackendTest, BundlesWithoutNetworkAreUnsupportedAndStay) {
  Stand::dropNetworks(modelFolder());
  // Two attempts show that the refusal repeats each time, while the files stay in place and
  // nothing is requested.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      backend_->assetsInstalled("ja-JP");
      ADD_FAILURE() << "no error";
    } catch (const SpeechError& error) {
      EXPECT_EQ(error.code(), SpeechError::unsupportedLocale);
    }
  }
  EXPECT_TRUE(fs::exists(modelFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(JapaneseSpeechBackendTest, DamagedNetworkIsFetchedAgainOnceAndRuns) {
  useHub();
  Stand::publish(hub_);
  // Overwriting the network file with text makes the backend request it from the hub, as the
  // request count shows, and the fetched set then transcribes.
  std::ofstream(modelFolder() / "Encoder.mlmodelc" / "model.onnx", std::ios::binary | std::ios::trunc) << "damaged";
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP"));
  EXPECT_GT(requestCount(), 0u);
  const auto results = analyse(inputsOf(Stand::audio({kYes}, 10, 20)), Options::finalWithAudioTimeRange());
  ASSERT_EQ(said(results).size(), 1u);
  EXPECT_EQ(said(results)[0].text, "はいー。");
}

TEST_F(JapaneseSpeechBackendTest, LiveSentencesSettleOneFinalResultEach) {
  // 40 s: a sentence every 2.4 s.
  std::vector<std::vector<std::string>> sentences;
  for (int i = 0; i < 16; ++i) sentences.push_back(i % 2 ? kQuestion : kYes);
  const auto audio = Stand::audio(sentences, 10, 27);
  const auto results = analyse(inputsOf(audio), Options::timeIndexedProgressiveTranscription());

  const auto finalResults = said(results);
  // There is exactly one final sentence per spoken one, so settling neither repeats nor merges
  // them.
  ASSERT_EQ(finalResults.size(), sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    SCOPED_TRACE(i);
    // Sentence i starts at (10 + 30i) × 0.08 s. For example, sentence 1 starts at 3.2 s and ends
    // about 0.24 s later, at 3.44 s.
    const double start = (10 + 30.0 * static_cast<double>(i)) * 0.08;
    EXPECT_EQ(finalResults[i].text, i % 2 ? "そうです？" : "はいー。");
    EXPECT_NEAR(finalResults[i].start, start, 0.1);
    EXPECT_NEAR(finalResults[i].end, start + 0.24, 0.1);
  }
  EXPECT_GT(results.size(), finals(results).size());  // volatile results came too
}
}  // namespace
}  // namespace platform
