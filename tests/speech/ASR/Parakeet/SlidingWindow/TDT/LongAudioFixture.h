#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/AsrManagerFixture.h"

namespace tesselaudio {

// A sample source over an in-memory one that fails its reads once armed.
class FailingSampleSource : public AudioSampleSource {
 public:
  explicit FailingSampleSource(const AudioSampleSource& inner) : inner_(inner) {}

  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    if (armed_ || (failFrom_ && offset + count > *failFrom_)) throw std::runtime_error("disk read failed");
    inner_.copySamples(destination, offset, count);
  }

  // Every later read fails.
  void arm() { armed_ = true; }
  // Reads reaching past `sample` fail.
  void failReadsPast(std::int64_t sample) { failFrom_ = sample; }

 private:
  const AudioSampleSource& inner_;
  std::atomic<bool> armed_ = false;
  std::optional<std::int64_t> failFrom_;
};

// The long-audio world: recognisers over the stand-ins that speak the long-form tokens, audio
// with words spoken at chosen global encoder frames, and what the recogniser reports per window.
class LongAudioFixture : public AsrManagerFixture {
 protected:
  // The level of a block that counts as speech for the speech end yet decodes as the blank.
  static constexpr float kBreath = 0.002F;

  // A recogniser of `version` speaking `spoken`, its window reports kept in windows_.
  std::shared_ptr<AsrManager> recogniser(AsrModelVersion version, ASRConfig config = {}, bool ladder = false,
                                         const std::vector<testsupport::ParakeetSpokenPiece>& spoken =
                                             testsupport::parakeetLongformPieces()) {
    speech_ = testsupport::parakeetSpeech(version.blankId(), spoken);
    testsupport::ParakeetWindowScript window = script(version);
    window.tokenIds = speech_.tokenIds;
    window.probabilities = speech_.probabilities;
    window.lateHead = lateWindowHeads_;
    models_ = load(version, window, ladder, speech_.pieces);
    auto made = manager(*models_, std::move(config));
    made->setWindowHandler([this](const AsrManager::WindowProgress& w) { windows_.push_back(w); });
    return made;
  }

  // `totalSamples` of silence with `words` spoken at global encoder frames and, when `breathAt`,
  // a breath there that ends the speech without being decoded.
  std::vector<float> spoken(std::int64_t totalSamples, const std::map<std::int64_t, std::string>& words,
                            std::optional<std::int64_t> breathAt = std::nullopt) const {
    std::vector<int> classes(static_cast<std::size_t>((totalSamples + kBlock - 1) / kBlock), 0);
    for (const auto& [frame, word] : words) classes.at(static_cast<std::size_t>(frame)) = speech_.classOf(word);
    std::vector<float> samples = testsupport::parakeetSpokenBlocks(classes);
    if (breathAt) std::fill_n(samples.begin() + *breathAt * kBlock, kBlock, kBreath);
    samples.resize(static_cast<std::size_t>(totalSamples));
    return samples;
  }

  // Runs process() over `samples` with `processor` set up by `configure`.
  ASRResult process(const AsrManager& manager, const AudioSampleSource& source,
                    const ChunkProcessor::ProgressHandler& progress = {}, std::stop_token stop = {},
                    const std::function<void(ChunkProcessor&)>& configure = {}) {
    ChunkProcessor processor(source);
    if (configure) configure(processor);
    return processor.process(manager, std::chrono::steady_clock::now(), progress, std::nullopt, std::move(stop));
  }

  // Window reports in window order.
  std::vector<AsrManager::WindowProgress> windowsInOrder() const {
    auto sorted = windows_;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return sorted;
  }

  // Decodes run so far on the loaded set (every worker shares its preprocessor).
  std::uint64_t decodes() const { return models_->preprocessor->predictionCount(); }

  // The frames of the result's token starts (a start lags its frame by one).
  static std::vector<std::int64_t> startFrames(const ASRResult& result) {
    std::vector<std::int64_t> frames;
    for (const TokenTiming& timing : *result.tokenTimings) {
      frames.push_back(static_cast<std::int64_t>(std::llround(timing.startTime / 0.08)) + 1);
    }
    return frames;
  }

  // The debug lines of the long-form processor.
  std::vector<std::string> processorDebugLines() const {
    return loggedBy("ChunkProcessor", platform::SystemLog::Level::debug);
  }

  // When set, the windows of the recognisers made next hear speech near their start one frame
  // late, so that two windows stamp a word of their overlap differently.
  bool lateWindowHeads_ = false;
  testsupport::ParakeetSpeech speech_;
  std::optional<AsrModels> models_;
  std::vector<AsrManager::WindowProgress> windows_;
};

}  // namespace tesselaudio
