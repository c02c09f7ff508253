// Peak memory of the engines that take recordings of any length, each at two lengths: what they
// hold at once must not grow with the recording beyond what they return or keep for all of it.
// Each repetition measures the peak resident-set growth over one call on the recording (made
// before it) and over one call on its first unit (a chunk or a window), each less the buffers the
// call keeps for the whole of its input by design. Counters: "beyond_recording_MiB" for the
// recording, "one_unit_MiB" for the unit, and "per_unit" their ratio, 1 when the recording costs
// what one unit does.
//
// BM_FsmnDetectPeakMemory/M: FsmnVadManager::detect() of M minutes (5 and 30) through the stand-in
//   networks, a chunk of 488,320 samples scored at a time; kept: the probabilities of every frame,
//   grown by doubling.
// BM_CohereLongPeakMemory/M: CoherePipeline::transcribeLong() of M minutes (2 and 10) through the
//   stand-in encoder and decoder, one 35 s window at a time.
// BM_TliteTranscribePeakMemory/M: NemotronTranscribeLiteManager::transcribe() of M minutes (2 and
//   10) through the stand-in encoder and CTC head, one window of 4,000 frames (40 s) at a time;
//   kept: the frame-major spectrogram and the normalised features (128 floats a frame each), the
//   states (1280 floats an encoder frame of 8 frames) and the token ids (2 an encoder frame).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "bench/PeakMemory.h"

#include "platform/ml/MLModel.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "speech/Shared/AppLogger.h"
#include "speech/VAD/Fsmn/FsmnVadManager.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CohereModelBuilder.h"
#include "tests/support/FsmnVadModelBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TranscribeLiteModelBuilder.h"

namespace tesselaudio {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Every block of 128 KiB or more is mapped on its own and unmapped when freed. The allocator would
// otherwise raise that threshold to the largest block freed so far and serve later blocks from a
// heap whose free holes they may not fit, and what a call holds at once would read as 5 to 16 MiB
// from one repetition to the next.
const bool kMappedBlocks = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

// Reports the peak growths of `call` over the benchmark's minutes of audio and over their first
// `unitSamples`, each less `kept(samples)` MiB.
template <typename Call, typename Kept>
void reportBound(benchmark::State& state, std::size_t unitSamples, Call&& call, Kept&& kept) {
  if (!kMappedBlocks) state.SkipWithError("the allocator's threshold cannot be fixed");
  AppLogger::setMirrorsToConsole(false);
  const std::vector<float> audio =
      testsupport::sine(440, 16000, static_cast<std::size_t>(state.range(0)) * 60 * 16000, 0.3f);
  const std::vector<float> unit(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(unitSamples));
  // What the first calls allocate for as long as the process lives (the runtime's plans for each
  // input shape) is no one call's.
  call(unit);
  call(audio);
  double whole = 0;
  double one = 0;
  for (auto _ : state) {
    one = std::max(one, benchmemory::peakGrowthMiB([&] { call(unit); }) - kept(unit.size()));
    whole = std::max(whole, benchmemory::peakGrowthMiB([&] { call(audio); }) - kept(audio.size()));
  }
  state.counters["beyond_recording_MiB"] = whole;
  state.counters["one_unit_MiB"] = one;
  state.counters["per_unit"] = whole / one;
  AppLogger::setMirrorsToConsole(true);
}

void BM_FsmnDetectPeakMemory(benchmark::State& state) {
  const testsupport::TemporaryFolder folder;
  const FsmnVadManager vad(FsmnVadModels(
      std::make_shared<platform::MLModel>(testsupport::fsmnVadPreprocessor().writeBundle(folder.path())),
      std::make_shared<platform::MLModel>(testsupport::fsmnVadScorer().writeBundle(folder.path()))));
  reportBound(
      state, FsmnVadManager::kChunkSamples, [&](const std::vector<float>& audio) {
        benchmark::DoNotOptimize(vad.detect(audio));
      },
      [](std::size_t samples) { return 2.0 * static_cast<double>(samples / FsmnVadManager::kFrameSamples) * 4 / kMiB; });
}
BENCHMARK(BM_FsmnDetectPeakMemory)->Arg(5)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CohereLongPeakMemory(benchmark::State& state) {
  const testsupport::TemporaryFolder folder;
  testsupport::CohereStandIns options;
  options.script = {20, 21};
  testsupport::writeCohereFolder(folder.path(), options);
  const auto models = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(),
                                                 CoherePipeline::DecoderVariant::v3);
  const CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{}));
  reportBound(
      state, 560000, [&](const std::vector<float>& audio) {
        benchmark::DoNotOptimize(
            pipeline.transcribeLong(audio, models, CohereAsrConfig::Language::english, std::nullopt, 1.0f, 0));
      },
      [](std::size_t) { return 0.0; });
}
BENCHMARK(BM_CohereLongPeakMemory)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TliteTranscribePeakMemory(benchmark::State& state) {
  const testsupport::TemporaryFolder folder;
  const auto set = folder.path() / "lite";
  testsupport::writeTranscribeLiteFolder(set, std::vector<float>(400, 1.0f), std::vector<float>(32896, 0.01f));
  NemotronTranscribeLiteManager recogniser(NemotronTranscribeLiteModels::load(set, platform::MLComputeUnits::cpuOnly));
  reportBound(
      state, 4000 * 160, [&](const std::vector<float>& audio) { benchmark::DoNotOptimize(recogniser.transcribe(audio)); },
      [](std::size_t samples) {
        const double frames = static_cast<double>(samples / 160);
        const double encoderFrames = std::ceil(frames / 8);
        return (2 * 128 * (frames + 1) + 1280 * encoderFrames + 2 * encoderFrames) * 4 / kMiB;
      });
}
BENCHMARK(BM_TliteTranscribePeakMemory)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
