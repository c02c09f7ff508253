#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Writes a stand-in LFM3 audio pack as the pack lays it out (<root>/coreml/<name>.mlmodelc and
// <root>/assets/…), its networks built from operators the executor has.
//
// The pack scripts a chain of tokens: the embedding row of token t is 1 at h[c] and h[65 + i],
// where next(t) = c·1983 + i, and 0 elsewhere. The backbone stages pass "x" through as "h" and add
// "onehot" to their state "kv" [4096] (so the state shows where every call started); the head
// offers, per chunk c of 64, the top 4 of h[c] + h[65 + i] over i, so feeding t yields next(t).
//
// The encoder "AudioEncoder-fp16" has one function "n<n>" per key. Every function takes the real
// inputs ("mel", "m1", "m2", "mask", the states "conv" [1, 4], "k" and "v" [1, 8]) and gives
// "conv_out" = conv + 1, "k_out" = k, "v_out" = v, and "emb" [n, 2048]: every row the chosen
// `row`, except column 64, which is conv[0], the number of calls since the last reset.
class Lfm3PackBuilder {
 public:
  static constexpr int kHidden = 2048;
  static constexpr int kChunkSize = 1983;

  struct Config {
    int vocab = 4096;
    bool slidingRope = true;
    std::vector<int> buckets = {128, 64, 16, 13};
    bool padFirst = true;
  };

  enum class StageVariant {
    standard,
    smallX,        // "x" and "h" one value short of q × 2048
    shortOnehot,   // "onehot" one element shorter than the function's span
  };

  enum class HeadVariant {
    chain,         // the scripted head above
    withoutIndices,  // no "topk_i"
    constant,      // "topk_v" [1, 4, 8] all 0 but chunk 2 entry 5 (9); "topk_i" the entry numbers
  };

  // The stage functions: name, q and span, as the written config.json lists them.
  struct StageFunction {
    std::string name;
    int q;
    int span;
  };
  static const std::vector<StageFunction>& stageFunctions();
  static const std::vector<std::string>& stageNames();

  // assets/config.json: hidden 2048, head_dim 64, cache_len 4096, fifo_len 64, sliding_window 64,
  // ropes "full" (10⁶, 32 pairs) and "sliding" (10⁴, 16 pairs), topk (4, 64, 1983).
  std::filesystem::path writeConfig(const Config& config) const;
  // Both stage bundles with every function of stageFunctions().
  void writeStages(StageVariant variant = StageVariant::standard) const;
  std::filesystem::path stageBundle(int stage) const;
  // Overwrites one function's network of every stage bundle with bytes that do not parse.
  void damageFunction(const std::string& name) const;
  std::filesystem::path writeHead(int vocab, HeadVariant variant = HeadVariant::chain) const;
  // assets/embed_tokens.f16.bin scripting next(t) for t below vocab.
  std::filesystem::path writeEmbedding(int vocab, const std::function<std::int32_t(std::int32_t)>& next) const;
  // The same for a large `vocab` as a sparse file: only the rows of `next` are written, every
  // other row reads as zeros.
  std::filesystem::path writeSparseEmbedding(int vocab, const std::map<std::int32_t, std::int32_t>& next) const;
  // The whole chain pack of the full 125,015-token vocabulary (config, stages, head, sparse table of
  // `next`), its encoder answering every audio row with `encoderRow`.
  void writeFullVocabularyPack(const std::map<std::int32_t, std::int32_t>& next,
                               const std::vector<float>& encoderRow) const;
  // assets/tokenizer.json: the byte-level BPE of the words "hello" and "world" with the chat
  // markers "<|startoftext|>", "<|im_start|>" and "<|im_end|>".
  std::filesystem::path writeTokenizer() const;
  // The encoder row that makes the chain head answer `token`.
  static std::vector<float> rowPointingAt(std::int32_t token);

  explicit Lfm3PackBuilder(std::filesystem::path root) : root_(std::move(root)) {}

  // Writes the encoder with functions n<key> for `keys`; `shortEmb` makes every "emb" one row short.
  // Returns the bundle's path. REQUIRES: row.size() == 2048.
  std::filesystem::path writeEncoder(const std::vector<int>& keys, const std::vector<float>& row,
                                     bool shortEmb = false) const;

 private:
  std::filesystem::path root_;
};

}  // namespace testsupport
