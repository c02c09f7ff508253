#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "speech/Diarizer/Core/TimedSpeakerSegment.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "tests/speech/Diarizer/Offline/Extraction/OfflineEmbeddingFixture.h"

namespace tesselaudio {

// Two voices taking turns in 5 s blocks at +0.5 and -0.5, 16 kHz: every 10 s window holds both.
inline std::vector<float> twoVoices(std::int64_t seconds, std::int64_t sampleRate = 16000) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * sampleRate));
  const auto block = static_cast<std::size_t>(5 * sampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / block) % 2 == 0 ? 0.5f : -0.5f;
  return samples;
}

// A segment without its id, which differs on every run.
struct SegmentText {
  std::string speakerId;
  float startTimeSeconds = 0;
  float endTimeSeconds = 0;

  bool operator==(const SegmentText&) const = default;
};

inline std::vector<SegmentText> segmentTexts(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<SegmentText> texts;
  for (const auto& s : segments) texts.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return texts;
}

inline void PrintTo(const SegmentText& s, std::ostream* out) {
  *out << s.speakerId << " [" << s.startTimeSeconds << ", " << s.endTimeSeconds << ")";
}

// The stand-in models, managers over them and the log.
class OfflineDiarizerManagerFixture : public OfflineEmbeddingFixture {
 protected:
  std::unique_ptr<OfflineDiarizerManager> manager(OfflineDiarizerConfig config = OfflineDiarizerConfig::default_()) {
    auto made = std::make_unique<OfflineDiarizerManager>(std::move(config));
    made->initialize(standInModels());
    return made;
  }
};

}  // namespace tesselaudio
