// The offline recognisers (Canary, Paraformer, SenseVoice, Nemotron Transcribe Lite) on networks
// that return one output out of contract: batch 0, one frame or width fewer, another element type,
// one rank fewer. Each run ends, cleanly.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "speech/ASR/Paraformer/ParaformerManager.h"
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadManager.h"
#include "speech/VAD/VadSegmentationConfig.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/CanaryModelBuilder.h"
#include "tests/support/ParaformerModelBuilder.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/SenseVoiceModelBuilder.h"
#include "tests/support/TranscribeLiteModelBuilder.h"
#include "tests/support/VadModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// A quiet tone, so that every band has some spread for a normalisation.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return audio;
}

// Canary over stand-ins whose decoder holds `decoderLength` positions.
testsupport::PerturbedEngine canary(std::int64_t decoderLength = testsupport::CanaryStandIns{}.decoderLength) {
  auto write = [decoderLength](const fs::path& models) {
    testsupport::CanaryStandIns options;
    options.decoderLength = decoderLength;
    testsupport::writeCanaryFolder(models, options);
    testsupport::vadEchoModel().writeBundle(models / "vad");
  };
  auto run = [](const fs::path& models, std::stop_token stop) {
    const std::vector<std::int32_t> prompt(CanaryConfig::promptEnTranscribePnc.begin(),
                                           CanaryConfig::promptEnTranscribePnc.end());
    CanaryManager canary(std::make_shared<const CanaryModels>(CanaryModels::load(models, CanaryPrecision::fp16)),
                         prompt);
    // The detector's stand-in hears each chunk's first sample: 0.95 throughout is speech throughout.
    VadManager vad(VadConfig::default_(),
                   std::make_shared<platform::MLModel>(models / "vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc"));
    return canary.transcribe(std::vector<float>(16000, 0.95f), vad, VadSegmentationConfig::default_(), stop);
  };
  return {"Canary",
          "ASRError",
          write,
          {{"Preprocessor.mlmodelc", "processed_length"},
           // 188 frames are read, however many follow.
           {.bundle = "Encoder.mlmodelc", .output = "encoder", .paddedAxis = 2},
           // Without lengths the encoder's frames are all valid.
           {"Encoder.mlmodelc", "encoder_length", true, testsupport::OutputValues::plain, false, true},
           {.bundle = "Decoder.mlmodelc", .output = "decoder", .paddedAxis = 1},
           {"Projection.mlmodelc", "logits", false, testsupport::OutputValues::scores}},
          run};
}

testsupport::PerturbedEngine paraformer() {
  auto write = [](const fs::path& models) { testsupport::writeParaformerFolder(models); };
  auto run = [](const fs::path& models, std::stop_token) {
    ParaformerManager paraformer(ParaformerModels::load(models, ParaformerPrecision::fp16));
    return paraformer.transcribe(testsupport::paraformerWeightedAudio({0.6f, 0.6f, 0.0f, 0.6f, 0.6f, 0.0f}));
  };
  return {"Paraformer",
          "ASRError",
          write,
          {{"ParaformerPreprocessor.mlmodelc", "features"},
           // Frames up to the features' own count are read.
           {.bundle = "ParaformerEncoder.mlmodelc", .output = "enc_out", .paddedAxis = 1},
           {.bundle = "ParaformerCifAlphas.mlmodelc", .output = "alphas", .paddedAxis = 1},
           // Every id of the vocabulary needs its score; a wider row is read whole.
           {"ParaformerDecoder.mlmodelc", "logits", false, testsupport::OutputValues::scores, true, false, 1,
            static_cast<std::int64_t>(testsupport::paraformerPieces().size())}},
          run};
}

testsupport::PerturbedEngine senseVoice() {
  auto write = [](const fs::path& models) { testsupport::writeSenseVoiceFolder(models); };
  auto run = [](const fs::path& models, std::stop_token) {
    SenseVoiceManager senseVoice(SenseVoiceModels::load(models, SenseVoiceEncoderPrecision::fp16), 3, 15);
    const auto result = senseVoice.transcribeDetailed(tone(1600));
    return result.text + " | " + result.language.value_or("-") + " | " + fmt::format("{}", fmt::join(result.tags, " "));
  };
  return {"SenseVoice",
          "ASRError",
          write,
          {{"SenseVoicePreprocessor.mlmodelc", "features"},
           {"SenseVoiceSmall.mlmodelc", "ctc_logits", false, testsupport::OutputValues::scores, true, false, 1,
            static_cast<std::int64_t>(testsupport::senseVoicePieces().size())}},
          run};
}

std::vector<float> flatFilterbank() {
  std::vector<float> flat;
  for (const auto& row : AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000)) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

testsupport::PerturbedEngine transcribeLite() {
  auto write = [](const fs::path& models) {
    testsupport::writeTranscribeLiteFolder(models, AudioMelSpectrogram::createHannWindow(400, false),
                                           flatFilterbank());
  };
  auto run = [](const fs::path& models, std::stop_token stop) {
    NemotronTranscribeLiteManager lite(NemotronTranscribeLiteModels::load(models, platform::MLComputeUnits::cpuOnly));
    return lite.transcribe(tone(16000), stop).text();
  };
  return {"Transcribe Lite",
          "ASRError",
          write,
          {{.bundle = "coreml/lite_encoder_w48.mlmodelc", .output = "states", .paddedAxis = 2},
           {"coreml/lite_ctc_head_w48.mlmodelc", "token_ids", false, testsupport::OutputValues::ids, false, false, 2}},
          run};
}

using OfflineRecognisersOutputPerturbationTest = EngineOutputsFixture;

TEST_F(OfflineRecognisersOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({canary(), paraformer(), senseVoice(), transcribeLite()});
}

TEST_F(OfflineRecognisersOutputPerturbationTest, ReadsHoldTheirContract) {
  expectReadsHold({canary(), paraformer(), senseVoice(), transcribeLite()});
}

// Canary's vocabulary has no blank last: its ids are tried past the last only. Paraformer and
// SenseVoice take every place of their logits' row as an id and skip those without a piece.
TEST_F(OfflineRecognisersOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  const auto scores = testsupport::OutputValues::scores;
  expectIdsHold(canary(), {{"Projection.mlmodelc", "logits", vocabularyIdCount(testsupport::canaryPieces(), 0),
                            std::nullopt, scores}});
  expectIdsHold(transcribeLite(),
                {{"coreml/lite_ctc_head_w48.mlmodelc", "token_ids", NemotronTranscribeLiteConfig::blankId + 1, ""}});
}

TEST_F(OfflineRecognisersOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  expectLayoutsRead(canary());
  expectLayoutsRead(paraformer(), {{"enc_out", testsupport::kAxisOfOneLayouts,
                                    "passed on as the CIF network's \"enc_out\", whose shape the network fixes"}});
  expectLayoutsRead(senseVoice());
  expectLayoutsRead(transcribeLite());
}

TEST_F(OfflineRecognisersOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  // An open decoder length takes the longest the recogniser decodes.
  expectOpenInputsSized(canary(CanaryConfig::maxDecoderSteps));
  expectOpenInputsSized(paraformer());
  expectOpenInputsSized(senseVoice());
  expectOpenInputsSized(transcribeLite());
}

TEST_F(OfflineRecognisersOutputPerturbationTest, AStopEndsEveryPredictionInFlight) {
  for (const auto& engine : {canary(), transcribeLite()}) {
    // One output of each network.
    std::vector<testsupport::PerturbedEngine::ReadOutput> loops;
    for (const auto& read : engine.outputs) {
      if (loops.empty() || loops.back().bundle != read.bundle) loops.push_back(read);
    }
    expectStops(engine, loops);
  }
}

}  // namespace
}  // namespace tesselaudio
