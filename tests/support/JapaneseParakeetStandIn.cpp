#include "tests/support/JapaneseParakeetStandIn.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "tests/support/HubFake.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {

namespace {

constexpr std::int64_t kBlankId = 3072;
// 1,280 samples at 16 kHz make one 80 ms block.
constexpr std::size_t kBlock = 1280;
constexpr double kEnergyScale = 1000;
constexpr const char* kRepository = "TesselInference/parakeet-0.6b-ja-coreml";

}  // namespace

const std::vector<ParakeetSpokenPiece>& JapaneseParakeetStandIn::spokenTokens() {
  static const std::vector<ParakeetSpokenPiece> all = {
      {"\u2581はい"}, {"ー"}, {"。"}, {"\u2581そう"}, {"です"}, {"？"}, {"<unk>"}};
  return all;
}

ParakeetSpeech JapaneseParakeetStandIn::speech() { return parakeetSpeech(kBlankId, spokenTokens()); }

ParakeetModelSet JapaneseParakeetStandIn::modelSet() {
  const auto spoken = speech();
  ParakeetModelSet set;
  set.preprocessorFile = "Preprocessor.mlmodelc";
  set.encoderFile = "Encoder.mlmodelc";
  set.decoderFile = "Decoderv2.mlmodelc";
  set.jointFile = "Jointerv2.mlmodelc";
  set.vocabularyFile = "vocab.json";
  set.vocabulary = parakeetVocabulary(kBlankId, spoken.pieces);
  set.decoderLayers = 2;
  ParakeetWindowScript window;
  window.hiddenSize = 1024;
  window.energyScale = kEnergyScale;
  window.durationClass = 1;
  window.tokenIds = spoken.tokenIds;
  window.probabilities = spoken.probabilities;
  set.window = window;
  return set;
}

void JapaneseParakeetStandIn::write(const std::filesystem::path& folder) { writeParakeetModelSet(folder, modelSet()); }

void JapaneseParakeetStandIn::dropNetworks(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_directory()) std::filesystem::remove(entry.path() / "model.onnx");
  }
}

void JapaneseParakeetStandIn::publish(HubFake& hub, bool bundlesWithoutNetwork) {
  const TemporaryFolder staging;
  write(staging.path());
  // Bundles are stripped before anything is put on the hub, so the hub never holds their
  // model.onnx.
  if (bundlesWithoutNetwork) dropNetworks(staging.path());
  for (const auto& entry : std::filesystem::directory_iterator(staging.path())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      hub.putFolder(kRepository, "main", name, entry.path());
    } else {
      // Loose top-level files are published as non-lfs, so the hub gives them the git blob SHA-1
      // as their content id.
      hub.putFile(kRepository, "main", {name, testsupport::fileBytes(entry.path()), false});
    }
  }
}

std::vector<float> JapaneseParakeetStandIn::audio(const std::vector<std::vector<std::string>>& sentences,
                                                  int leadBlocks, int gapBlocks, bool tone) {
  const auto spoken = speech();
  // Class 0 is the blank, so lead and gap blocks are silence; with leadBlocks 2, gapBlocks 1 and
  // one two-token sentence the classes are 0, 0, c1, c2, 0.
  std::vector<int> classes(static_cast<std::size_t>(leadBlocks), 0);
  for (const auto& sentence : sentences) {
    for (const auto& token : sentence) classes.push_back(spoken.classOf(token));
    classes.insert(classes.end(), static_cast<std::size_t>(gapBlocks), 0);
  }
  if (!tone) return parakeetSpokenBlocks(classes, kEnergyScale);
  std::vector<float> samples(classes.size() * kBlock, 0.0f);
  for (std::size_t block = 0; block < classes.size(); ++block) {
    // A sine's mean square is half its peak squared; 400 Hz fills each 10 ms hop with whole periods.
    const double amplitude = std::sqrt(2.0 * classes[block] / kEnergyScale);
    for (std::size_t i = 0; i < kBlock; ++i) {
      // n counts from the start of the whole signal, so the phase runs on across blocks; a block
      // of 1,280 samples holds 32 periods of 40, so each block also starts at phase 0.
      const std::size_t n = block * kBlock + i;
      samples[n] = static_cast<float>(amplitude * std::sin(2 * M_PI * 400.0 * static_cast<double>(n) / 16000.0));
    }
  }
  return samples;
}

std::vector<float> JapaneseParakeetStandIn::upsampled(const std::vector<float>& samples, int factor) {
  std::vector<float> out;
  out.reserve(samples.size() * static_cast<std::size_t>(factor));
  // Each sample is repeated in place: factor 3 turns {a, b} into {a, a, a, b, b, b}.
  for (const float sample : samples) out.insert(out.end(), static_cast<std::size_t>(factor), sample);
  return out;
}

}  // namespace testsupport
