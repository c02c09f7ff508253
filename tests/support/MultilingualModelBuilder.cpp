/*
 * Builds small ONNX networks for each asset of a multilingual model folder from
 * MultilingualStandIn settings, and writes the folder's metadata.json and tokenizer.json. The
 * encoder picks a precomputed per-frame score tensor by mel loudness and cache_len, then shapes
 * its output according to encodedForm. The decoder adds 1 to h on every call, so the mean of h_in
 * grows by one per call. The joint penalizes the id held in element 0 of the decoder output, and
 * the fused variants combine decoder and joint in one network. The ballast and MatMul settings add
 * work whose result is zero, so outputs are unchanged. multilingualModel dispatches by asset, and
 * writeMultilingualModelFolder writes each asset as bundle, package or both.
 */
#include "tests/support/MultilingualModelBuilder.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
// Width of the last axis of encoder_proj, shared by the encoder and the noencproj joints.
constexpr std::int64_t kProjection = 640;

// The number of values is expected to equal the product of dims; this is not checked.
TensorValue floats(std::vector<std::int64_t> dims, std::vector<double> values) {
  return {ElementType::float32, std::move(dims), std::move(values)};
}

// Gives the ONNX type code for a Cast's "to" attribute, since ElementType uses ONNX numbering.
int castTo(ElementType type) { return static_cast<int>(type); }

// The blank id is vocabSize, the same number written as blank_idx in the metadata. Rows are
// indexed by id, so encoderDim must be greater than vocabSize.
std::int64_t blank(const MultilingualStandIn& standIn) { return standIn.vocabSize; }

// The encoder frames of one script: [1, D, T].
TensorValue encoderScript(const MultilingualStandIn& standIn, const std::vector<std::int64_t>& script) {
  const std::int64_t frames = multilingualFrames(standIn);
  const std::int64_t width = standIn.encoderDim;
  TensorValue value = floats({1, width, frames}, std::vector<double>(static_cast<std::size_t>(width * frames), 0.0));
  // Row-major [1, D, T]: element (id, t) is at id * frames + t. With 4 frames, id 2 and t 1 land
  // at 9.
  const auto at = [&](std::int64_t id, std::int64_t t) -> double& {
    return value.values[static_cast<std::size_t>(id * frames + t)];
  };
  for (std::int64_t t = 0; t < frames; ++t) {
    // Frames beyond the script's length get -1 and take the negative branch.
    const std::int64_t token = t < static_cast<std::int64_t>(script.size()) ? script[static_cast<std::size_t>(t)] : -1;
    // This marker is tested before the negative check, so it takes its own branch whatever its
    // value.
    if (token == kMultilingualOpenFrame) {
      at(blank(standIn), t) = standIn.openFrameBlank;
    } else if (token < 0) {
      // Blank scores 3 and every other row stays 0, so blank is the clear maximum.
      at(blank(standIn), t) = 3;
    } else {
      // The token scores 1 against blank's 0.5. The runner-up, when set, writes its own score
      // after these, so it overrides them if its id is the token or blank.
      at(token, t) = 1;
      at(blank(standIn), t) = 0.5;
      if (standIn.runnerUp) at(standIn.runnerUp->first, t) = standIn.runnerUp->second;
    }
  }
  return value;
}

// `value` + the mean of the ballast weights (0), so that every prediction reads them.
std::string withBallast(ModelBuilder& model, const MultilingualStandIn& standIn, const std::string& value,
                        const std::string& result) {
  // The Identity keeps `result` defined when there is no ballast. The initializer and node names
  // are fixed, so this runs at most once per model.
  if (standIn.ballastWeights <= 0) {
    model.node("Identity", {value}, {result});
    return result;
  }
  model.initializer("ballast", floats({standIn.ballastWeights},
                                      std::vector<double>(static_cast<std::size_t>(standIn.ballastWeights), 0.0)))
      .node("ReduceMean", {"ballast"}, {"ballastMean"}, {Attribute("keepdims", 0)})
      .node("Add", {value, "ballastMean"}, {result});
  return result;
}

// `value` + the mean of a row block [rows, size] times a square matrix (0), so that every
// prediction pays for the product.
std::string withMatMul(ModelBuilder& model, std::int64_t size, std::int64_t rows, const std::string& value,
                       const std::string& result) {
  // For example, size 4 and rows 2 give a [2, 4] × [4, 4] product whose mean is 0. The names are
  // fixed, so this runs at most once per model.
  if (size <= 0) {
    model.node("Identity", {value}, {result});
    return result;
  }
  model.initializer("workRows", floats({rows, size}, std::vector<double>(static_cast<std::size_t>(rows * size), 0.0)))
      .initializer("workMatrix", floats({size, size}, std::vector<double>(static_cast<std::size_t>(size * size), 0.0)))
      .node("MatMul", {"workRows", "workMatrix"}, {"workProduct"})
      .node("ReduceMean", {"workProduct"}, {"workMean"}, {Attribute("keepdims", 0)})
      .node("Add", {value, "workMean"}, {result});
  return result;
}

// token → "decoder_out"-like `embedding` [1, H, 1] holding the id in element 0; the counted states.
void addPredictionNetwork(ModelBuilder& model, const MultilingualStandIn& standIn, const std::string& embedding,
                          bool cellOutput = true) {
  const std::vector<std::int64_t> stateShape{standIn.decoderLayers, 1, standIn.decoderHidden};
  std::vector<double> firstUnit(static_cast<std::size_t>(standIn.decoderHidden), 0.0);
  firstUnit[0] = 1;
  // The token [1, 1] is cast to float and multiplied by firstUnit [1, H, 1]. The result broadcasts
  // to [1, H, 1], with the token id in element 0 and zeros elsewhere.
  model.input("token", ElementType::int32, {1, 1})
      .input("token_length", ElementType::int32, {1})
      .input("h_in", ElementType::float32, stateShape)
      .input("c_in", ElementType::float32, stateShape)
      .initializer("firstUnit", floats({1, standIn.decoderHidden, 1}, std::move(firstUnit)))
      .initializer("one", floats({1}, {1}))
      .initializer("two", floats({1}, {2}))
      .node("Cast", {"token"}, {"tokenCode"}, {Attribute("to", castTo(ElementType::float32))});
  // Element 1 carries the mean of h_in, which the bare joint reads. This needs decoderHidden >= 2
  // so that element 1 exists. For example, token 7 with a mean h_in of 3 gives [7, 3, 0, ...].
  if (standIn.blankPerEmission != 0 && standIn.decoderHidden >= 2) {
    // The bare joint lifts its blank by the emissions it reads from element 1.
    std::vector<double> secondUnit(static_cast<std::size_t>(standIn.decoderHidden), 0.0);
    secondUnit[1] = 1;
    model.initializer("secondUnit", floats({1, standIn.decoderHidden, 1}, std::move(secondUnit)))
        .node("Mul", {"tokenCode", "firstUnit"}, {"tokenPart"})
        .node("ReduceMean", {"h_in"}, {"emissionsSoFar"}, {Attribute("keepdims", 0)})
        .node("Mul", {"emissionsSoFar", "secondUnit"}, {"emissionPart"})
        .node("Add", {"tokenPart", "emissionPart"}, {embedding});
  } else {
    model.node("Mul", {"tokenCode", "firstUnit"}, {embedding});
  }
  // h grows by 1 and c by 2 on each call. The c_out node is added even when cellOutput is false;
  // only the output declaration is skipped then.
  model
      .node("Add", {"h_in", "one"}, {"hNext"})
      .node("Add", {"c_in", "two"}, {"c_out"})
      .output("h_out", ElementType::float32, stateShape);
  if (cellOutput) model.output("c_out", ElementType::float32, stateShape);
  // The declared h_out is produced here, as hNext plus the ballast mean.
  withBallast(model, standIn, "hNext", "h_out");
}

// encoderFrame [1, D, 1] + penalty where the id equals element 0 of `embedding` → `logits`
// [1, 1, 1, D].
void addJoint(ModelBuilder& model, const MultilingualStandIn& standIn, const std::string& encoderFrame,
              const std::string& embedding, const std::string& logits) {
  const std::int64_t width = standIn.encoderDim;
  std::vector<double> ids(static_cast<std::size_t>(width));
  for (std::int64_t i = 0; i < width; ++i) ids[static_cast<std::size_t>(i)] = static_cast<double>(i);
  // Slice takes element 0 on axis 1 as [1, 1, 1], and Equal compares it with ids [1, D, 1] to mark
  // the matching row. For example, code 2 with penalty -5 lowers row 2 of the frame by 5 before
  // the Reshape to [1, 1, 1, D].
  model.initializer("ids", floats({1, width, 1}, std::move(ids)))
      .initializer("penalty", floats({1}, {standIn.penalty}))
      .initializer("codeStart", TensorValue::int64s({0}))
      .initializer("codeEnd", TensorValue::int64s({1}))
      .initializer("codeAxis", TensorValue::int64s({1}))
      .initializer("logitsShape", TensorValue::int64s({1, 1, 1, width}))
      .node("Slice", {embedding, "codeStart", "codeEnd", "codeAxis"}, {"lastCode"})
      .node("Equal", {"ids", "lastCode"}, {"isLast"})
      .node("Cast", {"isLast"}, {"lastMask"}, {Attribute("to", castTo(ElementType::float32))})
      .node("Mul", {"lastMask", "penalty"}, {"lastPenalty"})
      .node("Add", {encoderFrame, "lastPenalty"}, {"frameLogits"})
      .node("Reshape", {"frameLogits", "logitsShape"}, {logits});
}

// The frame the fused joint scores: the blank lifted by the emissions so far, and a probe that
// throws once failFromEmission is reached.
std::string fusedFrame(ModelBuilder& model, const MultilingualStandIn& standIn, const std::string& encoderFrame) {
  // Returns the input name unchanged, adding no nodes, when neither setting is on.
  std::string frame = encoderFrame;
  if (standIn.blankPerEmission == 0 && !standIn.failFromEmission) return frame;
  // Reads the graph input h_in that addPredictionNetwork declares, so this has to run after it.
  model.node("ReduceMean", {"h_in"}, {"emissions"}, {Attribute("keepdims", 0)});
  if (standIn.blankPerEmission != 0) {
    std::vector<double> lift(static_cast<std::size_t>(standIn.encoderDim), 0.0);
    lift[static_cast<std::size_t>(blank(standIn))] = standIn.blankPerEmission;
    // Only the blank row is lifted, by blankPerEmission × emissions. For example, 0.5 with 2
    // emissions raises blank by 1.
    model.initializer("blankLiftUnit", floats({1, standIn.encoderDim, 1}, std::move(lift)))
        .node("Mul", {"blankLiftUnit", "emissions"}, {"blankLift"})
        .node("Add", {frame, "blankLift"}, {"liftedFrame"});
    frame = "liftedFrame";
  }
  // The mark is failFromEmission - 0.5, so Greater turns true from that integer emission count on.
  // For example, 3 gives a mark of 2.5, and emissions of 3 make the shape 1 + 1 = [2]. Below the
  // mark the probe is a single zero of shape [1], which broadcasts onto the frame without changing
  // it.
  if (standIn.failFromEmission) {
    // Reshaping one value to [2] fails: the shape becomes [2] once the emissions reach the mark.
    model.initializer("failMark", floats({}, {static_cast<double>(*standIn.failFromEmission) - 0.5}))
        .initializer("probeBase", TensorValue::int64s({1}))
        .initializer("probeValue", floats({1}, {0}))
        .node("Greater", {"emissions", "failMark"}, {"failing"})
        .node("Cast", {"failing"}, {"failCode"}, {Attribute("to", castTo(ElementType::int64))})
        .node("Add", {"failCode", "probeBase"}, {"probeShape"})
        .node("Reshape", {"probeValue", "probeShape"}, {"probe"})
        .node("Add", {frame, "probe"}, {"probedFrame"});
    frame = "probedFrame";
  }
  return frame;
}

void addFused(ModelBuilder& model, const MultilingualStandIn& standIn, const std::string& encoderFrame,
              bool argmax) {
  // The embedding is named "prediction". fusedFrame runs as an argument before withMatMul, so its
  // nodes come before the product's.
  addPredictionNetwork(model, standIn, "prediction", standIn.cellOutput);
  const std::string frame = withMatMul(model, standIn.decodeMatMulSize, 1, fusedFrame(model, standIn, encoderFrame),
                                       "workedFrame");
  if (!argmax) {
    addJoint(model, standIn, frame, "prediction", "logits");
    model.output("logits", ElementType::float32, {1, 1, 1, standIn.encoderDim});
    return;
  }
  addJoint(model, standIn, frame, "prediction", "logits");
  // ArgMax over the D scores on axis 3 with keepdims 0 gives [1, 1, 1] int64, which is cast to
  // int32 for token_id.
  model.node("ArgMax", {"logits"}, {"best"}, {Attribute("axis", 3), Attribute("keepdims", 0)})
      .node("Cast", {"best"}, {"token_id"}, {Attribute("to", castTo(ElementType::int32))})
      .output("token_id", ElementType::int32, {1, 1, 1});
}

// A projected frame [1, 1, 640] → its first D values as a frame [1, D, 1].
void addProjectedFrame(ModelBuilder& model, const MultilingualStandIn& standIn, const std::string& projected,
                       const std::string& frame) {
  // Slice keeps the first D of the 640 values on axis 2, giving [1, 1, D]. The Transpose turns
  // that into the frame layout [1, D, 1].
  model.initializer("projStart", TensorValue::int64s({0}))
      .initializer("projEnd", TensorValue::int64s({standIn.encoderDim}))
      .initializer("projAxis", TensorValue::int64s({2}))
      .node("Slice", {projected, "projStart", "projEnd", "projAxis"}, {"projectedHead"})
      .node("Transpose", {"projectedHead"}, {frame}, {Attribute("perm", std::vector<std::int64_t>{0, 2, 1})});
}

}  // namespace

std::int64_t multilingualFrames(const MultilingualStandIn& standIn) {
  // encodedFrames overrides the default. Otherwise the default multiplies before the integer
  // division: 100 mel frames give 16000 / 1280 = 12, with the fraction dropped.
  return standIn.encodedFrames.value_or(standIn.chunkMelFrames * 160 / 1280);
}

ModelBuilder multilingualEncoderModel(const MultilingualStandIn& standIn) {
  const std::int64_t frames = multilingualFrames(standIn);
  ModelBuilder model("encoder");
  model.input("mel", ElementType::float32, {1, standIn.melFeatures, standIn.totalMelFrames})
      .input("mel_length", ElementType::int32, {1})
      .input("cache_channel", ElementType::float32, standIn.cacheChannelShape)
      .input("cache_time", ElementType::float32, standIn.cacheTimeShape)
      .input("cache_len", ElementType::int32, {1})
      .input("prompt_id", ElementType::int32, {1})
      .initializer("oneFloat", floats({1}, {1}))
      .initializer("oneInt", {ElementType::int32, {1}, {1}})
      .initializer("blankScript", encoderScript(standIn, {}))
      .node("ReduceMean", {"mel"}, {"meanMel"}, {Attribute("keepdims", 0)});
  std::vector<LoudnessLevel> levels;
  for (const auto& level : standIn.levels) levels.push_back({level.above, encoderScript(standIn, level.script)});
  std::string chosen = chooseByLoudness(model, "meanMel", "blankScript", levels);
  // With cache_len below the mark, the loudness choice stays; otherwise blank wins. For example, a
  // mark of 2 keeps the choice for cache_len 0 and 1 only.
  if (standIn.blankFromCacheLen) {
    model.initializer("blankFromCacheLen", {ElementType::int32, {1}, {static_cast<double>(*standIn.blankFromCacheLen)}})
        .node("Less", {"cache_len", "blankFromCacheLen"}, {"freshCaches"})
        .node("Where", {"freshCaches", chosen, "blankScript"}, {"keyedScript"});
    chosen = "keyedScript";
  }
  // Applied after the rules above, so an exact cache_len match overrides both of them. Among the
  // entries, a later one in iteration order wins.
  for (const auto& [cacheLen, script] : standIn.cacheLenScripts) {
    const std::string key = "cacheLen" + std::to_string(cacheLen);
    model.initializer(key, {ElementType::int32, {1}, {static_cast<double>(cacheLen)}})
        .initializer(key + "Script", encoderScript(standIn, script))
        .node("Equal", {"cache_len", key}, {key + "Matches"})
        .node("Where", {key + "Matches", key + "Script", chosen}, {key + "Chosen"});
    chosen = key + "Chosen";
  }
  chosen = withMatMul(model, standIn.encoderMatMulSize, standIn.encoderMatMulRows, chosen, "workedScript");
  // missing declares no encoded output at all. flat reshapes to one axis of D × T. int32 casts the
  // float scores.
  switch (standIn.encodedForm) {
    case EncodedForm::float32:
      model.node("Identity", {chosen}, {"encoded"}).output("encoded", ElementType::float32, {1, standIn.encoderDim, frames});
      break;
    case EncodedForm::missing:
      break;
    case EncodedForm::flat:
      model.initializer("encodedShape", TensorValue::int64s({standIn.encoderDim * frames}))
          .node("Reshape", {chosen, "encodedShape"}, {"encoded"})
          .output("encoded", ElementType::float32, {standIn.encoderDim * frames});
      break;
    case EncodedForm::int32:
      model.node("Cast", {chosen}, {"encoded"}, {Attribute("to", castTo(ElementType::int32))})
          .output("encoded", ElementType::int32, {1, standIn.encoderDim, frames});
      break;
  }
  // The projection is a [D, 640] matrix with 1 at (i, i), stored at i * 640 + i. Transposing to
  // [1, T, D] and multiplying gives [1, T, 640], whose first D columns are the scores and whose
  // other columns are 0. It projects the choice after withMatMul.
  if (standIn.encoderProj) {
    std::vector<double> projection(static_cast<std::size_t>(standIn.encoderDim * kProjection), 0.0);
    for (std::int64_t i = 0; i < standIn.encoderDim; ++i) projection[static_cast<std::size_t>(i * kProjection + i)] = 1;
    model.initializer("projection", floats({standIn.encoderDim, kProjection}, std::move(projection)))
        .node("Transpose", {chosen}, {"frameMajor"}, {Attribute("perm", std::vector<std::int64_t>{0, 2, 1})})
        .node("MatMul", {"frameMajor", "projection"}, {"projected"});
    std::string cast = "projected";
    std::int64_t projectionFrames = frames;
    // Frames are trimmed only when projectionFrames is smaller than the encoded frame count.
    if (standIn.projectionFrames && *standIn.projectionFrames < frames) {
      projectionFrames = *standIn.projectionFrames;
      model.initializer("projectionStart", TensorValue::int64s({0}))
          .initializer("projectionEnd", TensorValue::int64s({projectionFrames}))
          .initializer("projectionAxis", TensorValue::int64s({1}))
          .node("Slice", {"projected", "projectionStart", "projectionEnd", "projectionAxis"}, {"projectedHead"});
      cast = "projectedHead";
    }
    const auto projectionType = standIn.encoderProjFloat16 ? ElementType::float16 : ElementType::float32;
    model.node("Cast", {cast}, {"encoder_proj"}, {Attribute("to", castTo(projectionType))})
        .output("encoder_proj", projectionType, {1, projectionFrames, kProjection});
  }
  // Each cache comes back raised by one. The channel cache passes through withBallast, which
  // produces the declared cache_channel_out.
  if (standIn.cacheOutputs) {
    model.node("Add", {"cache_channel", "oneFloat"}, {"nextChannel"})
        .node("Add", {"cache_time", "oneFloat"}, {"cache_time_out"})
        .node("Add", {"cache_len", "oneInt"}, {"cache_len_out"})
        .output("cache_channel_out", ElementType::float32, standIn.cacheChannelShape)
        .output("cache_time_out", ElementType::float32, standIn.cacheTimeShape)
        .output("cache_len_out", ElementType::int32, {1});
    withBallast(model, standIn, "nextChannel", "cache_channel_out");
  }
  // Only listed in metadata.json's states; the network itself is unchanged.
  if (standIn.stateful) model.state("cache_channel").state("cache_time");
  return model;
}

ModelBuilder multilingualDecoderModel(const MultilingualStandIn& standIn) {
  ModelBuilder model("decoder");
  addPredictionNetwork(model, standIn, standIn.decoderOutput);
  // The output is the embedding from addPredictionNetwork: the token id in element 0.
  model.output(standIn.decoderOutput, ElementType::float32, {1, standIn.decoderHidden, 1});
  return model;
}

ModelBuilder multilingualJointModel(const MultilingualStandIn& standIn) {
  ModelBuilder model("joint");
  model.input("encoder", ElementType::float32, {1, standIn.encoderDim, 1})
      .input("decoder", ElementType::float32, {1, standIn.decoderHidden, 1});
  std::string frame = "encoder";
  // Uses the same condition as the decoder, which puts the emission count in element 1. Slice on
  // axis 1 from 1 to 2 reads that count as [1, 1, 1].
  if (standIn.blankPerEmission != 0 && standIn.decoderHidden >= 2) {
    std::vector<double> lift(static_cast<std::size_t>(standIn.encoderDim), 0.0);
    lift[static_cast<std::size_t>(blank(standIn))] = standIn.blankPerEmission;
    model.initializer("blankLiftUnit", floats({1, standIn.encoderDim, 1}, std::move(lift)))
        .initializer("emissionStart", TensorValue::int64s({1}))
        .initializer("emissionEnd", TensorValue::int64s({2}))
        .initializer("emissionAxis", TensorValue::int64s({1}))
        .node("Slice", {"decoder", "emissionStart", "emissionEnd", "emissionAxis"}, {"emissions"})
        .node("Mul", {"blankLiftUnit", "emissions"}, {"blankLift"})
        .node("Add", {"encoder", "blankLift"}, {"liftedFrame"});
    frame = "liftedFrame";
  }
  // The penalty goes to the id in element 0 of the decoder input; the joint's declared output
  // comes out of withBallast.
  addJoint(model, standIn, frame, "decoder", "rawLogits");
  withBallast(model, standIn, "rawLogits", standIn.jointOutput);
  model.output(standIn.jointOutput, ElementType::float32, {1, 1, 1, standIn.encoderDim});
  return model;
}

ModelBuilder multilingualDecoderJointModel(const MultilingualStandIn& standIn) {
  ModelBuilder model("decoder_joint");
  model.input("encoder", ElementType::float32, {1, standIn.encoderDim, 1});
  addFused(model, standIn, "encoder", false);
  return model;
}

ModelBuilder multilingualDecoderJointArgmaxModel(const MultilingualStandIn& standIn) {
  ModelBuilder model("decoder_joint_argmax");
  model.input("encoder", ElementType::float32, {1, standIn.encoderDim, 1});
  addFused(model, standIn, "encoder", true);
  return model;
}

ModelBuilder multilingualDecoderJointNoEncProjModel(const MultilingualStandIn& standIn) {
  ModelBuilder model("decoder_joint_noencproj");
  // Takes a single projected frame [1, 1, 640] and recovers the [1, D, 1] frame from its first D
  // values.
  model.input("encoder_proj", ElementType::float32, {1, 1, kProjection});
  addProjectedFrame(model, standIn, "encoder_proj", "encoderFrame");
  addFused(model, standIn, "encoderFrame", false);
  return model;
}

ModelBuilder multilingualBatchedJointModel(const MultilingualStandIn& standIn) {
  ModelBuilder model("joint_noencproj_batched");
  const auto& shape = standIn.batchedProjShape;
  model.input("encoder_proj", ElementType::float32, shape)
      .input("decoder", ElementType::float32, {1, standIn.decoderHidden, 1});
  // Only [1, K, 640] with K >= 1 gets the real scoring. Any other shape returns early with a
  // float32 scalar sum of both inputs, ignoring batchedFloat16 and batchedOutput.
  const bool regular = shape.size() == 3 && shape[0] == 1 && shape[1] >= 1 && shape[2] == kProjection;
  const auto logitsType = standIn.batchedFloat16 ? ElementType::float16 : ElementType::float32;
  if (!regular) {
    model.node("ReduceSum", {"encoder_proj"}, {"projSum"}, {Attribute("keepdims", 0)})
        .node("ReduceSum", {"decoder"}, {"decoderSum"}, {Attribute("keepdims", 0)})
        .node("Add", {"projSum", "decoderSum"}, {"logits"})
        .output("logits", ElementType::float32, {});
    return model;
  }
  const std::int64_t k = shape[1];
  const std::int64_t width = standIn.encoderDim;
  std::vector<double> ids(static_cast<std::size_t>(width));
  for (std::int64_t i = 0; i < width; ++i) ids[static_cast<std::size_t>(i)] = static_cast<double>(i);
  // The first D values on axis 2 are reshaped to [1, K, 1, D], and the decoder's element 0 to [1,
  // 1, 1, 1], so the Equal against ids [1, 1, 1, D] penalizes that id in every frame. For example,
  // K = 3 and D = 13 give logits [1, 3, 1, 13]. Neither blank lift nor ballast is applied here.
  model.initializer("ids", floats({1, 1, 1, width}, std::move(ids)))
      .initializer("penalty", floats({1}, {standIn.penalty}))
      .initializer("headStart", TensorValue::int64s({0}))
      .initializer("headEnd", TensorValue::int64s({width}))
      .initializer("headAxis", TensorValue::int64s({2}))
      .initializer("codeStart", TensorValue::int64s({0}))
      .initializer("codeEnd", TensorValue::int64s({1}))
      .initializer("codeAxis", TensorValue::int64s({1}))
      .initializer("framesShape", TensorValue::int64s({1, k, 1, width}))
      .initializer("codeShape", TensorValue::int64s({1, 1, 1, 1}))
      .node("Slice", {"encoder_proj", "headStart", "headEnd", "headAxis"}, {"heads"})
      .node("Reshape", {"heads", "framesShape"}, {"frames"})
      .node("Slice", {"decoder", "codeStart", "codeEnd", "codeAxis"}, {"lastCodeRaw"})
      .node("Reshape", {"lastCodeRaw", "codeShape"}, {"lastCode"})
      .node("Equal", {"ids", "lastCode"}, {"isLast"})
      .node("Cast", {"isLast"}, {"lastMask"}, {Attribute("to", castTo(ElementType::float32))})
      .node("Mul", {"lastMask", "penalty"}, {"lastPenalty"})
      .node("Add", {"frames", "lastPenalty"}, {"floatLogits"})
      .node("Cast", {"floatLogits"}, {standIn.batchedOutput}, {Attribute("to", castTo(logitsType))})
      .output(standIn.batchedOutput, logitsType, {1, k, 1, width});
  return model;
}

std::string multilingualMetadata(const MultilingualStandIn& standIn) {
  // chunk_ms is chunkMelFrames × 10, so 100 frames give 1000. num_prompts counts the dictionary
  // entries plus one, and blank_idx equals the blank() row.
  nlohmann::json metadata{
      {"sample_rate", 16000},
      {"mel_features", standIn.melFeatures},
      {"chunk_mel_frames", standIn.chunkMelFrames},
      {"chunk_ms", standIn.chunkMelFrames * 10},
      {"pre_encode_cache", standIn.preEncodeCache},
      {"total_mel_frames", standIn.totalMelFrames},
      {"vocab_size", standIn.vocabSize},
      {"blank_idx", standIn.vocabSize},
      {"encoder_dim", standIn.encoderDim},
      {"decoder_hidden", standIn.decoderHidden},
      {"decoder_layers", standIn.decoderLayers},
      {"cache_channel_shape", standIn.cacheChannelShape},
      {"cache_time_shape", standIn.cacheTimeShape},
      {"num_prompts", static_cast<std::int64_t>(standIn.prompts.size()) + 1},
      {"default_prompt_id", standIn.defaultPromptId},
      {"prompt_dictionary", standIn.prompts},
      {"lang_tag_token_ids", {kMultilingualEnTag, kMultilingualJaTag}},
  };
  return metadata.dump();
}

std::string multilingualVocabulary() {
  // Fixed JSON text mapping id strings to token pieces; it is the same for every setting.
  return R"({"0": "▁hello", "1": "▁world", "2": "▁good", "3": "▁morning", "4": "▁こんにちは", "5": "▁世界",)"
         R"( "6": "▁one", "7": "▁two", "8": "▁three", "9": "▁four", "10": "<en>", "11": "<ja>", "12": "<blank>"})";
}

std::string multilingualStem(MultilingualAsset asset) {
  // The stems match the names that each builder gives its ModelBuilder, so the asset folders are
  // <stem>.mlmodelc and <stem>.mlpackage.
  switch (asset) {
    case MultilingualAsset::encoder: return "encoder";
    case MultilingualAsset::decoder: return "decoder";
    case MultilingualAsset::joint: return "joint";
    case MultilingualAsset::decoderJoint: return "decoder_joint";
    case MultilingualAsset::decoderJointArgmax: return "decoder_joint_argmax";
    case MultilingualAsset::decoderJointNoEncProj: return "decoder_joint_noencproj";
    case MultilingualAsset::jointNoEncProjBatched: return "joint_noencproj_batched";
  }
  // Reached only when asset holds a value outside the listed enumerators.
  throw std::logic_error("unknown asset");
}

ModelBuilder multilingualModel(MultilingualAsset asset, const MultilingualStandIn& standIn) {
  switch (asset) {
    case MultilingualAsset::encoder: return multilingualEncoderModel(standIn);
    case MultilingualAsset::decoder: return multilingualDecoderModel(standIn);
    case MultilingualAsset::joint: return multilingualJointModel(standIn);
    case MultilingualAsset::decoderJoint: return multilingualDecoderJointModel(standIn);
    case MultilingualAsset::decoderJointArgmax: return multilingualDecoderJointArgmaxModel(standIn);
    case MultilingualAsset::decoderJointNoEncProj: return multilingualDecoderJointNoEncProjModel(standIn);
    case MultilingualAsset::jointNoEncProjBatched: return multilingualBatchedJointModel(standIn);
  }
  throw std::logic_error("unknown asset");
}

fs::path writeMultilingualModelFolder(const fs::path& folder, const MultilingualStandIn& standIn,
                                      const std::map<MultilingualAsset, BundleForm>& assets) {
  fs::create_directories(folder);
  // Written as one unindented JSON line.
  std::ofstream(folder / "metadata.json", std::ios::binary) << multilingualMetadata(standIn);
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << multilingualVocabulary();
  // compiled writes only the .mlmodelc bundle and package only the .mlpackage; any other
  // BundleForm value writes both.
  for (const auto& [asset, form] : assets) {
    const ModelBuilder model = multilingualModel(asset, standIn);
    if (form != BundleForm::package) model.writeBundle(folder);
    if (form != BundleForm::compiled) model.writePackage(folder);
  }
  return folder;
}

}  // namespace testsupport
