#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/AsrManager.h"

namespace tesselaudio {

// What the sliding-window recogniser asks of the Parakeet recogniser for each window: decoding
// with the carried state and history, the token helpers and the vocabulary. Each call forwards to
// the AsrManager it wraps; tests override calls to script a decoder. Safe from any thread as the
// AsrManager is.
class SlidingWindowDecoder {
 public:
  using StreamingWindowResult = AsrManager::StreamingWindowResult;
  using TokenLists = AsrManager::TokenLists;

  // REQUIRES: asrManager is not null.
  explicit SlidingWindowDecoder(std::shared_ptr<AsrManager> asrManager);
  virtual ~SlidingWindowDecoder();

  SlidingWindowDecoder(const SlidingWindowDecoder&) = delete;
  SlidingWindowDecoder& operator=(const SlidingWindowDecoder&) = delete;

  const std::shared_ptr<AsrManager>& asrManager() const { return asrManager_; }

  // AsrManager::transcribeChunk.
  virtual StreamingWindowResult transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                const std::vector<int64_t>& previousTokens,
                                                const std::vector<int64_t>& previousTokenTimestamps,
                                                int64_t globalFrameOffset, bool isLastChunk,
                                                std::optional<Language> language, int64_t stableTokenFloor,
                                                std::stop_token stop) const;
  virtual TokenLists droppingUnknownTokens(std::vector<int64_t> tokenIds, std::vector<int64_t> timestamps,
                                           std::vector<float> confidences) const;
  virtual std::string convertTokensToText(const std::vector<int64_t>& tokenIds) const;
  virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                      const std::vector<int64_t>& timestamps,
                                                      const std::vector<float>& confidences) const;
  virtual float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
  virtual int64_t stableStreamingTokenCount(const std::vector<int64_t>& tokens) const;
  // The vocabulary's piece of `tokenId`; none when it has none.
  virtual std::optional<std::string> piece(int64_t tokenId) const;
  virtual int64_t decoderLayerCount() const;
  virtual int64_t sampleRate() const;

 private:
  const std::shared_ptr<AsrManager> asrManager_;
  // The vocabulary as installed when first asked; the recogniser installs its models once.
  mutable std::once_flag vocabularyOnce_;
  mutable std::map<int, std::string> vocabulary_;
};

}  // namespace tesselaudio
