// The multilingual recogniser's model preparation.
//
//   BM_MultilingualLoad  loadModels(from:) of a model folder (encoder, bare decoder and joint, merged
//                        step; about 32 MB of weights, real-size encoder caches) beside
//                        loadFromShared() of the same folder preloaded once. Counter `ratio`:
//                        install time / full load time (the whole point of sharing: small).

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/MultilingualModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using tesselaudio::StreamingNemotronMultilingualAsrManager;
using testsupport::BundleForm;
using testsupport::MultilingualAsset;

// 4 models x 2 Mi floats = 32 MiB of weights.
constexpr std::int64_t kBallastPerModel = 2 * 1024 * 1024;

testsupport::MultilingualStandIn realSized() {
  testsupport::MultilingualStandIn standIn;
  standIn.melFeatures = 128;
  standIn.chunkMelFrames = 112;
  standIn.totalMelFrames = 121;
  standIn.encoderDim = 1024;
  standIn.decoderHidden = 640;
  standIn.decoderLayers = 2;
  standIn.cacheChannelShape = {1, 24, 56, 1024};
  standIn.cacheTimeShape = {1, 24, 1024, 8};
  standIn.ballastWeights = kBallastPerModel;
  return standIn;
}

void BM_MultilingualLoad(benchmark::State& state) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  testsupport::TemporaryFolder scratch;
  const auto folder = testsupport::writeMultilingualModelFolder(scratch.path() / "model", realSized(),
                                                                {{MultilingualAsset::encoder, BundleForm::compiled},
                                                                 {MultilingualAsset::decoder, BundleForm::compiled},
                                                                 {MultilingualAsset::joint, BundleForm::compiled},
                                                                 {MultilingualAsset::decoderJoint, BundleForm::compiled}});
  const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
  static const bool noted = [] {
    benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
    return true;
  }();
  benchmark::DoNotOptimize(noted);

  using Clock = std::chrono::steady_clock;
  double fullSeconds = 0;
  double sharedSeconds = 0;
  for (auto _ : state) {
    StreamingNemotronMultilingualAsrManager full;
    const auto start = Clock::now();
    full.loadModels(folder);
    const auto loaded = Clock::now();
    StreamingNemotronMultilingualAsrManager installed;
    installed.loadFromShared(shared);
    const auto done = Clock::now();
    fullSeconds += std::chrono::duration<double>(loaded - start).count();
    sharedSeconds += std::chrono::duration<double>(done - loaded).count();
    benchmark::DoNotOptimize(full.config());
    benchmark::DoNotOptimize(installed.config());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["full_load_ms"] = fullSeconds / iterations * 1e3;
  state.counters["shared_install_ms"] = sharedSeconds / iterations * 1e3;
  state.counters["ratio"] = sharedSeconds / fullSeconds;
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}
BENCHMARK(BM_MultilingualLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
