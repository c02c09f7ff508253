// Publishing one window's token revision on the sliding-window recogniser's token stream, after a
// long and after a ten times longer token history.
//
// BM_RevisionPublish: one revision of eight new tokens (continuing the last word) published after 10,000 and after 100,000
//   accumulated tokens, both in every iteration. Counters: us_10k and us_100k (microseconds per
//   revision) and ratio = us_100k ÷ us_10k (the stable count looks up only the token texts of
//   the list's last word), on the calling thread's processor time, which waiting for a core on a
//   busy machine does not add to.
// BM_RevisionPublishFullScanBaseline: the same stable count found by looking up the pieces of the
//   whole list first, as a plain scan would, at both sizes; its ratio shows what a scan costs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowDecoder.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio {
namespace {

// Words of three pieces: "▁wo", "r", "d".
constexpr int64_t kWordStart = 1, kMiddle = 2, kEnd = 3;

// The token helpers of a model-less recogniser over a three-piece vocabulary.
class WordDecoder : public SlidingWindowDecoder {
 public:
  WordDecoder() : SlidingWindowDecoder(std::make_shared<AsrManager>()) {}
  std::optional<std::string> piece(int64_t tokenId) const override {
    switch (tokenId) {
      case kWordStart:
        return "\u2581wo";
      case kMiddle:
        return "r";
      case kEnd:
        return "d";
      default:
        return std::nullopt;
    }
  }
};

std::vector<int64_t> words(int64_t tokens) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < tokens; ++i) out.push_back(kWordStart + i % 3);
  return out;
}

// A recogniser with a token subscriber whose list holds `count` tokens.
struct Publisher {
  std::shared_ptr<SlidingWindowAsrManager> recogniser = SlidingWindowAsrManager::make();
  SlidingWindowAsrManager::TokenStream tokens = recogniser->tokenUpdates();
  std::vector<int64_t> history;
  SlidingWindowAsrManager::WindowRevision window;

  explicit Publisher(int64_t count) : history(words(count)) {
    recogniser->loadModels(std::make_shared<WordDecoder>());
    SlidingWindowAsrManager::WindowRevision first;
    first.tokenIds = history;
    for (int64_t i = 0; i < count; ++i) first.frames.push_back(i);
    first.confidences.assign(history.size(), 0.9f);
    first.windowSampleCount = 240000;
    recogniser->publishTokenRevision(first);
    tokens.tryReceive();
    window.keptTokens = history;
    // The window continues the list's last word, so the stable count stays where it is and the
    // same revision can be published again.
    for (int64_t i = 0; i < 8; ++i) window.tokenIds.push_back(i % 2 == 0 ? kMiddle : kEnd);
    for (int64_t i = 0; i < 8; ++i) window.frames.push_back(count + i);
    window.confidences.assign(8, 0.9f);
    window.windowSampleCount = 240000;
  }

  // Seconds to publish one more revision of the window's tokens over the same kept list.
  double publishOnce() {
    window.previousTokenCount = recogniser->tokenCursor().count;
    const double start = benchtimes::threadCpuSeconds();
    benchmark::DoNotOptimize(recogniser->publishTokenRevision(window));
    const double end = benchtimes::threadCpuSeconds();
    benchmark::DoNotOptimize(tokens.tryReceive());
    return end - start;
  }
};

void reportRatio(benchmark::State& state, double shortTime, double longTime) {
  const auto passes = static_cast<double>(state.iterations());
  state.counters["us_10k"] = 1e6 * shortTime / passes;
  state.counters["us_100k"] = 1e6 * longTime / passes;
  state.counters["ratio"] = longTime / shortTime;
}

void BM_RevisionPublish(benchmark::State& state) {
  AppLogger::setMinimumLevel(AppLogger::Level::warning);
  Publisher tenThousand(10000), hundredThousand(100000);
  tenThousand.publishOnce();
  hundredThousand.publishOnce();
  double shortTime = 0, longTime = 0;
  for (auto _ : state) {
    shortTime += tenThousand.publishOnce();
    longTime += hundredThousand.publishOnce();
  }
  reportRatio(state, shortTime, longTime);
  AppLogger::setMinimumLevel(AppLogger::Level::debug);
}
BENCHMARK(BM_RevisionPublish);

void BM_RevisionPublishFullScanBaseline(benchmark::State& state) {
  const WordDecoder decoder;
  const auto scan = [&](const std::vector<int64_t>& list) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> pieces;
    pieces.reserve(list.size());
    for (const int64_t id : list) pieces.push_back(decoder.piece(id).value_or(std::string()));
    benchmark::DoNotOptimize(AsrManager::trailingWordStartIndex(pieces));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto tenThousand = words(10008), hundredThousand = words(100008);
  double shortTime = 0, longTime = 0;
  for (auto _ : state) {
    shortTime += scan(tenThousand);
    longTime += scan(hundredThousand);
  }
  reportRatio(state, shortTime, longTime);
}
BENCHMARK(BM_RevisionPublishFullScanBaseline);

}  // namespace
}  // namespace tesselaudio
