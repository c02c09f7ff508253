/*
 * Builds small ONNX networks for the preprocessor, encoder, decoder and joint models of a speech
 * pipeline, and writes a set of them, with a JSON vocabulary, into one folder. In the window
 * builders, audio becomes per-hop energies, and the encoder keeps every eighth frame and scales it
 * into hidden entry 0, beside a fixed duration class in entry 1. The joint rounds those two
 * entries into a class index and a duration, and the class indexes its token id and probability
 * tables. parakeetSpokenBlocks and parakeetSpeech produce audio and tables so that each
 * 1280-sample block is heard as a chosen class. Each bundle is staged and then renamed into place
 * under the file name the set asks for.
 */
#include "tests/support/ParakeetModelBuilder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {
namespace {

// Hidden size of the decoder's projection, which also sizes the joint's "decoder_step" input, so
// the two always match.
constexpr std::int64_t kDecoderHidden = 640;

template <class T>
std::vector<double> doubles(const std::vector<T>& values) {
  return std::vector<double>(values.begin(), values.end());
}

// `out` = round(flat[index]) as int32 of shape [1].
void roundedElement(ModelBuilder& model, std::int64_t index, const std::string& out) {
  // Cast to int32 truncates, so adding "half" first rounds a non-negative element to the nearest
  // integer: 2.6 becomes 3.1 and then 3. The tag keeps each call's initializers and intermediate
  // names distinct. "flat" and "half" must already be in the model.
  const std::string tag = std::to_string(index);
  model.initializer("start" + tag, int64s({static_cast<double>(index)}))
      .initializer("end" + tag, int64s({static_cast<double>(index + 1)}))
      .node("Slice", {"flat", "start" + tag, "end" + tag}, {"element" + tag})
      .node("Add", {"element" + tag, "half"}, {"shifted" + tag})
      .node("Cast", {"shifted" + tag}, {out}, {Attribute("to", static_cast<int>(ElementType::int32))});
}

}  // namespace

// Only "encoder_step" is read: its flattened entries 0 and 1, rounded, become the class and the
// duration. "decoder_step" is declared but unused. The class must lie in [0, classes) for Gather
// to index the tables.
ModelBuilder parakeetJoint(const ParakeetJointScript& script) {
  const auto classes = static_cast<std::int64_t>(script.tokenIds.size());
  ModelBuilder model("JointDecision");
  model.input("encoder_step", ElementType::float32, {1, script.hiddenSize, 1})
      .input("decoder_step", ElementType::float32, {1, kDecoderHidden, 1})
      .initializer("flatShape", int64s({-1}))
      .initializer("scalarShape", int64s({1, 1, 1}))
      .initializer("half", {ElementType::float32, {1}, {0.5}})
      .initializer("idTable", {ElementType::int32, {classes}, doubles(script.tokenIds)})
      .initializer("probTable", {ElementType::float32, {classes}, doubles(script.probabilities)})
      .node("Reshape", {"encoder_step", "flatShape"}, {"flat"});
  roundedElement(model, 0, "class");
  roundedElement(model, 1, "durationClass");

  // withoutTokenId leaves the token output out entirely.
  if (!script.withoutTokenId) {
    model.output("token_id", ElementType::int32, {1, 1, 1})
        .node("Gather", {"idTable", "class"}, {"tokenFlat"})
        .node("Reshape", {"tokenFlat", "scalarShape"}, {"token_id"});
  }
  model.node("Gather", {"probTable", "class"}, {"probFlat"});
  // twoElementProbability returns the same probability twice as [1, 1, 2], one entry wider than
  // the [1, 1, 1] output.
  if (script.twoElementProbability) {
    model.output("token_prob", ElementType::float32, {1, 1, 2})
        .initializer("pairShape", int64s({1, 1, 2}))
        .node("Concat", {"probFlat", "probFlat"}, {"probPair"}, {Attribute("axis", 0)})
        .node("Reshape", {"probPair", "pairShape"}, {"token_prob"});
  } else {
    model.output("token_prob", ElementType::float32, {1, 1, 1})
        .node("Reshape", {"probFlat", "scalarShape"}, {"token_prob"});
  }
  model.output("duration", ElementType::int32, {1, 1, 1})
      .node("Reshape", {"durationClass", "scalarShape"}, {"duration"});

  // Each class owns one row of logits. TopK takes that row's topK largest values, and the column
  // indices it returns are mapped through logitIds. With logits {1, 5, 3}, logitIds {7, 8, 9} and
  // topK 2, the ids come out as 8, then 9. Every row must have logitIds.size() entries to fill
  // [classes, columns].
  if (!script.logits.empty()) {
    const auto columns = static_cast<std::int64_t>(script.logitIds.size());
    std::vector<double> table;
    for (const auto& row : script.logits) table.insert(table.end(), row.begin(), row.end());
    model.initializer("logitTable", {ElementType::float32, {classes, columns}, std::move(table)})
        .initializer("logitIds", {ElementType::int32, {columns}, doubles(script.logitIds)})
        .initializer("k", int64s({static_cast<double>(script.topK)}))
        .node("Gather", {"logitTable", "class"}, {"row"})
        .node("TopK", {"row", "k"}, {"bestLogits", "bestColumns"}, {Attribute("axis", -1)})
        .node("Gather", {"logitIds", "bestColumns"}, {"bestIds"})
        .node("Reshape", {"bestIds", "flatShape"}, {"flatIds"})
        .output("top_k_ids", script.topKIdsType, {script.topK})
        .node("Cast", {"flatIds"}, {"top_k_ids"}, {Attribute("to", static_cast<int>(script.topKIdsType))});
    if (!script.withoutTopKLogits) {
      // shortTopKLogits returns one logit fewer than there are ids, so the two top-k outputs
      // disagree in length.
      const std::int64_t logitCount = script.shortTopKLogits ? script.topK - 1 : script.topK;
      model.initializer("logitStart", int64s({0}))
          .initializer("logitEnd", int64s({static_cast<double>(logitCount)}))
          .node("Reshape", {"bestLogits", "flatShape"}, {"flatLogits"})
          .node("Slice", {"flatLogits", "logitStart", "logitEnd"}, {"keptLogits"})
          .output("top_k_logits", script.topKLogitsType, {logitCount})
          .node("Cast", {"keptLogits"}, {"top_k_logits"}, {Attribute("to", static_cast<int>(script.topKLogitsType))});
    }
  }
  return model;
}

// Row r of the table holds r + j / 1000 at entry j, so the projection shows which row was picked.
// Target 18 takes row 18 mod 16 = 2, giving 2.000, 2.001 and so on up to 2.639.
ModelBuilder parakeetDecoder(const ParakeetDecoderScript& script) {
  constexpr std::int64_t kRows = 16;
  std::vector<double> table;
  for (std::int64_t r = 0; r < kRows; ++r) {
    for (std::int64_t j = 0; j < kDecoderHidden; ++j) table.push_back(static_cast<double>(r) + j / 1000.0);
  }
  // The states are [layers, 1, 640]. h_out is h_in + 1, so each call's state visibly moves on,
  // while c_out passes c_in through. target_length is declared but unused.
  const std::vector<std::int64_t> stateShape = {script.layers, 1, kDecoderHidden};
  // wideOutput puts the 640 entries on the last axis instead of the middle one.
  const std::vector<std::int64_t> projectionShape =
      script.wideOutput ? std::vector<std::int64_t>{1, 1, kDecoderHidden} : std::vector<std::int64_t>{1, kDecoderHidden, 1};
  // withoutDecoderOutput renames the projection, so the network has no "decoder" output.
  const std::string projection = script.withoutDecoderOutput ? "projection" : "decoder";
  ModelBuilder model("Decoder");
  model.input("targets", ElementType::int32, {1, 1})
      .input("target_length", ElementType::int32, {1})
      .input("h_in", ElementType::float32, stateShape)
      .input("c_in", ElementType::float32, stateShape)
      .output(projection, ElementType::float32, projectionShape)
      .output("h_out", ElementType::float32, stateShape)
      .output("c_out", ElementType::float32, stateShape)
      .initializer("rows", {ElementType::int32, {1}, {static_cast<double>(kRows)}})
      .initializer("table", {ElementType::float32, {kRows, kDecoderHidden}, std::move(table)})
      .initializer("one", {ElementType::float32, {1}, {1.0}})
      .initializer("projectionShape", int64s(doubles(projectionShape)))
      .node("Mod", {"targets", "rows"}, {"row"})
      .node("Gather", {"table", "row"}, {"picked"})
      .node("Reshape", {"picked", "projectionShape"}, {projection})
      .node("Add", {"h_in", "one"}, {"h_out"})
      .node("Identity", {"c_in"}, {"c_out"});
  return model;
}

// Passes the audio and its length straight through, with an open sample count.
ModelBuilder parakeetPreprocessor() {
  ModelBuilder model("Preprocessor");
  model.input("audio_signal", ElementType::float32, {1, -1})
      .input("audio_length", ElementType::int32, {1})
      .output("mel", ElementType::float32, {1, -1})
      .output("mel_length", ElementType::int32, {1})
      .node("Identity", {"audio_signal"}, {"mel"})
      .node("Identity", {"audio_length"}, {"mel_length"});
  return model;
}

namespace {

// "mel" passes through unchanged. The fixed frame count in the declared shapes is what sets each
// function of parakeetEncoder apart.
ModelBuilder fixedLengthEncoder(std::int64_t frames) {
  ModelBuilder model("Encoder");
  model.input("mel", ElementType::float32, {1, 1, frames})
      .input("mel_length", ElementType::int32, {1})
      .output("encoder", ElementType::float32, {1, 1, frames})
      .output("encoder_length", ElementType::int32, {1})
      .node("Identity", {"mel"}, {"encoder"})
      .node("Identity", {"mel_length"}, {"encoder_length"});
  return model;
}

// Writes `model` as folder/fileName, whatever the builder's own name, replacing what was there.
void writeBundleAs(const ModelBuilder& model, const std::filesystem::path& folder, const std::string& fileName) {
  // The model is written into a staging folder beside the target, and then the path writeBundle
  // returns is moved. The old target is removed first because a rename can't replace a folder that
  // still holds files.
  const auto staging = folder / (fileName + ".staging");
  std::filesystem::create_directories(staging);
  const auto written = model.writeBundle(staging);
  std::filesystem::remove_all(folder / fileName);
  std::filesystem::rename(written, folder / fileName);
  std::filesystem::remove_all(staging);
}

}  // namespace

// The main graph takes melFrames frames, and each named function is the same network at its own
// frame count. A default function is set only when one is named.
ModelBuilder parakeetEncoder(const ParakeetEncoderScript& script) {
  ModelBuilder model = fixedLengthEncoder(script.melFrames);
  for (const auto& [name, frames] : script.functions) model.function(name, fixedLengthEncoder(frames));
  if (!script.defaultFunction.empty()) model.defaultFunction(script.defaultFunction);
  return model;
}

namespace {

constexpr std::int64_t kWindowSamples = 240000;
constexpr std::int64_t kHopSamples = 160;
// 240,000 / 160 = 1500 whole hops, plus the silent frame the padding adds: 1501 mel frames for a
// whole window.
constexpr std::int64_t kWindowMelFrames = kWindowSamples / kHopSamples + 1;

TensorValue int32s(std::vector<double> values) {
  const auto size = static_cast<std::int64_t>(values.size());
  return {ElementType::int32, {size}, std::move(values)};
}

// Appends the hop energies of "audio_signal" as `mel` [1, 1, T] and the frame count as `melLength`.
void appendHopEnergies(ModelBuilder& model, const ParakeetWindowScript& script, const std::string& mel,
                       const std::string& melLength) {
  // "audio_signal" must hold a whole number of 160-sample hops for the reshape to [-1, 160]. Each
  // hop's mean square, taken as a product with a column of 1/160, becomes one mel frame.
  model.input("audio_signal", ElementType::float32, {1, -1})
      .input("audio_length", ElementType::int32, {1})
      .initializer("hopShape", int64s({-1, static_cast<double>(kHopSamples)}))
      .initializer("hopMean", {ElementType::float32, {kHopSamples, 1},
                               std::vector<double>(static_cast<size_t>(kHopSamples), 1.0 / kHopSamples)})
      .initializer("melShape", int64s({1, 1, -1}))
      .initializer("silentHop", int64s({0, 0, 0, 0, 0, 1}))
      .initializer("hop", int32s({static_cast<double>(kHopSamples)}))
      .initializer("oneFrame", int32s({1}))
      .initializer("window", int32s({static_cast<double>(kWindowSamples)}))
      .node("Mul", {"audio_signal", "audio_signal"}, {"squares"})
      .node("Reshape", {"squares", "hopShape"}, {"hops"})
      // A mean as a product, which runs through BLAS.
      .node("MatMul", {"hops", "hopMean"}, {"hopColumn"})
      .node("Reshape", {"hopColumn", "melShape"}, {"hopEnergies"})
      // The appended 160 zeros make one more, silent, frame.
      .node("Pad", {"hopEnergies", "silentHop"}, {"energy"});
  // The mel length is audio_length / 160 + 1 in integer division: 240,000 samples give 1501,
  // matching kWindowMelFrames, and 3,200 give 21.
  if (!script.withoutMelLength) {
    model.node("Div", {"audio_length", "hop"}, {"wholeHops"}).node("Add", {"wholeHops", "oneFrame"}, {melLength});
  }
  std::string energy = "energy";
  // zeroMelUnlessWholeWindow multiplies every energy by 0 when audio_length is below 240,000 and
  // by 1 otherwise, so only a whole window carries sound.
  if (script.zeroMelUnlessWholeWindow) {
    model.initializer("zero", {ElementType::float32, {1}, {0.0}})
        .initializer("one", {ElementType::float32, {1}, {1.0}})
        .node("Less", {"audio_length", "window"}, {"partial"})
        .node("Where", {"partial", "zero", "one"}, {"gate"})
        .node("Mul", {energy, "gate"}, {"gatedEnergy"});
    energy = "gatedEnergy";
  }
  // Shorter calls gather index 0 and are multiplied by 1, so their energies are unchanged.
  if (script.failOnWholeWindow) {
    // Gathers index audio_length / 240,000 from a one-element table: out of range for the whole window.
    model.initializer("guard", {ElementType::float32, {1}, {1.0}})
        .node("Div", {"audio_length", "window"}, {"wholeWindows"})
        .node("Gather", {"guard", "wholeWindows"}, {"guarded"})
        .node("Mul", {energy, "guarded"}, {"guardedEnergy"});
    energy = "guardedEnergy";
  }
  // float16Mel casts here, and the non-fused preprocessor declares "mel" as float16 to match.
  if (script.float16Mel) {
    model.node("Cast", {energy}, {mel}, {Attribute("to", static_cast<int>(ElementType::float16))});
  } else {
    model.node("Identity", {energy}, {mel});
  }
}

// Appends "e_heardEnergies" = `energies` [time, 1] with the first and last 18 of the valid frames
// ((melLength + 7) / 8) zeroed when more than 150 frames are valid.
void appendDeafEdges(ModelBuilder& model, std::int64_t time, const std::string& melLength,
                     const std::string& energies) {
  // The valid frames are (melLength + 7) / 8 encoder frames. A mel length of 1501 gives 188, so
  // frames 0–17 and 170–187 are zeroed and 18–169 kept. At 150 valid frames or fewer, the gate is
  // 1 everywhere.
  constexpr double kDeafFrames = 18;
  constexpr double kShortWindowFrames = 151;
  // The gate is built as a [time] row, from Range over 0 to time - 1, then reshaped to a column so
  // it multiplies the [time, 1] energies frame by frame.
  model.initializer("d_zero", int32s({0}))
      .initializer("d_one", int32s({1}))
      .initializer("d_time", {ElementType::float32, {1}, {static_cast<double>(time)}})
      .initializer("d_edge", int32s({kDeafFrames}))
      .initializer("d_short", int32s({kShortWindowFrames}))
      .initializer("d_seven", int32s({7}))
      .initializer("d_eight", int32s({8}))
      .initializer("d_heard", {ElementType::float32, {1}, {1.0}})
      .initializer("d_deaf", {ElementType::float32, {1}, {0.0}})
      .initializer("d_column", int64s({-1, 1}))
      .node("Add", {melLength, "d_seven"}, {"d_rounded"})
      .node("Div", {"d_rounded", "d_eight"}, {"d_valid"})
      .node("Cast", {"d_time"}, {"d_limit"}, {Attribute("to", static_cast<int>(ElementType::int32))})
      .node("Range", {"d_zero", "d_limit", "d_one"}, {"d_frames"})
      .node("Sub", {"d_valid", "d_edge"}, {"d_tailStart"})
      .node("GreaterOrEqual", {"d_frames", "d_edge"}, {"d_afterHead"})
      .node("Less", {"d_frames", "d_tailStart"}, {"d_beforeTail"})
      .node("And", {"d_afterHead", "d_beforeTail"}, {"d_inner"})
      .node("Where", {"d_inner", "d_heard", "d_deaf"}, {"d_innerGate"})
      .node("Less", {"d_valid", "d_short"}, {"d_isShort"})
      .node("Where", {"d_isShort", "d_heard", "d_innerGate"}, {"d_gate"})
      .node("Reshape", {"d_gate", "d_column"}, {"d_gateColumn"})
      .node("Mul", {energies, "d_gateColumn"}, {"e_heardEnergies"});
}

// Appends "e_lateEnergies" = `energies` [time, 1] with each of the first 26 frames taking the
// energy of the frame before it, the first taking 0.
void appendLateHead(ModelBuilder& model, std::int64_t time, const std::string& energies) {
  // Row k of the shift matrix has its 1 at column k - 1 below frame 26 and at column k from there
  // on, and row 0 has none. With 30 frames the output is 0, e0, …, e24 for frames 0–25, then e26
  // to e29, so e25 appears nowhere. The matrix holds time × time entries.
  constexpr std::int64_t kLateFrames = 26;
  std::vector<double> shift(static_cast<size_t>(time * time), 0.0);
  for (std::int64_t k = 0; k < time; ++k) {
    const std::int64_t heard = k < kLateFrames ? k - 1 : k;
    if (heard >= 0) shift[static_cast<size_t>(k * time + heard)] = 1.0;
  }
  model.initializer("l_shift", {ElementType::float32, {time, time}, std::move(shift)})
      .node("MatMul", {"l_shift", energies}, {"e_lateEnergies"});
}

// Appends the encoder network from `mel` [1, 1, frames] and `melLength` to "encoder" and
// "encoder_length" (or the names of the broken variants).
void appendEncoder(ModelBuilder& model, const ParakeetWindowScript& script, std::int64_t frames, const std::string& mel,
                   const std::string& melLength) {
  // time = (frames + 7) / 8, the number of frames a step of 8 keeps starting from 0. For example,
  // 1501 mel frames give 188 (frames 0, 8, …, 1496).
  const std::int64_t hidden = script.hiddenSize;
  const std::int64_t time = (frames + 7) / 8;
  // [time, 1] × [1, hidden] puts energy × energyScale in hidden entry 0, and the bias puts
  // durationClass in entry 1, with all other entries 0. The joint rounds these into class and
  // duration, so hidden must be at least 2.
  std::vector<double> weights(static_cast<size_t>(hidden), 0.0);
  weights[0] = script.energyScale;
  std::vector<double> bias(static_cast<size_t>(hidden), 0.0);
  bias[1] = static_cast<double>(script.durationClass);
  model.initializer("e_starts", int64s({0}))
      .initializer("e_ends", int64s({static_cast<double>(frames)}))
      .initializer("e_axes", int64s({2}))
      .initializer("e_steps", int64s({8}))
      .initializer("e_column", int64s({-1, 1}))
      .initializer("e_weights", {ElementType::float32, {1, hidden}, std::move(weights)})
      .initializer("e_bias", {ElementType::float32, {hidden}, std::move(bias)})
      .initializer("e_seven", int32s({7}))
      .initializer("e_eight", int32s({8}))
      .node("Slice", {mel, "e_starts", "e_ends", "e_axes", "e_steps"}, {"e_kept"})
      .node("Reshape", {"e_kept", "e_column"}, {"e_energies"});
  // Each optional stage renames the energies it hands on, so when both are set, deafEdges applies
  // before lateHead.
  std::string energies = "e_energies";
  if (script.deafEdges) {
    appendDeafEdges(model, time, melLength, energies);
    energies = "e_heardEnergies";
  }
  if (script.lateHead) {
    appendLateHead(model, time, energies);
    energies = "e_lateEnergies";
  }
  model.node("MatMul", {energies, "e_weights"}, {"e_scaled"})
      .node("Add", {"e_scaled", "e_bias"}, {"e_features"});
  std::string features = "e_features";
  // heavyEncoder multiplies by a hidden × hidden identity, which leaves the features as they were
  // but adds work.
  if (script.heavyEncoder) {
    std::vector<double> identity(static_cast<size_t>(hidden * hidden), 0.0);
    for (std::int64_t i = 0; i < hidden; ++i) identity[static_cast<size_t>(i * hidden + i)] = 1.0;
    model.initializer("e_identity", {ElementType::float32, {hidden, hidden}, std::move(identity)})
        .node("MatMul", {features, "e_identity"}, {"e_mixed"});
    features = "e_mixed";
  }
  const std::string encoder = script.withoutEncoderOutput ? "encoded" : "encoder";
  // timeMajorEncoder returns [1, time, hidden] straight from the [time, hidden] features.
  // Otherwise they are transposed first, so the output is [1, hidden, time].
  if (script.timeMajorEncoder) {
    model.initializer("e_shape", int64s({1, -1, static_cast<double>(hidden)}))
        .node("Reshape", {features, "e_shape"}, {encoder})
        .output(encoder, ElementType::float32, {1, time, hidden});
  } else {
    model.initializer("e_shape", int64s({1, static_cast<double>(hidden), -1}))
        .node("Transpose", {features}, {"e_hiddenMajor"}, {Attribute("perm", std::vector<std::int64_t>{1, 0})})
        .node("Reshape", {"e_hiddenMajor", "e_shape"}, {encoder})
        .output(encoder, ElementType::float32, {1, hidden, time});
  }
  // withoutEncoderLength leaves "encoder_length" out. Without a mel length it is the constant
  // time; otherwise it is (melLength + 7) / 8, the same rounding as the frame count.
  if (script.withoutEncoderLength) return;
  model.output("encoder_length", ElementType::int32, {1});
  if (script.withoutMelLength) {
    model.initializer("e_time", int32s({static_cast<double>(time)})).node("Identity", {"e_time"}, {"encoder_length"});
  } else {
    model.node("Add", {melLength, "e_seven"}, {"e_rounded"}).node("Div", {"e_rounded", "e_eight"}, {"encoder_length"});
  }
}

// Inputs named in extraEncoderInputs are declared but never read by the graph. Without a mel
// length, the graph takes no "mel_length" input either.
ModelBuilder fixedLengthWindowEncoder(const ParakeetWindowScript& script, std::int64_t frames) {
  ModelBuilder model("Encoder");
  model.input("mel", ElementType::float32, {1, 1, frames});
  if (!script.withoutMelLength) model.input("mel_length", ElementType::int32, {1});
  for (const auto& name : script.extraEncoderInputs) model.input(name, ElementType::float32, {1});
  appendEncoder(model, script, frames, "mel", "mel_length");
  return model;
}

}  // namespace

// fused puts the hop energies and the encoder in one graph fixed at 1501 mel frames, whose outputs
// are the encoder's. The non-fused graph returns "mel" with an open frame count and, unless
// withoutMelLength, "mel_length".
ModelBuilder parakeetWindowPreprocessor(const ParakeetWindowScript& script) {
  ModelBuilder model("Preprocessor");
  if (script.fused) {
    appendHopEnergies(model, script, "hopEnergy", "melFrames");
    appendEncoder(model, script, kWindowMelFrames, "hopEnergy", "melFrames");
    return model;
  }
  appendHopEnergies(model, script, "mel", "mel_length");
  model.output("mel", script.float16Mel ? ElementType::float16 : ElementType::float32, {1, 1, -1});
  if (!script.withoutMelLength) model.output("mel_length", ElementType::int32, {1});
  return model;
}

// The main graph reads a whole window of 1501 mel frames, and each function reads its own frame
// count.
ModelBuilder parakeetWindowEncoder(const ParakeetWindowScript& script) {
  ModelBuilder model = fixedLengthWindowEncoder(script, kWindowMelFrames);
  for (const auto& [name, frames] : script.functions) model.function(name, fixedLengthWindowEncoder(script, frames));
  return model;
}

// A window script selects the window builders for the preprocessor and encoder. Otherwise the
// pass-through preprocessor and set.encoder's fixed-length encoder are used. An empty encoderFile
// or jointFile leaves that model out, while the decoder is always written.
void writeParakeetModelSet(const std::filesystem::path& folder, const ParakeetModelSet& set) {
  std::filesystem::create_directories(folder);
  if (set.window) {
    writeBundleAs(parakeetWindowPreprocessor(*set.window), folder, set.preprocessorFile);
    if (!set.encoderFile.empty()) writeBundleAs(parakeetWindowEncoder(*set.window), folder, set.encoderFile);
  } else {
    writeBundleAs(parakeetPreprocessor(), folder, set.preprocessorFile);
    if (!set.encoderFile.empty()) writeBundleAs(parakeetEncoder(set.encoder), folder, set.encoderFile);
  }
  ParakeetDecoderScript decoder;
  decoder.layers = set.decoderLayers;
  writeBundleAs(parakeetDecoder(decoder), folder, set.decoderFile);
  // Without a window, the joint has one class: token 0 with probability 1. With a window, it takes
  // the window's hidden size and its token, probability and logit tables, so its classes match
  // what the encoder produces.
  if (!set.jointFile.empty()) {
    ParakeetJointScript joint;
    joint.tokenIds = {0};
    joint.probabilities = {1.0f};
    if (set.window) {
      joint.hiddenSize = set.window->hiddenSize;
      joint.tokenIds = set.window->tokenIds;
      joint.probabilities = set.window->probabilities;
      joint.logits = set.window->logits;
      joint.logitIds = set.window->logitIds;
      joint.topK = set.window->topK;
    }
    writeBundleAs(parakeetJoint(joint), folder, set.jointFile);
  }
  // The vocabulary is written as given, and only when it is non-empty.
  if (!set.vocabulary.empty()) {
    std::ofstream(folder / set.vocabularyFile, std::ios::binary) << set.vocabulary;
  }
}

// Builds a JSON array of count strings. Ids found in pieces get their piece, with quote and
// backslash escaped by a backslash; the rest get "t<id>". Count 3 with piece 1 = a"b gives
// ["t0","a\"b","t2"].
std::string parakeetVocabulary(std::int64_t count, const std::map<std::int64_t, std::string>& pieces) {
  std::string json = "[";
  for (std::int64_t id = 0; id < count; ++id) {
    if (id > 0) json += ",";
    const auto piece = pieces.find(id);
    if (piece == pieces.end()) {
      json += "\"t" + std::to_string(id) + "\"";
      continue;
    }
    json += '"';
    for (char c : piece->second) {
      if (c == '"' || c == '\\') json += '\\';
      json += c;
    }
    json += '"';
  }
  return json + "]";
}

// The vocabulary has blankId entries, ids 0 to blankId - 1. Class 0 emits blankId with probability
// 1, and class 1 emits id 100 with probability 0.9, through the heavy identity product in the
// encoder.
ParakeetModelSet heavyParakeetModelSet(std::int64_t blankId) {
  ParakeetModelSet set;
  set.vocabulary = parakeetVocabulary(blankId);
  set.window.emplace();
  set.window->heavyEncoder = true;
  set.window->tokenIds = {static_cast<std::int32_t>(blankId), 100};
  set.window->probabilities = {1.0f, 0.9f};
  return set;
}

// Class k + 1 holds the piece at id firstId + k, and class 0 is the blank, so the class is id -
// firstId + 1. An unknown piece fails the assert; with asserts off, it yields 0, the blank class.
int ParakeetSpeech::classOf(std::string_view piece) const {
  for (const auto& [id, spoken] : pieces) {
    if (spoken == piece) return static_cast<int>(id - firstId + 1);
  }
  assert(false && "piece not spoken");
  return 0;
}

// Index 0 of the tables is the blank with probability 1, and index k + 1 is spoken[k] at id
// firstId + k. With firstId 5 and pieces A, B, the token ids are {blank, 5, 6} and classOf("B") is
// 2.
ParakeetSpeech parakeetSpeech(std::int64_t blankId, const std::vector<ParakeetSpokenPiece>& spoken,
                              std::int64_t firstId) {
  ParakeetSpeech speech;
  speech.firstId = firstId;
  speech.tokenIds = {static_cast<std::int32_t>(blankId)};
  speech.probabilities = {1.0f};
  for (std::size_t k = 0; k < spoken.size(); ++k) {
    const auto id = firstId + static_cast<std::int64_t>(k);
    speech.tokenIds.push_back(static_cast<std::int32_t>(id));
    speech.probabilities.push_back(spoken[k].probability);
    speech.pieces[id] = spoken[k].piece;
  }
  return speech;
}

// Twelve pieces, each keeping its default probability.
std::vector<ParakeetSpokenPiece> parakeetLongformPieces() {
  return {{"\u2581Hello"}, {"\u2581world"}, {"\u2581go"},  {"ing"},          {"lo"},          {"."},
          {","},           {"\u2581The"},   {"\u2581the"}, {"\u2581THE"},    {"<unk>"},       {"\u2581now"}};
}

// Each class fills one 1280-sample block, which is eight 160-sample hops and so one encoder frame,
// at level sqrt(class / energyScale). The hop mean of its squares times energyScale brings the
// class back. Class 3 with energyScale 2 gives a level of about 1.2247, a mean square of 1.5, and
// a hidden entry of 3.
std::vector<float> parakeetSpokenBlocks(const std::vector<int>& classes, double energyScale) {
  constexpr std::size_t kBlock = 1280;
  std::vector<float> samples(classes.size() * kBlock, 0.0f);
  for (std::size_t block = 0; block < classes.size(); ++block) {
    const auto level = static_cast<float>(std::sqrt(static_cast<double>(classes[block]) / energyScale));
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(block * kBlock), kBlock, level);
  }
  return samples;
}

}  // namespace testsupport
