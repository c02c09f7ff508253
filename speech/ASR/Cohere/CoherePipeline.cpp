/*
 * Drives Cohere transcription over a loaded model set. features turns audio into mel rows of
 * kMelFrames frames; transcribeWindow runs the encoder and then greedy cache-external decoding on
 * one window, timing each; transcribe limits input to one window and converts its tokens to text;
 * transcribeLong slides windows 30 s apart and merges each window's tokens into a running stream
 * before converting once. Calls share only the read-only front end and models.
 */
#include "speech/ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Shared/TokenStreamMerge.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kWindowSamples = CohereAsrConfig::maxSamples;
// chunkHopSeconds is 30, so the hop is 480,000 samples against a 560,000-sample window, leaving
// 80,000 samples (5 s) shared by neighbours; the cast truncates the seconds before multiplying.
constexpr std::int64_t kHopSamples =
    static_cast<std::int64_t>(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate;
// Seam settings handed to mergeTokenStreams for every window.
constexpr int kSeamTokens = 48;
constexpr int kSeamMinMatch = 4;

// Built once on first use; the local static's initialisation is thread-safe.
const AppLogger& logger() {
  static const AppLogger instance("CoherePipeline");
  return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double seconds(std::int64_t samples) { return static_cast<double>(samples) / CohereAsrConfig::sampleRate; }

}  // namespace

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {}

CoherePipeline::Features CoherePipeline::features(std::span<const float> audio) const {
  auto output = melExtractor_->compute(audio);
  auto padded = CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, kMelFrames);
  // Fewer than 160 samples give 0 valid frames and so featureLength 0.
  if (padded.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
  return {std::move(padded.mel), padded.featureLength};
}

CoherePipeline::WindowResult CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                              CohereAsrConfig::Language language,
                                                              std::optional<int> maxNewTokens, float repetitionPenalty,
                                                              int noRepeatNgram, const std::stop_token& stop) const {
  // Checked before any work, so a stopped call computes no features.
  platform::CancellationError::throwIfRequested(stop);
  const Features windowFeatures = features(audio);

  WindowResult result;
  const auto encoderStart = Clock::now();
  const Encoded encoded = runEncoder(windowFeatures, *models.encoder, stop);
  result.encoderSeconds = secondsSince(encoderStart);

  const int promptLength = static_cast<int>(language.promptSequence().size());
  // A 108-slot cache and the ten-token prompt leave 108 − 10 + 1 = 99 steps; max stops a cache
  // shorter than the prompt giving a negative budget.
  const int budget = std::max(0, models.cacheLength - promptLength + 1);
  // No cap means the budget, a negative cap means 0, else the smaller: maxNewTokens 200 with
  // budget 99 gives 99.
  const int cap = !maxNewTokens ? budget : (*maxNewTokens < 0 ? 0 : std::min(budget, *maxNewTokens));

  const auto decoderStart = Clock::now();
  DecodeOutput decoded =
      decodeCacheExternal(encoded, language, cap, repetitionPenalty, noRepeatNgram, models, stop);
  result.decoderSeconds = secondsSince(decoderStart);
  result.tokens = std::move(decoded.tokens);
  result.hitBudget = decoded.hitBudget;
  if (result.hitBudget) {
    logger().warning(fmt::format("Window hit the {}-token decode cap without EOS ({}-slot cache); trailing speech in "
                                 "this window was dropped.",
                                 cap, models.cacheLength));
  }
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::optional<int> maxNewTokens, float repetitionPenalty,
                                                               int noRepeatNgram, std::stop_token stop) const {
  const auto start = Clock::now();
  // Only one window is encoded, so only that window may shape the normalisation.
  if (audio.size() > static_cast<std::size_t>(kWindowSamples)) {
    const auto total = static_cast<std::int64_t>(audio.size());
    logger().warning(fmt::format("Audio of {:.2f}s exceeds the 35s window; {:.2f}s dropped (use transcribeLong)",
                                 seconds(total), seconds(total - kWindowSamples)));
    // A 40 s input logs 40.00s and 5.00s dropped, then keeps exactly the first 560,000 samples.
    audio = audio.first(static_cast<std::size_t>(kWindowSamples));
  }
  WindowResult window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
  TranscriptionResult result;
  // Must run before the tokens are moved out of the window below.
  result.text = convertTokensToText(window.tokens, models.vocabulary);
  result.tokenIds = std::move(window.tokens);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.cappedWindows = window.hitBudget ? 1 : 0;
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::optional<int> maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram,
                                                                   std::stop_token stop) const {
  const auto total = static_cast<std::int64_t>(audio.size());
  // Delegating means audio up to one window gets exactly transcribe's result from either call.
  if (total <= kWindowSamples) {
    return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, std::move(stop));
  }
  const auto start = Clock::now();
  TranscriptionResult result;
  std::vector<std::int32_t> joined;
  // 70 s (1,120,000 samples) runs windows from 0, 480,000 and 960,000; the last ends at 1,120,000.
  // Because the previous window ended before total, the last window always holds more than 80,000
  // samples.
  for (std::int64_t index = 0, first = 0;; ++index, first += kHopSamples) {
    const std::int64_t end = std::min(total, first + kWindowSamples);
    const auto samples = audio.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
    const WindowResult window =
        transcribeWindow(samples, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
    // Window bounds are logged in whole seconds, truncated by integer division.
    logger().debug(fmt::format("Window {} [{}s, {}s): {} tokens, encoder {:.2f}s, decoder {:.2f}s{}", index,
                               first / CohereAsrConfig::sampleRate, end / CohereAsrConfig::sampleRate,
                               window.tokens.size(), window.encoderSeconds, window.decoderSeconds,
                               window.hitBudget ? ", hit cap" : ""));
    const std::vector<std::int32_t> tokens(window.tokens.begin(), window.tokens.end());
    // Merges each window into the stream in order; the first merges with an empty stream.
    joined = mergeTokenStreams(joined, tokens, kSeamTokens, kSeamMinMatch);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
    result.cappedWindows += window.hitBudget ? 1 : 0;
    // Tests the window's full reach, not the clamped end, so a window ending exactly at total
    // stops the loop.
    if (first + kWindowSamples >= total) break;
  }
  result.tokenIds.assign(joined.begin(), joined.end());
  // The text is built once from the whole joined stream, not per window.
  result.text = convertTokensToText(result.tokenIds, models.vocabulary);
  result.totalSeconds = secondsSince(start);
  return result;
}

}  // namespace tesselaudio
