/*
 * Forwards each decoder call to the wrapped AsrManager, adding a value-initialised last argument
 * for droppingUnknownTokens and createTokenTimings. Only piece() keeps state of its own: a copy of
 * the manager's vocabulary, taken on first use and then read with no lock. Because each method is
 * virtual, a test subclass can replace any single call and still forward the others.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowDecoder.h"

#include <limits>
#include <utility>

namespace tesselaudio {

SlidingWindowDecoder::SlidingWindowDecoder(std::shared_ptr<AsrManager> asrManager)
    : asrManager_(std::move(asrManager)) {}

SlidingWindowDecoder::~SlidingWindowDecoder() = default;

SlidingWindowDecoder::StreamingWindowResult SlidingWindowDecoder::transcribeChunk(
    std::span<const float> samples, TdtDecoderState& decoderState, const std::vector<int64_t>& previousTokens,
    const std::vector<int64_t>& previousTokenTimestamps, int64_t globalFrameOffset, bool isLastChunk,
    std::optional<Language> language, int64_t stableTokenFloor, std::stop_token stop) const {
  // The stop token was taken by value, so it is moved on.
  return asrManager_->transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps,
                                      globalFrameOffset, isLastChunk, language, stableTokenFloor, std::move(stop));
}

SlidingWindowDecoder::TokenLists SlidingWindowDecoder::droppingUnknownTokens(std::vector<int64_t> tokenIds,
                                                                             std::vector<int64_t> timestamps,
                                                                             std::vector<float> confidences) const {
  // The four-argument manager call is given a value-initialised final argument.
  return asrManager_->droppingUnknownTokens(std::move(tokenIds), std::move(timestamps), std::move(confidences), {});
}

std::string SlidingWindowDecoder::convertTokensToText(const std::vector<int64_t>& tokenIds) const {
  return asrManager_->convertTokensToText(tokenIds);
}

std::vector<TokenTiming> SlidingWindowDecoder::createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                                  const std::vector<int64_t>& timestamps,
                                                                  const std::vector<float>& confidences) const {
  return asrManager_->createTokenTimings(tokenIds, timestamps, confidences, {});
}

float SlidingWindowDecoder::calculateConfidence(int64_t tokenCount, bool isEmpty,
                                                const std::vector<float>& tokenConfidences) const {
  return asrManager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
}

int64_t SlidingWindowDecoder::stableStreamingTokenCount(const std::vector<int64_t>& tokens) const {
  return asrManager_->stableStreamingTokenCount(tokens);
}

std::optional<std::string> SlidingWindowDecoder::piece(int64_t tokenId) const {
  // AsrManager hands its vocabulary out as a copy; one copy serves every later lookup.
  std::call_once(vocabularyOnce_, [this] { vocabulary_ = asrManager_->vocabulary(); });
  // The vocabulary is keyed by int, so an id outside that range, e.g. 1 << 40, would be cut down
  // by the cast and match a wrong entry; it is given no piece instead.
  if (tokenId < std::numeric_limits<int>::min() || tokenId > std::numeric_limits<int>::max()) return std::nullopt;
  const auto found = vocabulary_.find(static_cast<int>(tokenId));
  if (found == vocabulary_.end()) return std::nullopt;
  return found->second;
}

int64_t SlidingWindowDecoder::decoderLayerCount() const { return asrManager_->decoderLayerCount(); }

// Read from the manager's config on each call.
int64_t SlidingWindowDecoder::sampleRate() const { return asrManager_->config().sampleRate; }

}  // namespace tesselaudio
