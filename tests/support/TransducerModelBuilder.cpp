#include "tests/support/TransducerModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace testsupport {
namespace {

// Written into element 0 of every decoder step before the last, so in a multi-step decoder output
// only the last step carries the real target id.
constexpr double kDecoyToken = 9;

// Outputs listed in missingOutputs get an "_absent" suffix, so the graph still computes them but
// nothing is exposed under the expected name; e.g. "h_out" becomes "h_out_absent".
std::string outputName(const TransducerStandIn& standIn, const std::string& name) {
  return standIn.missingOutputs.count(name) ? name + "_absent" : name;
}

// Shorthand for a float32 tensor; values are laid out row-major to match dims, e.g. dims {1, 3, 1}
// take three values.
TensorValue floats(std::vector<std::int64_t> dims, std::vector<double> values) {
  return {ElementType::float32, std::move(dims), std::move(values)};
}

// targets → `embedding` [1, 640, 1] holding the token id in element 0; h_in/c_in → the counted
// states. Few nodes: the executor's cost is mostly per node.
void addPredictionNetwork(ModelBuilder& model, const TransducerStandIn& standIn, const std::string& embedding) {
  // Unit vector along the hidden axis: multiplying the [1, 1] target id by it broadcasts to [1,
  // hidden, 1] with the id in element 0 and zeros elsewhere, e.g. target 7 gives (7, 0, 0, ...).
  std::vector<double> firstUnit(static_cast<std::size_t>(kTransducerHidden), 0.0);
  firstUnit[0] = 1;
  model.initializer("firstUnit", floats({1, kTransducerHidden, 1}, std::move(firstUnit)))
      .initializer("one", floats({1}, {1}))
      .initializer("two", floats({1}, {2}))
      .node("Cast", {"targets"}, {"targetCode"}, {Attribute("to", static_cast<int>(ElementType::float32))})
      .node("Mul", {"targetCode", "firstUnit"}, {embedding})
      .node("Add", {"c_in", "two"}, {outputName(standIn, "c_out")});
  // Without a poisoned target h_out is h_in + 1; with c_out = c_in + 2 above, states fed back from
  // call to call count the calls, e.g. three calls from zeros leave h at 3 and c at 6.
  if (!standIn.failOnTarget) {
    model.node("Add", {"h_in", "one"}, {outputName(standIn, "h_out")});
    return;
  }
  // Index 0 of a one-element table normally, 1000 for the poisoned token: out of range, so the
  // evaluation fails.
  model.initializer("poison", {ElementType::int32, {1}, {static_cast<double>(*standIn.failOnTarget)}})
      .initializer("table", floats({1}, {0}))
      .initializer("farIndex", int64s({1000}))
      .node("Equal", {"targets", "poison"}, {"poisoned"})
      .node("Cast", {"poisoned"}, {"poisonFlag"}, {Attribute("to", static_cast<int>(ElementType::int64))})
      .node("Mul", {"poisonFlag", "farIndex"}, {"poisonIndex"})
      .node("Gather", {"table", "poisonIndex"}, {"poisonZero"}, {Attribute("axis", 0)})
      .node("Add", {"h_in", "one"}, {"hNext"})
      .node("Add", {"hNext", "poisonZero"}, {outputName(standIn, "h_out")});
}

// `encoderStep` [1, 2, 1] and `decoderStep` [1, 640, 1] → token_id [1, 1, 1].
void addJointNetwork(ModelBuilder& model, const TransducerStandIn& standIn, const std::string& encoderStep,
                     const std::string& decoderStep) {
  // The blank code appended after the encoder codes forms the candidates; base scores 3, 2, 1
  // prefer them in that order, and any candidate equal to the previous token (element 0 of
  // decoderStep) gets the penalty added. E.g. codes (5, 7), blank 0, previous 5, penalty -5:
  // scores become (-2, 2, 1), ArgMax picks index 1 and the token is 7.
  model.initializer("blankCode", floats({1, 1, 1}, {static_cast<double>(standIn.blank)}))
      .initializer("scores", floats({1, 3, 1}, {3, 2, 1}))
      .initializer("penalizedScores", floats({1, 3, 1}, {3.0 + standIn.penalty, 2.0 + standIn.penalty,
                                                         1.0 + standIn.penalty}))
      .initializer("zero", int64s({0}))
      .initializer("oneIndex", int64s({1}))
      .node("Concat", {encoderStep, "blankCode"}, {"candidates"}, {Attribute("axis", 1)})
      .node("Slice", {decoderStep, "zero", "oneIndex", "oneIndex"}, {"lastCode"})
      .node("Equal", {"candidates", "lastCode"}, {"repeats"})
      .node("Where", {"repeats", "penalizedScores", "scores"}, {"finalScores"})
      .node("ArgMax", {"finalScores"}, {"choice"}, {Attribute("axis", 1), Attribute("keepdims", 1)})
      .node("GatherElements", {"candidates", "choice"}, {"chosenCode"}, {Attribute("axis", 1)});
  // Names the tensor finally cast to token_id; the poison check swaps in a copy with a zero added.
  std::string chosen = "chosenCode";
  // Only the encoder codes are checked, not the blank or the winning choice, so a poisoned code
  // fails the call even when another candidate wins; ReduceSum with no axes folds the per-code
  // zeros into one [1, 1, 1] zero.
  if (standIn.failOnCode) {
    // Index 0 of a one-element table normally, 1000 when a candidate is the poisoned code.
    model.initializer("poisonCode", floats({1}, {static_cast<double>(*standIn.failOnCode)}))
        .initializer("codeTable", floats({1}, {0}))
        .initializer("farCode", int64s({1000}))
        .node("Equal", {encoderStep, "poisonCode"}, {"codePoisoned"})
        .node("Cast", {"codePoisoned"}, {"codePoisonFlag"}, {Attribute("to", static_cast<int>(ElementType::int64))})
        .node("Mul", {"codePoisonFlag", "farCode"}, {"codePoisonIndex"})
        .node("Gather", {"codeTable", "codePoisonIndex"}, {"codePoisonZeros"}, {Attribute("axis", 0)})
        .node("ReduceSum", {"codePoisonZeros"}, {"codePoisonZero"}, {Attribute("keepdims", 1)})
        .node("Add", {"chosenCode", "codePoisonZero"}, {"checkedCode"});
    chosen = "checkedCode";
  }
  // Scoring runs in float32; only the final code is cast to int32 for the output.
  model.node("Cast", {chosen}, {outputName(standIn, "token_id")},
             {Attribute("to", static_cast<int>(ElementType::int32))});
  // token_prob is tokenProb plus the chosen code times tokenProbPerCode, so it varies with the
  // code; e.g. 0.5 and 0.01 with code 7 give 0.57.
  if (standIn.tokenProb) {
    model.initializer("probability", floats({1, 1, 1}, {static_cast<double>(*standIn.tokenProb)}))
        .initializer("probabilityPerCode", floats({1, 1, 1}, {static_cast<double>(standIn.tokenProbPerCode)}))
        .node("Mul", {"chosenCode", "probabilityPerCode"}, {"codeProbability"})
        .node("Add", {"probability", "codeProbability"}, {"token_prob"});
  }
}

// States are [layers, 1, hidden] and targets is one int32 id in [1, 1]; the decoder and fused
// graphs both declare these, so their state inputs match.
void declareStateInputs(ModelBuilder& model, const TransducerStandIn& standIn) {
  model.input("targets", ElementType::int32, {1, 1})
      .input("h_in", ElementType::float32, {standIn.layers, 1, kTransducerHidden})
      .input("c_in", ElementType::float32, {standIn.layers, 1, kTransducerHidden});
}

// Names pass through outputName, so a missing "h_out" or "c_out" removes the output under its
// usual name together with the node that fills it.
void declareStateOutputs(ModelBuilder& model, const TransducerStandIn& standIn) {
  model.output(outputName(standIn, "h_out"), ElementType::float32, {standIn.layers, 1, kTransducerHidden})
      .output(outputName(standIn, "c_out"), ElementType::float32, {standIn.layers, 1, kTransducerHidden});
}

}  // namespace

// The decoder output is [1, hidden, steps], or [0, hidden, steps] with emptyDecoderBatch; with one
// step the prediction writes straight into it, with more the real embedding follows steps - 1
// decoy steps along axis 2.
ModelBuilder transducerDecoderModel(const TransducerStandIn& standIn) {
  const std::int64_t steps = standIn.decoderSteps;
  const std::string decoder = outputName(standIn, "decoder");
  // With emptyDecoderBatch the full tensor gets an internal name and a Slice below derives the
  // declared output from it.
  const std::string full = standIn.emptyDecoderBatch ? "decoderSteps" : decoder;
  ModelBuilder model("TransducerDecoder");
  declareStateInputs(model, standIn);
  model.input("target_length", ElementType::int32, {1})
      .output(decoder, ElementType::float32, {standIn.emptyDecoderBatch ? 0 : 1, kTransducerHidden, steps});
  declareStateOutputs(model, standIn);
  if (steps == 1) {
    addPredictionNetwork(model, standIn, full);
  } else {
    addPredictionNetwork(model, standIn, "embedding");
    // Element (0, 0, u) of each earlier step holds the decoy.
    TensorValue decoy = floats({1, kTransducerHidden, steps - 1},
                               std::vector<double>(static_cast<std::size_t>(kTransducerHidden * (steps - 1)), 0.0));
    // In the row-major [1, hidden, steps - 1] decoy, element (0, 0, u) sits at flat index u, so
    // only the first hidden row gets the decoy; e.g. steps 3 sets indices 0 and 1.
    for (std::int64_t u = 0; u < steps - 1; ++u) decoy.values[static_cast<std::size_t>(u)] = kDecoyToken;
    model.initializer("decoy", decoy).node("Concat", {"decoy", "embedding"}, {full}, {Attribute("axis", 2)});
  }
  // Slice from 0 to 0 on axis 0 keeps no batch rows, giving [0, hidden, steps] to match the
  // declared output.
  if (standIn.emptyDecoderBatch) {
    model.initializer("noBatch", TensorValue::int64s({0}))
        .node("Slice", {full, "noBatch", "noBatch", "noBatch"}, {decoder});
  }
  return model;
}

// Joint-only graph: the caller feeds one encoder frame of kTransducerEncoderFeatures codes and one
// decoder step, and the repeat penalty compares against element 0 of decoder_step.
ModelBuilder transducerJointModel(const TransducerStandIn& standIn) {
  ModelBuilder model("TransducerJoint");
  model.input("encoder_step", ElementType::float32, {1, kTransducerEncoderFeatures, 1})
      .input("decoder_step", ElementType::float32, {1, kTransducerHidden, 1})
      .output(outputName(standIn, "token_id"), ElementType::int32, {1, 1, 1});
  // Declared only when tokenProb is set, matching the nodes addJointNetwork adds for it; this name
  // does not pass through outputName.
  if (standIn.tokenProb) model.output("token_prob", ElementType::float32, {1, 1, 1});
  addJointNetwork(model, standIn, "encoder_step", "decoder_step");
  return model;
}

// Prediction and joint share one graph, so the joint's previous-token check reads the embedding of
// the current target instead of a separate decoder input; the two networks use distinct node and
// initializer names, which lets both go into one builder.
ModelBuilder transducerFusedModel(const TransducerStandIn& standIn) {
  ModelBuilder model("TransducerFused");
  declareStateInputs(model, standIn);
  model.input("encoder_step", ElementType::float32, {1, kTransducerEncoderFeatures, 1})
      .output(outputName(standIn, "token_id"), ElementType::int32, {1, 1, 1});
  declareStateOutputs(model, standIn);
  addPredictionNetwork(model, standIn, "embedding");
  addJointNetwork(model, standIn, "encoder_step", "embedding");
  return model;
}

// Creates the folder, then builds, writes and loads the decoder, joint and fused graphs in that
// order, each MLModel made from the path writeBundle returns.
TransducerModels loadTransducerStandIns(const std::filesystem::path& folder, const TransducerStandIn& standIn) {
  std::filesystem::create_directories(folder);
  TransducerModels models;
  models.decoder = std::make_shared<platform::MLModel>(transducerDecoderModel(standIn).writeBundle(folder));
  models.joint = std::make_shared<platform::MLModel>(transducerJointModel(standIn).writeBundle(folder));
  models.fused = std::make_shared<platform::MLModel>(transducerFusedModel(standIn).writeBundle(folder));
  return models;
}

// Builds a [1, features, frames] encoder output from per-frame token lists: slot k of frame t
// holds the kth token, or blank when the frame has fewer, and extra tokens are ignored. E.g. two
// features, script {{5}, {}} and blank 0 give frame 0 = (5, 0) and frame 1 = (0, 0).
std::shared_ptr<platform::MLMultiArray> transducerEncoderOutput(const std::vector<std::vector<std::int64_t>>& script,
                                                                bool frameMajor, std::int64_t blank) {
  const auto frames = static_cast<std::int64_t>(script.size());
  const std::int64_t features = kTransducerEncoderFeatures;
  const std::vector<std::int64_t> shape{1, features, frames};
  std::shared_ptr<platform::MLMultiArray> array;
  // frameMajor backs the array with its own zero-filled buffer and strides {features * frames, 1,
  // features}, so element (0, k, t) lives at k + t * features and a frame's codes are adjacent;
  // the deleter frees it with delete[].
  if (frameMajor) {
    auto* data = new float[static_cast<std::size_t>(features * frames + 1)]();
    array = std::make_shared<platform::MLMultiArray>(data, shape, platform::MLMultiArrayDataType::float32,
                                                     std::vector<std::int64_t>{features * frames, 1, features},
                                                     [](void* bytes) { delete[] static_cast<float*>(bytes); });
  } else {
    // Otherwise the array keeps its default layout; the filling loop below is shared by both
    // layouts.
    array = std::make_shared<platform::MLMultiArray>(shape, platform::MLMultiArrayDataType::float32);
  }
  for (std::int64_t t = 0; t < frames; ++t) {
    const auto& tokens = script[static_cast<std::size_t>(t)];
    for (std::int64_t k = 0; k < features; ++k) {
      const auto slot = static_cast<std::size_t>(k);
      array->set({0, k, t}, static_cast<double>(slot < tokens.size() ? tokens[slot] : blank));
    }
  }
  return array;
}

namespace {

// Script as a row-major [1, features, frames] tensor preset to kTransducerBlankId, element (0, k,
// t) at k * frames + t; frames past the script stay blank, and script frames past `frames` or
// tokens past the feature count are dropped. E.g. frames 3 and script {{4, 6}} fill indices 0 and
// 3.
TensorValue scriptTensor(const std::vector<std::vector<std::int64_t>>& script, std::int64_t frames) {
  TensorValue value = floats({1, kTransducerEncoderFeatures, frames},
                             std::vector<double>(static_cast<std::size_t>(kTransducerEncoderFeatures * frames),
                                                 static_cast<double>(kTransducerBlankId)));
  for (std::int64_t t = 0; t < frames && t < static_cast<std::int64_t>(script.size()); ++t) {
    const auto& tokens = script[static_cast<std::size_t>(t)];
    for (std::size_t k = 0; k < tokens.size() && k < static_cast<std::size_t>(kTransducerEncoderFeatures); ++k) {
      value.values[k * static_cast<std::size_t>(frames) + static_cast<std::size_t>(t)] =
          static_cast<double>(tokens[k]);
    }
  }
  return value;
}

}  // namespace

// The audio's overall mean (ReduceMean with no axes) goes with the blank script and the levels to
// chooseByLoudness, whose result becomes the encoded output, and each cache output is its input
// plus one.
ModelBuilder eouStreamingEncoderModel(const EouEncoderStandIn& standIn) {
  const std::int64_t frames = standIn.outputFrames;
  ModelBuilder model("streaming_encoder");
  model.input("audio_signal", ElementType::float32, {1, 128, standIn.melFrames})
      .input("audio_length", ElementType::int32, {1})
      .input("pre_cache", ElementType::float32, {1, 128, standIn.preCacheSize})
      .input("cache_last_channel", ElementType::float32, {17, 1, 70, 512})
      .input("cache_last_time", ElementType::float32, {17, 1, 512, 8})
      .input("cache_last_channel_len", ElementType::int32, {1})
      .initializer("oneFloat", floats({1}, {1}))
      .initializer("oneInt", {ElementType::int32, {1}, {1}})
      .initializer("blankScript", scriptTensor({}, frames))
      .node("ReduceMean", {"audio_signal"}, {"meanMel"}, {Attribute("keepdims", 0)});

  // Each level pairs its `above` threshold with its script converted by scriptTensor; the blank
  // script is passed separately.
  std::vector<LoudnessLevel> levels;
  for (const auto& level : standIn.levels) levels.push_back({level.above, scriptTensor(level.script, frames)});
  std::string chosen = chooseByLoudness(model, "meanMel", "blankScript", levels);
  // encodedOutput false leaves the result under "encoded_output_absent"; encodedAsInt32 adds a
  // Cast instead of an Identity and declares the output int32.
  const std::string encoded = standIn.encodedOutput ? "encoded_output" : "encoded_output_absent";
  if (standIn.encodedAsInt32) {
    model.node("Cast", {chosen}, {encoded}, {Attribute("to", static_cast<int>(ElementType::int32))})
        .output(encoded, ElementType::int32, {1, kTransducerEncoderFeatures, frames});
  } else {
    model.node("Identity", {chosen}, {encoded})
        .output(encoded, ElementType::float32, {1, kTransducerEncoderFeatures, frames});
  }

  // new_pre_cache is produced only with newPreCache; the other three cache outputs are added on
  // every build, so values fed back grow by one per call.
  if (standIn.newPreCache) {
    model.node("Add", {"pre_cache", "oneFloat"}, {"new_pre_cache"})
        .output("new_pre_cache", ElementType::float32, {1, 128, standIn.preCacheSize});
  }
  model.node("Add", {"cache_last_channel", "oneFloat"}, {"new_cache_last_channel"})
      .node("Add", {"cache_last_time", "oneFloat"}, {"new_cache_last_time"})
      .node("Add", {"cache_last_channel_len", "oneInt"}, {"new_cache_last_channel_len"})
      .output("new_cache_last_channel", ElementType::float32, {17, 1, 70, 512})
      .output("new_cache_last_time", ElementType::float32, {17, 1, 512, 8})
      .output("new_cache_last_channel_len", ElementType::int32, {1});
  return model;
}

std::filesystem::path writeEouModelFolder(const std::filesystem::path& folder, const EouEncoderStandIn& encoder,
                                          const std::string& vocabJson, const TransducerStandIn& transducer,
                                          bool fused) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  // Writes the graph into the folder, then renames it to the fixed bundle name; any old bundle of
  // that name is removed first so a leftover from an earlier run can't block the rename.
  const auto writeAs = [&](const ModelBuilder& model, const std::string& bundle) {
    fs::remove_all(folder / bundle);
    fs::rename(model.writeBundle(folder), folder / bundle);
  };
  writeAs(eouStreamingEncoderModel(encoder), "streaming_encoder.mlmodelc");
  writeAs(transducerDecoderModel(transducer), "decoder.mlmodelc");
  writeAs(transducerJointModel(transducer), "joint_decision.mlmodelc");
  // The fused bundle is optional, so a folder can be built with or without it.
  if (fused) writeAs(transducerFusedModel(transducer), "decoder_joint_decision_fused.mlmodelc");
  // vocabJson is written byte for byte without being parsed.
  std::ofstream(folder / "vocab.json", std::ios::binary) << vocabJson;
  return folder;
}

namespace {

// Scores as a row-major [1, blank + 1, frames] tensor of zeros: each (id, score) in frame t lands
// at id * frames + t, and frames past the script get a blank frame; ids must lie in 0..blank to
// stay inside it. E.g. blank 4, frames 2, script {nemotronTokenFrame(2, 4)}: index 4 = 1.0, index
// 8 = 0.5, and frame 1 gets 3.0 at index 9.
TensorValue nemotronScript(const NemotronStandIn& standIn, const std::vector<NemotronScriptFrame>& script) {
  const std::int64_t width = standIn.blank + 1;
  const std::int64_t frames = standIn.frames;
  TensorValue value = floats({1, width, frames}, std::vector<double>(static_cast<std::size_t>(width * frames), 0.0));
  for (std::int64_t t = 0; t < frames; ++t) {
    const NemotronScriptFrame frame = t < static_cast<std::int64_t>(script.size())
                                          ? script[static_cast<std::size_t>(t)]
                                          : nemotronBlankFrame(standIn.blank);
    for (const auto& [id, score] : frame) {
      value.values[static_cast<std::size_t>(id * frames + t)] = score;
    }
  }
  return value;
}

std::string nemotronOutput(const NemotronStandIn& standIn, const std::string& name) {
  return standIn.missingOutputs.count(name) ? name + "_absent" : name;
}

ModelBuilder nemotronEncoderModel(const NemotronStandIn& standIn) {
  const std::int64_t width = standIn.blank + 1;
  ModelBuilder model("encoder_int8");
  model.input("mel", ElementType::float32, {1, standIn.melFeatures, standIn.totalMelFrames})
      .input("mel_length", ElementType::int32, {1})
      .input("cache_channel", ElementType::float32, standIn.cacheChannelShape)
      .input("cache_time", ElementType::float32, standIn.cacheTimeShape)
      .input("cache_len", ElementType::int32, {1})
      .initializer("oneFloat", floats({1}, {1}))
      .initializer("oneInt", {ElementType::int32, {1}, {1}})
      .initializer("blankScript", nemotronScript(standIn, {}))
      .node("ReduceMean", {"mel"}, {"meanMel"}, {Attribute("keepdims", 0)});
  std::vector<LoudnessLevel> levels;
  for (const auto& level : standIn.levels) levels.push_back({level.above, nemotronScript(standIn, level.script)});
  std::string chosen = chooseByLoudness(model, "meanMel", "blankScript", levels);
  // Multiplying by 0 keeps shape and type but makes every encoder score zero.
  if (standIn.zeroEncoder) {
    model.initializer("zeroFloat", floats({1}, {0})).node("Mul", {chosen, "zeroFloat"}, {"zeroed"});
    chosen = "zeroed";
  }
  const std::string encoded = nemotronOutput(standIn, "encoded");
  // The output variants are exclusive and tried in this order: emptyAtOrBelow wins over
  // encodedAsInt32, which wins over encodedRank2.
  if (standIn.emptyAtOrBelow) {
    // hasFrames is meanMel > limit; its 0/1 flag times frames sets the slice end, so quiet input
    // yields [1, width, 0] and louder input all frames, with the last axis declared dynamic (-1).
    // E.g. limit 0.1 and mean 0.05 give end 0.
    model.initializer("emptyLimit", floats({}, {*standIn.emptyAtOrBelow}))
        .initializer("allFrames", int64s({static_cast<double>(standIn.frames)}))
        .initializer("sliceStart", int64s({0}))
        .initializer("sliceAxis", int64s({2}))
        .node("Greater", {"meanMel", "emptyLimit"}, {"hasFrames"})
        .node("Cast", {"hasFrames"}, {"hasFramesFlag"}, {Attribute("to", static_cast<int>(ElementType::int64))})
        .node("Mul", {"hasFramesFlag", "allFrames"}, {"sliceEnd"})
        .node("Slice", {chosen, "sliceStart", "sliceEnd", "sliceAxis"}, {encoded})
        .output(encoded, ElementType::float32, {1, width, -1});
  } else if (standIn.encodedAsInt32) {
    model.node("Cast", {chosen}, {encoded}, {Attribute("to", static_cast<int>(ElementType::int32))})
        .output(encoded, ElementType::int32, {1, width, standIn.frames});
  } else if (standIn.encodedRank2) {
    // Drops the batch axis, giving [width, frames].
    model.initializer("rank2", int64s({static_cast<double>(width), static_cast<double>(standIn.frames)}))
        .node("Reshape", {chosen, "rank2"}, {encoded})
        .output(encoded, ElementType::float32, {width, standIn.frames});
  } else {
    model.node("Identity", {chosen}, {encoded}).output(encoded, ElementType::float32, {1, width, standIn.frames});
  }
  model.node("Add", {"cache_channel", "oneFloat"}, {"cache_channel_out"})
      .node("Add", {"cache_time", "oneFloat"}, {"cache_time_out"})
      .output("cache_channel_out", ElementType::float32, standIn.cacheChannelShape)
      .output("cache_time_out", ElementType::float32, standIn.cacheTimeShape);
  // cache_len_out is optional, unlike the channel and time caches above.
  if (standIn.cacheLenOut) {
    model.node("Add", {"cache_len", "oneInt"}, {"cache_len_out"}).output("cache_len_out", ElementType::int32, {1});
  }
  return model;
}

// token → `prediction` [1, blank + 1, 1] (penalty at the token's id); the counted states.
void addNemotronPrediction(ModelBuilder& model, const NemotronStandIn& standIn, const std::string& prediction) {
  const std::int64_t width = standIn.blank + 1;
  const std::vector<std::int64_t> stateShape{standIn.decoderLayers, 1, standIn.decoderHidden};
  // Ids 0..blank as int32 [1, width, 1]; comparing the [1, 1] token against them broadcasts to a
  // one-hot mask, and the mask times penalty is the prediction. E.g. blank 3, token 1, penalty -2
  // give (0, -2, 0, 0); a token outside 0..blank gives all zeros.
  std::vector<double> ids(static_cast<std::size_t>(width));
  for (std::int64_t i = 0; i < width; ++i) ids[static_cast<std::size_t>(i)] = static_cast<double>(i);
  model.input("token", ElementType::int32, {1, 1})
      .input("token_length", ElementType::int32, {1})
      .input("h_in", ElementType::float32, stateShape)
      .input("c_in", ElementType::float32, stateShape)
      .initializer("ids", {ElementType::int32, {1, width, 1}, std::move(ids)})
      .initializer("penalty", floats({1}, {standIn.penalty}))
      .initializer("one", floats({1}, {1}))
      .initializer("two", floats({1}, {2}))
      .node("Equal", {"token", "ids"}, {"isToken"})
      .node("Cast", {"isToken"}, {"tokenMask"}, {Attribute("to", static_cast<int>(ElementType::float32))})
      .node("Mul", {"tokenMask", "penalty"}, {prediction})
      .node("Add", {"c_in", "two"}, {nemotronOutput(standIn, "c_out")})
      .output(nemotronOutput(standIn, "c_out"), ElementType::float32, stateShape)
      .output(nemotronOutput(standIn, "h_out"), ElementType::float32, stateShape);
  // As in the transducer prediction network, h_out is h_in + 1 and c_out is c_in + 2, so fed-back
  // states count calls.
  if (!standIn.failOnToken) {
    model.node("Add", {"h_in", "one"}, {nemotronOutput(standIn, "h_out")});
    return;
  }
  // Same failure scheme as addPredictionNetwork, index 1000 into a one-element table only for the
  // poisoned token; the flag is reshaped to [1] so the Gather returns a [1] zero that broadcasts
  // into h.
  model.initializer("poison", {ElementType::int32, {1}, {static_cast<double>(*standIn.failOnToken)}})
      .initializer("table", floats({1}, {0}))
      .initializer("farIndex", int64s({1000}))
      .node("Equal", {"token", "poison"}, {"poisoned"})
      .node("Cast", {"poisoned"}, {"poisonFlag"}, {Attribute("to", static_cast<int>(ElementType::int64))})
      .node("Reshape", {"poisonFlag", "oneShape"}, {"poisonFlat"})
      .initializer("oneShape", int64s({1}))
      .node("Mul", {"poisonFlat", "farIndex"}, {"poisonIndex"})
      .node("Gather", {"table", "poisonIndex"}, {"poisonZero"}, {Attribute("axis", 0)})
      .node("Add", {"h_in", "one"}, {"hNext"})
      .node("Add", {"hNext", "poisonZero"}, {nemotronOutput(standIn, "h_out")});
}

}  // namespace

// The prediction is exposed directly as decoder_out [1, width, 1]; its name passes through
// nemotronOutput for both the node and the declared output.
ModelBuilder nemotronDecoderModel(const NemotronStandIn& standIn) {
  ModelBuilder model("decoder");
  addNemotronPrediction(model, standIn, nemotronOutput(standIn, "decoder_out"));
  model.output(nemotronOutput(standIn, "decoder_out"), ElementType::float32, {1, standIn.blank + 1, 1});
  return model;
}

// Logits are the sum of one encoder frame and the prediction: for a token frame with id 2 and a
// previous token 2 at penalty -1, id 2 scores 0.0 against blank's 0.5 and blank wins.
ModelBuilder nemotronJointModel(const NemotronStandIn& standIn) {
  const std::int64_t width = standIn.blank + 1;
  ModelBuilder model("joint");
  model.input("encoder", ElementType::float32, {1, width, 1})
      .input("decoder", ElementType::float32, {1, width, 1})
      .node("Add", {"encoder", "decoder"}, {nemotronOutput(standIn, "logits")})
      .output(nemotronOutput(standIn, "logits"), ElementType::float32, {1, width, 1});
  return model;
}

// Adds the encoder frame to the internal prediction, so only the logits leave the graph alongside
// the counted states.
ModelBuilder nemotronFusedModel(const NemotronStandIn& standIn) {
  const std::int64_t width = standIn.blank + 1;
  ModelBuilder model("decoder_joint");
  addNemotronPrediction(model, standIn, "prediction");
  model.input("encoder", ElementType::float32, {1, width, 1})
      .node("Add", {"encoder", "prediction"}, {nemotronOutput(standIn, "logits")})
      .output(nemotronOutput(standIn, "logits"), ElementType::float32, {1, width, 1});
  return model;
}

// The id outscores blank by 0.5, so a decoder penalty below -0.5 at that id lets blank win.
NemotronScriptFrame nemotronTokenFrame(std::int64_t id, std::int64_t blank) { return {{id, 1.0f}, {blank, 0.5f}}; }

// Only blank scores, with 3.0; every other id stays 0.
NemotronScriptFrame nemotronBlankFrame(std::int64_t blank) { return {{blank, 3.0f}}; }

// The encoder goes in an encoder subfolder; writeAs writes each graph into its target's parent
// folder before renaming, so source and target share a directory. tokenizer.json comes from
// vocabJson and metadata.json is written only when given.
std::filesystem::path writeNemotronModelFolder(const std::filesystem::path& folder, const NemotronStandIn& standIn,
                                               const std::string& vocabJson,
                                               const std::optional<std::string>& metadataJson) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "encoder");
  const auto writeAs = [&](const ModelBuilder& model, const fs::path& bundle) {
    fs::remove_all(bundle);
    fs::rename(model.writeBundle(bundle.parent_path()), bundle);
  };
  writeAs(nemotronEncoderModel(standIn), folder / "encoder" / "encoder_int8.mlmodelc");
  writeAs(nemotronDecoderModel(standIn), folder / "decoder.mlmodelc");
  writeAs(nemotronJointModel(standIn), folder / "joint.mlmodelc");
  if (standIn.fused) writeAs(nemotronFusedModel(standIn), folder / "decoder_joint.mlmodelc");
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << vocabJson;
  if (metadataJson) std::ofstream(folder / "metadata.json", std::ios::binary) << *metadataJson;
  return folder;
}

// Builds the metadata JSON by string concatenation; every value is an integer or a list of
// integers, so no escaping is needed.
std::string nemotronMetadata(const NemotronStandIn& standIn, std::int64_t chunkMelFrames, std::int64_t chunkMs,
                             std::int64_t preEncodeCache) {
  // Formats dims as a JSON array, e.g. {2, 1, 3} gives "[2, 1, 3]" and empty dims "[]".
  const auto shape = [](const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
  };
  return "{\"mel_features\": " + std::to_string(standIn.melFeatures) +
         ", \"chunk_mel_frames\": " + std::to_string(chunkMelFrames) + ", \"chunk_ms\": " + std::to_string(chunkMs) +
         ", \"pre_encode_cache\": " + std::to_string(preEncodeCache) +
         ", \"total_mel_frames\": " + std::to_string(standIn.totalMelFrames) +
         ", \"blank_idx\": " + std::to_string(standIn.blank) +
         ", \"decoder_hidden\": " + std::to_string(standIn.decoderHidden) +
         ", \"decoder_layers\": " + std::to_string(standIn.decoderLayers) +
         ", \"cache_channel_shape\": " + shape(standIn.cacheChannelShape) +
         ", \"cache_time_shape\": " + shape(standIn.cacheTimeShape) + "}";
}

namespace {

// Mel bands of the unified encoder's input.
constexpr std::int64_t kUnifiedMelBands = 128;
// Mel frames averaged into each encoder frame.
constexpr std::int64_t kUnifiedPooling = 8;
// Bands on either side of a word's band that also map to it, giving each word up to five bands.
constexpr std::int64_t kUnifiedBandSpread = 2;

// Same renaming rule as outputName, applied to the unified encoder's missingOutputs.
std::string unifiedOutput(const UnifiedEncoderStandIn& standIn, const std::string& name) {
  return standIn.missingOutputs.count(name) ? name + "_absent" : name;
}

// Band → word token (or, with `second`, the word's second token), -1 for bands no word owns.
TensorValue unifiedCodeTable(const UnifiedEncoderStandIn& standIn, bool second = false) {
  // Preset to -1; each word writes its code into bands band - 2 to band + 2 clamped to 0..127,
  // later words overwriting earlier ones where ranges overlap. E.g. band 1 covers bands 0 to 3;
  // with `second`, a word with no thenTokens entry maps to blank.
  TensorValue table = floats({kUnifiedMelBands}, std::vector<double>(static_cast<std::size_t>(kUnifiedMelBands), -1.0));
  for (const auto& word : standIn.words) {
    const std::int64_t band = unifiedMelBand(word.frequency);
    const auto then = standIn.thenTokens.find(word.token);
    const std::int64_t code = !second ? word.token : then != standIn.thenTokens.end() ? then->second : standIn.blank;
    for (std::int64_t b = std::max<std::int64_t>(0, band - kUnifiedBandSpread);
         b <= std::min(kUnifiedMelBands - 1, band + kUnifiedBandSpread); ++b) {
      table.values[static_cast<std::size_t>(b)] = static_cast<double>(code);
    }
  }
  return table;
}

}  // namespace

std::int64_t unifiedMelBand(double frequency) {
  // Slaney's scale: linear below 1 kHz, logarithmic above; the 128 band centres are evenly spaced
  // on it between 0 and 8 kHz, so the band of a tone is the centre nearest to it.
  const auto slaney = [](double hz) { return hz < 1000 ? 3 * hz / 200 : 15 + 27 * std::log(hz / 1000) / std::log(6.4); };
  // slaney(8000) is about 45.25, so the spacing is about 0.3508 and band i is centred at (i + 1) *
  // spacing.
  const double spacing = slaney(8000) / static_cast<double>(kUnifiedMelBands + 1);
  // E.g. 1000 Hz: 15 / 0.3508 is about 42.8, rounding to 43, so band 42; 8000 Hz gives 129 - 1 =
  // 128 and clamps to 127, and 0 Hz clamps to band 0.
  const auto band = static_cast<std::int64_t>(std::lround(slaney(frequency) / spacing)) - 1;
  return std::clamp<std::int64_t>(band, 0, kUnifiedMelBands - 1);
}

ModelBuilder unifiedEncoderModel(const UnifiedEncoderStandIn& standIn) {
  const std::int64_t kUnifiedMelFrames = standIn.melFrames;
  // Integer division, so trailing mel frames are dropped: 97 mel frames give 12 encoder frames
  // from the first 96, while 96 give only 11.
  const std::int64_t kUnifiedFrames = (kUnifiedMelFrames - 1) / kUnifiedPooling;
  const auto frames = static_cast<double>(kUnifiedFrames);
  ModelBuilder model("UnifiedEncoder");
  // Slice keeps frames * 8 mel columns, Reshape splits them into [1, 128, frames, 8] and
  // ReduceMean averages each group; ArgMax and ReduceMax over bands give each frame's loudest band
  // and level, Gather maps bands to codes, and a frame is spoken only if its peak exceeds `above`
  // and its band's code is not -1 (tested as > -0.5).
  model.input("mel", ElementType::float32, {1, kUnifiedMelBands, kUnifiedMelFrames})
      .input("mel_length", ElementType::int32, {1})
      .initializer("melStart", int64s({0}))
      .initializer("melEnd", int64s({frames * kUnifiedPooling}))
      .initializer("melAxis", int64s({2}))
      .initializer("pooledShape", int64s({1, kUnifiedMelBands, frames, kUnifiedPooling}))
      .initializer("codeTable", unifiedCodeTable(standIn))
      .initializer("secondTable", unifiedCodeTable(standIn, true))
      .initializer("noWord", floats({}, {-0.5}))
      .initializer("loudness", floats({}, {standIn.above}))
      .initializer("blankCodes", floats({1, 1, kUnifiedFrames},
                                        std::vector<double>(static_cast<std::size_t>(kUnifiedFrames),
                                                            static_cast<double>(standIn.blank))))
      .initializer("pooling", {ElementType::int32, {1}, {static_cast<double>(kUnifiedPooling)}})
      .node("Slice", {"mel", "melStart", "melEnd", "melAxis"}, {"wholeFrames"})
      .node("Reshape", {"wholeFrames", "pooledShape"}, {"groups"})
      .node("ReduceMean", {"groups"}, {"pooled"}, {Attribute("axes", std::vector<int64_t>{3}), Attribute("keepdims", 0)})
      .node("ArgMax", {"pooled"}, {"loudestBand"}, {Attribute("axis", 1), Attribute("keepdims", 1)})
      .node("ReduceMax", {"pooled"}, {"peak"}, {Attribute("axes", std::vector<int64_t>{1}), Attribute("keepdims", 1)})
      .node("Gather", {"codeTable", "loudestBand"}, {"bandCode"}, {Attribute("axis", 0)})
      .node("Gather", {"secondTable", "loudestBand"}, {"bandSecond"}, {Attribute("axis", 0)})
      .node("Greater", {"peak", "loudness"}, {"loud"})
      .node("Greater", {"bandCode", "noWord"}, {"isWord"})
      .node("And", {"loud", "isWord"}, {"spoken"});
  // prompt_id is added to the first code only, after spoken was computed from bandCode, so bands
  // with no word still give blank; e.g. code 5 with prompt 3 gives 8.
  std::string code = "bandCode";
  if (standIn.promptId) {
    model.input("prompt_id", ElementType::int32, {1})
        .node("Cast", {"prompt_id"}, {"promptCode"}, {Attribute("to", static_cast<int>(ElementType::float32))})
        .node("Add", {"bandCode", "promptCode"}, {"promptedCode"});
    code = "promptedCode";
  }
  // Where picks the code or blank per frame for both rows, and Concat on axis 1 gives [1, 2,
  // frames]: row 0 the first token, row 1 the second.
  model.node("Where", {"spoken", code, "blankCodes"}, {"firstCode"})
      .node("Where", {"spoken", "bandSecond", "blankCodes"}, {"secondCode"})
      .node("Concat", {"firstCode", "secondCode"}, {"codes"}, {Attribute("axis", 1)});
  // encoder_length is mel_length / 8 in int32 division, capped by maxLength when set; e.g.
  // mel_length 100 gives 12, or 10 with maxLength 10.
  if (standIn.maxLength) {
    model.initializer("maxLength", {ElementType::int32, {1}, {static_cast<double>(*standIn.maxLength)}})
        .node("Div", {"mel_length", "pooling"}, {"pooledLength"})
        .node("Min", {"pooledLength", "maxLength"}, {unifiedOutput(standIn, "encoder_length")});
  } else {
    model.node("Div", {"mel_length", "pooling"}, {unifiedOutput(standIn, "encoder_length")});
  }
  model.output(unifiedOutput(standIn, "encoder_length"), ElementType::int32, {1});
  const std::string encoder = unifiedOutput(standIn, "encoder");
  // encoderAsInt32 wins over encoderRank2; the rank-2 form drops the batch axis.
  if (standIn.encoderAsInt32) {
    model.node("Cast", {"codes"}, {encoder}, {Attribute("to", static_cast<int>(ElementType::int32))})
        .output(encoder, ElementType::int32, {1, kTransducerEncoderFeatures, kUnifiedFrames});
  } else if (standIn.encoderRank2) {
    model.initializer("rank2Shape", int64s({static_cast<double>(kTransducerEncoderFeatures), frames}))
        .node("Reshape", {"codes", "rank2Shape"}, {encoder})
        .output(encoder, ElementType::float32, {kTransducerEncoderFeatures, kUnifiedFrames});
  } else {
    model.node("Identity", {"codes"}, {encoder})
        .output(encoder, ElementType::float32, {1, kTransducerEncoderFeatures, kUnifiedFrames});
  }
  return model;
}

// Writes the same encoder under the _int8 and plain names
// prefix_encoder_streaming_<contextSuffix>, rebuilding the graph each pass and removing any old
// bundle before the rename.
void writeUnifiedStreamingEncoder(const std::filesystem::path& folder, const std::string& prefix,
                                  const std::string& contextSuffix, const UnifiedEncoderStandIn& encoder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (const char* precision : {"_int8.mlmodelc", ".mlmodelc"}) {
    const fs::path bundle = folder / (prefix + "_encoder_streaming_" + contextSuffix + precision);
    fs::remove_all(bundle);
    fs::rename(unifiedEncoderModel(encoder).writeBundle(folder), bundle);
  }
}

// 16 kHz samples of Gaussian noise with standard deviation 0.01 from a generator seeded with
// `seed`, plus a 0.5-amplitude sine for each (start, frequency) tone lasting toneSeconds from
// start seconds.
std::vector<float> unifiedSpokenAudio(double seconds, const std::vector<std::pair<double, double>>& tones,
                                      unsigned seed, double toneSeconds) {
  constexpr double kRate = 16000;
  const auto count = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> samples(count);
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (float& s : samples) s = noise(random);
  for (const auto& [start, frequency] : tones) {
    const auto first = static_cast<std::size_t>(start * kRate);
    // A tone is cut at the end of the buffer and one starting past it writes nothing; e.g. 1 s of
    // audio with a 0.3 s tone at 0.9 s fills samples 14400 to 15999 only. Each tone's phase starts
    // at 0.
    const auto length = static_cast<std::size_t>(toneSeconds * kRate);
    for (std::size_t i = 0; i < length && first + i < count; ++i) {
      samples[first + i] += 0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / kRate));
    }
  }
  return samples;
}

std::filesystem::path writeUnifiedModelFolder(const std::filesystem::path& folder, const std::string& prefix,
                                              const UnifiedEncoderStandIn& encoder, const TransducerStandIn& transducer,
                                              const std::string& vocabJson) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const auto writeAs = [&](const ModelBuilder& model, const std::string& bundle) {
    fs::remove_all(folder / bundle);
    fs::rename(model.writeBundle(folder), folder / bundle);
  };
  writeAs(unifiedEncoderModel(encoder), prefix + "_encoder_int8.mlmodelc");
  writeAs(unifiedEncoderModel(encoder), prefix + "_encoder.mlmodelc");
  writeAs(transducerDecoderModel(transducer), prefix + "_decoder.mlmodelc");
  writeAs(transducerJointModel(transducer), prefix + "_joint_decision_single_step.mlmodelc");
  std::ofstream(folder / "vocab.json", std::ios::binary) << vocabJson;
  return folder;
}

}  // namespace testsupport
