// The live recogniser's tap path for one 4096-frame 48 kHz buffer: gate, recording writer append,
// samples and level callbacks, 48 to 16 kHz conversion and the push to the analyzer, beside a
// plain copy of the same buffer. "rtf" is the time per buffer over the buffer's 85 ms of audio.
//
//   BM_LiveTranscriberFeed             the tap path with a recording writer, a buffer every 2 ms, on
//     the tap thread's processor time (its manual time)
//   BM_LiveTranscriberFeedNoRecorder   the same path at the same pace without a writer
#include <benchmark/benchmark.h>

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
constexpr int kFeeds = 200;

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

// Feeds the tap's buffer once per kPace, timed on the calling thread's processor time. With a
// recorder, the next buffer also waits until the writer has written this one: fed back to back,
// the writer falls behind and every append gets a fresh block, whose first touch (page faults)
// was then most of the figure, something a tap at its own pace never meets.
void feedAtTapPace(benchmark::State& state, bool withRecorder) {
  testsupport::TemporaryFolder folder;
  testsupport::ScriptedSpeechBackend::Installation backend(
      std::make_shared<testsupport::ScriptedSpeechBackend>(std::vector<std::string>{"はい。"}));
  devadevev::LiveTranscriber live(std::make_unique<platform::AudioEngine>(
      std::make_unique<platform::GeneratorAudioInput>(kRate, 1, 0, nullptr)));
  std::shared_ptr<devadevev::RecordingWriter> recorder;
  if (withRecorder) {
    recorder = std::make_shared<devadevev::RecordingWriter>(folder / "feed.m4a");
    live.setRecorder(recorder);
  }
  std::vector<float> kept(kFrames);
  float level = 0;
  live.setOnSamples([&](std::span<const float> samples, double) {
    std::memcpy(kept.data(), samples.data(), samples.size_bytes());
  });
  live.setOnLevel([&](float value) { level = value; });
  live.prepare(nullptr, nullptr, nullptr);
  live.setAccepting(true);
  auto buffer = testsupport::floatBuffer(kRate, {testsupport::sine(440, kRate, kFrames, 0.3f)});
  std::int64_t fed = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += kPace;
    std::this_thread::sleep_until(next);
    const double start = benchtimes::threadCpuSeconds();
    live.feed(*buffer);
    state.SetIterationTime(benchtimes::threadCpuSeconds() - start);
    benchmark::DoNotOptimize(level);
    fed += kFrames;
    if (recorder) {
      while (recorder->framesWritten() < fed) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  reportRealTimeFactor(state);
  live.cancel();
}

void BM_LiveTranscriberFeed(benchmark::State& state) { feedAtTapPace(state, true); }
BENCHMARK(BM_LiveTranscriberFeed)->Iterations(kFeeds)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LiveTranscriberFeedNoRecorder(benchmark::State& state) { feedAtTapPace(state, false); }
BENCHMARK(BM_LiveTranscriberFeedNoRecorder)->Iterations(kFeeds)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
