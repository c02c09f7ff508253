// CAM++ speaker embeddings with the pooling stand-in networks.
//
// BM_CampPlusEmbed: embed(audio) of 10 s of 16 kHz audio: scaling, the preprocessor, the mean
// subtraction, the pooling network and the normalisation.
// BM_CampPlusEmbed_Baseline: the two predictions alone on inputs prepared outside the loop, in the
// same run, compared on their CPU time.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Diarizer/Extraction/CampPlusEmbedder.h"
#include "speech/Diarizer/Extraction/CampPlusModels.h"
#include "tests/support/CampPlusModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Ten seconds at 16 kHz; each benchmark reports items as samples, so items per second divided by
// 16,000 is the real-time factor.
constexpr int64_t kSamples = 160000;

std::vector<float> speechLikeAudio() {
  std::vector<float> audio(kSamples);
  for (int64_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A 180 Hz tone under a 3 Hz envelope with peak 0.3: at t = 1/12 s the envelope is sin(π/2) =
    // 1, so the sample reaches 0.3 × sin(30π), which is near zero there.
    audio[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) * std::sin(2 * M_PI * 3 * t));
  }
  return audio;
}

// Both bundles are written into the same folder before load reads them back from that path.
CampPlusModels poolingModels(const testsupport::TemporaryFolder& folder) {
  testsupport::campPlusPreprocessor().writeBundle(folder.path());
  testsupport::campPlusPoolingModel().writeBundle(folder.path());
  return CampPlusModels::load(folder.path());
}

void BM_CampPlusEmbed(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  CampPlusEmbedder embedder(poolingModels(folder));
  const auto audio = speechLikeAudio();
  // One untimed call before the loop keeps the first embed's work out of the measured iterations.
  benchmark::DoNotOptimize(embedder.embed(audio));
  for (auto _ : state) {
    auto embedding = embedder.embed(audio);
    benchmark::DoNotOptimize(embedding);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_CampPlusEmbed_Baseline(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  const auto models = poolingModels(folder);
  const auto audio = speechLikeAudio();
  auto waveform = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kSamples},
                                                 platform::MLMultiArrayDataType::float32);
  auto* data = static_cast<float*>(waveform->dataPointer());
  // Multiplying by 32768 takes the ±1 float range up to the 16-bit sample range, for example 0.3
  // becomes 9830.4.
  for (int64_t i = 0; i < kSamples; ++i) data[i] = audio[static_cast<size_t>(i)] * 32768.0f;
  const platform::MLDictionaryFeatureProvider waveformInput(Arrays{{"waveform", waveform}});
  // Features are made once here, so each iteration's pooling prediction reads fixed input. The
  // preprocessor output in the loop is discarded, and no mean subtraction or normalisation is
  // timed.
  const auto features = models.preprocessor->prediction(waveformInput)->featureValue("features")->multiArrayValue();
  const platform::MLDictionaryFeatureProvider featuresInput(Arrays{{"feats", features}});
  for (auto _ : state) {
    auto preprocessed = models.preprocessor->prediction(waveformInput);
    // The two predictions are independent, so this side times only the models.
    auto embedded = models.model->prediction(featuresInput);
    benchmark::DoNotOptimize(preprocessed);
    benchmark::DoNotOptimize(embedded);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_CampPlusEmbed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CampPlusEmbed_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
