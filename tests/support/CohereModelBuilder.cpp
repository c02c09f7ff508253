/*
 * Builds the Cohere encoder and cache-external decoder graphs, whose outputs follow fixed rules,
 * and writes them with a vocabulary into a model folder. CohereStandIns picks the branch in every
 * helper: the encoder gives zeros or echoes its features. addCaches declares the 16 cache inputs
 * and their +1 outputs, with optional shape annotations on k_cache_0. addScores makes "scores"
 * from the echoed frame, from a counter read out of k_cache_0 or from a per-position script table,
 * and cohereDecoder names and casts it as the logits. outputName renames one output so a model can
 * lack it.
 */
#include "tests/support/CohereModelBuilder.h"

#include <cstddef>
#include <fstream>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

constexpr std::int64_t kMelBins = 128;
constexpr std::int64_t kMelFrames = 3500;
constexpr std::int64_t kEncoderFrames = 438;
constexpr std::int64_t kEncoderWidth = 4;
constexpr std::int64_t kVocabulary = 64;
constexpr std::int64_t kPromptLength = 10;
constexpr int kEndToken = 3;

std::int64_t asInt(ElementType type) { return static_cast<std::int64_t>(type); }

std::string outputName(const std::string& name, const CohereStandIns& options) {
  // The chosen output becomes "<name>_gone", so the expected name is absent.
  return name == options.missingOutput ? name + "_gone" : name;
}

std::vector<std::int64_t> hiddenShape(const CohereStandIns& options) {
  // Under echo the hidden states keep the mel shape, so the decoder's frame count becomes 128.
  return options.echo ? std::vector<std::int64_t>{1, kMelBins, kMelFrames}
                      : std::vector<std::int64_t>{1, kEncoderFrames, kEncoderWidth};
}

TensorValue identity() {
  std::vector<double> values(static_cast<std::size_t>(kVocabulary * kVocabulary), 0.0);
  // Row k is one-hot at k, so gathering row k gives the scores of token k.
  for (std::int64_t i = 0; i < kVocabulary; ++i) values[static_cast<std::size_t>(i * kVocabulary + i)] = 1.0;
  return {ElementType::float32, {kVocabulary, kVocabulary}, values};
}

TensorValue scriptTable(const std::vector<int>& script, std::int64_t positions) {
  std::vector<double> values(static_cast<std::size_t>(positions * kVocabulary), 0.0);
  for (std::int64_t p = 0; p < positions; ++p) {
    const std::int64_t i = p - (kPromptLength - 1);
    int token = 20;
    // Position p picks 20 before 9, then script[p − 9] while the script lasts, then 3. Script {21}
    // over 24 positions gives 20 at 0 … 8, 21 at 9 and 3 at 10 … 23. Tokens must lie in 0 … 63.
    if (i >= 0) token = i < static_cast<std::int64_t>(script.size()) ? script[static_cast<std::size_t>(i)] : kEndToken;
    values[static_cast<std::size_t>(p * kVocabulary + token)] = 1.0;
  }
  return {ElementType::float32, {positions, kVocabulary}, values};
}

// "scores" f32 [1, 1, 64].
void addScores(ModelBuilder& model, const CohereStandIns& options, std::int64_t positions) {
  model.initializer("logitsShape", TensorValue::int64s({1, 1, kVocabulary}));
  if (options.echo) {
    // Slices [0:1, 0:64, 0:1] of the hidden states, which is frame 0 of mel rows 0 … 63, and
    // reshapes it from [1, 64, 1] to [1, 1, 64].
    model.initializer("frameStart", TensorValue::int64s({0, 0, 0}))
        .initializer("frameEnd", TensorValue::int64s({1, kVocabulary, 1}))
        .node("Slice", {"encoder_hidden_states", "frameStart", "frameEnd"}, {"frameZero"})
        .node("Reshape", {"frameZero", "logitsShape"}, {"scores"});
  } else if (options.counting) {
    model.initializer("eye", identity())
        .initializer("cornerStart", TensorValue::int64s({0, 0, 0, 0}))
        .initializer("cornerEnd", TensorValue::int64s({1, 1, 1, 1}))
        .initializer("offset", {ElementType::int64, {}, {20}})
        .initializer("idShape", TensorValue::int64s({1, 1}))
        .node("Slice", {"k_cache_0", "cornerStart", "cornerEnd"}, {"corner"})
        .node("Cast", {"corner"}, {"cornerId"}, {Attribute("to", asInt(ElementType::int64))})
        .node("Add", {"cornerId", "offset"}, {"countedId"})
        .node("Reshape", {"countedId", "idShape"}, {"chosenId"})
        .node("Gather", {"eye", "chosenId"}, {"scores"}, {Attribute("axis", std::int64_t{0})});
  } else {
    model.initializer("script", scriptTable(options.script, positions))
        .node("Cast", {"position_id"}, {"position"}, {Attribute("to", asInt(ElementType::int64))})
        .node("Gather", {"script", "position"}, {"scores"}, {Attribute("axis", std::int64_t{0})});
  }
}

void addCaches(ModelBuilder& model, const CohereStandIns& options, std::int64_t length) {
  const ElementType type = options.cacheType;
  // The constant shares cacheType so Add matches the cache tensors.
  model.initializer("one", {type, {}, {1.0}});
  for (int layer = 0; layer < 8; ++layer) {
    for (const char* kind : {"k_cache_", "v_cache_"}) {
      const std::string input = kind + std::to_string(layer);
      std::vector<std::int64_t> dims = {1, 8, length, 128};
      // Only k_cache_0 changes rank; its output keeps the same dims.
      if (layer == 0 && kind[0] == 'k' && options.cacheShape == CohereStandIns::CacheShape::rank3) dims = {1, 8, 128};
      const std::string output = outputName(input + "_out", options);
      model.input(input, type, dims).output(output, type, dims).node("Add", {input, "one"}, {output});
    }
  }
  // Annotations touch only k_cache_0; the declared dims keep L, which is 256 under enumerated.
  if (options.cacheShape == CohereStandIns::CacheShape::enumerated) {
    model.enumeratedShapes("k_cache_0", {{1, 8, 64, 128}, {1, 8, 256, 128}});
  } else if (options.cacheShape == CohereStandIns::CacheShape::range) {
    model.shapeRange("k_cache_0", {{1, 1}, {8, 8}, {1, 448}, {128, 128}});
  } else if (options.cacheShape == CohereStandIns::CacheShape::unboundedRange) {
    model.shapeRange("k_cache_0", {{1, 1}, {8, 8}, {1, -1}, {128, 128}});
  }
}

}  // namespace

std::map<int, std::string> coherePieces() {
  std::map<int, std::string> pieces = {{0, "<unk>"},        {1, "<|nospeech|>"}, {2, "<pad>"},
                                       {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"},
                                       {20, "\u2581Hello"},  {21, "\u2581world"}, {22, "<0xE3>"},
                                       {23, "<0x81>"},       {24, "<0x82>"},      {25, "<|ja|>"},
                                       {26, "\u3002"}};
  for (int id = 27; id < kVocabulary; ++id) pieces[id] = "\u2581w" + std::to_string(id);
  return pieces;
}

ModelBuilder cohereEncoder(const CohereStandIns& options) {
  ModelBuilder model("cohere_encoder");
  model.input("input_features", ElementType::float32, {1, kMelBins, kMelFrames})
      .input("feature_length", ElementType::int32, {1})
      .output("hidden_states", ElementType::float32, hiddenShape(options));
  if (options.echo) {
    model.node("Identity", {"input_features"}, {"hidden_states"});
  } else {
    // Zeros sized 438 × 4, matching the non-echo shape that is the only one this branch uses;
    // feature_length goes unused.
    model.initializer("hidden",
                      {ElementType::float32, hiddenShape(options),
                       std::vector<double>(static_cast<std::size_t>(kEncoderFrames * kEncoderWidth), 0.0)})
        .node("Identity", {"hidden"}, {"hidden_states"});
  }
  return model;
}

ModelBuilder cohereDecoder(const std::string& name, bool openMask, const CohereStandIns& options) {
  const bool enumerated = options.cacheShape == CohereStandIns::CacheShape::enumerated;
  // Enumerated caches fix L at 256, the larger listed size.
  const std::int64_t length = enumerated ? 256 : options.cacheLength;
  // −1 leaves the v1 mask's last dimension open; otherwise it is maskLength or L.
  const std::int64_t maskLength = openMask ? -1 : options.maskLength.value_or(length);
  const std::int64_t frames = hiddenShape(options)[1];
  ModelBuilder model(name);
  model.input("input_id", ElementType::int32, {1, 1})
      .input("position_id", ElementType::int32, {1, 1})
      .input("encoder_hidden_states", ElementType::float32, hiddenShape(options))
      .input("cross_attention_mask", options.cacheType, {1, 1, 1, frames})
      .input("attention_mask", options.cacheType, {1, 1, 1, maskLength});
  addCaches(model, options, length);
  addScores(model, options, length);
  // When missingOutput is "logits", this is "logits_gone", still fed from "scores".
  const std::string logits = outputName("logits", options);
  model.output(logits, options.logitsType, {1, 1, kVocabulary});
  if (options.logitsType == ElementType::float32) {
    model.node("Identity", {"scores"}, {logits});
  } else {
    model.node("Cast", {"scores"}, {logits}, {Attribute("to", asInt(options.logitsType))});
  }
  return model;
}

void writeCohereVocabulary(const std::filesystem::path& folder, const std::map<int, std::string>& pieces) {
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : pieces) vocabulary[std::to_string(id)] = piece;
  std::filesystem::create_directories(folder);
  // The ofstream is a temporary, closed at the end of the statement.
  std::ofstream(folder / "vocab.json") << vocabulary.dump();
}

void writeCohereFolder(const std::filesystem::path& folder, const CohereStandIns& options) {
  std::filesystem::create_directories(folder);
  cohereEncoder(options).writeBundle(folder);
  // v3 and v2 get the fixed mask length, the unsuffixed variant an open one.
  cohereDecoder("cohere_decoder_cache_external_v3", false, options).writeBundle(folder);
  cohereDecoder("cohere_decoder_cache_external_v2", false, options).writeBundle(folder);
  cohereDecoder("cohere_decoder_cache_external", true, options).writeBundle(folder);
  // The vocabulary is coherePieces(), whatever the options.
  writeCohereVocabulary(folder);
}

}  // namespace testsupport
