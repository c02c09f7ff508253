// The unified recognisers, offline and streaming, on networks that return one output out of
// contract: batch 0, one frame or width fewer, another element type, one rank fewer. Each run
// ends, cleanly.

#include <fstream>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Read = testsupport::PerturbedEngine::ReadOutput;

// Maps ids 10 and 11, the two word ids the encoder is given below, to their word pieces.
constexpr const char* kUnifiedVocab = R"({"10": "▁alpha", "11": "▁bravo"})";
constexpr const char* kPrefix = "parakeet_unified";

// Builds the encoder settings shared by both engines: ids 10 and 11 are paired with 1000 and 1500,
// the same values the audio helpers pair with each word's time, and each caller sets melFrames.
testsupport::UnifiedEncoderStandIn encoderStandIn(std::int64_t melFrames) {
  testsupport::UnifiedEncoderStandIn encoder;
  encoder.words = {{1000, 10}, {1500, 11}};
  encoder.melFrames = melFrames;
  encoder.above = 2;
  return encoder;
}

// Takes its blank from the encoder so the two agree; tokenProb sets the probability reported with
// each token.
testsupport::TransducerStandIn transducerStandIn(const testsupport::UnifiedEncoderStandIn& encoder) {
  testsupport::TransducerStandIn transducer;
  transducer.layers = 2;
  transducer.blank = encoder.blank;
  transducer.tokenProb = 0.8f;
  return transducer;
}

// Outputs of the decoder and the joint that both engines read; each engine appends them after its
// two encoder outputs.
std::vector<Read> decodeOutputs() {
  return {{std::string(kPrefix) + "_decoder.mlmodelc", "decoder"},
          {std::string(kPrefix) + "_joint_decision_single_step.mlmodelc", "token_id", false,
           testsupport::OutputValues::ids},
          // The probability is optional: without it a token's confidence is 0.
          {std::string(kPrefix) + "_joint_decision_single_step.mlmodelc", "token_prob", true,
           testsupport::OutputValues::plain, false, true}};
}

// Words at 0.3 s and 0.9 s over noise.
std::vector<float> spoken(double seconds) {
  return testsupport::unifiedSpokenAudio(seconds, {{0.3, 1000}, {0.9, 1500}}, 11, 0.3);
}

testsupport::PerturbedEngine offlineEngine() {
  // Writes the full unified model set, plus a metadata.json holding an empty JSON object.
  auto write = [](const fs::path& models) {
    const auto encoder = encoderStandIn(1501);
    testsupport::writeUnifiedModelFolder(models, kPrefix, encoder, transducerStandIn(encoder), kUnifiedVocab);
    std::ofstream(models / "metadata.json") << "{}";
  };
  // Each run builds a fresh recogniser with the default config and int8 encoder, loads the written
  // folder and transcribes 2 s of audio, with the stop token passed through so a stop can end the
  // run.
  auto run = [](const fs::path& models, std::stop_token stop) {
    UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);
    asr.loadModels(models);
    return asr.transcribe(spoken(2), stop);
  };
  // Frames up to the encoder's length are read.
  std::vector<Read> outputs{{.bundle = std::string(kPrefix) + "_encoder_int8.mlmodelc", .output = "encoder", .paddedAxis = 2},
                            {std::string(kPrefix) + "_encoder_int8.mlmodelc", "encoder_length"}};
  for (const Read& read : decodeOutputs()) outputs.push_back(read);
  // The fields in order: the engine's name, the error type's name, the folder writer, the outputs
  // to perturb and the run.
  return {"unified", "ASRError", write, outputs, run};
}

// 8 frames of history, 2 new, 2 of look-ahead.
UnifiedConfig tinyConfig() {
  return UnifiedConfig(8, 2, 2, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                       UnifiedModelFamily::parakeetEnglish());
}

testsupport::PerturbedEngine streamingEngine() {
  auto write = [](const fs::path& models) {
    const auto encoder = encoderStandIn(tinyConfig().windowSamples() / 160 + 1);
    testsupport::writeUnifiedModelFolder(models, kPrefix, encoder, transducerStandIn(encoder), kUnifiedVocab);
    // The streaming encoder is named with tinyConfig's context suffix, the same suffix the encoder
    // name below is built from.
    testsupport::writeUnifiedStreamingEncoder(models, kPrefix, tinyConfig().contextSuffix(), encoder);
    std::ofstream(models / "metadata.json") << "{}";
  };
  auto run = [](const fs::path& models, std::stop_token stop) {
    StreamingUnifiedAsrManager asr(std::nullopt, tinyConfig(), UnifiedEncoderPrecision::int8);
    asr.loadModels(models);
    // One-frame words at frames 13 and 19 of 30, each standing out of the windows around it.
    auto audio = testsupport::unifiedSpokenAudio(30 * 0.08, {{13 * 0.08, 1000}, {19 * 0.08, 1500}}, 11, 0.08);
    // 30 × 0.08 s at 16 kHz is 38,400 samples; resize pins the buffer at exactly 30 frames of 1280
    // samples, the frame size tinyConfig sets.
    audio.resize(30 * 1280);
    asr.appendAudio(*testsupport::floatBuffer(16000, {audio}));
    asr.processBufferedAudio(stop);
    return asr.finish(stop);
  };
  const std::string encoder =
      std::string(kPrefix) + "_encoder_streaming_" + tinyConfig().contextSuffix() + "_int8.mlmodelc";
  std::vector<Read> outputs{{encoder, "encoder"}, {encoder, "encoder_length"}};
  for (const Read& read : decodeOutputs()) outputs.push_back(read);
  return {"streaming unified", "ASRError", write, outputs, run};
}

using UnifiedOutputPerturbationTest = EngineOutputsFixture;

TEST_F(UnifiedOutputPerturbationTest, OfflineRecogniserEndsEveryRunCleanly) {
  expectCleanRuns({offlineEngine()});
}

TEST_F(UnifiedOutputPerturbationTest, StreamingRecogniserEndsEveryRunCleanly) {
  expectCleanRuns({streamingEngine()});
}

TEST_F(UnifiedOutputPerturbationTest, AStopEndsEveryPredictionInFlight) {
  const auto offline = offlineEngine();
  // One prediction of each network is stopped in turn: the encoder, the decoder and the joint's
  // token_id.
  expectStops(offline, {offline.outputs[0], decodeOutputs()[0], decodeOutputs()[1]});
  const auto streaming = streamingEngine();
  expectStops(streaming, {streaming.outputs[0], decodeOutputs()[0], decodeOutputs()[1]});
}

TEST_F(UnifiedOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  // blankIdx + 1 counts the ids from 0 through the blank, so the blank itself is inside the range
  // token_id must hold.
  const std::int64_t ids = UnifiedConfig().blankIdx + 1;
  const std::string joint = std::string(kPrefix) + "_joint_decision_single_step.mlmodelc";
  expectIdsHold(offlineEngine(), {{joint, "token_id", ids, ""}});
  expectIdsHold(streamingEngine(), {{joint, "token_id", ids, ""}});
}

TEST_F(UnifiedOutputPerturbationTest, ReadsHoldTheirContract) { expectReadsHold({offlineEngine(), streamingEngine()}); }

TEST_F(UnifiedOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  // [H, 1, T] holds the bytes of [1, H, T] at its rank, and reads.
  const std::vector<std::string> float16AndAxes = {"as float16", "leading axis of 1", "trailing axis of 1",
                                                   "leading 1 dropped", "time-major with an axis of 1"};
  // Each refusal names an output, the layouts it must not accept, and the reason for that.
  const std::vector<testsupport::LayoutRefusal> refusals = {
      {"encoder", float16AndAxes, "the encoder's frames are read as float32 of rank 3 exactly"},
      {"decoder", testsupport::kAxisOfOneLayouts,
       "passed on as the joint's \"decoder_step\", whose shape the network fixes"}};
  // The same refusals are checked on both engines, which share the output names of the encoder and
  // the decoder.
  expectLayoutsRead(offlineEngine(), refusals);
  expectLayoutsRead(streamingEngine(), refusals);
}

TEST_F(UnifiedOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(offlineEngine());
  expectOpenInputsSized(streamingEngine());
}

}  // namespace
}  // namespace tesselaudio
