// The Japanese speech backend's live road:
//   BM_JaLiveStream  10 minutes of 16 kHz level-coded speech in 100 ms inputs through the speech
//                    facade in live mode (analyzer, the backend's sliding-window recognition, token
//                    revisions turned into volatile and final results) on the Japanese stand-in set,
//                    beside, in the same run, the same audio streamed straight into a
//                    SlidingWindowAsrManager on a set loaded from the same files, its tokens only
//                    read (the baseline). Counters, reported only: overhead = facade wall time ÷
//                    direct wall time; RTF = facade wall time ÷ 600 s.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "DevadEvev/JapaneseSpeechBackend.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/speech/AnalyzerInput.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/JapaneseParakeetStandIn.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stand = testsupport::JapaneseParakeetStandIn;
constexpr double kSeconds = 600;

// 10 minutes of sentences every 2.64 s, in 100 ms buffers.
std::vector<std::shared_ptr<const platform::PcmBuffer>> tenMinutes() {
  std::vector<std::vector<std::string>> sentences;
  for (int i = 0; i < 230; ++i) {
    sentences.push_back(i % 2 ? std::vector<std::string>{"\u2581そう", "です", "？"}
                              : std::vector<std::string>{"\u2581はい", "ー", "。"});
  }
  auto samples = Stand::audio(sentences, 10, 30);
  samples.resize(static_cast<std::size_t>(kSeconds * 16000), 0.0f);
  std::vector<std::shared_ptr<const platform::PcmBuffer>> buffers;
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    buffers.push_back(testsupport::floatBuffer(
        16000, {{samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + 1600)}}));
  }
  return buffers;
}

double facadeSeconds(const std::vector<std::shared_ptr<const platform::PcmBuffer>>& buffers) {
  const auto start = Clock::now();
  auto transcriber = std::make_shared<platform::SpeechTranscriber>(
      "ja-JP", platform::SpeechTranscriber::Options::timeIndexedProgressiveTranscription());
  auto results = transcriber->results();
  std::size_t count = 0;
  std::jthread reader([&] {
    while (auto result = results.receive()) ++count;
  });
  platform::SpeechAnalyzer analyzer(transcriber);
  analyzer.prepareToAnalyze(*platform::SpeechAnalyzer::bestAvailableAudioFormat(*transcriber));
  auto [inputs, stream] = platform::Channel<platform::AnalyzerInput>::make();
  analyzer.start(std::move(stream));
  for (const auto& buffer : buffers) inputs.send({buffer, std::nullopt});
  inputs.finish();
  analyzer.finalizeAndFinishThroughEndOfInput();
  reader.join();
  benchmark::DoNotOptimize(count);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double directSeconds(const tesselaudio::AsrModels& models,
                     const std::vector<std::shared_ptr<const platform::PcmBuffer>>& buffers) {
  const auto start = Clock::now();
  const auto recogniser = tesselaudio::SlidingWindowAsrManager::make(tesselaudio::SlidingWindowAsrConfig::default_());
  recogniser->loadModels(models);
  auto tokens = recogniser->tokenUpdates();
  std::size_t count = 0;
  std::jthread reader([&] {
    while (auto update = tokens.receive()) count += update->tokens.size();
  });
  recogniser->startStreaming();
  for (const auto& buffer : buffers) recogniser->streamAudio(buffer);
  benchmark::DoNotOptimize(recogniser->finish());
  reader.join();
  benchmark::DoNotOptimize(count);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_JaLiveStream(benchmark::State& state) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const testsupport::TemporaryFolder root;
  Stand::write(root.path() / "parakeet-ja");
  const auto backend = std::make_shared<devadevev::JapaneseSpeechBackend>(root.path());
  platform::SpeechBackend::install(backend);
  backend->assetsInstalled("ja-JP", {});  // loads the set outside the timed loop
  const auto models = tesselaudio::AsrModels::load(root.path() / "parakeet-ja", std::nullopt,
                                                   tesselaudio::AsrModelVersion::tdtJa);
  const auto buffers = tenMinutes();

  double facade = 0;
  double direct = 0;
  bool facadeFirst = true;
  for (auto _ : state) {
    // Alternating which goes first keeps a warmer cache or a busier neighbour from favouring one.
    double f = 0;
    if (facadeFirst) f = facadeSeconds(buffers);
    direct += directSeconds(models, buffers);
    if (!facadeFirst) f = facadeSeconds(buffers);
    facadeFirst = !facadeFirst;
    facade += f;
    state.SetIterationTime(f);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSeconds * 16000));
  state.counters["overhead"] = facade / direct;
  state.counters["RTF"] = facade / static_cast<double>(state.iterations()) / kSeconds;
  platform::SpeechBackend::install(nullptr);
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}
BENCHMARK(BM_JaLiveStream)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
