/*
 * Builds the Canary preprocessor, encoder, decoder and projection graphs, whose outputs are
 * constants or simple functions of their inputs, and writes them with a vocabulary into a model
 * folder. The encoder is a constant. The decoder puts a chosen token at row 9 and the end token
 * elsewhere, through scriptRows for a script or countUnits then selectRowNine for computed rows;
 * cutRows and emit then shape and type its output. CanaryStandIns drives names, types, shapes and
 * branches in every builder, and writeCanaryFolder builds each precision's encoder and decoder
 * from the same options.
 */
#include "tests/support/CanaryModelBuilder.h"

#include <cstddef>
#include <fstream>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

constexpr std::int64_t kHidden = 1024;
constexpr std::int64_t kFrames = 188;
constexpr std::int64_t kSamples = 240000;
// Index 3 is "<|endoftext|>" in canaryPieces().
constexpr int kEndToken = 3;
// The decoder row read first after a ten-token prompt.
constexpr std::int64_t kFirstRow = 9;

std::int64_t asInt(ElementType type) { return static_cast<std::int64_t>(type); }

TensorValue int64Scalar(std::int64_t value) { return {ElementType::int64, {}, {static_cast<double>(value)}}; }

// `value` under `name`, cast to `type` when that is not float32.
void emit(ModelBuilder& model, const std::string& value, const std::string& name, ElementType type) {
  if (type == ElementType::float32) {
    model.node("Identity", {value}, {name});
  } else {
    // Cast's "to" attribute is the ElementType's integer value.
    model.node("Cast", {value}, {name}, {Attribute("to", asInt(type))});
  }
}

// [1, frames, 1024] → [1, rows, 1024] when the options cut it.
std::string cutRows(ModelBuilder& model, const std::string& value, const CanaryStandIns& options) {
  // Without decoderRows the name passes through unchanged. The fixed initializer names let this
  // run only once per model.
  if (!options.decoderRows) return value;
  model.initializer("cutStart", TensorValue::int64s({0}))
      .initializer("cutEnd", TensorValue::int64s({*options.decoderRows}))
      .initializer("rowAxis", TensorValue::int64s({1}))
      .node("Slice", {value, "cutStart", "cutEnd", "rowAxis"}, {"fewerRows"});
  return "fewerRows";
}

TensorValue scriptRows(const std::vector<int>& script, std::int64_t length) {
  std::vector<double> values(static_cast<std::size_t>(length * kHidden), 0.0);
  for (std::int64_t row = 0; row < length; ++row) {
    const std::int64_t i = row - kFirstRow;
    const bool scripted = i >= 0 && i < static_cast<std::int64_t>(script.size());
    // Row r carries script[r − 9] for 9 ≤ r < 9 + script.size(), else token 3, so script {7, 8}
    // puts 7 on row 9 and 8 on row 10. Tokens must lie in 0 … 1023 to stay inside their row.
    const int token = scripted ? script[static_cast<std::size_t>(i)] : kEndToken;
    values[static_cast<std::size_t>(row * kHidden + token)] = 1.0;
  }
  return {ElementType::float32, {1, length, kHidden}, values};
}

// "units": 0 … 1023 as int64.
void countUnits(ModelBuilder& model) {
  model.initializer("zero", int64Scalar(0))
      .initializer("hiddenUnits", int64Scalar(kHidden))
      .initializer("step", int64Scalar(1))
      .node("Range", {"zero", "hiddenUnits", "step"}, {"units"});
}

// Row 9 = `rowNine` ([1024] or [1, 1024]), the other rows one-hot at the end token.
// REQUIRES: countUnits(model) before.
void selectRowNine(ModelBuilder& model, const std::string& rowNine, std::int64_t length) {
  // The "zero" and "step" initializers come from countUnits.
  model.initializer("positions", int64Scalar(length))
      .initializer("endToken", int64Scalar(kEndToken))
      .initializer("rowNine", int64Scalar(kFirstRow))
      .initializer("leading", TensorValue::int64s({1}))
      .initializer("trailing", TensorValue::int64s({1}))
      .node("Equal", {"units", "endToken"}, {"isEnd"})
      .node("Cast", {"isEnd"}, {"endRow"}, {Attribute("to", asInt(ElementType::float32))})
      .node("Range", {"zero", "positions", "step"}, {"rows"})
      .node("Equal", {"rows", "rowNine"}, {"isRowNine"})
      // [L] → [1, L, 1], beside the rows' width.
      .node("Shape", {"isRowNine"}, {"rowCount"})
      .node("Concat", {"leading", "rowCount", "trailing"}, {"columnShape"}, {Attribute("axis", std::int64_t{0})})
      .node("Reshape", {"isRowNine", "columnShape"}, {"rowColumn"})
      .node("Where", {"rowColumn", rowNine, "endRow"}, {"states"});
}

}  // namespace

std::map<int, std::string> canaryPieces() {
  std::map<int, std::string> pieces = {
      {0, "<unk>"}, {1, "<|nospeech|>"}, {2, "<pad>"}, {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"}};
  // So id 188 reads "▁w188", the token the default decoder picks when encoder_mask sums to 188.
  for (int id = 5; id < kHidden; ++id) pieces[id] = "\u2581w" + std::to_string(id);
  return pieces;
}

ModelBuilder canaryPreprocessor(const CanaryStandIns& options) {
  ModelBuilder model("Preprocessor");
  // Both outputs ignore audio_signal.
  model.input("audio_signal", ElementType::float32, {1, kSamples})
      .input("audio_length", ElementType::int32, {1})
      .output(options.processedName, ElementType::float32, {1, 128, 16})
      .output(options.processedLengthName, ElementType::int32, {1})
      .initializer("mel", {ElementType::float32, {1, 128, 16}, std::vector<double>(128 * 16, 0.0)})
      .node("Identity", {"mel"}, {options.processedName})
      .node("Identity", {"audio_length"}, {options.processedLengthName});
  return model;
}

ModelBuilder canaryEncoder(const std::string& name, const CanaryStandIns& options) {
  const std::int64_t frames = options.encoderFrames;
  std::vector<double> values(static_cast<std::size_t>(kHidden * frames), 0.0);
  // Index h × frames + t follows [1, 1024, frames] order: frame t sets hidden (42 + t) mod 1024,
  // so frame 187 of 188 sets 229.
  for (std::int64_t t = 0; t < frames; ++t) values[static_cast<std::size_t>(((42 + t) % kHidden) * frames + t)] = 1.0;

  ModelBuilder model(name);
  model.input("features", ElementType::float32, {1, 128, 16})
      .input("features_length", ElementType::int32, {1})
      .initializer("frames", {ElementType::float32, {1, kHidden, frames}, values});
  if (options.flatEncoder) {
    model.output(options.encoderName, options.encoderType, {kHidden, frames})
        .initializer("flatShape", TensorValue::int64s({kHidden, frames}))
        .node("Reshape", {"frames", "flatShape"}, {"flatFrames"});
    emit(model, "flatFrames", options.encoderName, options.encoderType);
  } else {
    model.output(options.encoderName, options.encoderType, {1, kHidden, frames});
    emit(model, "frames", options.encoderName, options.encoderType);
  }
  if (options.withEncoderLength) {
    model.output("encoder_length", ElementType::int32, {1})
        .initializer("roundUp", {ElementType::int32, {}, {1279}})
        .initializer("unit", {ElementType::int32, {}, {1280}})
        .node("Add", {"features_length", "roundUp"}, {"raised"})
        .node("Div", {"raised", "unit"}, {"encoder_length"});
  }
  return model;
}

ModelBuilder canaryDecoder(const std::string& name, const CanaryStandIns& options) {
  const std::int64_t length = options.decoderLength;
  ModelBuilder model(name);
  model.input("input_ids", ElementType::int32, {1, length})
      .input("decoder_mask", ElementType::float32, {1, length})
      .input("encoder_embeddings", ElementType::float32, {1, kFrames, kHidden})
      .input("encoder_mask", ElementType::float32, {1, kFrames})
      .output(options.decoderName, options.decoderType, {1, -1, kHidden});
  if (options.script) {
    // A script makes the decoder a constant whose inputs go unused.
    model.initializer("states", scriptRows(*options.script, length));
  } else if (options.decoderEchoesFirstFrame) {
    countUnits(model);
    model.initializer("firstFrame", int64Scalar(0))
        .node("Gather", {"encoder_embeddings", "firstFrame"}, {"frameZero"}, {Attribute("axis", std::int64_t{1})});
    selectRowNine(model, "frameZero", length);
  } else {
    countUnits(model);
    // ReduceSum over every axis gives a scalar. For example, 188 ones make it 188, so row 9
    // becomes one-hot at 188.
    model.node("ReduceSum", {"encoder_mask"}, {"maskSum"}, {Attribute("keepdims", std::int64_t{0})})
        .node("Cast", {"maskSum"}, {"filled"}, {Attribute("to", asInt(ElementType::int64))})
        .node("Equal", {"units", "filled"}, {"isFilled"})
        .node("Cast", {"isFilled"}, {"filledRow"}, {Attribute("to", asInt(ElementType::float32))});
    selectRowNine(model, "filledRow", length);
  }
  // cutRows runs before emit, so its Slice precedes the Identity or Cast that names the output.
  emit(model, cutRows(model, "states", options), options.decoderName, options.decoderType);
  return model;
}

ModelBuilder canaryProjection(const CanaryStandIns& options) {
  ModelBuilder model("Projection");
  // Logits equal the hidden row, so their argmax is that row's one-hot token.
  model.input("hidden", ElementType::float32, {1, kHidden}).output(options.logitsName, options.logitsType, {1, kHidden});
  emit(model, "hidden", options.logitsName, options.logitsType);
  return model;
}

void writeCanaryVocabulary(const std::filesystem::path& folder, const CanaryStandIns& options) {
  auto pieces = canaryPieces();
  // Option entries override or add ids; keys are written as decimal strings.
  for (const auto& [id, piece] : options.pieces) pieces[id] = piece;
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : pieces) vocabulary[std::to_string(id)] = piece;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "vocab.json") << vocabulary.dump();
}

void writeCanaryFolder(const std::filesystem::path& folder, const CanaryStandIns& options) {
  std::filesystem::create_directories(folder);
  canaryPreprocessor(options).writeBundle(folder);
  canaryProjection(options).writeBundle(folder);
  // The three encoder precisions are built from the same options, as are the three decoders.
  for (const char* name : {"Encoder", "EncoderInt4", "EncoderInt8"}) canaryEncoder(name, options).writeBundle(folder);
  for (const char* name : {"Decoder", "DecoderInt4", "DecoderInt8"}) canaryDecoder(name, options).writeBundle(folder);
  writeCanaryVocabulary(folder, options);
}

}  // namespace testsupport
