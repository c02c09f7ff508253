/*
 * Writes the files of a scripted test pack under root_: assets/config.json, two backbone stage
 * bundles, a head bundle, a float16 embedding table, a tokenizer and an audio encoder bundle, all
 * in root_/coreml and root_/assets. The embedding table and rowPointingAt() encode a token id as a
 * 1 at chunk column id/1983 and another at column 65 + id%1983. The stages carry that row through
 * unchanged, and the chain head scores chunk c, entry i as h[c] + h[65+i]. So the top score lands
 * on the encoded id. Column 64 stays outside both ranges; the encoder writes its call counter
 * there. writeFullVocabularyPack() shows the calls that make a whole pack: config, stages, head,
 * sparse embedding, encoder.
 */
#include "tests/support/Lfm3PackBuilder.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ml/Float16.h"
#include "tests/support/ByteLevelBpeBuilder.h"
#include "tests/support/ModelBuilder.h"

namespace testsupport {

namespace {

// Every hidden row is 2048 wide: columns 0–63 are chunk columns, 64 is the encoder's call column,
// and 65–2047 (1,983 columns) are entry columns.
constexpr int64_t kHidden = 2048;
constexpr int64_t kCallColumn = 64;

// A float16 tensor of shape `dims`, with the floats given in row-major order.
TensorValue halves(std::vector<int64_t> dims, const std::vector<float>& values) {
  return {ElementType::float16, std::move(dims), {values.begin(), values.end()}};
}

// The encoder function for key n. Its input shapes grow with n; for n = 12: mel [128, 104], m1
// [52], m2 [26], mask [12, 43]. Its "emb" repeats one 2048-wide row embRows times.
ModelBuilder encoderFunction(int64_t n, const std::vector<float>& row, bool shortEmb) {
  const int64_t embRows = shortEmb ? n - 1 : n;
  ModelBuilder function("n" + std::to_string(n));
  // Slice takes conv[:, 0:1] (axis 1), giving [1, 1]. Concat then joins 64 + 1 + 1983 = 2048
  // columns. Because conv_out = conv + 1, column 64 counts the calls made since conv was last
  // reset.
  function.input("mel", ElementType::float16, {128, 8 * n + 8})
      .input("m1", ElementType::float16, {4 * n + 4})
      .input("m2", ElementType::float16, {2 * n + 2})
      .input("mask", ElementType::float16, {n, 31 + n})
      .input("conv", ElementType::float16, {1, 4})
      .input("k", ElementType::float16, {1, 8})
      .input("v", ElementType::float16, {1, 8})
      .output("conv_out", ElementType::float16, {1, 4})
      .output("k_out", ElementType::float16, {1, 8})
      .output("v_out", ElementType::float16, {1, 8})
      .output("emb", ElementType::float16, {embRows, kHidden})
      .initializer("one", halves({1}, {1}))
      .initializer("left", halves({1, kCallColumn}, {row.begin(), row.begin() + kCallColumn}))
      .initializer("right", halves({1, kHidden - kCallColumn - 1}, {row.begin() + kCallColumn + 1, row.end()}))
      .initializer("zero", TensorValue::int64s({0}))
      .initializer("oneIndex", TensorValue::int64s({1}))
      .initializer("embShape", TensorValue::int64s({embRows, kHidden}))
      .node("Add", {"conv", "one"}, {"conv_out"})
      .node("Identity", {"k"}, {"k_out"})
      .node("Identity", {"v"}, {"v_out"})
      .node("Slice", {"conv", "zero", "oneIndex", "oneIndex"}, {"calls"})
      .node("Concat", {"left", "calls", "right"}, {"embRow"}, {{"axis", 1}})
      .node("Expand", {"embRow", "embShape"}, {"emb"});
  return function;
}

constexpr int64_t kHeadDim = 64;
constexpr int64_t kFifo = 64;
constexpr int64_t kCache = 4096;
// With 64 chunks of 1983 entries, the head can name ids 0–126,911, which covers the full
// 125,015-token vocabulary.
constexpr int64_t kChunks = 64;
constexpr int64_t kTopK = 4;

// `smallX` narrows x and h to 2047 columns. `shortOnehot` makes onehot span − 1 long; for d512
// that is 511. `standard` keeps onehot at the cache length of 4096 for every span.
ModelBuilder stageFunction(const Lfm3PackBuilder::StageFunction& f, Lfm3PackBuilder::StageVariant variant) {
  using Variant = Lfm3PackBuilder::StageVariant;
  const int64_t q = f.q;
  const int64_t width = variant == Variant::smallX ? kHidden - 1 : kHidden;
  const int64_t onehot = variant == Variant::shortOnehot ? f.span - 1 : kCache;
  ModelBuilder function(f.name);
  function.input("x", ElementType::float16, {q, width});
  for (const char* name : {"cos_g", "sin_g", "cos_s", "sin_s"}) function.input(name, ElementType::float16, {q, kHeadDim});
  function.input("mask_g", ElementType::float16, {1, 1, q, f.span})
      .input("mask_s", ElementType::float16, {q, kFifo + q})
      .input("write_pos", ElementType::int32, {1})
      .input("onehot", ElementType::float16, {onehot})
      .input("kv", ElementType::float16, {kCache})
      .output("h", ElementType::float16, {q, width})
      .output("kv_out", ElementType::float16, {kCache})
      .state("kv")
      .node("Identity", {"x"}, {"h"});
  // Add is used only when onehot matches kv's 4096 elements. A shorter onehot leaves the state
  // unchanged.
  if (onehot == kCache) function.node("Add", {"kv", "onehot"}, {"kv_out"});
  else function.node("Identity", {"kv"}, {"kv_out"});
  return function;
}

// Creates the parent folders and replaces any existing file with `bytes`.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// Two decode functions (q = 1, spans 512 and 4096) and four prefill functions of 13–128 rows over
// span 4096.
const std::vector<Lfm3PackBuilder::StageFunction>& Lfm3PackBuilder::stageFunctions() {
  static const std::vector<StageFunction> functions = {
      {"d512", 1, 512}, {"d4096", 1, 4096}, {"p13", 13, 4096}, {"p16", 16, 4096}, {"p64", 64, 4096}, {"p128", 128, 4096},
  };
  return functions;
}

const std::vector<std::string>& Lfm3PackBuilder::stageNames() {
  static const std::vector<std::string> names = {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
  return names;
}

// Both stages list the same functions. Only decode entries (q == 1) carry "span"; the role is
// derived from q.
std::filesystem::path Lfm3PackBuilder::writeConfig(const Config& config) const {
  nlohmann::json functions = nlohmann::json::array();
  for (const auto& f : stageFunctions()) {
    nlohmann::json entry = {{"name", f.name}, {"q", f.q}, {"role", f.q == 1 ? "decode" : "prefill"}};
    if (f.q == 1) entry["span"] = f.span;
    functions.push_back(entry);
  }
  nlohmann::json stages = nlohmann::json::array();
  // The config names .mlpackage files, while stageBundle() writes the compiled .mlmodelc bundles
  // under the same names.
  for (const auto& name : stageNames()) stages.push_back({{"package", name + ".mlpackage"}, {"functions", functions}});
  nlohmann::json rope = {{"full", {{"theta", 1e6}, {"pairs", 32}}}};
  // The "sliding" rope is written only when Config::slidingRope is set; otherwise only "full"
  // appears.
  if (config.slidingRope) rope["sliding"] = {{"theta", 1e4}, {"pairs", 16}};
  const nlohmann::json json = {
      {"hidden_size", kHidden},
      {"vocab_size", config.vocab},
      {"head_dim", kHeadDim},
      {"cache_len", kCache},
      {"fifo_len", kFifo},
      {"sliding_window", 64},
      {"rope", rope},
      {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", {config.vocab, kHidden}}}},
      {"stages", stages},
      {"prefill", {{"buckets", config.buckets}, {"pad_first", config.padFirst}}},
      {"topk", {{"k", kTopK}, {"chunks", kChunks}, {"chunk_size", kChunkSize}}},
      {"head", {{"package", "LFM3-Head-int8b32.mlpackage"}}},
  };
  const auto path = root_ / "assets" / "config.json";
  writeFile(path, json.dump());
  return path;
}

std::filesystem::path Lfm3PackBuilder::stageBundle(int stage) const {
  // at() throws std::out_of_range for any stage other than 0 or 1.
  return root_ / "coreml" / (stageNames().at(static_cast<size_t>(stage)) + ".mlmodelc");
}

void Lfm3PackBuilder::writeStages(StageVariant variant) const {
  for (int stage = 0; stage < 2; ++stage) {
    // The bundle's own network is the first function (d512); every function is then added by name,
    // d512 included, and d512 is made the default.
    ModelBuilder bundle = stageFunction(stageFunctions().front(), variant);
    for (const auto& f : stageFunctions()) bundle.function(f.name, stageFunction(f, variant));
    bundle.defaultFunction(stageFunctions().front().name);
    std::filesystem::create_directories(root_ / "coreml");
    bundle.installBundle(stageBundle(stage));
  }
}

void Lfm3PackBuilder::damageFunction(const std::string& name) const {
  // Writes the bytes "damaged" as <name>.onnx in both stage bundles.
  for (int stage = 0; stage < 2; ++stage) writeFile(stageBundle(stage) / (name + ".onnx"), "damaged");
}

// `vocab` only sets the shape of the "rp" input.
std::filesystem::path Lfm3PackBuilder::writeHead(int vocab, HeadVariant variant) const {
  ModelBuilder head("LFM3-Head-int8b32");
  head.input("h", ElementType::float16, {kHidden}).input("rp", ElementType::float16, {1, 1, vocab});
  if (variant == HeadVariant::constant) {
    // Constant variant: of the 32 values, index 2·8 + 5 = 21 (chunk 2, entry 5) is 9 and all
    // others are 0. The indices run 0–7 within each chunk.
    std::vector<double> values(32, 0.0), indices;
    values[2 * 8 + 5] = 9;
    for (int i = 0; i < 32; ++i) indices.push_back(i % 8);
    head.output("topk_v", ElementType::float16, {1, 4, 8})
        .output("topk_i", ElementType::int32, {1, 4, 8})
        .initializer("values", {ElementType::float16, {1, 4, 8}, values})
        .initializer("indices", {ElementType::int32, {1, 4, 8}, indices})
        .node("Identity", {"values"}, {"topk_v"})
        .node("Identity", {"indices"}, {"topk_i"});
  } else {
    // h[0:64] is reshaped to [64, 1] and h[65:2048] to [1, 1983]. Their sum broadcasts to scores
    // [64, 1983], and TopK keeps 4 entries per chunk. For next(t) = 4000, the 1s sit at h[2] and
    // h[65+34]. Score [2][34] is then 2, the only score above 1.
    head.output("topk_v", ElementType::float16, {1, kChunks, kTopK})
        .initializer("aStart", TensorValue::int64s({0}))
        .initializer("aEnd", TensorValue::int64s({kChunks}))
        .initializer("bStart", TensorValue::int64s({kChunks + 1}))
        .initializer("bEnd", TensorValue::int64s({kHidden}))
        .initializer("axis", TensorValue::int64s({0}))
        .initializer("column", TensorValue::int64s({kChunks, 1}))
        .initializer("row", TensorValue::int64s({1, kChunkSize}))
        .initializer("k", TensorValue::int64s({kTopK}))
        .node("Slice", {"h", "aStart", "aEnd", "axis"}, {"a"})
        .node("Reshape", {"a", "column"}, {"aColumn"})
        .node("Slice", {"h", "bStart", "bEnd", "axis"}, {"b"})
        .node("Reshape", {"b", "row"}, {"bRow"})
        .node("Add", {"aColumn", "bRow"}, {"scores"})
        .node("TopK", {"scores", "k"}, {"best", "bestIndices"}, {{"axis", 1}})
        .node("Unsqueeze", {"best", "axis"}, {"topk_v"});
    // Only the chain variant outputs indices, cast to int32 to match the declared output;
    // withoutIndices stops at topk_v.
    if (variant == HeadVariant::chain) {
      head.output("topk_i", ElementType::int32, {1, kChunks, kTopK})
          .node("Cast", {"bestIndices"}, {"indices32"}, {{"to", 6}})
          .node("Unsqueeze", {"indices32", "axis"}, {"topk_i"});
    }
  }
  std::filesystem::create_directories(root_ / "coreml");
  return head.installBundle(root_ / "coreml" / "LFM3-Head-int8b32.mlmodelc");
}

std::filesystem::path Lfm3PackBuilder::writeEmbedding(int vocab, const std::function<std::int32_t(std::int32_t)>& next) const {
  // vocab × 2048 float16 zeros, 2 bytes each; for vocab 4096 that is 16,777,216 bytes.
  std::string bytes(static_cast<size_t>(vocab) * kHidden * 2, '\0');
  const std::uint16_t one = platform::float16FromFloat(1.0f);
  // Writes float16 1.0 low byte first, so the table is little-endian.
  auto put = [&](size_t index) {
    bytes[index * 2] = static_cast<char>(one & 0xff);
    bytes[index * 2 + 1] = static_cast<char>(one >> 8);
  };
  for (std::int32_t t = 0; t < vocab; ++t) {
    const std::int32_t id = next(t);
    const size_t row = static_cast<size_t>(t) * kHidden;
    // For ids in 0–126,911, id / 1983 stays within the chunk columns 0–63.
    put(row + static_cast<size_t>(id / kChunkSize));
    put(row + 65 + static_cast<size_t>(id % kChunkSize));
  }
  const auto path = root_ / "assets" / "embed_tokens.f16.bin";
  writeFile(path, bytes);
  return path;
}

std::filesystem::path Lfm3PackBuilder::writeSparseEmbedding(int vocab,
                                                            const std::map<std::int32_t, std::int32_t>& next) const {
  const auto path = root_ / "assets" / "embed_tokens.f16.bin";
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  // ftruncate sizes the file without writing the rows, so unwritten rows read back as zeros. For
  // 125,015 tokens that is 512,061,440 bytes.
  bool written = ::ftruncate(fd, static_cast<off_t>(vocab) * kHidden * 2) == 0;
  const std::uint16_t one = platform::float16FromFloat(1.0f);
  for (const auto& [token, id] : next) {
    const off_t row = static_cast<off_t>(token) * kHidden * 2;
    // Each listed token gets two 2-byte writes at row offset + column·2. After the first failure,
    // `written` short-circuits and the remaining writes are skipped.
    for (const off_t column : {static_cast<off_t>(id / kChunkSize), static_cast<off_t>(65 + id % kChunkSize)})
      written = written && ::pwrite(fd, &one, 2, row + column * 2) == 2;
  }
  ::close(fd);
  // The file is closed before the throw, so a failed write does not leak the descriptor.
  if (!written) throw std::runtime_error("cannot write " + path.string());
  return path;
}

void Lfm3PackBuilder::writeFullVocabularyPack(const std::map<std::int32_t, std::int32_t>& next,
                                              const std::vector<float>& encoderRow) const {
  // 125,015 is at most 64 · 1983 = 126,912, so every id fits the head's chunks.
  constexpr int kFullVocabulary = 125015;
  Config config;
  config.vocab = kFullVocabulary;
  writeConfig(config);
  writeStages();
  writeHead(kFullVocabulary);
  writeSparseEmbedding(kFullVocabulary, next);
  // Keys 12, 96 and 375 become encoder functions n12, n96 and n375.
  writeEncoder({12, 96, 375}, encoderRow);
}

std::filesystem::path Lfm3PackBuilder::writeTokenizer() const {
  const auto path = root_ / "assets" / "tokenizer.json";
  writeFile(path, byteLevelTokenizerJson({"hello", "world"}, {"<|startoftext|>", "<|im_start|>", "<|im_end|>"}).dump());
  return path;
}

// Uses the same columns as the embedding table. Token 5000 gives 1s at columns 2 and 65 + 1034 =
// 1099. Column 64 is left 0 here; the encoder overwrites it with its call count.
std::vector<float> Lfm3PackBuilder::rowPointingAt(std::int32_t token) {
  std::vector<float> row(kHidden, 0.0f);
  row[static_cast<size_t>(token / kChunkSize)] = 1.0f;
  row[static_cast<size_t>(65 + token % kChunkSize)] = 1.0f;
  return row;
}

std::filesystem::path Lfm3PackBuilder::writeEncoder(const std::vector<int>& keys, const std::vector<float>& row,
                                                    bool shortEmb) const {
  // The bundle's own network is the first function again, so that loading without a name works too.
  ModelBuilder main = encoderFunction(keys.front(), row, shortEmb);
  // `keys` must not be empty, since keys.front() is read. `row` must hold 2048 values, because it
  // is split at offsets 64 and 65.
  for (int key : keys) main.function("n" + std::to_string(key), encoderFunction(key, row, shortEmb));
  main.defaultFunction("n" + std::to_string(keys.front()));
  std::filesystem::create_directories(root_ / "coreml");
  return main.installBundle(root_ / "coreml" / "AudioEncoder-fp16.mlmodelc");
}

}  // namespace testsupport
