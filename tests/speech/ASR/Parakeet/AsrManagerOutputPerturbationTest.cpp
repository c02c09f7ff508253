// The TDT recogniser on networks that return one output out of contract: batch 0, one frame or
// width fewer, another element type, one rank fewer. Each run ends, cleanly.

#include <cmath>
#include <optional>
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

// Builds one TDT recognition engine, with or without a language, from a scripted Parakeet model
// set, and hands it to the fixture's checks, which perturb each listed output in turn. modelSet
// fills the set and speech gives the input. engine then pairs three things: a write step for the
// model folder, the list of outputs a transcription reads, and a run step that loads the models
// and transcribes. Every run builds a fresh manager and decoder state, so nothing carries over
// from one perturbed run to the next.
constexpr int kHelloId = 100;

// The encoder lookup is dereferenced, so this relies on the version offering an int8 encoder. The
// window script pairs token ids with probabilities by position: the blank id with 1.0, and
// kHelloId with 0.9.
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
  // Thirty-two thousand samples, two seconds at 16 kHz. Loud blocks start every 2,560 samples (0,
  // 2,560, … 30,720), so 13 blocks are loud and the last ends exactly at 32,000. Each loud sample
  // has a mean square of 1/1000.
  std::vector<float> samples(32000, 0.0f);
  for (std::size_t at = 0; at < samples.size(); at += 2 * 1280) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at), 1280, std::sqrt(1.0f / 1000.0f));
  }
  return samples;
}

// The TDT recogniser; with a language, its joint also returns its two best candidates, which the
// language rules read.
testsupport::PerturbedEngine engine(std::optional<Language> language = std::nullopt) {
  const AsrModelVersion version = AsrModelVersion::v3;
  testsupport::ParakeetModelSet set = modelSet(version);
  if (language) {
    // In row one the blank id scores highest (3.0), ahead of id 7 (1.0). In row two kHelloId
    // scores highest (4.0), ahead of id 7 (1.0). So the top candidate differs between the rows,
    // and topK keeps the best two of each.
    set.window->logitIds = {kHelloId, 7, static_cast<std::int32_t>(version.blankId())};
    set.window->logits = {{0.5f, 1.0f, 3.0f}, {4.0f, 1.0f, 0.5f}};
    set.window->topK = 2;
  }
  // The set is captured by copy, so the returned engine keeps its own model set after this
  // function returns.
  auto write = [set](const fs::path& models) { testsupport::writeParakeetModelSet(models, set); };
  auto run = [version, language](const fs::path& models, std::stop_token stop) {
    // Each run gets a new manager loaded from the folder just written. Its background tasks are
    // waited on before decoding starts.
    AsrManager manager(ASRConfig{}, AsrModels::loadLocal(models, version));
    manager.waitForBackgroundTasks();
    // A fresh decoder state per run, sized by the version's decoder layers.
    TdtDecoderState state(version.decoderLayers());
    return manager.transcribe(speech(), state, language, stop).text;
  };
  // Each entry names the bundle and the output a transcription reads. Ids and scores mark outputs
  // whose values are integer ids or candidate scores.
  std::vector<testsupport::PerturbedEngine::ReadOutput> outputs{
      {set.preprocessorFile, "mel_length"},
      // Frames up to the encoder's length are read.
      {.bundle = set.encoderFile, .output = "encoder", .paddedAxis = 2},
      {set.encoderFile, "encoder_length"},
      {set.decoderFile, "decoder"},
      {set.jointFile, "token_id", false, testsupport::OutputValues::ids},
      {set.jointFile, "token_prob"},
      {set.jointFile, "duration"}};
  if (language) {
    // The candidate outputs are listed only when a language is given, because only then does the
    // joint produce them.
    outputs.push_back({set.jointFile, "top_k_ids", false, testsupport::OutputValues::ids});
    outputs.push_back({set.jointFile, "top_k_logits", false, testsupport::OutputValues::scores});
  }
  // The name labels the engine in the fixture's reports. "ASRError" is the error type a run may
  // end with when an output is out of contract.
  return {language ? "TDT with a language" : "TDT", "ASRError", write, outputs, run};
}

using AsrManagerOutputPerturbationTest = EngineOutputsFixture;

TEST_F(AsrManagerOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({engine()});
}

TEST_F(AsrManagerOutputPerturbationTest, ReadsHoldTheirContract) {
  expectReadsHold({engine(), engine(Language::english)});
}

TEST_F(AsrManagerOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  const testsupport::ParakeetModelSet set = modelSet(AsrModelVersion::v3);
  // Bound of the token id range: one past the blank id.
  const std::int64_t ids = AsrModelVersion(AsrModelVersion::v3).blankId() + 1;
  // A blank decision emits nothing; a blank candidate leaves the decision's own token.
  expectIdsHold(engine(), {{set.jointFile, "token_id", ids, ""}});
  // One per block of the speech that holds it.
  std::string hellos = "Hello";
  // Thirteen Hellos, one per loud block of speech(): the first, plus twelve more.
  for (int i = 1; i < 13; ++i) hellos += " Hello";
  expectIdsHold(engine(Language::english), {{set.jointFile, "top_k_ids", ids, hellos}});
}

TEST_F(AsrManagerOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  using testsupport::kAxisOfOneLayouts;
  // float16 followed by every axis-of-one layout. This list is used for the two outputs read as
  // float32 of exactly three axes.
  std::vector<std::string> float16AndAxes = {"as float16"};
  float16AndAxes.insert(float16AndAxes.end(), kAxisOfOneLayouts.begin(), kAxisOfOneLayouts.end());
  const std::string backing = "written into a backing of its declared shape, which the runtime holds the network to";
  // Each entry names an output, the layouts in which it is refused, and the reason the refusal
  // must give.
  const std::vector<testsupport::LayoutRefusal> refusals = {
      {"mel_length", kAxisOfOneLayouts, "passed on as the encoder's \"mel_length\", whose shape the network fixes"},
      {"encoder", float16AndAxes, "the encoder's frames are read as float32 of exactly three axes"},
      {"decoder", float16AndAxes, "the decoder's projection is read as float32 of exactly three axes"},
      {"token_id", kAxisOfOneLayouts, backing},
      {"token_prob", kAxisOfOneLayouts, backing},
      {"duration", kAxisOfOneLayouts, backing},
      {"top_k_logits", {"as float16"}, "the candidates' scores are read as float32 only"}};
  // The same refusal list is checked for both engines.
  expectLayoutsRead(engine(), refusals);
  expectLayoutsRead(engine(Language::english), refusals);
}

TEST_F(AsrManagerOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) { expectOpenInputsSized(engine()); }

TEST_F(AsrManagerOutputPerturbationTest, AStopEndsEveryPredictionInFlight) {
  const testsupport::ParakeetModelSet set = modelSet(AsrModelVersion::v3);
  // One stop per listed prediction: the preprocessor's mel, the encoder, the decoder and the
  // joint's token_id.
  expectStops(engine(), {{set.preprocessorFile, "mel"},
                         {set.encoderFile, "encoder"},
                         {set.decoderFile, "decoder"},
                         {set.jointFile, "token_id"}});
}

}  // namespace
}  // namespace tesselaudio
