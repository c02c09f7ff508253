// The offline diarizer on networks that return one output out of contract: batch 0, one frame or
// width fewer, another element type, one rank fewer. Each run ends, cleanly.

#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Offline/Clustering/PLDATransform.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/OfflineDiarizerModelBuilder.h"
#include "tests/support/PerturbedEngine.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// Full-pipeline case: write puts four model bundles into a directory, run loads them into a
// manager and diarizes 20 s of audio, and each bundle is paired with the name of an output read
// from it.
testsupport::PerturbedEngine offlineDiarizer() {
  auto write = [](const fs::path& models) {
    testsupport::offlineDcSegmentationModel().writeBundle(models);
    testsupport::fbankModel().writeBundle(models);
    testsupport::embeddingModel().writeBundle(models);
    testsupport::pldaRhoModel().writeBundle(models);
  };
  auto run = [](const fs::path& models, std::stop_token) {
    OfflineDiarizerModels set;
    const auto load = [&](const char* name) { return std::make_shared<platform::MLModel>(models / name); };
    set.segmentationModel = load("Segmentation.mlmodelc");
    set.fbankModel = load("FBank.mlmodelc");
    set.embeddingModel = load("Embedding.mlmodelc");
    set.pldaRhoModel = load("PldaRho.mlmodelc");
    set.pldaPsi.assign(128, 1.0);
    // Default configuration; initialize receives the loaded models before process is called.
    OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
    manager.initialize(std::move(set));
    // Two voices taking turns in 5 s blocks.
    std::vector<float> audio(20 * 16000);
    // i / 80000 is the 5 s block index, so even blocks are +0.5 and odd ones -0.5, four blocks in
    // all.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 80000) % 2 == 0 ? 0.5f : -0.5f;
    // The run's result is the final segments rendered as text.
    return segmentsText(manager.process(std::move(audio)).segments);
  };
  return {"offline diarizer",
          "OfflineDiarizationError",
          write,
          {{"Segmentation.mlmodelc", "segments"},
           {"FBank.mlmodelc", "fbank_features"},
           {"Embedding.mlmodelc", "embedding"},
           {"PldaRho.mlmodelc", "rho"}},
          run};
}

// The PLDA transform alone, whose rows the diarizer's clustering may not tell apart.
testsupport::PerturbedEngine pldaTransform() {
  // Only the PLDA bundle is written, and run passes its stop token on to transform.
  auto write = [](const fs::path& models) { testsupport::pairDifferencePldaRhoModel().writeBundle(models); };
  auto run = [](const fs::path& models, std::stop_token stop) {
    const PLDATransform plda(std::make_shared<platform::MLModel>(models / "PldaRho.mlmodelc"), {});
    std::vector<std::vector<float>> embeddings(3, std::vector<float>(256));
    for (std::size_t e = 0; e < embeddings.size(); ++e) {
      // Rows differ by the multiplier e + 1: at i = 18, row 0 holds 1/17 and row 1 holds 2/17;
      // every value lies in [0, 16/17].
      for (std::size_t i = 0; i < 256; ++i) embeddings[e][i] = static_cast<float>((e + 1) * i % 17) / 17.0f;
    }
    std::string text;
    // Each transformed row becomes space-separated values followed by a semicolon and a space.
    for (const auto& row : plda.transform(embeddings, stop)) text += fmt::format("{}; ", fmt::join(row, " "));
    return text;
  };
  return {"PLDA transform", "OfflineDiarizationError", write, {{"PldaRho.mlmodelc", "rho"}}, run};
}

using OfflineDiarizerOutputPerturbationTest = EngineOutputsFixture;

// Only the full diarizer is checked for clean ends; the next test checks reads for both engines.
TEST_F(OfflineDiarizerOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({offlineDiarizer()});
}

TEST_F(OfflineDiarizerOutputPerturbationTest, ReadsHoldTheirContract) {
  expectReadsHold({offlineDiarizer(), pldaTransform()});
}

TEST_F(OfflineDiarizerOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  // fbank_features may take the axis-of-one layouts, with the reason given as the third value.
  expectLayoutsRead(offlineDiarizer(),
                    {{"fbank_features", testsupport::kAxisOfOneLayouts,
                      "passed on as the embedding network's input, whose shape the network fixes"}});
  expectLayoutsRead(pldaTransform());
}

TEST_F(OfflineDiarizerOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(offlineDiarizer());
  expectOpenInputsSized(pldaTransform());
}

}  // namespace
}  // namespace tesselaudio
