#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ModelBuilder.h"

// Scripted stand-ins for the multilingual streaming Nemotron models, with their real feature names
// and small sizes that "metadata.json" (multilingualMetadata) tells the recogniser:
//
//   encoder       "mel" f32 [1, M, total], "mel_length", "cache_len", "prompt_id" i32 [1],
//                 "cache_channel", "cache_time" f32 (model states in the stateful form)
//                 → "encoded" f32 [1, D, T] (T = chunk samples / 1280), optionally "encoder_proj"
//                 f32 [1, T, 640], and each cache + 1 as "<cache>_out" ("cache_len_out" too)
//   decoder       "token" i32 [1, 1], "token_length" i32 [1], "h_in", "c_in" f32 [L, 1, H]
//                 → "decoder_out" f32 [1, H, 1] (the token id in element 0), "h_out" = "h_in" + 1,
//                 "c_out" = "c_in" + 2
//   joint         "encoder" f32 [1, D, 1], "decoder" f32 [1, H, 1] → "logits" f32 [1, 1, 1, D]
//   decoder_joint (B1) the decoder's inputs and "encoder" → "logits", "h_out", "c_out";
//   decoder_joint_argmax (B2) the same with "token_id" i32 [1, 1, 1] instead of "logits";
//   decoder_joint_noencproj (B3+B1) with "encoder_proj" f32 [1, 1, 640] instead of "encoder"
//   joint_noencproj_batched  "encoder_proj" f32 [1, K, 640], "decoder" f32 [1, H, 1]
//                 → "logits" [1, K, 1, D] (f32 or f16)
//
// Encoder variants for the pipeline's edge cases: a fixed frame count T (0 included), no cache
// outputs, and "encoded" left out, of rank 2 or of int32. Fused-model variants for the greedy
// decode: no "c_out", a failure from the n-th emission on, open frames that emit up to the frame
// limit, and a blank that grows with the emissions.
//
// How they decide: each encoder frame scores its scripted token 1 and the blank 0.5, or the blank
// 3 on a frame without a token; the script is the one of the last level whose threshold the mean
// of "mel" exceeds (zeros: all frames blank unless a level lies below 0). The joint adds the
// encoder frame and a penalty on the decoder's own last token, so each scripted token is emitted
// once. Logits have D values; ids past the blank are never scripted.
namespace testsupport {

// A script entry for a frame without a scripted token whose blank scores
// MultilingualStandIn::openFrameBlank: the fused models then emit the lowest id that is not their
// last token, alternating 0 and 1, until the blank wins or the frame's limit ends it.
inline constexpr std::int64_t kMultilingualOpenFrame = -2;

struct MultilingualLevel {
  float above = 0;
  // One entry per encoder frame: a token id, -1 for a blank frame, or kMultilingualOpenFrame.
  // Frames past it are blank.
  std::vector<std::int64_t> script;
};

// How the stand-in encoder gives "encoded": [1, D, T] float32, not at all, flattened to [D × T], or
// as int32.
enum class EncodedForm { float32, missing, flat, int32 };

struct MultilingualStandIn {
  std::int64_t melFeatures = 8;
  std::int64_t chunkMelFrames = 16;
  std::int64_t totalMelFrames = 25;
  std::int64_t preEncodeCache = 9;
  std::int64_t vocabSize = 12;  // also the blank id
  std::int64_t encoderDim = 16;
  std::int64_t decoderHidden = 8;
  std::int64_t decoderLayers = 1;
  std::vector<std::int64_t> cacheChannelShape{1, 1, 2, 4};
  std::vector<std::int64_t> cacheTimeShape{1, 1, 4, 2};
  std::int64_t defaultPromptId = 2;
  std::map<std::string, std::int64_t> prompts{{"en", 0}, {"ja", 1}};
  std::vector<MultilingualLevel> levels;
  float penalty = -2;
  // The encoder keeps its two caches as model states.
  bool stateful = false;
  // The encoder also gives "encoder_proj".
  bool encoderProj = false;
  // Encoder frames per chunk in place of chunkMelFrames * 160 / 1280.
  std::optional<std::int64_t> encodedFrames;
  // The encoder gives its next caches ("cache_channel_out", "cache_time_out", "cache_len_out").
  bool cacheOutputs = true;
  EncodedForm encodedForm = EncodedForm::float32;
  // Declared shape of the batched joint's "encoder_proj"; anything but [1, K, 640] gives a joint
  // that only sums its inputs.
  std::vector<std::int64_t> batchedProjShape{1, 4, 640};
  bool batchedFloat16 = false;
  // Output name of the batched joint's logits: anything else stands for a model of another contract.
  std::string batchedOutput = "logits";
  // The encoder gives "encoder_proj" as float16.
  bool encoderProjFloat16 = false;
  // The encoder's "encoder_proj" holds only its first this many frames (fewer than "encoded").
  std::optional<std::int64_t> projectionFrames;
  // The blank's score on an open frame: below 0 the blank loses to the tokens.
  float openFrameBlank = -10;
  // The fused models add this times the emissions since the reset (their "h_in", which grows by 1
  // with every kept state) to the blank's score; so does the bare joint, which reads them from
  // element 1 of "decoder_out".
  float blankPerEmission = 0;
  // The fused models throw from this many emissions since the reset on.
  std::optional<std::int64_t> failFromEmission;
  // The fused models give "c_out".
  bool cellOutput = true;
  // Output names of the bare decoder and joint: anything else stands for a model of another
  // contract.
  std::string decoderOutput = "decoder_out";
  std::string jointOutput = "logits";
  // On every frame with a scripted token, this id scores this value (a near miss below the token's
  // 1 when the value is just under it).
  std::optional<std::pair<std::int64_t, float>> runnerUp;
  // The encoder gives only blank frames once its "cache_len" input reaches this: a stream that has
  // run for a while goes blank on speech, while a decode from fresh caches (1) still hears it.
  std::optional<std::int32_t> blankFromCacheLen;
  // Scripts the encoder plays, whatever the loudness, for the chunk whose "cache_len" input is the
  // key (1 for the first chunk from fresh caches); applied after blankFromCacheLen.
  std::map<std::int32_t, std::vector<std::int64_t>> cacheLenScripts;
  // Square float matrices every model multiplies a row of [rows, size] by, beside its network, to
  // give it a real model's compute cost; 0 adds none.
  std::int64_t encoderMatMulSize = 0;
  std::int64_t encoderMatMulRows = 1;
  std::int64_t decodeMatMulSize = 0;
  // Float weights every model adds beside its network (loaded, and read by each prediction), to
  // give the stand-ins a real model's loading cost.
  std::int64_t ballastWeights = 0;
};

// Token ids of the stand-in vocabulary (multilingualVocabulary).
inline constexpr std::int64_t kMultilingualEnTag = 10;
inline constexpr std::int64_t kMultilingualJaTag = 11;

// Encoder frames per chunk: encodedFrames when set, else chunkMelFrames * 160 / 1280.
std::int64_t multilingualFrames(const MultilingualStandIn& standIn);

// Each named after its asset stem.
ModelBuilder multilingualEncoderModel(const MultilingualStandIn& standIn);
ModelBuilder multilingualDecoderModel(const MultilingualStandIn& standIn);
ModelBuilder multilingualJointModel(const MultilingualStandIn& standIn);
ModelBuilder multilingualDecoderJointModel(const MultilingualStandIn& standIn);
ModelBuilder multilingualDecoderJointArgmaxModel(const MultilingualStandIn& standIn);
ModelBuilder multilingualDecoderJointNoEncProjModel(const MultilingualStandIn& standIn);
ModelBuilder multilingualBatchedJointModel(const MultilingualStandIn& standIn);

// The "metadata.json" of the stand-in, with "<en>" and "<ja>" as language tags.
std::string multilingualMetadata(const MultilingualStandIn& standIn);
// The "tokenizer.json": pieces 0 to 9 ("▁hello", "▁world", ...), "<en>" 10, "<ja>" 11, "<blank>" 12.
std::string multilingualVocabulary();

enum class MultilingualAsset {
  encoder,
  decoder,
  joint,
  decoderJoint,
  decoderJointArgmax,
  decoderJointNoEncProj,
  jointNoEncProjBatched,
};
enum class BundleForm { compiled, package, both };

// "<stem>" of an asset ("decoder_joint_argmax").
std::string multilingualStem(MultilingualAsset asset);
ModelBuilder multilingualModel(MultilingualAsset asset, const MultilingualStandIn& standIn);

// Writes a model folder: "metadata.json", "tokenizer.json" and each asset in its form
// ("<stem>.mlmodelc", "<stem>.mlpackage" or both). Returns `folder`.
std::filesystem::path writeMultilingualModelFolder(const std::filesystem::path& folder,
                                                   const MultilingualStandIn& standIn,
                                                   const std::map<MultilingualAsset, BundleForm>& assets);

}  // namespace testsupport
