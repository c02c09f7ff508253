#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/speech/AnalyzerInput.h"
#include "DevadEvev/JapaneseSpeechBackend.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/HubFake.h"
#include "tests/support/JapaneseParakeetStandIn.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {

// The world of the Japanese backend's tests: a models root in a temporary folder, the backend on
// it installed for the process, and a loopback hub that serves the stand-in set once a test
// points the registry at it (until then the test environment's refused port stands).
class JapaneseBackendFixture : public ::testing::Test {
 protected:
  using Stand = JapaneseParakeetStandIn;
  using Result = platform::SpeechTranscriber::Result;

  void SetUp() override {
    tesselaudio::AppLogger::setMirrorsToConsole(false);
    tesselaudio::ModelRegistry::setRepoOverrides({});
    tesselaudio::ModelRegistry::setRevisionOverrides({});
    platform::SpeechBackend::install(backend_);
  }

  void TearDown() override {
    platform::SpeechBackend::install(nullptr);
    tesselaudio::AppLogger::setMirrorsToConsole(true);
  }

  void useHub() { tesselaudio::ModelRegistry::setBaseURL(hub_.baseURL()); }

  std::filesystem::path modelFolder() const { return root_.path() / "parakeet-ja"; }

  // The failure of preparing a live transcriber, or nothing when it prepared.
  static std::optional<devadevev::LiveTranscriber::Failure> liveFailure() {
    devadevev::LiveTranscriber live(std::make_unique<platform::AudioEngine>(
        std::make_unique<platform::GeneratorAudioInput>(16000, 1, 0, nullptr)));
    std::optional<devadevev::LiveTranscriber::Failure> failure;
    try {
      live.prepare(nullptr, nullptr, nullptr);
    } catch (const devadevev::LiveTranscriber::Failure& thrown) {
      failure.emplace(thrown);
    }
    live.cancel();
    return failure;
  }

  // The final texts of a file recognition of "はい", "ー", "。" spoken once.
  std::vector<std::string> finalTexts() {
    std::vector<std::string> texts;
    const auto audio = Stand::audio({{"\u2581はい", "ー", "。"}}, 10, 20);
    for (const auto& result : finals(analyse(inputsOf(audio), platform::SpeechTranscriber::Options::finalWithAudioTimeRange()))) {
      texts.push_back(result.text.characters());
    }
    return texts;
  }
  std::size_t requestCount() const { return hub_.requests().size(); }

  static std::shared_ptr<const platform::PcmBuffer> bufferOf(const std::vector<float>& samples) {
    return floatBuffer(16000, {samples});
  }

  // Runs `inputs` through an analyzer with `options` and returns every result.
  static std::vector<Result> analyse(const std::vector<platform::AnalyzerInput>& inputs,
                                     platform::SpeechTranscriber::Options options) {
    auto transcriber = std::make_shared<platform::SpeechTranscriber>("ja-JP", options);
    auto results = transcriber->results();
    platform::SpeechAnalyzer analyzer(transcriber);
    analyzer.prepareToAnalyze(*platform::SpeechAnalyzer::bestAvailableAudioFormat(*transcriber));
    auto [sender, stream] = platform::Channel<platform::AnalyzerInput>::make();
    analyzer.start(std::move(stream));
    for (const auto& input : inputs) sender.send(input);
    sender.finish();
    analyzer.finalizeAndFinishThroughEndOfInput();
    std::vector<Result> all;
    while (auto result = results.receive()) all.push_back(*result);
    return all;
  }

  // `samples` in inputs of 100 ms, the first starting at `start` when given.
  static std::vector<platform::AnalyzerInput> inputsOf(const std::vector<float>& samples,
                                                       std::optional<double> start = std::nullopt) {
    std::vector<platform::AnalyzerInput> inputs;
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
      const auto end = std::min(samples.size(), at + 1600);
      inputs.push_back({bufferOf({samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(end)}),
                        at == 0 ? start : std::nullopt});
    }
    return inputs;
  }

  static std::vector<Result> finals(const std::vector<Result>& results) {
    std::vector<Result> out;
    for (const auto& result : results) {
      if (result.isFinal) out.push_back(result);
    }
    return out;
  }

  TemporaryFolder root_;
  HubFake hub_;
  std::shared_ptr<devadevev::JapaneseSpeechBackend> backend_ =
      std::make_shared<devadevev::JapaneseSpeechBackend>(root_.path());
};

}  // namespace testsupport
