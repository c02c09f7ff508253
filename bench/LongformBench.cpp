// Long-form recognition costs:
//   BM_PlanSilenceAligned/<seconds>           the whole window plan of a v3-family model without mel
//                                             context and with late pauses: layout, pause-aligned
//                                             starts, speech end and window list, over in-memory talk
//                                             with pauses ...
//   BM_PlanSilenceAligned_Baseline/<seconds>  ... beside one pass over the same source in pieces of
//                                             327,680 samples, summing each frame's squares eight
//                                             frames side by side as the plan does.
//   BM_DecodeWindows/<windows>/<workers>      decodePlannedWindows over a regular plan of that many
//                                             windows on a pool of that many recognisers sharing stand-in
//                                             models with a costly encoder (BLAS on one thread per
//                                             worker). The speed-up on free cores is the windows decoded
//                                             at once (counter at_once, the most started and not yet
//                                             collected) times the work's share that stays the same: the
//                                             process's processor time over all threads against the pool
//                                             of 1's. Wall time needs free cores that a busy machine lacks.
//   BM_MergeWindows/<windows>                 mergeWindows folding that many decoded windows of about
//                                             150 tokens each, with splice-safe ids, case variants and
//                                             seams. The fold of 40 windows is the baseline: the time
//                                             per token should not grow with the number of windows.
//   BM_RepairNoGaps/<seconds>                 the speech threshold and seam-gap repair over talk whose
//                                             merged tokens (every third loud frame) leave gaps only
//                                             across pauses, which the energy screen turns down ...
//   BM_RepairNoGaps_Baseline/<seconds>        ... beside one RMS pass over the same source in
//                                             1,280-sample frames, on the calling thread's processor
//                                             time: the threshold pass measures its parts side by side,
//                                             so the calling thread keeps one part of it.
//   BM_Process/<seconds>                      process() over level-coded talk with pauses on a pool of
//                                             4 recognisers sharing the costly stand-ins (real time;
//                                             counter RTF = wall time ÷ audio time) ...
//   BM_Process_Baseline/<seconds>             ... beside decodePlannedWindows of the same windows on
//                                             the same pool, planned beforehand, with no merging,
//                                             repair or result. The pair compares the calling
//                                             thread's processor time: what process() adds there.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/SumsOfSquares.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/support/ParakeetModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using tesselaudio::ArrayAudioSampleSource;
using tesselaudio::AsrModelVersion;
using tesselaudio::ChunkProcessor;

constexpr std::int64_t kSampleRate = 16000;
constexpr std::int64_t kPieceSamples = 327680;
constexpr std::int64_t kFrameSamples = 1280;

// Talk: 400 Hz bursts of 1 to 9 s at varying levels with pauses of 0.1 to 1.2 s, from a fixed pattern.
std::vector<float> talk(std::int64_t totalSamples) {
  std::array<float, 40> period{};
  for (std::size_t i = 0; i < period.size(); ++i) {
    period[i] = static_cast<float>(std::sin(2 * std::numbers::pi * static_cast<double>(i) / 40.0));
  }
  std::vector<float> samples(static_cast<std::size_t>(totalSamples));
  std::int64_t position = 0;
  for (int i = 0; position < totalSamples; ++i) {
    const std::int64_t speech = kSampleRate + (i * 37 % 9) * kSampleRate;
    const std::int64_t pause = 1600 + (i * 53 % 12) * 1600;
    const float level = 0.1F + 0.05F * static_cast<float>(i % 5);
    for (std::int64_t s = position; s < std::min(position + speech, totalSamples); ++s) {
      samples[static_cast<std::size_t>(s)] = level * period[static_cast<std::size_t>(s % 40)];
    }
    position += speech + pause;
  }
  return samples;
}

const ArrayAudioSampleSource& hourOfTalk() {
  static const ArrayAudioSampleSource source(talk(3600 * kSampleRate));
  return source;
}

void BM_PlanSilenceAligned(benchmark::State& state) {
  const ArrayAudioSampleSource& source = hourOfTalk();
  ChunkProcessor processor(source);
  processor.totalSamples = state.range(0) * kSampleRate;
  std::size_t windows = 0;
  for (auto _ : state) {
    const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
    const auto decisions =
        processor.silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, false, true);
    const auto plan = processor.planWindows(decisions, layout, processor.speechEndSamples(), true);
    windows = plan.windows.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.SetItemsProcessed(state.iterations() * processor.totalSamples);
}
BENCHMARK(BM_PlanSilenceAligned)->Arg(3600)->Unit(benchmark::kMillisecond);

void BM_PlanSilenceAligned_Baseline(benchmark::State& state) {
  const ArrayAudioSampleSource& source = hourOfTalk();
  const std::int64_t total = state.range(0) * kSampleRate;
  std::vector<float> piece(kPieceSamples);
  std::vector<float> sums(static_cast<std::size_t>((total + kFrameSamples - 1) / kFrameSamples));
  for (auto _ : state) {
    for (std::int64_t start = 0; start < total; start += kPieceSamples) {
      const std::int64_t count = std::min(kPieceSamples, total - start);
      source.copySamples(piece.data(), start, count);
      const auto frames = static_cast<std::size_t>(count / kFrameSamples);
      tesselaudio::detail::sumsOfSquares<float>(std::span<const float>(piece.data(), static_cast<std::size_t>(count)),
                                                kFrameSamples, kFrameSamples,
                                                std::span<float>(sums).subspan(static_cast<std::size_t>(start / kFrameSamples), frames));
    }
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_PlanSilenceAligned_Baseline)->Arg(3600)->Unit(benchmark::kMillisecond);

// A v3 stand-in set whose encoder costs one hidden x hidden product per frame, written and loaded once.
struct CostlySet {
  testsupport::TemporaryFolder folder;
  tesselaudio::AsrModels models;

  CostlySet() {
    const tesselaudio::AsrModelVersion version = tesselaudio::AsrModelVersion::v3;
    testsupport::writeParakeetModelSet(folder.path(), testsupport::heavyParakeetModelSet(version.blankId()));
    models = tesselaudio::AsrModels::loadLocal(folder.path(), version);
  }
};

// Talk at the stand-in's token level in every other 1,280-sample block.
ArrayAudioSampleSource spokenSource(std::int64_t totalSamples) {
  std::vector<int> classes(static_cast<std::size_t>(totalSamples / 1280 + 1));
  for (std::size_t block = 0; block < classes.size(); block += 2) classes[block] = 1;
  std::vector<float> samples = testsupport::parakeetSpokenBlocks(classes);
  samples.resize(static_cast<std::size_t>(totalSamples));
  return ArrayAudioSampleSource(std::move(samples));
}

void BM_DecodeWindows(benchmark::State& state) {
  static const CostlySet set;
  const std::int64_t windows = state.range(0);
  const std::int64_t workers = state.range(1);
  const int blasThreads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  tesselaudio::AppLogger::setMirrorsToConsole(false);

  constexpr std::int64_t kStrideWithContext = 206080;
  const ArrayAudioSampleSource source = spokenSource((windows - 1) * kStrideWithContext + 100000);
  ChunkProcessor processor(source);
  const auto layout = processor.chunkLayout(true, AsrModelVersion::v2);
  const auto plan = processor.planWindows(processor.regularChunkStarts(layout.strideSamples), layout, std::nullopt, false);
  const auto caller = std::make_shared<tesselaudio::AsrManager>(tesselaudio::ASRConfig{}, set.models);
  caller->waitForBackgroundTasks();
  const auto pool = processor.makeWorkerPool(*caller, workers);

  std::int64_t inFlight = 0;
  std::int64_t atOnce = 0;
  std::mutex counting;
  ChunkProcessor::WindowDecodingObserver observer;
  observer.started = [&](const ChunkProcessor::WindowTask&) {
    const std::lock_guard lock(counting);
    atOnce = std::max(atOnce, ++inFlight);
  };
  observer.collected = [&](std::int64_t, std::int64_t) {
    const std::lock_guard lock(counting);
    --inFlight;
  };
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto lists = processor.decodePlannedWindows(plan, *pool, 2, std::nullopt, {}, {}, observer);
    tokens = 0;
    for (const auto& list : lists) tokens += list.size();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["windows"] = static_cast<double>(plan.windows.size());
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["at_once"] = static_cast<double>(atOnce);
  state.SetItemsProcessed(state.iterations() * processor.totalSamples);
  openblas_set_num_threads(blasThreads);
}
BENCHMARK(BM_DecodeWindows)->Args({8, 1})->Args({8, 4})->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

using tesselaudio::DecodedToken;

constexpr std::int64_t kVocabularySize = 1024;
constexpr std::int64_t kWindowStrideFrames = 161;
constexpr std::int64_t kWindowFrames = 186;

// Word starts at three ids in four, continuations at the rest; every 64th id has an upper-case twin.
ChunkProcessor::Vocabulary mergeVocabulary() {
  ChunkProcessor::Vocabulary vocabulary;
  for (std::int64_t id = 0; id < kVocabularySize; ++id) {
    const std::string word = "w" + std::to_string(id);
    vocabulary[static_cast<int>(id)] = id % 4 == 3 ? word : (id % 64 == 0 ? "\u2581W" + std::to_string(id + 1) : "\u2581" + word);
  }
  return vocabulary;
}

// One token list per window, as a decoder gives them: tokens at 4 frames in 5 of the window's
// span, the same speech in both windows of an overlap with now and then another id or a frame
// of jitter on the later side.
std::vector<std::vector<DecodedToken>> decodedWindows(std::int64_t count) {
  std::vector<std::vector<DecodedToken>> lists;
  for (std::int64_t w = 0; w < count; ++w) {
    std::vector<DecodedToken> list;
    const std::int64_t first = w * kWindowStrideFrames;
    for (std::int64_t frame = first; frame < first + kWindowFrames; ++frame) {
      if (frame % 5 == 4) continue;
      std::int64_t id = (frame * 2654435761LL) % kVocabularySize;
      std::int64_t at = frame;
      const bool lateSide = w > 0 && frame < first + 25;
      if (lateSide && frame % 11 == 0) id = (id + 1) % kVocabularySize;
      if (lateSide && frame % 7 == 0) at += 1;
      list.push_back({id, at, 0.9F, 1});
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

void BM_MergeWindows(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const auto lists = decodedWindows(count);
  const auto vocabulary = mergeVocabulary();
  const ArrayAudioSampleSource noAudio({});
  const ChunkProcessor processor(noAudio);
  const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
  const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
  std::int64_t tokens = 0;
  for (const auto& list : lists) tokens += static_cast<std::int64_t>(list.size());

  const auto seamBefore = [](std::size_t i) -> std::optional<ChunkProcessor::SeamWindows> {
    const auto start = static_cast<std::int64_t>(i) * kWindowStrideFrames;
    return ChunkProcessor::SeamWindows{{start - kWindowStrideFrames, start - kWindowStrideFrames + kWindowFrames},
                                       {start, start + kWindowFrames}};
  };
  for (auto _ : state) {
    const auto merged = processor.mergeWindows(lists, safe, variants, seamBefore);
    benchmark::DoNotOptimize(merged.data());
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK(BM_MergeWindows)->Arg(40)->Arg(280)->Unit(benchmark::kMillisecond);

// The RMS of each whole 1,280-sample frame of the first `total` samples of `source`.
std::vector<float> frameRms(const ArrayAudioSampleSource& source, std::int64_t total) {
  std::vector<float> rms;
  std::vector<float> piece(kPieceSamples);
  for (std::int64_t start = 0; start + kFrameSamples <= total; start += kPieceSamples) {
    const std::int64_t count = std::min(kPieceSamples, total - start) / kFrameSamples * kFrameSamples;
    source.copySamples(piece.data(), start, count);
    for (std::int64_t frame = 0; frame < count; frame += kFrameSamples) {
      double sum = 0;
      for (std::int64_t i = frame; i < frame + kFrameSamples; ++i) {
        sum += static_cast<double>(piece[static_cast<std::size_t>(i)]) * piece[static_cast<std::size_t>(i)];
      }
      rms.push_back(static_cast<float>(std::sqrt(sum / kFrameSamples)));
    }
  }
  return rms;
}

void BM_RepairNoGaps(benchmark::State& state) {
  static const CostlySet set;
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const ArrayAudioSampleSource& source = hourOfTalk();
  ChunkProcessor processor(source);
  processor.totalSamples = state.range(0) * kSampleRate;
  const auto caller = std::make_shared<tesselaudio::AsrManager>(tesselaudio::ASRConfig{}, set.models);
  caller->waitForBackgroundTasks();
  const ChunkProcessor::WorkerPool pool(*caller);
  const auto vocabulary = mergeVocabulary();
  const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);

  std::vector<DecodedToken> merged;
  const std::vector<float> rms = frameRms(source, processor.totalSamples);
  for (std::size_t frame = 0; frame < rms.size(); frame += 3) {
    if (rms[frame] > 0.01F) merged.push_back({1, static_cast<std::int64_t>(frame), 0.9F, 1});
  }

  std::size_t kept = 0;
  for (auto _ : state) {
    const float threshold = processor.adaptiveSpeechRmsThreshold();
    const auto repaired = processor.repairSeamGaps(merged, pool, 2, 240000, {}, 0.5, threshold, safe, vocabulary,
                                                   std::nullopt);
    kept = repaired.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["tokens"] = static_cast<double>(kept);
  state.counters["decodes"] = static_cast<double>(set.models.preprocessor->predictionCount());
  state.SetItemsProcessed(state.iterations() * processor.totalSamples);
}
BENCHMARK(BM_RepairNoGaps)->Arg(600)->Unit(benchmark::kMillisecond);

void BM_RepairNoGaps_Baseline(benchmark::State& state) {
  const ArrayAudioSampleSource& source = hourOfTalk();
  const std::int64_t total = state.range(0) * kSampleRate;
  for (auto _ : state) {
    const std::vector<float> rms = frameRms(source, total);
    benchmark::DoNotOptimize(rms.data());
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_RepairNoGaps_Baseline)->Arg(600)->Unit(benchmark::kMillisecond);

// Talk at the stand-in's token level in every other block, with a pause of 0.64 s every 5 s.
ArrayAudioSampleSource talkWithPauses(std::int64_t totalSamples) {
  std::vector<int> classes(static_cast<std::size_t>(totalSamples / 1280 + 1));
  for (std::size_t block = 0; block < classes.size(); block += 2) classes[block] = block % 62 < 54 ? 1 : 0;
  std::vector<float> samples = testsupport::parakeetSpokenBlocks(classes);
  samples.resize(static_cast<std::size_t>(totalSamples));
  return ArrayAudioSampleSource(std::move(samples));
}

// A caller over the costly set with a pool of 4; BLAS on one thread per worker meanwhile.
struct ProcessRun {
  explicit ProcessRun(const tesselaudio::AsrModels& models)
      : blasThreads(openblas_get_num_threads()),
        caller(std::make_shared<tesselaudio::AsrManager>(tesselaudio::ASRConfig{}, models)) {
    openblas_set_num_threads(1);
    tesselaudio::AppLogger::setMirrorsToConsole(false);
    caller->waitForBackgroundTasks();
  }
  ~ProcessRun() { openblas_set_num_threads(blasThreads); }
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  int blasThreads;
  std::shared_ptr<tesselaudio::AsrManager> caller;
};

void BM_Process(benchmark::State& state) {
  static const CostlySet set;
  const ProcessRun run(set.models);
  const ArrayAudioSampleSource source = talkWithPauses(state.range(0) * kSampleRate);
  const ChunkProcessor processor(source);
  double seconds = 0;
  std::size_t characters = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const tesselaudio::ASRResult result = processor.process(*run.caller, start, {}, std::nullopt);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    characters = result.text.size();
    benchmark::DoNotOptimize(characters);
  }
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations() * processor.totalSamples);
}
BENCHMARK(BM_Process)->Arg(600)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Process_Baseline(benchmark::State& state) {
  static const CostlySet set;
  const ProcessRun run(set.models);
  const ArrayAudioSampleSource source = talkWithPauses(state.range(0) * kSampleRate);
  const ChunkProcessor processor(source);
  // The windows process() decodes for a v3-family model without mel context or encoder ladder.
  const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
  const auto decisions = processor.silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, false, false);
  const auto plan = processor.planWindows(decisions, layout, processor.speechEndSamples(), false);
  const auto pool = processor.makeWorkerPool(*run.caller, 4);
  for (auto _ : state) {
    const auto lists = processor.decodePlannedWindows(plan, *pool, 2, std::nullopt, {}, {});
    benchmark::DoNotOptimize(lists.data());
  }
  state.counters["windows"] = static_cast<double>(plan.windows.size());
  state.SetItemsProcessed(state.iterations() * processor.totalSamples);
}
BENCHMARK(BM_Process_Baseline)->Arg(600)->UseRealTime()->Unit(benchmark::kMillisecond);

const bool kHostNoted = [] {
  benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
  return true;
}();

}  // namespace
