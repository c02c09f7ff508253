#pragma once

// Files the caller's three folders hold:
//   <encoder folder>/cohere_encoder.mlmodelc
//       "input_features" f32 [1, 128, 3500], "feature_length" i32 [1] → "hidden_states" [1, S, …]
//   <decoder folder>/<DecoderVariant's compiledFileName>
//       "input_id", "position_id" i32 [1, 1], "encoder_hidden_states" (as the encoder gives it),
//       "cross_attention_mask" T [1, 1, 1, S], "attention_mask" T ([1, 1, 1, L] for v3 and v2,
//       [1, 1, 1, step + 1] for v1), "k_cache_0…7" and "v_cache_0…7" T [1, 8, L, 128]
//       → "logits" (one score per vocabulary entry), "k_cache_i_out" and "v_cache_i_out"
//       (T: the declared type of "k_cache_0", float16 when it declares none; L: its cache length)
//   <vocabulary folder>/vocab.json
//       {"<decimal id>": "<piece>", …}; "<0xHH>" pieces are bytes, "<|…|>" pieces control
//       tokens, "▁" starts a word

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Cohere/CohereAsrConfig.h"
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

namespace platform {
class MLModel;
struct MLMultiArrayShapeConstraint;
}  // namespace platform

namespace tesselaudio {

// The Cohere recogniser: log-mel features, one encoder run per window of up to 35 s, then greedy
// decoding one token per decoder call with the key/value caches of the eight decoder layers held
// outside the model. Longer audio runs in 35 s windows every 30 s whose token streams are joined
// at their common run.
//
// Safe from any thread: the pipeline holds only its front end, and every call keeps its state in
// its own locals, so calls may run in parallel over one shared model set.
//
//   auto models = CoherePipeline::loadModels(encoderDir, decoderDir, vocabDir, CoherePipeline::DecoderVariant::v3);
//   CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(melConfig));
//   auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::english,
//                                         std::nullopt, 1.0f, 0);
class CoherePipeline {
 public:
  enum class DecoderVariant { v3, v2, v1 };

  // "v3", "v2" or "v1".
  static std::string_view caseName(DecoderVariant variant);
  static std::string_view compiledFileName(DecoderVariant variant);
  // True for v3 and v2: a fixed-length self-attention mask over every cache position.
  static bool usesStaticSelfMask(DecoderVariant variant);

  // A loaded model set; only loadModels makes one. Any number of transcriptions may share it.
  struct LoadedModels {
    std::shared_ptr<const platform::MLModel> encoder;
    std::shared_ptr<const platform::MLModel> decoder;
    std::map<int, std::string> vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v3;
    int cacheLength = 0;
    platform::MLMultiArrayDataType cacheDataType = platform::MLMultiArrayDataType::float16;
    platform::MLComputeUnits encoderComputeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
    platform::MLComputeUnits decoderComputeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  };

  struct TranscriptionResult {
    std::string text;
    // Generated ids, without the prompt and the end-of-sequence token.
    std::vector<int> tokenIds;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
    // Windows whose decoding ended at the step budget rather than the end-of-sequence token.
    int cappedWindows = 0;
  };

  static constexpr platform::MLComputeUnits defaultEncoderComputeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  static constexpr platform::MLComputeUnits defaultDecoderComputeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  // Frames of one encoder input, and the encoder frames they become.
  static constexpr int kMelFrames = 3500;
  static constexpr int kEncoderFrames = 438;

  // REQUIRES: `mel` makes 128 rows at 100 frames per second.
  explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

  const CohereMelSpectrogram& melExtractor() const { return *melExtractor_; }

  // Loads the encoder, the decoder of `decoderVariant` and the vocabulary from the three folders.
  // Units: the specific choice, else `computeUnits`, else CPU and Neural Engine. Logs each step.
  // Throws CohereAsrError::modelNotFound when the decoder file is missing or the vocabulary is not
  // an object of texts; decodingFailed when the decoder is not a cache-external decoder of the
  // variant; the runtime's load error (a missing encoder too); FileError and JsonCodingError when
  // vocab.json cannot be read or parsed. Nothing is kept after a failure.
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 std::optional<platform::MLComputeUnits> computeUnits = std::nullopt,
                                 std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                 std::optional<platform::MLComputeUnits> decoderComputeUnits = std::nullopt);

  // "cpu-only", "cpu-gpu", "all", "cpu-ane", or "unknown".
  static std::string_view describe(platform::MLComputeUnits units);

  // The text of the first 35 s of 16 kHz mono `audio` (a longer input is cut first, with a
  // warning, so that the rest cannot shape the features). `maxNewTokens` caps the generated tokens
  // below the cache's budget of cacheLength − 9 (a negative cap allows none); a
  // `repetitionPenalty` of 1 and a `noRepeatNgram` below 1 switch those rules off.
  // Throws CohereAsrError::invalidInput("Audio too short to extract mel features") below 160
  // samples; encodingFailed / decodingFailed for a missing model output; the runtime's errors;
  // CancellationError, with no partial transcript, when `stop` is requested before a step.
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                 float repetitionPenalty, int noRepeatNgram, std::stop_token stop = {}) const;

  // The text of audio of any length: up to 35 s as transcribe; beyond, 35 s windows every 30 s,
  // each decoded on its own and joined at their common run of tokens. Throws what transcribe
  // throws; a failing window ends the call with nothing returned.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                     float repetitionPenalty, int noRepeatNgram, std::stop_token stop = {}) const;

  // The encoder frames that carry audio: max(1, min(encoderSeqLen, ⌈featureLength × encoderFrames
  // ÷ melFrames⌉)).
  static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames = kMelFrames,
                                int encoderFrames = kEncoderFrames);

  // The steps below are the recogniser's own; they are public for its tests.

  // The largest size an input of declared `shape` allows in `dimension`: from the enumerated
  // shapes or size ranges of `shapeConstraint` when it has them, else the declared size; 0 for a
  // dimension outside the shape.
  static std::int64_t maxExtent(const std::vector<std::int64_t>& shape,
                                const platform::MLMultiArrayShapeConstraint& shapeConstraint, int dimension);
  // The cache length of a cache-external decoder of `variant` loaded from `path`.
  // Throws CohereAsrError::decodingFailed when it is not one.
  static int probeCacheLength(const platform::MLModel& decoder, DecoderVariant variant,
                              const std::filesystem::path& path);
  // The id → piece map of vocabDir/vocab.json; keys that are no decimal integer are skipped.
  static std::map<int, std::string> loadVocabulary(const std::filesystem::path& vocabDir);

  // [1, 1, 1, S] of `dtype`: 0 before min(S, encoderValid), −10000 after.
  static std::shared_ptr<platform::MLMultiArray> buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                         platform::MLMultiArrayDataType dtype);
  // Static: [1, 1, 1, length], 0 up to `step`, −10000 after; otherwise [1, 1, 1, step + 1] of 0.
  static std::shared_ptr<platform::MLMultiArray> buildSelfAttentionMask(int step, int length, bool useStatic,
                                                                        platform::MLMultiArrayDataType dtype);
  // Every element of the array as a float.
  static std::vector<float> copyLogitsFloat32(const platform::MLMultiArray& logits);
  // Divides the non-negative scores of the distinct history ids by `penalty` and multiplies the
  // negative ones; nothing for a penalty of 1 or an empty history.
  static void applyRepetitionPenalty(std::vector<float>& scores, std::span<const int> history, float penalty);
  // Sets −1e9 for every id that would repeat an n-gram of the history.
  static void applyNoRepeatNgram(std::vector<float>& scores, std::span<const int> history, int n);
  // The text of generated ids: control ids and pieces skipped, byte pieces decoded as UTF-8
  // (U+FFFD for invalid sequences), "▁" as a blank, blanks trimmed at both ends.
  static std::string convertTokensToText(std::span<const int> ids, const std::map<int, std::string>& vocabulary);
  // The byte of a "<0xHH>" piece, or none.
  static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);

 private:
  // Mel rows brought to kMelFrames frames.
  struct Features {
    std::vector<std::vector<float>> mel;
    int featureLength = 0;
  };
  struct Encoded {
    std::shared_ptr<platform::MLMultiArray> hiddenStates;
    int encoderValidFrames = 1;
  };
  struct DecodeOutput {
    std::vector<int> tokens;
    // True when the step budget, not the end-of-sequence token, ended decoding.
    bool hitBudget = false;
  };
  struct WindowResult {
    std::vector<int> tokens;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    bool hitBudget = false;
  };

  Features features(std::span<const float> audio) const;
  WindowResult transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                float repetitionPenalty, int noRepeatNgram, const std::stop_token& stop) const;
  static Encoded runEncoder(const Features& features, const platform::MLModel& encoder, const std::stop_token& stop);
  static DecodeOutput decodeCacheExternal(const Encoded& encoded, CohereAsrConfig::Language language, int cap,
                                          float repetitionPenalty, int noRepeatNgram, const LoadedModels& models,
                                          const std::stop_token& stop);

  // Constant after construction.
  const std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace tesselaudio
