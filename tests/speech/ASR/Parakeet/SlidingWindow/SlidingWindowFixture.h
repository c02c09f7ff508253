#pragma once

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "tests/speech/ASR/Parakeet/AsrManagerFixture.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {

// The world of the sliding-window tests: the Parakeet stand-in set of the recogniser tests (each
// 80 ms block of audio decodes as the token its level codes), audio files written and read back
// through FFmpeg, and the recogniser's windows recorded through its observer hook.
class SlidingWindowFixture : public AsrManagerFixture {
 protected:
  using Buffer = SlidingWindowAsrManager::Buffer;
  using Observation = SlidingWindowAsrManager::WindowObservation;
  static constexpr int64_t kRate = 16000;

  // A 16-bit WAV file of `seconds` at `rate` with `channels` equal channels: silence, with ▁Hello
  // spoken over each block (80 ms) in `helloBlocks`.
  std::filesystem::path audioFile(double seconds, double rate, int channels, const std::set<int64_t>& helloBlocks) {
    const auto frames = static_cast<size_t>(std::llround(seconds * rate));
    const auto block = static_cast<size_t>(std::llround(rate * 0.08));
    std::vector<float> samples(frames, 0.0f);
    const float level = std::sqrt(static_cast<float>(kHello) / 1000.0f);
    for (const int64_t b : helloBlocks) {
      const size_t begin = static_cast<size_t>(b) * block;
      std::fill(samples.begin() + static_cast<int64_t>(std::min(begin, frames)),
                samples.begin() + static_cast<int64_t>(std::min(begin + block, frames)), level);
    }
    const auto path = folder_.path() / fmt::format("audio{}.wav", files_++);
    testsupport::writeEncoded(path, rate, testsupport::Channels(static_cast<size_t>(channels), samples), "pcm_s16le");
    return path;
  }

  // The file decoded by FFmpeg and cut into buffers of 100 ms (32-bit float, non-interleaved).
  static std::vector<Buffer> buffers(const std::filesystem::path& file) {
    const auto audio = testsupport::readAudioFile(file);
    const auto step = static_cast<size_t>(audio.sampleRate / 10);
    std::vector<Buffer> out;
    for (size_t start = 0; start < audio.channels[0].size(); start += step) {
      const size_t end = std::min(audio.channels[0].size(), start + step);
      testsupport::Channels slice;
      for (const auto& channel : audio.channels) slice.emplace_back(channel.begin() + start, channel.begin() + end);
      out.push_back(testsupport::floatBuffer(audio.sampleRate, slice));
    }
    return out;
  }

  // 16 kHz mono buffers of `seconds` of silence with ▁Hello at `helloBlocks`.
  std::vector<Buffer> speech(double seconds, const std::set<int64_t>& helloBlocks = {}) {
    return buffers(audioFile(seconds, kRate, 1, helloBlocks));
  }

  static void stream(SlidingWindowAsrManager& recogniser, const std::vector<Buffer>& audio) {
    for (const auto& buffer : audio) recogniser.streamAudio(buffer);
  }

  // A manager over the v3 stand-in set (or `models`), not started.
  std::shared_ptr<SlidingWindowAsrManager> loaded(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::default_()) {
    auto recogniser = SlidingWindowAsrManager::make(std::move(config));
    recogniser->loadModels(load());
    return recogniser;
  }

  // The messages logged under "SlidingWindowASR".
  std::vector<std::string> logged() const { return log_.messages("SlidingWindowASR"); }
  bool loggedLine(const std::string& message) const {
    const auto lines = logged();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // Records every window the reader hands to decoding, checks that the sample buffer then holds at
  // most one window plus the audio not yet decoded, and decodes or skips as told.
  class WindowRecorder {
   public:
    explicit WindowRecorder(SlidingWindowAsrManager::WindowAction action = SlidingWindowAsrManager::WindowAction::skip)
        : action_(action) {}

    void attach(const std::shared_ptr<SlidingWindowAsrManager>& recogniser) {
      recogniser->setWindowObserver([this, raw = recogniser.get()](const Observation& window, std::stop_token) {
        const int64_t buffered = raw->sampleBufferCount();
        const int64_t undecoded = raw->bufferStartIndex() + buffered - raw->nextWindowCenterStart();
        std::scoped_lock lock(mutex_);
        windows_.push_back(window);
        if (buffered > SlidingWindowAsrConfig::kMaxWindowSamples + undecoded) ++oversized_;
        arrived_.notify_all();
        return action_;
      });
    }

    std::vector<Observation> windows() const {
      std::scoped_lock lock(mutex_);
      return windows_;
    }
    int oversized() const {
      std::scoped_lock lock(mutex_);
      return oversized_;
    }
    // Waits until `count` windows have arrived.
    void waitFor(size_t count) {
      std::unique_lock lock(mutex_);
      arrived_.wait(lock, [&] { return windows_.size() >= count; });
    }

   private:
    const SlidingWindowAsrManager::WindowAction action_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Observation> windows_;
    int oversized_ = 0;
  };

  // Seconds to samples at 16 kHz.
  static int64_t at(double seconds) { return std::llround(seconds * kRate); }
  // The window [from, to) seconds.
  static Observation window(double from, double to, bool last) { return {at(from), at(to) - at(from), last}; }

 private:
  int files_ = 0;
};

inline void PrintTo(const SlidingWindowAsrManager::WindowObservation& window, std::ostream* out) {
  *out << "[" << window.startSample << ", +" << window.sampleCount << (window.isLastChunk ? ") last" : ")");
}

}  // namespace tesselaudio
