#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualLoadingFixture.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio::multilingualtest {

// Samples of one stand-in chunk (16 mel frames of 160 samples).
inline constexpr std::int64_t kChunk = 2560;

// The stand-ins with an encoder that gives no frames: chunks go through the whole pipeline and no
// decode model is ever called.
inline MultilingualStandIn frameless() {
  MultilingualStandIn standIn;
  standIn.encodedFrames = 0;
  return standIn;
}

// A loaded recogniser over a model folder of its own.
class MultilingualStreamTest : public MultilingualLoadingTest {
 protected:
  std::shared_ptr<Manager> loaded(const MultilingualStandIn& standIn = frameless(), const Assets& assets = kBarePair) {
    auto manager = std::make_shared<Manager>();
    manager->loadModels(writeFolder("model" + std::to_string(folders_++), assets, standIn));
    return manager;
  }

  // A 440 Hz tone of `count` samples, well above any gate threshold used here.
  static std::vector<float> tone(std::int64_t count) {
    return testsupport::sine(440, 16000, static_cast<std::size_t>(count), 0.3f);
  }

  static std::uint64_t encoderCalls(const Manager& manager) { return predictions(manager.stateSnapshot().encoder); }

  static std::int64_t pending(const Manager& manager) {
    const auto s = manager.stateSnapshot();
    return static_cast<std::int64_t>(s.audioBuffer.size()) - s.audioBufferOffset;
  }

 private:
  int folders_ = 0;
};

}  // namespace tesselaudio::multilingualtest
