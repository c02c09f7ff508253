// The streaming RNN-T recognisers (end of utterance, English Nemotron) on networks that return one
// output out of contract: batch 0, one frame or width fewer, another element type, one rank fewer.
// Each run ends, cleanly.

#include <random>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Read = testsupport::PerturbedEngine::ReadOutput;

constexpr const char* kVocab = R"({"0": "▁he", "1": "llo", "2": "▁wor", "3": "ld"})";

std::vector<float> noise(std::size_t samples) {
  std::vector<float> out(samples);
  // Fixed seed 7, so every run and every perturbation sees the same samples and the results can be
  // repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  for (float& s : out) s = uniform(random);
  return out;
}

using StreamingOutputPerturbationTest = EngineOutputsFixture;

testsupport::PerturbedEngine eouEngine(bool fused) {
  const StreamingChunkSize size = StreamingChunkSize::ms1280;
  testsupport::EouEncoderStandIn encoder;
  encoder.melFrames = size.melFrames();
  encoder.preCacheSize = size.preCacheSize();
  encoder.outputFrames = size.validOutputLen();
  // Every window emits on its first two frames, whatever it holds.
  encoder.levels = {{-1e30f, {{0}, {1}}}};
  // Captured by value, because the fixture calls write and run after this function has returned.
  auto write = [encoder, fused](const fs::path& models) {
    testsupport::writeEouModelFolder(models, encoder, kVocab, {}, fused);
  };
  auto run = [size](const fs::path& models, std::stop_token stop) {
    StreamingEouAsrManager engine(platform::MLModelConfiguration{}, size, 1280, false);
    engine.loadModels(models);
    // 2 × 20480 samples at 16 kHz are 2.56 s, two 1280 ms chunks.
    const std::string partial = engine.process(*testsupport::floatBuffer(16000, {noise(2 * 20480)}), stop);
    // Partial and final text are joined with " | ", the same separator the id-range checks below
    // expect between them.
    return partial + " | " + engine.finish(stop);
  };
  // Each Read names a compiled model and the output of it that the fixture perturbs; the encoder's
  // frames are read in both layouts.
  std::vector<Read> outputs{{"streaming_encoder.mlmodelc", "encoded_output"}};
  // The decoder's last step is read, however many it gives.
  const Read decoder{"decoder.mlmodelc", "decoder", false, testsupport::OutputValues::plain, true};
  const auto ids = testsupport::OutputValues::ids;
  // The fused model takes the place of both the decoder and the joint, so its token id is the only
  // decoding output read in that layout.
  if (fused) {
    outputs.push_back({"decoder_joint_decision_fused.mlmodelc", "token_id", false, ids});
  } else {
    outputs.push_back(decoder);
    outputs.push_back({"joint_decision.mlmodelc", "token_id", false, ids});
  }
  // The decoder's own error names an output the network does not return.
  return {fused ? "end of utterance fused" : "end of utterance", "ASRError", write, outputs, run, false,
          {"RnntDecoderError"}};
}

TEST_F(StreamingOutputPerturbationTest, EndOfUtteranceRecogniserEndsEveryRunCleanly) {
  expectCleanRuns({eouEngine(false)});
  // The variable switches the end-of-utterance engine to its fused decoder for the rest of the
  // test, which is why the unfused run comes first.
  const testsupport::ScopedVariable fusedSwitch("TESSEL_EOU_FUSED", "1");
  expectCleanRuns({eouEngine(true)});
}

testsupport::PerturbedEngine nemotronEngine(bool fused) {
  constexpr std::int64_t kChunkFrames = 16;
  testsupport::NemotronStandIn standIn;
  standIn.totalMelFrames = kChunkFrames + 9;
  standIn.levels = {{-10, {testsupport::nemotronTokenFrame(0), testsupport::nemotronTokenFrame(1)}}};
  standIn.fused = fused;
  auto write = [standIn](const fs::path& models) {
    testsupport::writeNemotronModelFolder(models, standIn, kVocab,
                                          testsupport::nemotronMetadata(standIn, kChunkFrames, kChunkFrames * 10));
  };
  auto run = [](const fs::path& models, std::stop_token stop) {
    // Built with a default model configuration and no requested chunk size.
    StreamingNemotronAsrManager engine(platform::MLModelConfiguration{}, std::nullopt);
    engine.loadModels(models, stop);
    // 2 × 2560 samples at 16 kHz are 0.32 s.
    const std::string partial = engine.process(*testsupport::floatBuffer(16000, {noise(2 * 2560)}), stop);
    return partial + " | " + engine.finish(stop);
  };
  // Every frame the encoder gives is decoded.
  std::vector<Read> outputs{
      {"encoder/encoder_int8.mlmodelc", "encoded", false, testsupport::OutputValues::plain, true}};
  // As with the end-of-utterance engine, the fused network replaces decoder and joint; its logits
  // are read as scores.
  if (fused) {
    outputs.push_back({"decoder_joint.mlmodelc", "logits", false, testsupport::OutputValues::scores});
  } else {
    outputs.push_back({"decoder.mlmodelc", "decoder_out"});
    outputs.push_back({"joint.mlmodelc", "logits", false, testsupport::OutputValues::scores});
  }
  return {fused ? "English Nemotron fused" : "English Nemotron", "ASRError", write, outputs, run};
}

TEST_F(StreamingOutputPerturbationTest, AStopEndsEveryPredictionOfTheEndOfUtteranceRecogniserInFlight) {
  const auto reference = eouEngine(false);
  expectStops(reference, reference.outputs);
  const testsupport::ScopedVariable fusedSwitch("TESSEL_EOU_FUSED", "1");
  const auto fused = eouEngine(true);
  // In the fused layout only outputs[1], the fused decision network, is stopped in flight; the
  // encoder read at outputs[0] is left out.
  expectStops(fused, {fused.outputs[1]});
}

// A looping encoder is stopped in the load's probe, the first prediction it makes.
TEST_F(StreamingOutputPerturbationTest, AStopEndsEveryPredictionOfTheEnglishNemotronRecogniserInFlight) {
  for (const bool fused : {false, true}) {
    const auto engine = nemotronEngine(fused);
    expectStops(engine, engine.outputs);
  }
}

TEST_F(StreamingOutputPerturbationTest, EnglishNemotronRecogniserEndsEveryRunCleanly) {
  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused);
    expectCleanRuns({nemotronEngine(fused)});
  }
}

// The English Nemotron's argmax and the end-of-utterance recogniser's ids (its vocabulary, the end
// of utterance and the blank): the blank decodes as nothing.
TEST_F(StreamingOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  // One past the blank, so the checked range takes in every vocabulary id and the blank itself.
  const std::int64_t ids = testsupport::NemotronStandIn().blank + 1;
  const auto scores = testsupport::OutputValues::scores;
  expectIdsHold(nemotronEngine(false), {{"joint.mlmodelc", "logits", ids, " | ", scores}});
  expectIdsHold(nemotronEngine(true), {{"decoder_joint.mlmodelc", "logits", ids, " | ", scores}});
  // The same bound for the end-of-utterance ids, taken from the decoder's blank id.
  const std::int64_t eouIds = RnntDecoder::blankId + 1;
  expectIdsHold(eouEngine(false), {{"joint_decision.mlmodelc", "token_id", eouIds, " | "}});
  const testsupport::ScopedVariable fusedSwitch("TESSEL_EOU_FUSED", "1");
  expectIdsHold(eouEngine(true), {{"decoder_joint_decision_fused.mlmodelc", "token_id", eouIds, " | "}});
}

TEST_F(StreamingOutputPerturbationTest, ReadsHoldTheirContract) {
  expectReadsHold({eouEngine(false), eouEngine(true), nemotronEngine(false), nemotronEngine(true)});
}

TEST_F(StreamingOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  // A refusal names an output, the layouts in which it is not accepted and the reason given for
  // refusing them.
  const testsupport::LayoutRefusal eouFrames{"encoded_output", {"as float16"},
                                            "the decoder reads the encoder's frames as float32 only"};
  // The unfused decoder's "decoder" output is also refused in the axis-of-one layouts.
  expectLayoutsRead(eouEngine(false),
                    {eouFrames,
                     {"decoder", testsupport::kAxisOfOneLayouts,
                      "passed on as the joint's \"decoder_step\", whose shape the network fixes"}});
  const std::vector<testsupport::LayoutRefusal> nemotron = {
      {"encoded", {"as float16"}, "the encoder's frames are read as float32 only"},
      {"decoder_out", {"as float16"}, "the decoder's state is read as float32 only"}};
  expectLayoutsRead(nemotronEngine(false), nemotron);
  expectLayoutsRead(nemotronEngine(true), nemotron);
  // Set last, so the three calls above read the unfused end-of-utterance layout.
  const testsupport::ScopedVariable fusedSwitch("TESSEL_EOU_FUSED", "1");
  expectLayoutsRead(eouEngine(true), {eouFrames});
}

TEST_F(StreamingOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(eouEngine(false));
  expectOpenInputsSized(nemotronEngine(false));
  expectOpenInputsSized(nemotronEngine(true));
}

}  // namespace
}  // namespace tesselaudio
