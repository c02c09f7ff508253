#include "tests/support/TranscribeLiteModelBuilder.h"

#include <bit>
#include <fstream>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

// A rank-0 tensor: empty shape, one value.
TensorValue scalar(ElementType type, double value) { return {type, {}, {value}}; }

std::int64_t typeCode(ElementType type) { return static_cast<std::int64_t>(type); }

// "enc_len" as `type`, spread over `dims`, into `into`.
void expandLength(ModelBuilder& model, ElementType type, const std::vector<std::int64_t>& dims,
                  const std::string& into) {
  // Cast, Reshape to [1, 1, 1], then Expand broadcasts the one length to every cell of `dims`;
  // enc_len 300 gives 300 everywhere.
  model.initializer("single", TensorValue::int64s({1, 1, 1}))
      .initializer("spread", TensorValue::int64s(dims))
      .node("Cast", {"enc_len"}, {"length"}, {Attribute("to", typeCode(type))})
      .node("Reshape", {"length", "single"}, {"lengthCell"})
      .node("Expand", {"lengthCell", "spread"}, {into});
}

}  // namespace

std::vector<std::string> transcribeLiteTokens() {
  std::vector<std::string> tokens;
  tokens.reserve(23862);
  // Token id i reads as "▁t<i>", so id 5 decodes as the word "t5".
  for (int i = 0; i < 23862; ++i) tokens.push_back("\u2581t" + std::to_string(i));
  return tokens;
}

ModelBuilder transcribeLiteEncoder(const TranscribeLiteStandIns& options) {
  ModelBuilder model("lite_encoder_w48");
  model.input("mel", ElementType::float32, {1, 128, 4800})
      .input("enc_len", ElementType::int32, {1})
      .output(options.statesName, options.statesType, options.statesShape);
  if (options.states == TranscribeLiteStandIns::Values::encLen) {
    expandLength(model, ElementType::float32, options.statesShape, "stateValues");
  } else {
    // Range 0 … frames − 1, reshaped to one row and expanded, so every channel holds 0, 1, …,
    // frames − 1; the last dimension of statesShape sets frames.
    const std::int64_t frames = options.statesShape.back();
    model.initializer("zero", scalar(ElementType::float32, 0))
        .initializer("frames", scalar(ElementType::float32, static_cast<double>(frames)))
        .initializer("one", scalar(ElementType::float32, 1))
        .initializer("row", TensorValue::int64s({1, 1, frames}))
        .initializer("spread", TensorValue::int64s(options.statesShape))
        .node("Range", {"zero", "frames", "one"}, {"frameIndex"})
        .node("Reshape", {"frameIndex", "row"}, {"frameRow"})
        .node("Expand", {"frameRow", "spread"}, {"stateValues"});
  }
  // One Cast makes the declared output under statesName in statesType, whichever branch made
  // stateValues.
  model.node("Cast", {"stateValues"}, {options.statesName}, {Attribute("to", typeCode(options.statesType))});
  return model;
}

ModelBuilder transcribeLiteCtcHead(const TranscribeLiteStandIns& options) {
  ModelBuilder model("lite_ctc_head_w48");
  model.input("states", ElementType::float32, {1, 1280, 600})
      .input("enc_len", ElementType::int32, {1})
      .output(options.tokenIdsName, ElementType::int32, {1, 1, options.tokenPositions});
  if (options.tokenIds == TranscribeLiteStandIns::Values::encLen) {
    expandLength(model, ElementType::int32, {1, 1, 1200}, "tokenValues");
  } else {
    // Channel 0 of states as [1, 1, 600] int32, reshaped to a column, paired with itself and
    // flattened: frame values 0, 1, 2 become 0, 0, 1, 1, 2, 2, so positions 2f and 2f + 1 hold
    // frame f.
    model.initializer("channelStart", TensorValue::int64s({0}))
        .initializer("channelEnd", TensorValue::int64s({1}))
        .initializer("channelAxis", TensorValue::int64s({1}))
        .initializer("column", TensorValue::int64s({600, 1}))
        .initializer("positions", TensorValue::int64s({1, 1, 1200}))
        .node("Slice", {"states", "channelStart", "channelEnd", "channelAxis"}, {"channelZero"})
        .node("Cast", {"channelZero"}, {"frameIds"}, {Attribute("to", typeCode(ElementType::int32))})
        .node("Reshape", {"frameIds", "column"}, {"idColumn"})
        .node("Concat", {"idColumn", "idColumn"}, {"idPairs"}, {Attribute("axis", 1)})
        .node("Reshape", {"idPairs", "positions"}, {"tokenValues"});
  }
  // Keeps the first tokenPositions positions along axis 2; a smaller count gives a shorter output.
  model.initializer("positionStart", TensorValue::int64s({0}))
      .initializer("positionEnd", TensorValue::int64s({options.tokenPositions}))
      .initializer("positionAxis", TensorValue::int64s({2}))
      .node("Slice", {"tokenValues", "positionStart", "positionEnd", "positionAxis"}, {options.tokenIdsName});
  return model;
}

void writeFloatTable(const std::filesystem::path& file, const std::vector<float>& values) {
  std::filesystem::create_directories(file.parent_path());
  std::string bytes;
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Bytes go out lowest first, so the file is little-endian on any host; 1.0f (0x3F800000)
    // becomes 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((bits >> shift) & 0xffu);
  }
  std::ofstream(file, std::ios::binary) << bytes;
}

void writeTranscribeLiteFolder(const std::filesystem::path& folder, const std::vector<float>& melWindow,
                               const std::vector<float>& melFilterbank, const TranscribeLiteStandIns& options) {
  const auto models = folder / "coreml";
  const auto assets = folder / "assets";
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(assets);
  // Both models write their bundles into the same coreml folder.
  transcribeLiteEncoder(options).writeBundle(models);
  transcribeLiteCtcHead(options).writeBundle(models);
  std::ofstream(assets / "vocab.json") << nlohmann::json(transcribeLiteTokens()).dump();
  writeFloatTable(assets / "mel_window.bin", melWindow);
  writeFloatTable(assets / "mel_filterbank.bin", melFilterbank);
}

}  // namespace testsupport
