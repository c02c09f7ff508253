#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ModelBuilder.h"

// Stand-ins for the four Canary models, built in code with the real inputs and outputs:
//   "Preprocessor"  "audio_signal" f32 [1, 240000], "audio_length" i32 [1]
//                   → "processed" f32 [1, 128, 16] (zeros), "processed_length" = audio_length
//   "Encoder"       "features" f32 [1, 128, 16], "features_length" i32 [1]
//                   → "encoder" [1, 1024, frames], constant: frame t one-hot at hidden 42 + t,
//                     "encoder_length" i32 [1] = (features_length + 1279) ÷ 1280
//   "Decoder"       "input_ids" i32 [1, L], "decoder_mask" f32 [1, L],
//                   "encoder_embeddings" f32 [1, 188, 1024], "encoder_mask" f32 [1, 188]
//                   → "decoder" [1, L, 1024]: row 9 one-hot at ReduceSum(encoder_mask), every
//                     other row one-hot at 3 (the end token)
//   "Projection"    "hidden" f32 [1, 1024] → "logits" [1, 1024] = hidden
// "EncoderInt4", "EncoderInt8", "DecoderInt4" and "DecoderInt8" are the same networks.
//
// With the ten-token prompt a window thus yields one token, its length in 1,280-sample units
// rounded up ("w188" for 15 s), then the end token.
namespace testsupport {

struct CanaryStandIns {
  // The decoder's declared sequence length L.
  std::int64_t decoderLength = 24;
  // Output names; another name stands for a model that leaves the output out.
  std::string processedName = "processed";
  std::string processedLengthName = "processed_length";
  std::string encoderName = "encoder";
  std::string decoderName = "decoder";
  std::string logitsName = "logits";
  bool withEncoderLength = true;
  std::int64_t encoderFrames = 188;
  ElementType encoderType = ElementType::float32;
  // "encoder" as [1024, frames].
  bool flatEncoder = false;
  ElementType decoderType = ElementType::float32;
  ElementType logitsType = ElementType::float32;
  // A constant decoder: row 9 + i one-hot at script[i], every other row at 3.
  std::optional<std::vector<int>> script;
  // Row 9 of the decoder is frame 0 of "encoder_embeddings" instead (42 when the frames arrive in
  // the right order).
  bool decoderEchoesFirstFrame = false;
  // "decoder" cut to its first rows.
  std::optional<std::int64_t> decoderRows;
  // Entries replacing those of canaryPieces().
  std::map<int, std::string> pieces;
};

// "0" … "4": control pieces ("<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>",
// "<|startoftranscript|>"); "k" for 5 ≤ k < 1024: "▁w" followed by k.
std::map<int, std::string> canaryPieces();

ModelBuilder canaryPreprocessor(const CanaryStandIns& options = {});
ModelBuilder canaryEncoder(const std::string& name, const CanaryStandIns& options = {});
ModelBuilder canaryDecoder(const std::string& name, const CanaryStandIns& options = {});
ModelBuilder canaryProjection(const CanaryStandIns& options = {});

// Writes "vocab.json" (an object of id strings) into `folder`.
void writeCanaryVocabulary(const std::filesystem::path& folder, const CanaryStandIns& options = {});
// Writes the four models of every precision and "vocab.json" into `folder`.
void writeCanaryFolder(const std::filesystem::path& folder, const CanaryStandIns& options = {});

}  // namespace testsupport
