#pragma once

// The description of an LFM3 audio backbone pack, "assets/config.json" in the model folder: one
// JSON object with snake_case keys (others are ignored); `?` marks a key that may be absent.
//
//   {"hidden_size": 2048, "vocab_size": V, "head_dim": D, "cache_len": C, "fifo_len": F,
//    "sliding_window": W,
//    "rope": {"full": {"theta": 1e6, "pairs": P}, "sliding": {...}, ...},
//    "embedding": {"file": "embed_tokens.f16.bin", "shape": [V, 2048]},
//    "stages": [{"package": "LFM3-A.mlpackage",
//                "functions": [{"name": "decode", "q": 1, "span"?: 512, "role": "decode",
//                               "calls"?: ["decode", "decode_b"]}, ...]}, ...],
//    "prefill": {"buckets": [16, 64], "pad_first": true},
//    "topk"?: {"k": 64, "chunks": 4, "chunk_size": 16384},
//    "head": {"package": "LFM3-Head.mlpackage"}}
//
// A function is callable when its role is "decode" or "prefill"; "span" defaults to cache_len and
// "calls" (one function name per stage) to the function's own name in every stage.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tesselaudio {

// The pack description, a value read once and shared by the model set and the backbone.
struct LFM3AudioPackConfig {
  struct Rope {
    double theta = 0;  // the rotary base
    int pairs = 0;     // frequency pairs rotated; the rest stay unrotated

    bool operator==(const Rope&) const = default;
  };

  struct Embedding {
    std::string file;  // carried only: the table is always read from assets/embed_tokens.f16.bin
    std::vector<int> shape;

    bool operator==(const Embedding&) const = default;
  };

  struct Function {
    std::string name;
    int q = 0;
    std::optional<int> span;
    std::string role;
    std::optional<std::vector<std::string>> calls;

    bool operator==(const Function&) const = default;
  };

  struct Stage {
    std::string package;
    std::vector<Function> functions;

    bool operator==(const Stage&) const = default;
  };

  struct Prefill {
    std::vector<int> buckets;
    bool padFirst = false;

    bool operator==(const Prefill&) const = default;
  };

  struct TopK {
    int k = 0;
    int chunks = 0;
    int chunkSize = 0;

    bool operator==(const TopK&) const = default;
  };

  struct Head {
    std::string package;

    bool operator==(const Head&) const = default;
  };

  // One distinct way of running the backbone: rows per call, cache span, and the function to
  // call in each stage, first stage first.
  struct CallPlan {
    int q = 0;
    int span = 0;
    std::vector<std::string> calls;

    bool operator==(const CallPlan&) const = default;
  };

  int hiddenSize = 0;
  int vocabSize = 0;
  int headDim = 0;
  int cacheLen = 0;
  int fifoLen = 0;
  int slidingWindow = 0;
  std::map<std::string, Rope> rope;
  Embedding embedding;
  std::vector<Stage> stages;
  Prefill prefill;
  std::optional<TopK> topk;
  Head head;

  // Reads and validates the description at `url`.
  // Throws LFM3AudioError::modelNotFound(<file name>) when no file is there; platform::FileError
  // when it cannot be read; platform::JsonCodingError naming the key when it is not JSON or a
  // required key is missing or of the wrong type; LFM3AudioError::invalidModel("unexpected backbone
  // pack config") when hidden_size is not 2048, "rope" lacks "full" or "sliding", or there is no stage.
  static LFM3AudioPackConfig load(const std::filesystem::path& url);

  // Decodes the JSON object; nothing is validated beyond the keys and their types.
  // Throws platform::JsonCodingError naming the key.
  static LFM3AudioPackConfig fromJson(const nlohmann::json& json);
  // The same keys; absent "topk", "span" and "calls" are left out.
  nlohmann::json toJson() const;

  // The callable plans of the last stage's functions, in file order, one per distinct call list
  // (the first function with that list wins). Empty without stages.
  std::vector<CallPlan> callPlans() const;

  bool operator==(const LFM3AudioPackConfig&) const = default;
};

}  // namespace tesselaudio
