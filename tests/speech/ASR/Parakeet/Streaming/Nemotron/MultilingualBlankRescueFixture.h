#pragma once

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio::multilingualtest {

// Samples of one span-tracking window.
inline constexpr std::int64_t kWindow = 1280;
// Window RMS values: silence and speech well above the default rescue threshold.
inline constexpr float kQuiet = 0;
inline constexpr float kLoud = 0.1f;

// Stand-in ids with the texts a rescue judges: 0 to 7 are words, 8 punctuation and 9 the bare
// word boundary; 10 and 11 are language tags.
inline constexpr std::int64_t kComma = 8;
inline constexpr std::int64_t kBoundary = 9;

// One window of each RMS in turn: a 500 Hz tone, which fills a window with whole periods, so its
// RMS is the one asked for.
inline std::vector<float> windowsOf(const std::vector<float>& rmsValues) {
  std::vector<float> samples;
  for (const float rms : rmsValues) {
    const auto window = testsupport::sine(500, 16000, static_cast<std::size_t>(kWindow), rms * std::sqrt(2.0f));
    samples.insert(samples.end(), window.begin(), window.end());
  }
  return samples;
}

// Recognisers over the fused logits step, with a vocabulary that has punctuation and the bare
// word boundary.
class MultilingualRescueTest : public MultilingualStreamTest {
 protected:
  std::vector<std::string> published_;

  // The encoder and the fused logits step; `withDecoder` adds the bare decoder, which a forced
  // prefix seeds.
  std::shared_ptr<Manager> rescuer(const MultilingualStandIn& standIn = frameless(), bool withDecoder = false) {
    Assets assets{{MultilingualAsset::encoder, BundleForm::compiled},
                  {MultilingualAsset::decoderJoint, BundleForm::compiled}};
    if (withDecoder) assets[MultilingualAsset::decoder] = BundleForm::compiled;
    const auto folder = writeFolder("rescue" + std::to_string(folders_++), assets, standIn);
    std::ofstream(folder / "tokenizer.json", std::ios::binary)
        << R"({"0": "▁hello", "1": "▁world", "2": "▁good", "3": "▁morning", "4": "▁こんにちは", "5": "▁世界",)"
           R"( "6": "▁one", "7": "▁two", "8": ",", "9": "▁", "10": "<en>", "11": "<ja>", "12": "<blank>"})";
    auto manager = std::make_shared<Manager>();
    manager->loadModels(folder);
    manager->setPartialCallback([this](const std::string& text) { published_.push_back(text); });
    return manager;
  }

 private:
  int folders_ = 0;
};

}  // namespace tesselaudio::multilingualtest
