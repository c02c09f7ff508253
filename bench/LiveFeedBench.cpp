// The live recogniser's tap path for one 4096-frame 48 kHz buffer: gate, recording writer append,
// samples and level callbacks, 48 to 16 kHz conversion and the push to the analyzer, beside a
// plain copy of the same buffer. "rtf" is the time per buffer over the buffer's 85 ms of audio.
//
//   BM_LiveTranscriberFeed   the tap path, a buffer every 2 ms, on the tap thread's processor time
//     (its manual time, with a recording writer); the buffers alternate between feeding with the
//     writer and without it, and "ratio" is the time with it over the time without
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "DevadEvev/LiveTranscriber.h"
#include "DevadEvev/RecordingWriter.h"
#include "bench/BenchTimes.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "platform/audio/PcmBuffer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScriptedSpeechBackend.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr std::uint32_t kFrames = 4096;
constexpr double kRate = 48000;
// A buffer's encoding takes the writer about 1 ms: at this pace it keeps up, as with a live tap.
constexpr std::chrono::milliseconds kPace{2};
// Each iteration keeps each side's shortest of a few buffers: an interrupt or a move to a cold core
// only adds time.
constexpr int kBatch = 8;
constexpr int kBatches = 13;

void reportRealTimeFactor(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["rtf"] = benchmark::Counter(
      double(state.iterations()) * kFrames / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainCopyOfTapBuffer(benchmark::State& state) {
  auto source = testsupport::floatBuffer(kRate, {testsupport::sine(440, kRate, kFrames)});
  for (auto _ : state) {
    auto copy = platform::PcmBuffer::make(source->format(), kFrames);
    std::memcpy(copy->floatChannelData()[0], source->floatChannelData()[0], sizeof(float) * kFrames);
    copy->setFrameLength(kFrames);
    benchmark::DoNotOptimize(copy->floatChannelData()[0]);
  }
  reportRealTimeFactor(state);
}
BENCHMARK(BM_PlainCopyOfTapBuffer);

// Feeds the tap's buffer once per kPace, in turn with the recorder and without it, so that other
// work on the machine, which moves a repetition's times by half, falls on both alike. After a
// buffer with the recorder the next waits until the writer has written it: fed back to back, the
// writer falls behind and every append gets a fresh block, whose first touch (page faults) was
// then most of the figure, something a tap at its own pace never meets.
void BM_LiveTranscriberFeed(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  testsupport::ScriptedSpeechBackend::Installation backend(
      std::make_shared<testsupport::ScriptedSpeechBackend>(std::vector<std::string>{"はい。"}));
  devadevev::LiveTranscriber live(std::make_unique<platform::AudioEngine>(
      std::make_unique<platform::GeneratorAudioInput>(kRate, 1, 0, nullptr)));
  const auto recorder = std::make_shared<devadevev::RecordingWriter>(folder / "feed.m4a");
  std::vector<float> kept(kFrames);
  float level = 0;
  live.setOnSamples([&](std::span<const float> samples, double) {
    std::memcpy(kept.data(), samples.data(), samples.size_bytes());
  });
  live.setOnLevel([&](float value) { level = value; });
  live.prepare(nullptr, nullptr, nullptr);
  live.setAccepting(true);
  auto buffer = testsupport::floatBuffer(kRate, {testsupport::sine(440, kRate, kFrames, 0.3f)});
  std::int64_t recorded = 0;
  auto next = std::chrono::steady_clock::now();
  // One buffer at the pace; returns its processor time.
  const auto feedOne = [&](bool withRecorder) {
    live.setRecorder(withRecorder ? recorder : nullptr);
    next += kPace;
    std::this_thread::sleep_until(next);
    const double start = benchtimes::threadCpuSeconds();
    live.feed(*buffer);
    const double seconds = benchtimes::threadCpuSeconds() - start;
    benchmark::DoNotOptimize(level);
    if (withRecorder) {
      recorded += kFrames;
      while (recorder->framesWritten() < recorded) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return seconds;
  };
  double withTotal = 0;
  double withoutTotal = 0;
  bool recorderFirst = false;
  for (auto _ : state) {
    double with = 1e9;
    double without = 1e9;
    for (int i = 0; i < kBatch; ++i) {
      recorderFirst = !recorderFirst;
      if (recorderFirst) with = std::min(with, feedOne(true));
      without = std::min(without, feedOne(false));
      if (!recorderFirst) with = std::min(with, feedOne(true));
    }
    state.SetIterationTime(with);
    withTotal += with;
    withoutTotal += without;
  }
  reportRealTimeFactor(state);
  state.counters["ratio"] = withTotal / withoutTotal;
  live.cancel();
}
BENCHMARK(BM_LiveTranscriberFeed)->Iterations(kBatches)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
