// The multilingual recogniser's model preparation, chunk pipeline and blank-span rescue.
//
//   BM_MultilingualLoad  loadFromShared() of a model folder preloaded once (encoder, bare decoder
//                        and joint, merged step; about 32 MB of weights, real-size encoder caches)
//                        beside loadFromShared() of a folder of the same models without their
//                        weights. Counter `ratio`: the first install's time / the second's (the
//                        whole point of sharing: the weights cost an install nothing), on the
//                        calling thread's processor time, where both are done; `full_load_ms`:
//                        loadModels(from:) of the first folder, for reading only.
//   BM_ProcessSmallPieces  10 minutes of audio fed to process() in pieces of 160 samples (10 ms),
//                        as a live source delivers it, through an encoder that gives no frames
//                        (features, encoder step and chunk bookkeeping, no decoding), beside
//   BM_ProcessSmallPieces_Baseline  the same audio in one process() call.
//   BM_ChunkPipeline     100 chunks of tone through the decoder_joint folder whose encoder and
//                        decode steps each cost about the same per chunk (matrix products), the
//                        next chunk encoded while the current one decodes, beside
//   BM_ChunkPipeline_Baseline  the same with TESSELAUDIO_DISABLE_TRIPLE_STAGE set, compared on
//                        the calling thread's processor time (the encoder step off it).
//                        Run with OPENBLAS_NUM_THREADS=1: with OpenBLAS's own threads, two models
//                        multiplying at once (the prefetch and the decode) wait on each other's
//                        threads and the overlap is lost.
//   BM_GreedyFused       the greedy decode (decNanos) of 1,000 encoder frames with real-size logits
//                        (13,088 values), the model's outputs written into the stored backings,
//                        beside
//   BM_GreedyFused_Baseline  the same with new default options for every call: the same decode.
//   BM_RescueDecode15s   a blank-span rescue of 15 s of audio (from fresh state, then the live state
//                        put back), beside
//   BM_RescueDecode15s_Baseline  the same 15 s decoded live chunk by chunk: the rescue adds
//                        one chunk of zeros. Run with OPENBLAS_NUM_THREADS=1.
//   BM_RescueTracking    the span tracking of one 17,920-sample chunk inside an open span, beside
//   BM_RescueTracking_Baseline  a plain RMS loop over the same 14 windows.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "bench/MultilingualBenchSupport.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MultilingualModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using tesselaudio::StreamingNemotronMultilingualAsrManager;
using testsupport::BundleForm;
using testsupport::MultilingualAsset;

// 4 models x 2 Mi floats = 32 MiB of weights.
constexpr std::int64_t kBallastPerModel = 2 * 1024 * 1024;

testsupport::MultilingualStandIn realSized(std::int64_t ballast = kBallastPerModel) {
  testsupport::MultilingualStandIn standIn;
  standIn.melFeatures = 128;
  standIn.chunkMelFrames = 112;
  standIn.totalMelFrames = 121;
  standIn.encoderDim = 1024;
  standIn.decoderHidden = 640;
  standIn.decoderLayers = 2;
  standIn.cacheChannelShape = {1, 24, 56, 1024};
  standIn.cacheTimeShape = {1, 24, 1024, 8};
  standIn.ballastWeights = ballast;
  return standIn;
}

void BM_MultilingualLoad(benchmark::State& state) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  // Written and preloaded once per process; the loads are what is timed.
  static testsupport::TemporaryFolder scratch;
  const auto write = [](const char* name, std::int64_t ballast) {
    return testsupport::writeMultilingualModelFolder(scratch.path() / name, realSized(ballast),
                                                     {{MultilingualAsset::encoder, BundleForm::compiled},
                                                      {MultilingualAsset::decoder, BundleForm::compiled},
                                                      {MultilingualAsset::joint, BundleForm::compiled},
                                                      {MultilingualAsset::decoderJoint, BundleForm::compiled}});
  };
  static const auto folder = write("model", kBallastPerModel);
  static const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
  static const auto light = StreamingNemotronMultilingualAsrManager::preloadShared(write("light", 0));
  static const bool noted = [] {
    benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
    return true;
  }();
  benchmark::DoNotOptimize(noted);

  double fullSeconds = 0;
  double sharedSeconds = 0;
  double lightSeconds = 0;
  for (auto _ : state) {
    StreamingNemotronMultilingualAsrManager full;
    const double start = benchtimes::threadCpuSeconds();
    full.loadModels(folder);
    const double loaded = benchtimes::threadCpuSeconds();
    StreamingNemotronMultilingualAsrManager installed;
    installed.loadFromShared(shared);
    const double done = benchtimes::threadCpuSeconds();
    StreamingNemotronMultilingualAsrManager lightInstalled;
    lightInstalled.loadFromShared(light);
    const double lightDone = benchtimes::threadCpuSeconds();
    fullSeconds += loaded - start;
    sharedSeconds += done - loaded;
    lightSeconds += lightDone - done;
    benchmark::DoNotOptimize(full.config());
    benchmark::DoNotOptimize(installed.config());
    benchmark::DoNotOptimize(lightInstalled.config());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["full_load_ms"] = fullSeconds / iterations * 1e3;
  state.counters["shared_install_ms"] = sharedSeconds / iterations * 1e3;
  state.counters["ratio"] = sharedSeconds / lightSeconds;
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}
// Half a second a repetition: a full load takes about a tenth of a second.
BENCHMARK(BM_MultilingualLoad)->Unit(benchmark::kMillisecond)->MinTime(0.5);

constexpr std::size_t kStreamSamples = 10 * 60 * 16000;
constexpr std::size_t kPieceSamples = 160;

// Real chunk geometry (17,920 samples, 128 mel bins) and an encoder that gives no frames.
std::shared_ptr<StreamingNemotronMultilingualAsrManager> framelessRecogniser(const std::filesystem::path& where) {
  testsupport::MultilingualStandIn standIn;
  standIn.melFeatures = 128;
  standIn.chunkMelFrames = 112;
  standIn.totalMelFrames = 121;
  standIn.encodedFrames = 0;
  const auto folder = testsupport::writeMultilingualModelFolder(where, standIn,
                                                                {{MultilingualAsset::encoder, BundleForm::compiled},
                                                                 {MultilingualAsset::decoder, BundleForm::compiled},
                                                                 {MultilingualAsset::joint, BundleForm::compiled}});
  auto recogniser = std::make_shared<StreamingNemotronMultilingualAsrManager>();
  recogniser->loadModels(folder);
  return recogniser;
}

void runStream(benchmark::State& state, const char* name, std::size_t pieceSamples) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  auto* recogniser = &benchsupport::loadedOnce(name, framelessRecogniser);
  recogniser->reset();
  const std::vector<float> audio = testsupport::sine(440, 16000, kStreamSamples, 0.3f);
  std::vector<std::vector<float>> pieces;
  for (std::size_t at = 0; at < audio.size(); at += pieceSamples) {
    const auto end = std::min(audio.size(), at + pieceSamples);
    pieces.emplace_back(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(end));
  }
  for (auto _ : state) {
    for (const auto& piece : pieces) benchmark::DoNotOptimize(recogniser->process(piece));
    state.PauseTiming();
    benchmark::DoNotOptimize(recogniser->chunkCount());
    recogniser->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStreamSamples));
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}

// In one call the chunks are encoded ahead on another thread, and in pieces each call hands its
// chunk over and waits: on a busy machine every hand-over waits its turn for a core, which the
// wall clock counts 60,000 times. The work is the processor time of all the process's threads;
// iterations are still counted by the wall clock (the calling thread's time alone ran five times
// as many). Half a second a repetition: the table takes the shorter of two in each round.
void BM_ProcessSmallPieces(benchmark::State& state) { runStream(state, "pieces", kPieceSamples); }
BENCHMARK(BM_ProcessSmallPieces)->Unit(benchmark::kMillisecond)->MinTime(0.5)->MeasureProcessCPUTime()->UseRealTime();

void BM_ProcessSmallPieces_Baseline(benchmark::State& state) { runStream(state, "whole", kStreamSamples); }
BENCHMARK(BM_ProcessSmallPieces_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Sets or unsets an environment variable for one benchmark run.
class EnvironmentSwitch {
 public:
  EnvironmentSwitch(const char* name, bool set) : name_(name) {
    if (set) {
      setenv(name_, "1", 1);
    } else {
      unsetenv(name_);
    }
  }
  ~EnvironmentSwitch() { unsetenv(name_); }
  EnvironmentSwitch(const EnvironmentSwitch&) = delete;
  EnvironmentSwitch& operator=(const EnvironmentSwitch&) = delete;

 private:
  const char* name_;
};

std::shared_ptr<StreamingNemotronMultilingualAsrManager> fusedRecogniser(const std::filesystem::path& where,
                                                                         const testsupport::MultilingualStandIn& standIn) {
  const auto folder = testsupport::writeMultilingualModelFolder(
      where, standIn,
      {{MultilingualAsset::encoder, BundleForm::compiled}, {MultilingualAsset::decoderJoint, BundleForm::compiled}});
  auto recogniser = std::make_shared<StreamingNemotronMultilingualAsrManager>();
  recogniser->loadModels(folder);
  return recogniser;
}

constexpr std::int64_t kPipelineChunks = 100;

void runPipeline(benchmark::State& state, bool prefetch) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const EnvironmentSwitch tripleStage(StreamingNemotronMultilingualAsrManager::kDisableTripleStageSwitch, !prefetch);
  auto* recogniser = &benchsupport::loadedOnce(prefetch ? "pipeline" : "pipeline-baseline", [](const auto& where) {
    testsupport::MultilingualStandIn standIn;
    // Two frames per chunk, a token on each: four decode calls beside one encoder call.
    standIn.levels = {{-1e30f, {0, 1}}};
    standIn.encoderMatMulSize = 1024;
    standIn.encoderMatMulRows = 48;
    standIn.decodeMatMulSize = 1024;
    return fusedRecogniser(where, standIn);
  });
  recogniser->reset();
  const auto chunk = static_cast<std::size_t>(recogniser->config().chunkSamples());
  const std::vector<float> audio = testsupport::sine(440, 16000, chunk * kPipelineChunks, 0.3f);
  std::uint64_t encode = 0;
  std::uint64_t decode = 0;
  for (auto _ : state) {
    const std::uint64_t encodeBefore = recogniser->encNanos();
    const std::uint64_t decodeBefore = recogniser->decNanos();
    benchmark::DoNotOptimize(recogniser->process(audio));
    state.PauseTiming();
    encode += recogniser->encNanos() - encodeBefore;
    decode += recogniser->decNanos() - decodeBefore;
    recogniser->reset();
    state.ResumeTiming();
  }
  const double chunks = static_cast<double>(state.iterations() * kPipelineChunks);
  // The encoder time counts only the chunks that were not prepared ahead.
  state.counters["encoder_ms_per_chunk"] = static_cast<double>(encode) / chunks / 1e6;
  state.counters["decode_ms_per_chunk"] = static_cast<double>(decode) / chunks / 1e6;
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks) * static_cast<std::int64_t>(chunk));
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}

// Timed by the wall clock: with the prefetch the calling thread's processor time is a quarter of
// the wall time, and a minimum time counted in it ran four times the iterations. The target reads
// the calling thread's processor time, which the prefetch thread's work does not reach.
void BM_ChunkPipeline(benchmark::State& state) { runPipeline(state, true); }
BENCHMARK(BM_ChunkPipeline)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

void BM_ChunkPipeline_Baseline(benchmark::State& state) { runPipeline(state, false); }
BENCHMARK(BM_ChunkPipeline_Baseline)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

constexpr std::int64_t kGreedyChunks = 10;
constexpr std::int64_t kFramesPerChunk = 100;

void runGreedy(benchmark::State& state, bool storedOptions) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  auto* recogniser = &benchsupport::loadedOnce(storedOptions ? "greedy" : "greedy-baseline", [](const auto& where) {
    testsupport::MultilingualStandIn standIn;
    // Logits of the real vocabulary: 13,087 tokens and the blank.
    standIn.vocabSize = 13087;
    standIn.encoderDim = 13088;
    standIn.decoderHidden = 640;
    standIn.decoderLayers = 2;
    standIn.encodedFrames = kFramesPerChunk;
    std::vector<std::int64_t> script;
    for (std::int64_t t = 0; t < kFramesPerChunk; ++t) script.push_back(t % 2 == 0 ? t % 13000 : -1);
    standIn.levels = {{-1e30f, script}};
    return fusedRecogniser(where, standIn);
  });
  recogniser->reset();
  if (!storedOptions) {
    recogniser->updateState([](auto& s) { s.decoderJointPredictionOptions.reset(); });
  }
  const auto chunk = static_cast<std::size_t>(recogniser->config().chunkSamples());
  const std::vector<float> audio = testsupport::sine(440, 16000, chunk * kGreedyChunks, 0.3f);
  for (auto _ : state) {
    const std::uint64_t before = recogniser->decNanos();
    benchmark::DoNotOptimize(recogniser->process(audio));
    state.SetIterationTime(static_cast<double>(recogniser->decNanos() - before) / 1e9);
    recogniser->reset();
  }
  state.SetItemsProcessed(state.iterations() * kGreedyChunks * kFramesPerChunk);
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}

void BM_GreedyFused(benchmark::State& state) { runGreedy(state, true); }
BENCHMARK(BM_GreedyFused)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);

void BM_GreedyFused_Baseline(benchmark::State& state) { runGreedy(state, false); }
BENCHMARK(BM_GreedyFused_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);

// A 15 s span (240,000 samples, the rescue's cap) of real chunk geometry, each chunk's encoder and
// decode steps costing about what the pipeline benchmark's do.
constexpr std::size_t kRescueSpanSamples = 240000;

testsupport::MultilingualStandIn rescueStandIn() {
  testsupport::MultilingualStandIn standIn;
  standIn.melFeatures = 128;
  standIn.chunkMelFrames = 112;
  standIn.totalMelFrames = 121;
  standIn.levels = {{-1e30f, {0, 1}}};
  standIn.encoderMatMulSize = 1024;
  standIn.encoderMatMulRows = 48;
  standIn.decodeMatMulSize = 1024;
  return standIn;
}

void runRescue(benchmark::State& state, bool rescue) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  auto* recogniser = &benchsupport::loadedOnce(rescue ? "rescue" : "rescue-baseline",
                                               [](const auto& where) { return fusedRecogniser(where, rescueStandIn()); });
  recogniser->reset();
  const auto chunk = static_cast<std::size_t>(recogniser->config().chunkSamples());
  const std::vector<float> span = testsupport::sine(440, 16000, kRescueSpanSamples, 0.3f);
  // Live, the span's short last chunk is zero-padded as a rescue pads it; nothing is prefetched.
  std::vector<std::vector<float>> chunks;
  for (std::size_t at = 0; at < span.size(); at += chunk) {
    std::vector<float> slice(chunk, 0.0f);
    std::copy(span.begin() + static_cast<std::ptrdiff_t>(at),
              span.begin() + static_cast<std::ptrdiff_t>(std::min(span.size(), at + chunk)), slice.begin());
    chunks.push_back(std::move(slice));
  }
  for (auto _ : state) {
    if (rescue) {
      recogniser->rescueDecode(span, 0, static_cast<std::int64_t>(kRescueSpanSamples / 1280));
    } else {
      for (const auto& slice : chunks) recogniser->processChunk(slice, std::nullopt);
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(recogniser->blankRescueCount());
    recogniser->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRescueSpanSamples));
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}

void BM_RescueDecode15s(benchmark::State& state) { runRescue(state, true); }
BENCHMARK(BM_RescueDecode15s)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_RescueDecode15s_Baseline(benchmark::State& state) { runRescue(state, false); }
BENCHMARK(BM_RescueDecode15s_Baseline)->Unit(benchmark::kMillisecond)->MinTime(0.5);

constexpr std::size_t kTrackedChunk = 17920;
// Spans are reopened after this many chunks, well before the audio reaches its cap.
constexpr int kChunksPerSpan = 10;

void BM_RescueTracking(benchmark::State& state) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  auto* recogniser = &benchsupport::loadedOnce("tracking", framelessRecogniser);
  recogniser->reset();
  const std::vector<float> chunk = testsupport::sine(500, 16000, kTrackedChunk, 0.3f);
  int inSpan = 0;
  std::int64_t frame = 0;
  for (auto _ : state) {
    if (inSpan == kChunksPerSpan) {
      state.PauseTiming();
      recogniser->reset();
      frame = 0;
      inSpan = 0;
      state.ResumeTiming();
    }
    recogniser->updateRescueSpans(chunk, frame);
    frame += static_cast<std::int64_t>(kTrackedChunk / 1280);
    ++inSpan;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTrackedChunk));
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}
BENCHMARK(BM_RescueTracking)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void BM_RescueTracking_Baseline(benchmark::State& state) {
  const std::vector<float> chunk = testsupport::sine(500, 16000, kTrackedChunk, 0.3f);
  for (auto _ : state) {
    int loud = 0;
    for (std::size_t w = 0; w < kTrackedChunk / 1280; ++w) {
      float sum = 0;
      for (std::size_t i = w * 1280; i < (w + 1) * 1280; ++i) sum += chunk[i] * chunk[i];
      loud += std::sqrt(sum / 1280.0f) >= 0.0025f ? 1 : 0;
    }
    benchmark::DoNotOptimize(loud);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTrackedChunk));
}
BENCHMARK(BM_RescueTracking_Baseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
