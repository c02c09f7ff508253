// The transcription entry points of AsrManager: buffers, files and sample arrays, one window at
// a time or through the long-form ChunkProcessor.

#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/AudioFile.h"
#include "platform/text/Whitespace.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioSourceFactory.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;

// The longest input one model window takes: longer inputs go through the chunk processor, and
// shorter ones are padded with zeros up to exactly this many samples.
constexpr int64_t kWindowSamples = ASRConstants::maxModelSamples;

// Every division by the sample rate and every minimum length needs a positive one.
void checkSampleRate(int64_t sampleRate) {
  if (sampleRate <= 0) throw ASRError::processingFailed(fmt::format("Invalid sample rate {}", sampleRate));
}

// Truncates toward zero, so a fractional minimum count is rounded down before the length checks
// compare against it.
int64_t minimumSamples(int64_t sampleRate) {
  return static_cast<int64_t>(ASRConstants::minimumAudioDurationSeconds * static_cast<double>(sampleRate));
}

// The file's length once converted to `sampleRate`, rounded up.
double estimatedSamples(const std::filesystem::path& url, int64_t sampleRate) {
  const platform::AudioFile file(url);
  const double fileRate = file.processingFormat().sampleRate();
  // Converts the frame count by the ratio of rates; for example, a 44100 Hz file of 441000 frames
  // at a target of 16000 Hz gives ceil(160000.0) = 160000 samples.
  return std::ceil(static_cast<double>(sampleRate) / fileRate * static_cast<double>(file.length()));
}

}  // namespace

// Resamples the whole buffer into memory, then takes the sample-array overload so the windowing
// and progress handling are shared.
ASRResult AsrManager::transcribe(const platform::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  std::vector<float> samples = AudioConverter().resampleBuffer(buffer);
  return transcribe(std::move(samples), decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  // Streaming is considered only when enabled; the estimate opens the file just to read its format
  // and length, and only estimates strictly above the threshold are read from disk in chunks.
  if (config_.streamingEnabled &&
      estimatedSamples(url, config_.sampleRate) > static_cast<double>(config_.streamingThreshold)) {
    return transcribeDiskBacked(url, decoderState, language, std::move(stop));
  }
  std::vector<float> samples = AudioConverter().resampleAudioFile(url);
  return transcribe(std::move(samples), decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  // Inputs of at most one window open no progress session. Longer ones open a session before
  // inference and either finish it or fail it with the exception, which is then rethrown, so each
  // session is closed once.
  const bool isLong = std::ssize(samples) > kWindowSamples;
  if (!isLong) return transcribeWithState(std::move(samples), decoderState, language, std::move(stop));
  progressEmitter_.ensureSession();
  try {
    ASRResult result = transcribeWithState(std::move(samples), decoderState, language, std::move(stop));
    progressEmitter_.finishSession();
    return result;
  } catch (...) {
    progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

// The decoder state is not touched here; the chunk processor gets only the source, this manager,
// the progress callback, the language and the stop token.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  checkSampleRate(config_.sampleRate);
  const auto startTime = Clock::now();
  const DiskBackedAudioSampleSource source =
      AudioSourceFactory().makeDiskBackedSource(url, config_.sampleRate).source;

  const int64_t n = source.sampleCount();
  // Cleans up the source before throwing, because this exit comes before the try block that
  // otherwise handles cleanup.
  if (n < minimumSamples(config_.sampleRate)) {
    source.cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool isLong = n > kWindowSamples;
  if (isLong) progressEmitter_.ensureSession();
  try {
    const ChunkProcessor processor(source);
    ASRResult result = processor.process(
        *this, startTime, [this](double progress) { progressEmitter_.report(progress); }, language, std::move(stop));
    // Cleanup runs before the session is finished; on any exception the catch block also cleans
    // up, fails the session for long input and rethrows.
    source.cleanup();
    if (isLong) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    source.cleanup();
    if (isLong) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

// Checks model availability, a positive rate and the minimum length first. Long input is wrapped
// in an in-memory source for the chunk processor, which reports progress through the emitter. A
// session exists only when the caller opened one. Shorter input runs as a single window.
ASRResult AsrManager::transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  checkSampleRate(config_.sampleRate);
  const auto n = static_cast<int64_t>(samples.size());
  if (n < minimumSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
  const auto startTime = Clock::now();

  if (n > kWindowSamples) {
    const ArrayAudioSampleSource source(std::move(samples));
    const ChunkProcessor processor(source);
    return processor.process(
        *this, startTime, [this](double progress) { progressEmitter_.report(progress); }, language, std::move(stop));
  }

  // The real length is taken before padding so inference can tell the audio apart from the
  // trailing zeros added next.
  auto [window, realLength] = frameAlignedAudio(std::move(samples), true);
  window.resize(kWindowSamples, 0.0F);
  // The caller's decoder state is passed by reference, so whatever inference leaves in it is seen
  // by the caller afterwards.
  InferenceResult inference = executeMLInferenceWithTimings(window, realLength, std::nullopt, decoderState, 0, true, 0,
                                                            language, std::nullopt, std::nullopt, std::move(stop));
  TdtHypothesis& hypothesis = inference.hypothesis;
  // Passes n, the count before alignment and padding, so the reported duration covers only the
  // caller's audio.
  return assembleResult({std::move(hypothesis.ySequence), std::move(hypothesis.timestamps),
                         std::move(hypothesis.tokenConfidences), std::move(hypothesis.tokenDurations)},
                        n, startTime);
}

// The processing time is measured before token conversion, so conversion is not counted in it.
// Unknown tokens are dropped from all four lists together so that indices stay aligned for timings
// and confidence.
ASRResult AsrManager::assembleResult(TokenLists tokens, int64_t sampleCount, Clock::time_point startTime) const {
  checkSampleRate(config_.sampleRate);
  ASRResult result;
  result.processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
  const TokenLists kept = droppingUnknownTokens(std::move(tokens.tokenIds), std::move(tokens.timestamps),
                                                std::move(tokens.confidences), std::move(tokens.tokenDurations));
  result.text = convertTokensToText(kept.tokenIds);
  result.tokenTimings = createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.tokenDurations);
  // Text that is only whitespace or newlines counts as empty for the confidence calculation.
  const bool isEmpty = platform::text::trimWhitespaceAndNewlines(result.text).empty();
  result.confidence = calculateConfidence(static_cast<int64_t>(kept.tokenIds.size()), isEmpty, kept.confidences);
  // Samples divided by the rate; for example, 240000 samples at 16000 Hz gives 15.0 seconds.
  result.duration = static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate);
  return result;
}

}  // namespace tesselaudio
