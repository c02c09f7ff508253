// The Cohere pipeline and the CTC keyword spotter on networks that return one output out of
// contract: batch 0, one frame or width fewer, another element type, one rank fewer. Each run
// ends, cleanly.

#include <memory>
#include <string>
#include <vector>

#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/CohereModelBuilder.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

testsupport::PerturbedEngine cohere() {
  testsupport::CohereStandIns options;
  options.script = {20, 21};
  options.cacheLength = 24;
  options.cacheType = testsupport::ElementType::float32;
  auto write = [options](const fs::path& models) { testsupport::writeCohereFolder(models, options); };
  auto run = [](const fs::path& models, std::stop_token stop) {
    const CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{}));
    const auto set = CoherePipeline::loadModels(models, models, models, CoherePipeline::DecoderVariant::v3);
    return pipeline
        .transcribe(std::vector<float>(16000, 0.01f), set, CohereAsrConfig::Language::english, std::nullopt, 1.0f, 0,
                    stop)
        .text;
  };
  return {"Cohere",
          "CohereAsrError",
          write,
          {{"cohere_encoder.mlmodelc", "hidden_states"},
           {"cohere_decoder_cache_external_v3.mlmodelc", "logits", false, testsupport::OutputValues::scores}},
          run};
}

testsupport::PerturbedEngine ctcSpotter() {
  auto write = [](const fs::path& models) { testsupport::writeCtcFolder(models); };
  auto run = [](const fs::path& models, std::stop_token) {
    const testsupport::CtcStandIns options;
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(models, CtcModelVariant::ctc110m),
                                    options.vocabularySize - 1);
    std::string text;
    for (const auto& row : spotter.computeWithStagedModels(testsupport::ctcSpokenAudio({3, 4, 5})).logProbs) {
      text += valuesText(row) + "; ";
    }
    return text;
  };
  return {"CTC spotter",
          "ASRError",
          write,
          // Without a length the spotter takes every frame; without raw logits, the softmaxed ones.
          {{"MelSpectrogram.mlmodelc", "melspectrogram_features"},
           {"MelSpectrogram.mlmodelc", "mel_length", false, testsupport::OutputValues::plain, false, true},
           // The spotter's result is the log-probabilities themselves, which an infinite score
           // changes by rule: its scores are tried for their layout.
           {"AudioEncoder.mlmodelc", "ctc_head_raw_output", false, testsupport::OutputValues::plain, false, true,
            std::nullopt, testsupport::CtcStandIns{}.vocabularySize}},
          run};
}

using CohereOutputPerturbationTest = EngineOutputsFixture;

TEST_F(CohereOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({cohere(), ctcSpotter()});
}

TEST_F(CohereOutputPerturbationTest, ReadsHoldTheirContract) { expectReadsHold({cohere(), ctcSpotter()}); }

// The vocabulary has no blank: its ids are tried past the last only.
TEST_F(CohereOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  expectIdsHold(cohere(), {{"cohere_decoder_cache_external_v3.mlmodelc", "logits",
                            vocabularyIdCount(testsupport::coherePieces(), 0), std::nullopt,
                            testsupport::OutputValues::scores}});
}

TEST_F(CohereOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  expectLayoutsRead(cohere(), {{"hidden_states", testsupport::kAxisOfOneLayouts,
                                "passed on as the decoder's \"encoder_hidden_states\", whose shape the network fixes"}});
  expectLayoutsRead(
      ctcSpotter(),
      {{"melspectrogram_features", testsupport::kAxisOfOneLayouts,
        "passed on as the audio encoder's input, whose shape the network fixes"}});
}

TEST_F(CohereOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(cohere(), "the KV cache's positions are the decoder's own: an open axis names none");
  expectOpenInputsSized(ctcSpotter());
}

// An export's metadata may give the cache a range without an upper bound: it names no length to
// size the cache by, as an open axis names none.
TEST_F(CohereOutputPerturbationTest, LayoutsOfARealExportBoundTheCache) {
  testsupport::CohereStandIns options;
  options.cacheShape = testsupport::CohereStandIns::CacheShape::unboundedRange;
  const auto set = folder_.path() / "unbounded";
  testsupport::writeCohereFolder(set, options);
  for (const auto variant : {CoherePipeline::DecoderVariant::v1, CoherePipeline::DecoderVariant::v3}) {
    const auto decoder = set / CoherePipeline::compiledFileName(variant);
    EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>(
                  [&] { CoherePipeline::loadModels(set, set, set, variant); }),
              "Decoding failed: Decoder at " + decoder.string() +
                  " leaves its KV cache length open (k_cache_0 shape [1, 8, 1, 128]).");
  }
}

TEST_F(CohereOutputPerturbationTest, LoopingNetworkStopsAtTheRequest) {
  expectStops(cohere(), {{"cohere_encoder.mlmodelc", "hidden_states"},
                         {"cohere_decoder_cache_external_v3.mlmodelc", "logits"}});
}

}  // namespace
}  // namespace tesselaudio
