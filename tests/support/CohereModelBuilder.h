#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ModelBuilder.h"

// Stand-ins for the Cohere encoder and cache-external decoders, built in code with the real
// inputs and outputs:
//   "cohere_encoder"  "input_features" f32 [1, 128, 3500], "feature_length" i32 [1]
//                     → "hidden_states" f32 [1, 438, 4], zeros
//   decoders          "input_id", "position_id" i32 [1, 1], "encoder_hidden_states" [1, 438, 4],
//                     "cross_attention_mask" T [1, 1, 1, 438], "attention_mask" T ([1, 1, 1, L]
//                     for v3 and v2, an open last dimension for v1), "k_cache_0…7" and
//                     "v_cache_0…7" T [1, 8, L, 128]
//                     → "logits" [1, 1, 64]: one-hot at script[position_id − 9] from position 9
//                     on (3, the end token, past the script; 20 before position 9),
//                     "k_cache_i_out" / "v_cache_i_out" = the input + 1
// With an echoing encoder "hidden_states" is "input_features" itself, and the decoder's logits are
// frame 0 of mel rows 0 … 63.
namespace testsupport {

struct CohereStandIns {
  enum class CacheShape {
    fixed,       // [1, 8, L, 128]
    enumerated,  // k_cache_0 [1, 8, 64, 128] or [1, 8, 256, 128]; L = 256
    range,       // k_cache_0 with 1 … 448 positions
    unboundedRange,  // k_cache_0 with 1 or more positions, no upper bound
    rank3,       // k_cache_0 [1, 8, 128]
  };
  std::int64_t cacheLength = 24;
  CacheShape cacheShape = CacheShape::fixed;
  ElementType cacheType = ElementType::float16;
  ElementType logitsType = ElementType::float32;
  // The last dimension of the v3/v2 "attention_mask" when it differs from L.
  std::optional<std::int64_t> maskLength;
  // Token ids chosen from position 9 on.
  std::vector<int> script;
  // The chosen id is 20 + k_cache_0[0, 0, 0, 0].
  bool counting = false;
  // Encoder passes its features on; decoder reads frame 0 of rows 0 … 63.
  bool echo = false;
  // An output left out ("logits", "v_cache_3_out", …).
  std::string missingOutput;
};

// "0" … "4" control pieces, "20" "▁Hello", "21" "▁world", "22" "<0xE3>", "23" "<0x81>",
// "24" "<0x82>", "25" "<|ja|>", "26" "。", then "▁w27" … "▁w63".
std::map<int, std::string> coherePieces();

ModelBuilder cohereEncoder(const CohereStandIns& options = {});
// The decoder under the file name of a variant ("cohere_decoder_cache_external_v3", …); an open
// "attention_mask" when `openMask`.
ModelBuilder cohereDecoder(const std::string& name, bool openMask, const CohereStandIns& options = {});

// Writes "vocab.json" of `pieces` (default coherePieces()) into `folder`.
void writeCohereVocabulary(const std::filesystem::path& folder, const std::map<int, std::string>& pieces = coherePieces());
// Writes the encoder, the three decoder variants and "vocab.json" into `folder`.
void writeCohereFolder(const std::filesystem::path& folder, const CohereStandIns& options = {});

}  // namespace testsupport
