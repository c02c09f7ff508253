// The multilingual recogniser's speculative blank decode.
//
//   BM_SpeculativeDecode  the decode (decNanos) of 1,000 all-blank encoder frames (10 chunks of
//                         100) through the batched joint with K = 8, beside
//   BM_SpeculativeDecode_Baseline  the greedy loop over the bare decoder and joint on the same
//                         frames (TESSELAUDIO_ENABLE_SMART_SPECULATIVE=false). Counter
//                         `calls_ratio`: model calls / the greedy loop's 2,000 (two for each
//                         eight frames: 0.13). Run with OPENBLAS_NUM_THREADS=1.

#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/MultilingualBenchSupport.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MultilingualModelBuilder.h"

namespace {

using tesselaudio::StreamingNemotronMultilingualAsrManager;
using testsupport::BundleForm;
using testsupport::MultilingualAsset;

// Ten chunks of 100 encoder frames each gives the 1,000 blank frames that both benchmarks decode.
constexpr std::int64_t kChunks = 10;
constexpr std::int64_t kSpeculativeFramesPerChunk = 100;
// The greedy loop makes one decoder call and one joint call per frame, so 2 × 10 × 100 = 2,000
// calls. This is the denominator of `calls_ratio`.
constexpr double kGreedyCalls = 2.0 * kChunks * kSpeculativeFramesPerChunk;

// A model that was not loaded counts as zero calls, so the sum in `decodeCalls` works whichever
// models the recogniser holds.
std::uint64_t callsOf(const std::shared_ptr<const platform::MLModel>& model) {
  return model ? model->predictionCount() : 0;
}

// Prediction counts are cumulative over the recogniser's life, so callers take the difference of
// two readings around the work they measure.
std::uint64_t decodeCalls(const StreamingNemotronMultilingualAsrManager& recogniser) {
  const auto s = recogniser.stateSnapshot();
  return callsOf(s.decoder) + callsOf(s.joint) + callsOf(s.jointNoEncProjBatched);
}

// The switch is set before `loadedOnce` because the first call loads the recogniser with it. Each
// setting gets its own name, so the two benchmarks never share a recogniser.
void runBlankFrames(benchmark::State& state, bool speculative) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const char* switchName = StreamingNemotronMultilingualAsrManager::kSmartSpeculativeSwitch;
  if (speculative) {
    unsetenv(switchName);
  } else {
    setenv(switchName, "false", 1);
  }
  // Loaded with the switch as it is set here.
  auto& recogniser = benchsupport::loadedOnce(speculative ? "speculative" : "speculative-baseline", [](const auto& where) {
    // `encodedFrames` equals the frames per chunk, so each chunk yields 100 encoder frames. The 8
    // in `batchedProjShape` is the batch of K frames the speculative joint scores at once.
    testsupport::MultilingualStandIn standIn;
    standIn.decoderHidden = 640;
    standIn.decoderLayers = 2;
    standIn.encodedFrames = kSpeculativeFramesPerChunk;
    standIn.encoderProj = true;
    standIn.batchedProjShape = {1, 8, 640};
    const auto folder = testsupport::writeMultilingualModelFolder(
        where, standIn,
        {{MultilingualAsset::encoder, BundleForm::compiled},
         {MultilingualAsset::decoder, BundleForm::compiled},
         {MultilingualAsset::joint, BundleForm::compiled},
         {MultilingualAsset::jointNoEncProjBatched, BundleForm::compiled}});
    auto loaded = std::make_shared<StreamingNemotronMultilingualAsrManager>();
    loaded->loadModels(folder);
    return loaded;
  });
  // The recogniser outlives each trial, so it is reset before the first iteration to drop what an
  // earlier trial left.
  recogniser.reset();
  // The audio is exactly ten chunks long, so one `process` call decodes all 1,000 frames.
  const auto chunk = static_cast<std::size_t>(recogniser.config().chunkSamples());
  const std::vector<float> audio = testsupport::sine(440, 16000, chunk * kChunks, 0.3f);
  std::uint64_t calls = 0;
  for (auto _ : state) {
    // Only decoder time is reported, through manual time, so encoder and front-end cost drop out
    // of the comparison.
    const std::uint64_t before = recogniser.decNanos();
    const std::uint64_t callsBefore = decodeCalls(recogniser);
    benchmark::DoNotOptimize(recogniser.process(audio));
    state.SetIterationTime(static_cast<double>(recogniser.decNanos() - before) / 1e9);
    calls += decodeCalls(recogniser) - callsBefore;
    // Resetting after each pass makes every iteration start from the same state and decode the
    // same frames.
    recogniser.reset();
  }
  // The speculative path takes two calls per batch of eight frames: 1,000 / 8 = 125 batches, 250
  // calls, and 250 / 2,000 = 0.125.
  state.counters["calls_ratio"] = static_cast<double>(calls) / static_cast<double>(state.iterations()) / kGreedyCalls;
  state.SetItemsProcessed(state.iterations() * kChunks * kSpeculativeFramesPerChunk);
  // Clearing the switch and restoring console logging keeps later benchmarks in the process from
  // inheriting this run's settings.
  unsetenv(switchName);
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}

void BM_SpeculativeDecode(benchmark::State& state) { runBlankFrames(state, true); }
BENCHMARK(BM_SpeculativeDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_SpeculativeDecode_Baseline(benchmark::State& state) { runBlankFrames(state, false); }
BENCHMARK(BM_SpeculativeDecode_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
