/*
 * Tests of the Japanese speech backend, run through a shared fixture that writes a complete model
 * set into the model folder before each test. They check which locale and audio format are
 * offered, when a set counts as installed with or without its network files, how sets that cannot
 * run or are damaged are treated, and the live and file recognition roads. `said` reduces the
 * analyser's results to the final sentences, with start and end, as the live recogniser cuts them.
 * Most of them compare those sentences with the places the test audio was built with. Several then
 * check that the platform's temporary directory is left empty.
 */
#include "DevadEvev/JapaneseSpeechBackend.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DevadEvev/LiveTranscriber.h"
#include "platform/speech/SpeechError.h"
#include "platform/sys/StandardPaths.h"
#include "speech/Shared/Download/ModelCache.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ScopedVariable.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using platform::AnalyzerInput;
using platform::AudioFormat;
using platform::Channel;
using platform::SpeechAnalyzer;
using platform::SpeechError;
using platform::SpeechTranscriber;
namespace StandardPaths = platform::StandardPaths;
using Options = SpeechTranscriber::Options;

const std::vector<std::string> kYes = {"\u2581はい", "ー", "。"};
const std::vector<std::string> kQuestion = {"\u2581そう", "です", "？"};

class JapaneseSpeechBackendTest : public testsupport::JapaneseBackendFixture {
 protected:
  // Declared before `tmpdir_`, so the folder exists when TMPDIR is set and, since members are
  // destroyed in reverse order, TMPDIR is restored before the folder goes.
  testsupport::TemporaryFolder temporary_;
  testsupport::ScopedVariable tmpdir_{"TMPDIR", temporary_.path().string()};

  // The base SetUp runs first; only then is the complete set written, so every test begins with it
  // and removes or damages parts of it as it needs.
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
    // Missing times become NaN, so any EXPECT_NEAR on a sentence without a time fails instead of
    // passing on a default.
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
  EXPECT_FALSE(backend_->assetsInstalled("en-US", {}));
}

TEST_F(JapaneseSpeechBackendTest, CompleteSetLoadsWithoutNetwork) {
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP", {}));
  // Loaded once: the files may go now.
  fs::remove_all(modelFolder());
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP", {}));
  // The fixture's request count stays at zero: a complete placed set is loaded without asking the
  // hub for anything.
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(JapaneseSpeechBackendTest, IncompleteSetIsNotInstalledUntilItIsPlaced) {
  fs::remove(modelFolder() / "vocab.json");
  EXPECT_FALSE(backend_->assetsInstalled("ja-JP", {}));
  Stand::write(modelFolder());
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP", {}));
}

TEST_F(JapaneseSpeechBackendTest, BundlesWithoutNetworkAreNotInstalledAndStay) {
  Stand::dropNetworks(modelFolder());
  // Asked twice, to show that a refused set stays refused and that the first check neither deletes
  // nor replaces the bundles, as the following checks confirm.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(backend_->assetsInstalled("ja-JP", {}));
  }
  EXPECT_TRUE(fs::exists(modelFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(requestCount(), 0u);
}

// A set with an operator the runtime lacks was already fetched again by model delivery and is not
// tried again, not even once a good set is placed.
TEST_F(JapaneseSpeechBackendTest, SetWithAnOperatorTheRuntimeLacksIsNotTriedAgain) {
  useHub();
  Stand::publish(hub_);
  testsupport::ModelBuilder joint("Jointerv2");
  joint.input("x", testsupport::ElementType::float32, {1})
      .output("y", testsupport::ElementType::float32, {1})
      .node("NoSuchOperator", {"x"}, {"y"});
  fs::remove_all(modelFolder() / "Jointerv2.mlmodelc");
  joint.writeBundle(modelFolder());
  // True only when the step throws SpeechError with unsupportedLocale; false when it returns, and
  // any other exception leaves the lambda.
  const auto cannotRun = [&](const std::function<void()>& step) {
    try {
      step();
      return false;
    } catch (const SpeechError& error) {
      return error.code() == SpeechError::unsupportedLocale;
    }
  };
  EXPECT_TRUE(cannotRun([&] { backend_->assetsInstalled("ja-JP", {}); }));
  Stand::write(modelFolder());
  // Cleared so that the final count covers only the two checks and the install after the good set
  // is placed.
  hub_.clearRequests();
  EXPECT_TRUE(cannotRun([&] { backend_->assetsInstalled("ja-JP", {}); }));
  EXPECT_TRUE(cannotRun([&] { backend_->downloadAndInstall("ja-JP", {}); }));
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(JapaneseSpeechBackendTest, DamagedNetworkOfADownloadedSetIsFetchedAgainOnceAndRuns) {
  useHub();
  Stand::publish(hub_);
  // The download record marks the set as fetched from the hub; with the encoder's network
  // truncated to a few bytes, the check is expected to fetch again (requests above zero) and still
  // report the set as installed.
  tesselaudio::ModelCache::writeDownloadRecord(modelFolder(), "main");
  std::ofstream(modelFolder() / "Encoder.mlmodelc" / "model.onnx", std::ios::binary | std::ios::trunc) << "damaged";
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP", {}));
  EXPECT_GT(requestCount(), 0u);
  const auto results = analyse(inputsOf(Stand::audio({kYes}, 10, 20)), Options::finalWithAudioTimeRange());
  ASSERT_EQ(said(results).size(), 1u);
  EXPECT_EQ(said(results)[0].text, "はいー。");
}

// Cancelling amid decoding: the recognition has returned (it let go of its inputs) once
// cancelAndFinishNow returns, and the result stream ends without anything more.
TEST_F(JapaneseSpeechBackendTest, CancelReturnsOnceTheRecognitionHasStopped) {
  // The same cancel runs on both roads; reportsVolatileResults tells the live options from the
  // file options.
  for (const auto options : {Options::timeIndexedProgressiveTranscription(), Options::finalWithAudioTimeRange()}) {
    SCOPED_TRACE(options.reportsVolatileResults ? "live" : "file");
    auto transcriber = std::make_shared<SpeechTranscriber>("ja-JP", options);
    auto results = transcriber->results();
    SpeechAnalyzer analyzer(transcriber);
    analyzer.prepareToAnalyze(AudioFormat::float32(16000, 1));
    auto [sender, stream] = Channel<AnalyzerInput>::make();
    analyzer.start(std::move(stream));
    std::vector<std::vector<std::string>> sentences(40, kYes);
    // A start of its own makes each minute a stretch for the file road.
    for (double minute = 0; minute < 2; ++minute) {
      for (auto& input : inputsOf(Stand::audio(sentences, 10, 20), 60 * minute)) sender.send(std::move(input));
    }
    if (options.reportsVolatileResults) {
      // On the live road the test waits for a first result, so that the cancel falls while later
      // windows are still being decoded.
      ASSERT_TRUE(results.receive());
    }

    analyzer.cancelAndFinishNow();
    // Once cancelAndFinishNow has returned, the input channel refuses further buffers.
    EXPECT_FALSE(sender.send({bufferOf(std::vector<float>(1600, 0.0f)), std::nullopt}));
    // Drains whatever was already queued; the receive after it confirms that the stream has ended
    // for good.
    while (results.receive()) {
    }
    EXPECT_FALSE(results.receive());
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(JapaneseSpeechBackendTest, LiveSentencesSettleOneFinalResultEach) {
  // 40 s: a sentence every 2.4 s.
  std::vector<std::vector<std::string>> sentences;
  for (int i = 0; i < 16; ++i) sentences.push_back(i % 2 ? kQuestion : kYes);
  const auto audio = Stand::audio(sentences, 10, 27);
  const auto results = analyse(inputsOf(audio), Options::timeIndexedProgressiveTranscription());

  const auto finalResults = said(results);
  ASSERT_EQ(finalResults.size(), sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    SCOPED_TRACE(i);
    // Ten lead blocks of 0.08 s, then 30 blocks per sentence: sentence 3 starts at (10 + 90) ×
    // 0.08 = 8.0 s and ends three tokens later, at 8.24 s.
    const double start = (10 + 30.0 * static_cast<double>(i)) * 0.08;
    EXPECT_EQ(finalResults[i].text, i % 2 ? "そうです？" : "はいー。");
    EXPECT_NEAR(finalResults[i].start, start, 0.1);
    EXPECT_NEAR(finalResults[i].end, start + 0.24, 0.1);
  }
  // More results than finals shows that volatile results were reported between them.
  EXPECT_GT(results.size(), finals(results).size());  // volatile results came too
}

// Inputs that start elsewhere than the current end: a gap becomes silence, an overlap loses its
// first samples, so later sentences keep their places and times never run backwards.
TEST_F(JapaneseSpeechBackendTest, LiveInputStartTimesShapeTheTimeLine) {
  struct Case {
    const char* name;
    double secondStart;
    int secondLead;  // blocks of silence before the second input's sentence
    std::vector<double> starts;
  };
  // The first input lasts 2.64 s with its sentence at 0.8 s; the third follows the second.
  const Case cases[] = {
      {"gap", 6.0, 10, {0.8, 6.8, 6.0 + 2.64 + 0.8}},
      {"overlap", 1.0, 30, {0.8, 3.4, 1.0 + 4.24 + 0.8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = inputsOf(Stand::audio({kYes}, 10, 20));
    const auto second = inputsOf(Stand::audio({kQuestion}, c.secondLead, 20), c.secondStart);
    const auto third = inputsOf(Stand::audio({kYes}, 10, 20));
    inputs.insert(inputs.end(), second.begin(), second.end());
    inputs.insert(inputs.end(), third.begin(), third.end());

    const auto results = analyse(inputs, Options::timeIndexedProgressiveTranscription());
    const auto sentences = said(results);
    ASSERT_EQ(sentences.size(), c.starts.size());
    double last = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(sentences[i].start, c.starts[i], 0.1);
      EXPECT_GE(sentences[i].start, last);
      EXPECT_GE(sentences[i].end, sentences[i].start);
      last = sentences[i].end;
    }
  }
}

TEST_F(JapaneseSpeechBackendTest, FileStretchesAndBadInput) {
  const auto sentence = Stand::audio({kYes}, 10, 20);  // 2.64 s, the sentence at 0.8 s
  // NaN in silent blocks, clear of the one hop per block the stand-in encoder listens to.
  const auto addNaN = [](std::vector<float>& samples, std::size_t block) {
    // A block is 1280 samples (0.08 s at 16 kHz); the NaN fill covers the last 960 samples of the
    // block, e.g. samples 2880 to 3839 for block 2.
    std::fill_n(samples.begin() + static_cast<long>(block * 1280 + 320), 960, std::numeric_limits<float>::quiet_NaN());
  };
  std::vector<float> withNaN = Stand::audio({kYes, kQuestion}, 10, 20);
  addNaN(withNaN, 2);
  // 20 s: held beyond 15 s on disk, NaN there too.
  std::vector<float> longSpill = Stand::audio({kYes, kQuestion, kYes, kQuestion, kYes, kQuestion}, 10, 30);
  longSpill.resize(20 * 16000, 0.0f);
  // 20 × 16000 = 320000 samples; the NaN goes into block 16 × 16000 / 1280 = 200, at 16 s, inside
  // the part held on disk.
  addNaN(longSpill, 16 * 16000 / 1280);
  struct Case {
    const char* name;
    std::vector<AnalyzerInput> inputs;
    std::vector<std::pair<std::string, double>> expected;
  };
  const auto join = [](std::vector<std::vector<AnalyzerInput>> groups) {
    std::vector<AnalyzerInput> all;
    for (auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
  };
  const Case cases[] = {
      {"empty inputs", {{bufferOf({}), 3.0}, {nullptr, std::nullopt}, {bufferOf({}), std::nullopt}}, {}},
      {"stretch under 0.3 s", inputsOf(std::vector<float>(4000, 0.1f), 2.0), {}},
      {"two stretches", join({inputsOf(sentence, 10.0), inputsOf(sentence, 40.0)}),
       {{"はいー。", 10.8}, {"はいー。", 40.8}}},
      {"start going backwards", join({inputsOf(sentence, 5.0), inputsOf(sentence, 2.0)}),
       {{"はいー。", 5.8}, {"はいー。", 2.8}}},
      {"negative start", inputsOf(sentence, -4.0), {{"はいー。", 0.8}}},
      {"NaN samples", inputsOf(withNaN, 1.0), {{"はいー。", 1.8}, {"そうです？", 1.0 + 0.8 + 1.84}}},
      {"long stretch", inputsOf(longSpill, 0.0),
       {{"はいー。", 0.8}, {"そうです？", 0.8 + 2.64}, {"はいー。", 0.8 + 2 * 2.64}, {"そうです？", 0.8 + 3 * 2.64},
        {"はいー。", 0.8 + 4 * 2.64}, {"そうです？", 0.8 + 5 * 2.64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sentences = said(analyse(c.inputs, Options::finalWithAudioTimeRange()));
    ASSERT_EQ(sentences.size(), c.expected.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sentences[i].text, c.expected[i].first);
      EXPECT_NEAR(sentences[i].start, c.expected[i].second, 0.1);
      EXPECT_GE(sentences[i].end, sentences[i].start);
    }
    // Checked per case, so the long stretch that spills to disk must have removed its file before
    // `analyse` returned.
    EXPECT_TRUE(temporaryFiles().empty());
  }
}

}  // namespace
}  // namespace devadevev
