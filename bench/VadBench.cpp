// The voice-activity detector over one hour of 16 kHz audio (14,063 chunks of 4,096 samples).
//
// BM_VadProcess: process() with the echo stand-in model: per chunk the state copies into the
//   pooled inputs (the first chunk only: later ones find the model's new states there), one
//   prediction reading the chunk with its context in place and writing into pooled outputs, and
//   the new state, in the one block that holds all states of the call.
// BM_VadProcess_Baseline: the same number of predictions reading the same audio the same way
//   (each whole chunk with its context in place, the first and the last from one filled buffer),
//   so the difference is what the manager adds around the model: the results and their states.
// BM_VadProcessChunk: processChunk() 14,063 times on one chunk already in cache, dropping each
//   result: the manager's own work per chunk without reading an hour of samples or keeping its
//   states, to set beside the baseline.
// BM_VadProcessRepeated1min: process() over one minute of audio, call after call, as a caller
//   cutting a recording into minutes does; each call's results are dropped before the next.
// BM_VadProcessRepeated1min_Baseline: the predictions of one such call, read as above.
// BM_VadSegment: segmentSpeech() over the 14,063 chunk results of that hour.
// Items are samples, so items per second ÷ 16,000 is the real-time factor.

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/VadModelBuilder.h"

namespace tesselaudio {
namespace {

constexpr std::int64_t kHourSamples = 3600LL * 16000;
constexpr std::int64_t kHourChunks = (kHourSamples + VadManager::chunkSize - 1) / VadManager::chunkSize;

const bool kHostNoted = [] {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      benchmark::AddCustomContext("cpu", line.substr(line.find(':') + 2));
      break;
    }
  }
  benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
  return true;
}();

std::shared_ptr<platform::MLModel> echoModel() {
  static testsupport::TemporaryFolder folder;
  static const auto model = testsupport::loadVadEchoModel(folder.path());
  return model;
}

// Speech and pauses in turn: each 4,096-sample chunk at one level, a pause of 3 chunks every 20.
std::vector<float> hourOfAudio() {
  std::vector<float> samples(static_cast<std::size_t>(kHourSamples));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t chunk = i / VadManager::chunkSize;
    samples[i] = chunk % 20 < 3 ? 0.1f : 0.95f;
  }
  return samples;
}

void BM_VadProcess(benchmark::State& state) {
  VadManager vad(VadConfig::default_(), echoModel());
  const auto samples = hourOfAudio();
  for (auto _ : state) {
    auto results = vad.process(samples);
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * kHourSamples);
}
BENCHMARK(BM_VadProcess)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

// The model's three inputs by name; the audio input changes per chunk.
class ChunkInputs final : public platform::MLFeatureProvider {
 public:
  std::set<std::string> featureNames() const override { return {"audio_input", "hidden_state", "cell_state"}; }
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == "audio_input") return audio;
    if (name == "hidden_state") return hidden;
    if (name == "cell_state") return cell;
    return nullptr;
  }

  std::shared_ptr<const platform::MLFeatureValue> audio;
  std::shared_ptr<const platform::MLFeatureValue> hidden;
  std::shared_ptr<const platform::MLFeatureValue> cell;
};

// A pointer to `value` that owns nothing, for objects that outlive every holder of the pointer.
template <typename T>
std::shared_ptr<T> unowned(T& value) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &value);
}

// One prediction per chunk of `samples`: a whole chunk after the first reads its context and
// samples in place, as process() has the model read them; the others read one filled buffer.
void predictOverAudio(const platform::MLModel& model, const std::vector<float>& samples) {
  constexpr std::int64_t kWindow = VadManager::chunkSize + VadState::contextLength;
  const auto f32 = platform::MLMultiArrayDataType::float32;
  static const auto filled = std::make_shared<const platform::MLFeatureValue>(
      std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, kWindow}, f32));
  ChunkInputs inputs;
  inputs.hidden = std::make_shared<const platform::MLFeatureValue>(
      std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 128}, f32));
  inputs.cell = std::make_shared<const platform::MLFeatureValue>(
      std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 128}, f32));
  for (std::size_t offset = 0; offset < samples.size(); offset += VadManager::chunkSize) {
    const bool inPlace = offset >= VadManager::chunkSize && samples.size() - offset >= VadManager::chunkSize;
    if (!inPlace) {
      inputs.audio = filled;
      benchmark::DoNotOptimize(model.prediction(inputs).get());
      continue;
    }
    // The view and its value live on this frame, as the manager's do: nothing allocated per chunk.
    platform::MLMultiArray view(const_cast<float*>(samples.data() + offset - VadState::contextLength), {1, kWindow},
                                f32, {kWindow, 1});
    const platform::MLFeatureValue audio(unowned(view));
    inputs.audio = unowned(audio);
    benchmark::DoNotOptimize(model.prediction(inputs).get());
    inputs.audio = nullptr;
  }
}

void BM_VadProcess_Baseline(benchmark::State& state) {
  const auto model = echoModel();
  const auto samples = hourOfAudio();
  for (auto _ : state) predictOverAudio(*model, samples);
  state.SetItemsProcessed(state.iterations() * kHourSamples);
}
BENCHMARK(BM_VadProcess_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

void BM_VadProcessChunk(benchmark::State& state) {
  VadManager vad(VadConfig::default_(), echoModel());
  const std::vector<float> chunk(VadManager::chunkSize, 0.5f);
  const VadState initial = VadState::initial();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kHourChunks; ++i) {
      auto result = vad.processChunk(chunk, initial);
      benchmark::DoNotOptimize(result.probability);
    }
  }
  state.SetItemsProcessed(state.iterations() * kHourSamples);
}
BENCHMARK(BM_VadProcessChunk)->Unit(benchmark::kMillisecond);

std::vector<float> minuteOfAudio() {
  auto samples = hourOfAudio();
  samples.resize(60 * VadManager::sampleRate);
  return samples;
}

void BM_VadProcessRepeated1min(benchmark::State& state) {
  VadManager vad(VadConfig::default_(), echoModel());
  const auto samples = minuteOfAudio();
  for (auto _ : state) {
    auto results = vad.process(samples);
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_VadProcessRepeated1min)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

void BM_VadProcessRepeated1min_Baseline(benchmark::State& state) {
  const auto model = echoModel();
  const auto samples = minuteOfAudio();
  for (auto _ : state) predictOverAudio(*model, samples);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_VadProcessRepeated1min_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

void BM_VadSegment(benchmark::State& state) {
  VadManager vad(VadConfig::default_(), echoModel());
  const auto results = vad.process(hourOfAudio());
  for (auto _ : state) {
    auto segments = vad.segmentSpeech(results, kHourSamples, VadSegmentationConfig::default_());
    benchmark::DoNotOptimize(segments.data());
  }
  state.SetItemsProcessed(state.iterations() * kHourSamples);
}
BENCHMARK(BM_VadSegment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
