// The voice-activity detectors, the echo canceller and the form-decision model on networks that
// return one output out of contract: batch 0, one frame or width fewer, another element type, one
// rank fewer. Each run ends, cleanly.

#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "speech/VAD/Fsmn/FsmnVadManager.h"
#include "speech/VAD/Fsmn/FsmnVadModels.h"
#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadManager.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CuaS1FormsModelBuilder.h"
#include "tests/support/FsmnVadModelBuilder.h"
#include "tests/support/LocalVqeModelBuilder.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/VadModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<platform::MLModel> loaded(const fs::path& bundle) {
  return std::make_shared<platform::MLModel>(bundle);
}

testsupport::PerturbedEngine silero() {
  const std::string bundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
  auto write = [](const fs::path& models) { testsupport::vadEchoModel().writeBundle(models); };
  auto run = [bundle](const fs::path& models, std::stop_token) {
    VadManager vad(VadConfig::default_(), loaded(models / bundle));
    std::vector<float> probabilities;
    for (const VadResult& result : vad.process(testsupport::sine(440, 16000, 3 * 4096, 0.3f))) {
      probabilities.push_back(result.probability);
    }
    return valuesText(probabilities);
  };
  return {"Silero VAD",
          "VadError",
          write,
          // A state holds at least 128 values, of which the first 128 are read.
          {{bundle, "vad_output"},
           {.bundle = bundle, .output = "new_hidden_state", .paddedAxis = 1},
           {.bundle = bundle, .output = "new_cell_state", .paddedAxis = 1}},
          run};
}

testsupport::PerturbedEngine fsmn() {
  auto write = [](const fs::path& models) {
    testsupport::fsmnVadPreprocessor().writeBundle(models);
    testsupport::fsmnVadScorer().writeBundle(models);
  };
  auto run = [](const fs::path& models, std::stop_token) {
    FsmnVadManager vad(
        FsmnVadModels(loaded(models / "FsmnVadPreprocessor.mlmodelc"), loaded(models / "FsmnVad.mlmodelc")));
    // Samples of p / 32768 score silence p: half a second of silence, a second of speech, silence.
    std::vector<float> audio(8000, 0.9f / 32768);
    audio.resize(24000, 0.1f / 32768);
    audio.resize(32000, 0.9f / 32768);
    std::string text;
    for (const auto& segment : vad.detect(audio)) {
      text += fmt::format("{}-{} ", segment.startMs, segment.endMs);
    }
    return text;
  };
  return {"FSMN VAD",
          "ASRError",
          write,
          // The scores of the features' frames are read, however many follow.
          {{"FsmnVadPreprocessor.mlmodelc", "features"},
           {.bundle = "FsmnVad.mlmodelc", .output = "scores", .paddedAxis = 1}},
          run};
}

testsupport::PerturbedEngine localVqe() {
  const std::string bundle = testsupport::localVqeModelName(256) + ".mlmodelc";
  auto write = [](const fs::path& models) { testsupport::localVqeStandIn().writeBundle(models); };
  auto run = [bundle](const fs::path& models, std::stop_token) {
    const LocalVqeManager vqe({LocalVqeVariant::v12, LocalVqeChunk::realtime16ms}, loaded(models / bundle));
    const auto mic = testsupport::sine(440, 16000, 1000, 0.3f);
    return valuesText(vqe.process(mic, std::vector<float>(mic.size(), 0.0f)));
  };
  // A short "enhanced" is padded with zeros, an empty one too.
  // A chunk's samples are read, however many follow.
  return {"LocalVQE",
          "LocalVqeError",
          write,
          {{.bundle = bundle, .output = "enhanced", .mayBeEmpty = true, .paddedAxis = 1}, {bundle, "out_tail"}},
          run};
}

testsupport::PerturbedEngine cuaS1Forms() {
  const std::string bundle = "cua_s1_forms_fp16_options32.mlmodelc";
  auto write = [](const fs::path& models) { testsupport::cuaS1FormsStandIn().writeBundle(models); };
  auto run = [bundle](const fs::path& models, std::stop_token) {
    CuaS1FormsManager manager(loaded(models / bundle));
    const auto result = manager.score("Pick one", {"b", "a"});
    return result.selectedOption + " " + valuesText(result.probabilities);
  };
  return {"CUA-S1-FORMS", "CuaS1FormsError", write, {{bundle, "logits"}, {bundle, "probabilities"}}, run};
}

using SmallEnginesOutputPerturbationTest = EngineOutputsFixture;

TEST_F(SmallEnginesOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({silero(), fsmn(), localVqe(), cuaS1Forms()});
}

TEST_F(SmallEnginesOutputPerturbationTest, ReadsHoldTheirContract) {
  expectReadsHold({silero(), fsmn(), localVqe(), cuaS1Forms()});
}

TEST_F(SmallEnginesOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  expectLayoutsRead(silero());
  expectLayoutsRead(fsmn());
  expectLayoutsRead(localVqe(), {{"out_tail", testsupport::kAxisOfOneLayouts,
                                  "fed back as the next call's \"in_tail\", whose shape the network fixes"}});
  // The model is refused at load unless it declares both outputs float32 [1, 32].
  std::vector<std::string> declared = {"as float16"};
  declared.insert(declared.end(), testsupport::kAxisOfOneLayouts.begin(), testsupport::kAxisOfOneLayouts.end());
  declared.insert(declared.end(), testsupport::kUnfixedLayouts.begin(), testsupport::kUnfixedLayouts.end());
  expectLayoutsRead(cuaS1Forms(), {{"logits", declared, "declared otherwise than float32 [1, 32]"},
                                   {"probabilities", declared, "declared otherwise than float32 [1, 32]"}});
}

TEST_F(SmallEnginesOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(silero());
  expectOpenInputsSized(fsmn());
  expectOpenInputsSized(localVqe(), "its states carry from call to call, sized by the network alone");
  expectOpenInputsSized(cuaS1Forms(), "the model is refused at load unless its inputs are the shapes it is made for");
}

// A dynamic batch, the most common export option, leaves axis 0 of every input open: the stream
// runs at batch 1, its states too.
TEST_F(SmallEnginesOutputPerturbationTest, LayoutsOfARealExportOpenTheBatchOfEveryInput) {
  expectOpenInputsSized(localVqe(), std::nullopt, 0);
}

}  // namespace
}  // namespace tesselaudio
