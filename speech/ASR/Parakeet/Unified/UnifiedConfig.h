#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "speech/ASR/Parakeet/Unified/UnifiedModelFamily.h"

namespace tesselaudio {

// The geometry and decoding constants of a unified model set. Streaming windows hold leftFrames
// of past context, chunkFrames of new frames and rightFrames of look-ahead; the offline
// recogniser ignores the three (see UnifiedBatchLayout). A value; nothing is validated. The
// defaults are the values every ready-made configuration shares, with the 13 + 13 geometry.
struct UnifiedConfig {
  UnifiedConfig() = default;
  // Every field given; a `blankIdx` of none stores the family's blank (1024 English, 4095
  // multilingual), a given one is stored whatever the family.
  UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                std::int64_t decoderLayers, std::int64_t decoderHidden, std::optional<std::int64_t> blankIdx,
                std::int64_t maxSymbolsPerFrame, bool seamTimingRealignment, UnifiedModelFamily family);

  UnifiedModelFamily family = UnifiedModelFamily::parakeetEnglish();
  std::int64_t leftFrames = 70;       // encoder frames of past context in a streaming window
  std::int64_t chunkFrames = 13;      // new encoder frames decoded per streaming window
  std::int64_t rightFrames = 13;      // look-ahead encoder frames of a streaming window
  std::int64_t sampleRate = 16000;    // audio samples per second
  std::int64_t frameSamples = 1280;   // audio samples per encoder frame (80 ms)
  std::int64_t melFeatures = 128;     // mel bands of the front end
  std::int64_t decoderLayers = 2;     // layers of the prediction network's state
  std::int64_t decoderHidden = 640;   // width of each layer's state
  std::int64_t blankIdx = 1024;       // token id of the blank symbol
  std::int64_t maxSymbolsPerFrame = 10;
  // Whether the offline recogniser hands the two windows' frame ranges to the merge at each seam.
  bool seamTimingRealignment = true;

  // "<left>_<chunk>_<right>" in decimal, e.g. "70_13_13".
  std::string contextSuffix() const;
  // (left + chunk + right) × frameSamples.
  std::int64_t windowSamples() const;
  std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
  std::int64_t rightSamples() const { return rightFrames * frameSamples; }
  // (chunk + right) × frameSamples × 1000 ÷ sampleRate, rounded towards zero.
  // REQUIRES: sampleRate != 0.
  std::int64_t latencyMs() const;

  bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace tesselaudio
