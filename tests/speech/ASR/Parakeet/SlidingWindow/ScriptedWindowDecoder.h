#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowDecoder.h"

namespace tesselaudio {

// A window decoder that returns given windows in turn (and nothing once they run out) instead of
// running the models; the token helpers and the vocabulary stay those of the real AsrManager it
// wraps. Safe from any thread.
class ScriptedWindowDecoder : public SlidingWindowDecoder {
 public:
  // One window's answer: tokens, their window frames and confidences, and how many of the caller's
  // last tokens it takes back. Frames and confidences default to one per token (frame k, 0.9).
  struct Window {
    Window(std::vector<int64_t> tokens = {}, std::optional<std::vector<int64_t>> frames = std::nullopt,
           std::optional<std::vector<float>> confidences = std::nullopt, int64_t dropped = 0,
           bool blockUntilStopped = false)
        : tokens(std::move(tokens)),
          frames(std::move(frames)),
          confidences(std::move(confidences)),
          dropped(dropped),
          blockUntilStopped(blockUntilStopped) {}

    std::vector<int64_t> tokens;
    std::optional<std::vector<int64_t>> frames;
    std::optional<std::vector<float>> confidences;
    int64_t dropped = 0;
    // Waits for the stop and throws CancellationError instead of answering.
    bool blockUntilStopped = false;
  };
  // What transcribeChunk was given.
  struct Call {
    std::vector<int64_t> previousTokens;
    int64_t globalFrameOffset = 0;
    int64_t stableTokenFloor = 0;
  };

  ScriptedWindowDecoder(std::shared_ptr<AsrManager> asrManager, std::vector<Window> windows)
      : SlidingWindowDecoder(std::move(asrManager)), windows_(windows.begin(), windows.end()) {}

  // Rewrites the timings the token helpers make (to feed the recogniser broken ones).
  void setTimingRewrite(std::function<void(std::vector<TokenTiming>&)> rewrite) {
    std::scoped_lock lock(mutex_);
    rewrite_ = std::move(rewrite);
  }

  std::vector<Call> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }
  // Waits until a window blocks in transcribeChunk.
  void waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_; });
  }

  StreamingWindowResult transcribeChunk(std::span<const float>, TdtDecoderState&,
                                        const std::vector<int64_t>& previousTokens, const std::vector<int64_t>&,
                                        int64_t globalFrameOffset, bool, std::optional<Language>,
                                        int64_t stableTokenFloor, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    calls_.push_back({previousTokens, globalFrameOffset, stableTokenFloor});
    if (windows_.empty()) return {};
    Window window = windows_.front();
    windows_.pop_front();
    if (window.blockUntilStopped) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, stop, [] { return false; });
      throw platform::CancellationError();
    }
    StreamingWindowResult result;
    result.tokens = window.tokens;
    if (window.frames) {
      result.timestamps = *window.frames;
    } else {
      for (size_t k = 0; k < window.tokens.size(); ++k) result.timestamps.push_back(static_cast<int64_t>(k));
    }
    result.confidences = window.confidences.value_or(std::vector<float>(window.tokens.size(), 0.9f));
    result.droppedPreviousTokens = window.dropped;
    return result;
  }

  std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& tokenIds,
                                              const std::vector<int64_t>& timestamps,
                                              const std::vector<float>& confidences) const override {
    std::vector<TokenTiming> timings = SlidingWindowDecoder::createTokenTimings(tokenIds, timestamps, confidences);
    std::function<void(std::vector<TokenTiming>&)> rewrite;
    {
      std::scoped_lock lock(mutex_);
      rewrite = rewrite_;
    }
    if (rewrite) rewrite(timings);
    return timings;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::deque<Window> windows_;
  mutable std::vector<Call> calls_;
  mutable bool blocked_ = false;
  std::function<void(std::vector<TokenTiming>&)> rewrite_;
};

}  // namespace tesselaudio
