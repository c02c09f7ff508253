// The TDT recogniser on networks that return one output out of contract: batch 0, one frame or
// width fewer, another element type, one rank fewer. Each run ends, cleanly.

#include <cmath>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/ParakeetModelBuilder.h"
#include "tests/support/PerturbedEngine.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr int kHelloId = 100;

testsupport::ParakeetModelSet modelSet(AsrModelVersion version) {
  testsupport::ParakeetModelSet set;
  set.preprocessorFile = std::string(version.preprocessorFile());
  set.encoderFile = std::string(*version.encoderFile(ParakeetEncoderPrecision::int8));
  set.decoderFile = std::string(version.decoderFile());
  set.jointFile = std::string(version.jointFile());
  set.vocabularyFile = std::string(version.vocabularyFile());
  set.vocabulary = testsupport::parakeetVocabulary(version.blankId(), {{kHelloId, "\u2581Hello"}});
  set.decoderLayers = version.decoderLayers();
  testsupport::ParakeetWindowScript window;
  window.hiddenSize = version.encoderHiddenSize();
  window.tokenIds = {static_cast<int32_t>(version.blankId()), kHelloId};
  window.probabilities = {1.0f, 0.9f};
  set.window = window;
  return set;
}

// Two seconds: blocks of 1,280 samples alternating the level the stand-in hears as "Hello" and silence.
std::vector<float> speech() {
  std::vector<float> samples(32000, 0.0f);
  for (std::size_t at = 0; at < samples.size(); at += 2 * 1280) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at), 1280, std::sqrt(1.0f / 1000.0f));
  }
  return samples;
}

testsupport::PerturbedEngine engine() {
  const AsrModelVersion version = AsrModelVersion::v3;
  const testsupport::ParakeetModelSet set = modelSet(version);
  auto write = [set](const fs::path& models) { testsupport::writeParakeetModelSet(models, set); };
  auto run = [version](const fs::path& models, std::stop_token stop) {
    AsrManager manager(ASRConfig{}, AsrModels::loadLocal(models, version));
    manager.waitForBackgroundTasks();
    TdtDecoderState state(version.decoderLayers());
    manager.transcribe(speech(), state, std::nullopt, stop);
  };
  return {"TDT",
          "ASRError",
          write,
          {{set.preprocessorFile, "mel_length"},
           {set.encoderFile, "encoder"},
           {set.encoderFile, "encoder_length"},
           {set.decoderFile, "decoder"},
           {set.jointFile, "token_id"},
           {set.jointFile, "token_prob"},
           {set.jointFile, "duration"}},
          run};
}

using AsrManagerOutputPerturbationTest = EngineOutputsFixture;

TEST_F(AsrManagerOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({engine()});
}

TEST_F(AsrManagerOutputPerturbationTest, AStopEndsEveryPredictionInFlight) {
  const testsupport::ParakeetModelSet set = modelSet(AsrModelVersion::v3);
  expectStops(engine(), {{set.preprocessorFile, "mel"},
                         {set.encoderFile, "encoder"},
                         {set.decoderFile, "decoder"},
                         {set.jointFile, "token_id"}});
}

}  // namespace
}  // namespace tesselaudio
