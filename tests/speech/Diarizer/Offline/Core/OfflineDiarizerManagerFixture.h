#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/SystemLog.h"
#include "speech/Diarizer/Core/TimedSpeakerSegment.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "tests/speech/Diarizer/Offline/Extraction/OfflineEmbeddingFixture.h"
#include "tests/support/HubFake.h"
#include "tests/support/OfflineDiarizerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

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

// The hub fake serving the offline stand-ins (once publish() ran), the models root and $TMPDIR in
// temporary folders, and a manager without models.
class OfflineDiarizerHubFixture : public OfflineDiarizerManagerFixture {
 protected:
  static constexpr const char* kRepo = "TesselInference/speaker-diarization-coreml";

  void SetUp() override {
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    setenv("TMPDIR", temporary_.path().c_str(), 1);
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    testsupport::writeOfflineDiarizerFiles(published_.path());
  }

  void publish() { hub_.putRepository(kRepo, Repo(Repo::diarizer).revision(), published_.path()); }

  // Requests of files whose path holds `part`.
  std::size_t fileRequests(const std::string& part) const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.target.find("/resolve/") != std::string::npos && r.target.find(part) != std::string::npos;
    }));
  }

  std::vector<platform::SystemLog::Record> records() const {
    std::vector<platform::SystemLog::Record> out;
    for (const auto& r : log_.records()) {
      if (r.category == "OfflineDiarizer") out.push_back(r);
    }
    return out;
  }

  using OfflineEmbeddingFixture::messages;
  std::vector<std::string> messages() const { return messages("OfflineDiarizer"); }

  // The position of the first manager message starting with `prefix`, or -1.
  int position(const std::string& prefix) const {
    const auto all = messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }

  std::filesystem::path modelsRoot() const { return data_.path() / "TesselAudio" / "Models"; }

  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder temporary_;
  testsupport::TemporaryFolder published_;
  testsupport::HubFake hub_;
  OfflineDiarizerManager manager_{OfflineDiarizerConfig::default_()};
};

}  // namespace tesselaudio
