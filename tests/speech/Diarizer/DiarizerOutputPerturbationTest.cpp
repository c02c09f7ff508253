// The diarizers on networks that return one output out of contract: batch 0, one frame or width
// fewer, another element type, one rank fewer. Each run ends, cleanly.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Diarizer/Extraction/CampPlusEmbedder.h"
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Config.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Models.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CampPlusModelBuilder.h"
#include "tests/support/DiarizerModelBuilder.h"
#include "tests/support/LSEENDModelBuilder.h"
#include "tests/support/Nemotron3ModelBuilder.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/SortformerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

testsupport::SortformerModelSizes sizesOf(const SortformerConfig& config) {
  return {config.chunkLen,    config.chunkLeftContext, config.chunkRightContext,
          config.fifoLen,     config.spkcacheLen,      config.subsamplingFactor,
          config.melFeatures, config.preEncoderDims,   config.numSpeakers};
}

testsupport::PerturbedEngine sortformer() {
  auto write = [](const fs::path& models) {
    testsupport::sortformerBandOracleModel(sizesOf(SortformerConfig::balancedV2_1())).writeBundle(models);
  };
  auto run = [](const fs::path& models, std::stop_token stop) {
    const SortformerConfig& config = SortformerConfig::balancedV2_1();
    const SortformerModels set(
        config, std::make_shared<const platform::MLModel>(models / "SortformerBandOracle.mlmodelc"), 0);
    SortformerDiarizer diarizer(config);
    diarizer.initialize(set);
    // The audio is band 0 followed by band 2, 32000 samples each, giving 64000 samples for the
    // band oracle.
    std::vector<float> audio = testsupport::sortformerBandAudio(0, 32000);
    const auto other = testsupport::sortformerBandAudio(2, 32000);
    audio.insert(audio.end(), other.begin(), other.end());
    // The stop token is passed through so the stop tests can end a prediction that is in flight.
    return timelineText(*diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}, stop));
  };
  const std::string bundle = "SortformerBandOracle.mlmodelc";
  // Three of the streaming model's outputs are perturbed one at a time: the predictions, the
  // pre-encoder lengths and the pre-encoder embeddings.
  return {"Sortformer",
          "SortformerError",
          write,
          {{bundle, "speaker_preds_out"},
           {bundle, "chunk_pre_encoder_lengths_out"},
           {bundle, "chunk_pre_encoder_embs_out"}},
          run};
}

testsupport::PerturbedEngine offlineSortformer() {
  const std::string bundle = "SortformerOfflineBandOracle.mlmodelc";
  auto write = [](const fs::path& models) { testsupport::sortformerOfflineBandOracleModel().writeBundle(models); };
  // The bundle name is captured by value because the lambda is called after this function has
  // returned.
  auto run = [bundle](const fs::path& models, std::stop_token stop) {
    const OfflineSortformerModels set(OfflineSortformerConfig::offlineV2_1(),
                                      std::make_shared<const platform::MLModel>(models / bundle), 0);
    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, 100));
    diarizer.initialize(set);
    return timelineText(*diarizer.processComplete(testsupport::sortformerBandAudio(1, 16000), std::nullopt, stop));
  };
  return {"offline Sortformer", "SortformerError", write, {{bundle, "speaker_preds"}}, run};
}

testsupport::PerturbedEngine lseend() {
  const testsupport::LSEENDToneOracle tones{2.0f, 6.0f};
  auto write = [tones](const fs::path& models) { testsupport::lseendToneModel({}, tones).writeBundle(models); };
  // The LS-EEND run takes no stop token, so the token handed to the runner is ignored.
  auto run = [](const fs::path& models, std::stop_token) {
    LSEENDDiarizer diarizer(
        std::make_shared<LSEENDModel>(models / "ls_eend_dih3_100ms.mlmodelc", platform::MLComputeUnits::cpuOnly));
    // Silence first, then speaker 0's tone, so the timeline depends on the probabilities the
    // network returns for both parts.
    std::vector<float> audio(32000, 0.0f);
    const auto speech = testsupport::sine(testsupport::lseendSpeakerFrequency(0), 16000, 16000, 0.3f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    return timelineText(*diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}));
  };
  return {"LS-EEND", "LSEENDError", write, {{"ls_eend_dih3_100ms.mlmodelc", "probs"}}, run};
}

testsupport::PerturbedEngine nemotron3() {
  const Nemotron3Config config = Nemotron3Config::offline();
  // The bundle name is the stem of the configured model file name with .mlmodelc appended below,
  // so the runner and the perturbed outputs both point at the bundle the writer creates.
  const std::string name = fs::path(config.modelFileName).stem().string();
  auto write = [config, name](const fs::path& models) {
    fs::create_directories(models);
    testsupport::Nemotron3BandScorer scorer;
    scorer.alpha = 2.0f;
    scorer.thresholds.fill(-9.0f);
    const testsupport::Nemotron3ModelSizes sizes{config.chunkEncFrames(), config.fifoLen, config.spkcacheLen};
    testsupport::nemotron3FusedModel(name, sizes, testsupport::Nemotron3FusedVariant::plain, scorer)
        .writeBundle(models);
    // The silence embedding asset is written beside the bundle as 512 zero floats encoded by the
    // builder helper.
    std::ofstream(models / "learnable_sil_emb.bin", std::ios::binary)
        << testsupport::nemotron3AssetBytes(std::vector<float>(512, 0.0f));
  };
  auto run = [config](const fs::path& models, std::stop_token stop) {
    Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, models, platform::MLComputeUnits::cpuOnly));
    const auto result = diarizer.processComplete(testsupport::melBinsAudio(32, 47, 48000), std::nullopt, stop);
    // The frame count is prefixed to the probabilities so a change in either one alters the
    // compared text.
    return std::to_string(result.frameCount) + ": " + valuesText(result.probabilities);
  };
  const std::string bundle = name + ".mlmodelc";
  return {"Nemotron 3",
          "Nemotron3Error",
          write,
          {{bundle, "speaker_preds"}, {bundle, "speaker_preds_10ms"}, {bundle, "chunk_pre_encode_embs"}},
          run};
}

testsupport::PerturbedEngine chunkedDiarizer() {
  auto write = [](const fs::path& models) {
    testsupport::dcSegmentationModel().writeBundle(models);
    testsupport::levelEmbeddingModel().writeBundle(models);
  };
  auto run = [](const fs::path& models, std::stop_token) {
    DiarizerManager manager;
    // The chunked diarizer loads its two networks from local bundles, so no hub is involved in
    // these runs.
    manager.initialize(
        DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc"));
    // Ten alternating voices give the segmentation and embedding networks enough turns for their
    // outputs to shape the segments.
    return segmentsText(manager.performCompleteDiarization(testsupport::alternatingVoices(10)).segments);
  };
  return {"chunked diarizer",
          "DiarizerError",
          write,
          // An embedding without values is a placeholder of zeros, as a missing one is.
          {{"pyannote_segmentation.mlmodelc", "segments"},
           {"wespeaker_v2.mlmodelc", "embedding", true, testsupport::OutputValues::plain, false, true}},
          run};
}

testsupport::PerturbedEngine campPlus() {
  auto write = [](const fs::path& models) {
    testsupport::campPlusPreprocessor().writeBundle(models);
    testsupport::campPlusPoolingModel().writeBundle(models);
  };
  auto run = [](const fs::path& models, std::stop_token) {
    // CAM++ loads both bundles from the written folder and embeds one second of a 440 Hz tone.
    CampPlusEmbedder embedder(CampPlusModels::load(models));
    return valuesText(embedder.embed(testsupport::sine(440, 16000, 16000, 0.3f)));
  };
  return {"CAM++",
          "ASRError",
          write,
          // An embedding without values gives an empty list; the embedding is returned whole.
          {{"CamPlusPreprocessor_v2.mlmodelc", "features"},
           {"CamPlusPlus_v2.mlmodelc", "embedding", true, testsupport::OutputValues::plain, true}},
          run};
}

using DiarizerOutputPerturbationTest = EngineOutputsFixture;

// All six engines must raise their own error type, or finish, for every out-of-contract output
// instead of crashing or hanging.
TEST_F(DiarizerOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({sortformer(), offlineSortformer(), lseend(), nemotron3(), chunkedDiarizer(), campPlus()});
}

TEST_F(DiarizerOutputPerturbationTest, AStopEndsTheSortformerPredictionInFlight) {
  const auto engine = sortformer();
  // Only the streaming predictions output is used to check that a stop request ends the run while
  // that prediction is running.
  expectStops(engine, {engine.outputs[0]});
}

TEST_F(DiarizerOutputPerturbationTest, ReadsHoldTheirContract) {
  expectReadsHold({sortformer(), offlineSortformer(), lseend(), nemotron3(), chunkedDiarizer(), campPlus()});
}

TEST_F(DiarizerOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  expectLayoutsRead(sortformer());
  expectLayoutsRead(offlineSortformer());
  // LS-EEND's probabilities are exempt from the axis-of-one layouts, for the reason given in the
  // entry's text.
  expectLayoutsRead(lseend(), {{"probs", testsupport::kAxisOfOneLayouts,
                                "written into a backing of its declared shape, which the runtime holds the network to"}});
  expectLayoutsRead(nemotron3());
  expectLayoutsRead(chunkedDiarizer());
  // CAM++ has three exemptions: float16 features, axis-of-one feature layouts and a float16
  // embedding, each with the reason the fixture reports.
  expectLayoutsRead(campPlus(),
                    {{"features", {"as float16"}, "the utterance mean is taken out of the features in place, in float32"},
                     {"features", testsupport::kAxisOfOneLayouts,
                      "passed on as the embedder's \"feats\", whose shape the network fixes"},
                     {"embedding", {"as float16"}, "the stand-in's values pass float16's range and read as infinite"}});
}

TEST_F(DiarizerOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(sortformer());
  expectOpenInputsSized(offlineSortformer());
  expectOpenInputsSized(lseend());
  expectOpenInputsSized(nemotron3());
  expectOpenInputsSized(chunkedDiarizer());
  expectOpenInputsSized(campPlus());
}

TEST_F(DiarizerOutputPerturbationTest, LoopingNetworkStopsTheNemotron3Diarizer) {
  const auto engine = nemotron3();
  // The first Nemotron 3 output is used to check that a network which keeps the diarizer looping
  // is still ended by the stop.
  expectStops(engine, {engine.outputs.front()});
}

}  // namespace
}  // namespace tesselaudio
