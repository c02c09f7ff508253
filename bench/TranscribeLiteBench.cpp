// The timing of the Transcribe Lite front end, state conversion and speaker labels (the host is noted
// by VadBench.cpp).
//
// BM_TliteFeatures: the log-mel spectrogram of 10 minutes of 16 kHz audio with the recogniser's
//   front end (Hann window, Slaney bank, additive floor 2^-24), then the per-band normalisation
//   into the mel-major layout the encoder windows copy from, written over a buffer kept from the
//   previous pass. RTF is seconds of work per second of audio.
// BM_TliteFeatures_Baseline: the spectrogram alone (computeFlatTransposed, one thread).
// BM_TliteHalfToFloat: one encoder window of half-float states, [1, 1280, 600], converted channel
//   by channel (the 500 kept frames after 50 of context) with the plane conversion.
// BM_TliteHalfToFloat_Baseline: the same plane already in floats, its kept frames copied channel by
//   channel: the same stores, with twice the bytes loaded and no conversion.
//
// BM_SpeakerLabels: one speaker for each of 10,000 words from an hour of diarizer output
//   (360,000 ten-millisecond frames × 8 speakers, two speakers taking turns every 30 s).
// BM_SpeakerLabels_Baseline: the same matrix averaged down, fitted and cleaned as speakers() does
//   before it looks up the words.
// BM_TliteWithSpeakers: a transcription with speakers of 60 s with the stand-in models, in real
//   time, beside a diarizer that busy-works on its own thread as long as one plain transcription.
//   Near 1× the baseline shows the two overlapping, near 2× one running after the other.
// BM_TliteWithSpeakers_Baseline: the plain transcription of the same audio.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "platform/ml/Float16.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TranscribeLiteModelBuilder.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kSeconds = 600;
constexpr int kChannels = 1280, kFrames = 600, kSkip = 50, kKept = 500;

std::vector<float> flatFilterbank() {
  std::vector<float> flat;
  for (const auto& row : AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000)) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

AudioMelSpectrogram frontEnd() {
  return {16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
          AudioMelSpectrogram::LogFloorMode::additive, false, AudioMelSpectrogram::createHannWindow(400, false),
          flatFilterbank()};
}

void reportAudio(benchmark::State& state, std::size_t samples) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations() * kSeconds),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TliteFeatures(benchmark::State& state) {
  const std::vector<float> audio = testsupport::sine(440, 16000, kSeconds * 16000, 0.3f);
  AudioMelSpectrogram mel = frontEnd();
  const int frames = static_cast<int>(audio.size() / 160);
  // Kept across repetitions, as a caller that normalises again can hand its buffer back: a fresh
  // 30 MB would charge its first-touch page faults to every repetition.
  static std::vector<float> features;
  features.resize(std::size_t(frames + 1) * 128);
  for (auto _ : state) {
    const auto spectrogram = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                       frames + 1);
    NemotronTranscribeLiteManager::normalizePerFeature(spectrogram.mel, frames + 1, frames, 128, features);
    benchmark::DoNotOptimize(features.data());
  }
  reportAudio(state, audio.size());
}

void BM_TliteFeatures_Baseline(benchmark::State& state) {
  const std::vector<float> audio = testsupport::sine(440, 16000, kSeconds * 16000, 0.3f);
  AudioMelSpectrogram mel = frontEnd();
  const int frames = static_cast<int>(audio.size() / 160);
  for (auto _ : state) {
    auto spectrogram = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, frames + 1);
    benchmark::DoNotOptimize(spectrogram.mel.data());
  }
  reportAudio(state, audio.size());
}

std::vector<std::uint16_t> windowOfHalves() {
  std::vector<std::uint16_t> halves(std::size_t{kChannels} * kFrames);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    halves[i] = platform::float16FromFloat(static_cast<float>(i % 977) * 0.01f - 4.0f);
  }
  return halves;
}

void BM_TliteHalfToFloat(benchmark::State& state) {
  const std::vector<std::uint16_t> halves = windowOfHalves();
  std::vector<float> states(std::size_t{kChannels} * kKept);
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) {
      platform::convertFloat16ToFloat(halves.data() + c * kFrames + kSkip, states.data() + c * kKept, kKept);
    }
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * kKept);
}

void BM_TliteHalfToFloat_Baseline(benchmark::State& state) {
  const std::vector<std::uint16_t> halves = windowOfHalves();
  std::vector<float> floats(halves.size());
  platform::convertFloat16ToFloat(halves.data(), floats.data(), halves.size());
  std::vector<float> states(std::size_t{kChannels} * kKept);
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) {
      std::memcpy(states.data() + c * kKept, floats.data() + c * kFrames + kSkip, sizeof(float) * kKept);
    }
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * kKept);
}

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kTenMsFrames = 360000;
constexpr int kSpeakers = 8;
constexpr int kWords = 10000;
constexpr std::size_t kTranscribedSeconds = 60;

std::vector<float> hourOfProbabilities() {
  std::mt19937 random(117);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> matrix(static_cast<std::size_t>(kTenMsFrames) * kSpeakers);
  for (std::int64_t t = 0; t < kTenMsFrames; ++t) {
    const int speaking = (t / 3000) % 2 == 0 ? 1 : 4;
    for (int s = 0; s < kSpeakers; ++s) {
      matrix[static_cast<std::size_t>(t * kSpeakers + s)] = s == speaking ? 0.7f + noise(random) : noise(random);
    }
  }
  return matrix;
}

std::vector<NemotronTranscribeLiteWord> wordsOverAnHour() {
  std::vector<NemotronTranscribeLiteWord> words(kWords);
  for (int i = 0; i < kWords; ++i) words[static_cast<std::size_t>(i)] = {"w", i * 0.36, {}};
  return words;
}

void BM_SpeakerLabels(benchmark::State& state) {
  const auto matrix = hourOfProbabilities();
  const auto words = wordsOverAnHour();
  for (auto _ : state) {
    auto labels = NemotronTranscribeLiteSpeakers::speakers(words, matrix, kTenMsFrames, kTenMsFrames / 8, kSpeakers);
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTenMsFrames * kSpeakers);
}

// The matrix prepared as speakers() prepares it, without the words: each side reads the hour and
// makes the same three encoder-frame matrices, so other work on the machine slows them alike.
void BM_SpeakerLabels_Baseline(benchmark::State& state) {
  namespace Speakers = NemotronTranscribeLiteSpeakers;
  const auto matrix = hourOfProbabilities();
  for (auto _ : state) {
    const auto down = Speakers::downsample(matrix, kTenMsFrames, kSpeakers, NemotronTranscribeLiteConfig::stack);
    const auto fitted = Speakers::align(down, kSpeakers, kTenMsFrames / 8);
    const auto clean = Speakers::dropShortSpeakers(fitted, kSpeakers, NemotronTranscribeLiteConfig::speakerActivityThreshold,
                                                   NemotronTranscribeLiteConfig::minSpeakerFrames);
    benchmark::DoNotOptimize(clean.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTenMsFrames * kSpeakers);
}

// The stand-in recogniser, written once to a temporary folder.
class StandInRecogniser {
 public:
  StandInRecogniser() {
    const auto set = folder_.path() / "lite";
    testsupport::writeTranscribeLiteFolder(set, std::vector<float>(400, 1.0f), std::vector<float>(32896, 0.01f));
    recogniser_ = std::make_unique<NemotronTranscribeLiteManager>(
        NemotronTranscribeLiteModels::load(set, platform::MLComputeUnits::cpuOnly));
  }
  NemotronTranscribeLiteManager& operator*() { return *recogniser_; }

 private:
  testsupport::TemporaryFolder folder_;
  std::unique_ptr<NemotronTranscribeLiteManager> recogniser_;
};

std::vector<float> minuteOfAudio() { return testsupport::sine(440, 16000, kTranscribedSeconds * 16000, 0.3f); }

void BM_TliteWithSpeakers(benchmark::State& state) {
  StandInRecogniser recogniser;
  const auto audio = minuteOfAudio();
  // The diarizer's stand-in works as long as the median of a few plain transcriptions.
  (*recogniser).transcribe(audio);
  std::vector<Clock::duration> plainRuns;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    (*recogniser).transcribe(audio);
    plainRuns.push_back(Clock::now() - start);
  }
  std::nth_element(plainRuns.begin(), plainRuns.begin() + 2, plainRuns.end());
  const Clock::duration plain = plainRuns[2];
  const NemotronTranscribeLiteManager::Diarize busy = [plain](std::span<const float> samples, platform::MLComputeUnits,
                                                              std::stop_token) {
    const auto start = Clock::now();
    while (Clock::now() - start < plain) {
    }
    NemotronTranscribeLiteManager::DiarizerOutput output;
    output.frames = static_cast<std::int64_t>(samples.size() / 160);
    output.probabilities.assign(static_cast<std::size_t>(output.frames) * kSpeakers, 0.1f);
    output.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return output;
  };
  for (auto _ : state) {
    auto result = (*recogniser).transcribeWithSpeakers(audio, platform::MLComputeUnits::cpuOnly, busy);
    benchmark::DoNotOptimize(result.words.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * audio.size()));
}

void BM_TliteWithSpeakers_Baseline(benchmark::State& state) {
  StandInRecogniser recogniser;
  const auto audio = minuteOfAudio();
  (*recogniser).transcribe(audio);
  for (auto _ : state) {
    auto result = (*recogniser).transcribe(audio);
    benchmark::DoNotOptimize(result.words.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * audio.size()));
}

}  // namespace

BENCHMARK(BM_TliteFeatures)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_TliteFeatures_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_TliteHalfToFloat)->Unit(benchmark::kMicrosecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_TliteHalfToFloat_Baseline)->Unit(benchmark::kMicrosecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_SpeakerLabels)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_SpeakerLabels_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_TliteWithSpeakers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TliteWithSpeakers_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace tesselaudio
