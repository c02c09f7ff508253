#pragma once

// The four Canary models are driven with fixed shapes (L: the decoder's declared sequence length,
// 128 when it declares none):
//   preprocessor  "audio_signal" f32 [1, 240000], "audio_length" i32 [1]
//                 → "processed" (mel features, any shape), "processed_length" (≥ 1 element)
//   encoder       "features" (= "processed"), "features_length" i32 [1]
//                 → "encoder" [1, 1024, ≥ 188] hidden-major, "encoder_length" (optional)
//   decoder       "input_ids" i32 [1, L], "decoder_mask" f32 [1, L],
//                 "encoder_embeddings" f32 [1, 188, 1024], "encoder_mask" f32 [1, 188]
//                 → "decoder" [1, ≥ L, ≥ 1024]
//   projection    "hidden" f32 [1, 1024] → "logits" (one score per vocabulary entry)
// Outputs may be float16, float32, float64 or int32, with any strides.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/ASR/Canary/CanaryLanguage.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/ASR/Canary/CanaryPrecision.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/VAD/VadSegment.h"
#include "speech/VAD/VadSegmentationConfig.h"

namespace platform {
class MLMultiArray;
struct MLPredictionOptions;
}

namespace tesselaudio {

class VadManager;

// The Canary recogniser and translator: speech at 16 kHz in any of its 25 languages, written in
// the same language or translated to or from English as its task prompt says. One window of up to
// 15 s runs the preprocessor, the encoder and a greedy decoder loop; longer audio is recognised in
// windows overlapping by 3 s whose token streams are joined at the seams, or in windows packed
// from the speech segments a voice-activity detector finds.
//
// Safe from any thread: a call holds the recogniser for its recognition, so calls run one at a
// time; the detector-based calls release it while the detector runs. Nothing passes from one call
// to the next.
//
//   auto canary = CanaryManager::load(CanaryPrecision::int4, CanaryLanguage::german,
//                                     CanaryLanguage::english, true);
//   std::string english = canary->transcribe(samples);                  // 16 kHz mono
//   std::string atPauses = canary->transcribe(samples, vad, CanaryConfig::vadSegmentation(0.5));
class CanaryManager {
 public:
  // Samples [start, end) of a recording.
  struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const SampleRange&) const = default;
  };

  // A recogniser starting every decoder sequence with `prompt` (CanaryConfig::makePrompt).
  explicit CanaryManager(std::shared_ptr<const CanaryModels> models, std::vector<std::int32_t> prompt);
  // The same with CanaryConfig::promptEnTranscribePnc.
  explicit CanaryManager(std::shared_ptr<const CanaryModels> models);
  // The same with makePrompt(source, target, pnc); throws its error for an untrained pair.
  CanaryManager(std::shared_ptr<const CanaryModels> models, CanaryLanguage source, CanaryLanguage target, bool pnc);
  CanaryManager(const CanaryManager&) = delete;
  CanaryManager& operator=(const CanaryManager&) = delete;

  // A recogniser for English speech to punctuated English text over
  // CanaryModels::download(precision) and CanaryModels::load. Throws what those throw.
  static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, const ProgressHandler& progressHandler = {},
                                             std::stop_token stop = {});
  // The same with makePrompt(source, target, pnc), checked once the models are loaded (they are
  // released when it throws).
  static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target,
                                             bool pnc, const ProgressHandler& progressHandler = {},
                                             std::stop_token stop = {});

  const CanaryModels& models() const { return *models_; }
  const std::vector<std::int32_t>& prompt() const { return prompt_; }

  // The text of the file at `audioURL`, converted to 16 kHz mono first, as transcribe(audio).
  // Throws the converter's errors unchanged, and what transcribe(audio) throws.
  std::string transcribe(const std::filesystem::path& audioURL);

  // The text of 16 kHz mono samples: one window up to 15 s, overlapping windows beyond (with a
  // warning that the seams of a translation are unreliable).
  // Throws ASRError::processingFailed naming a model output that is missing or too small, and the
  // runtime's error when a prediction fails.
  std::string transcribe(std::span<const float> audio);

  // The texts of the windows packed from `speechSegments` (packSegments), joined with one space;
  // windows without text add nothing. Segments with a non-finite time, or empty once clamped to
  // the audio, are skipped. Throws what transcribe(audio) throws.
  std::string transcribe(std::span<const float> audio, std::span<const VadSegment> speechSegments);

  // The speech segments `vad` finds in the samples with `segmentation`, as
  // transcribe(audio, speechSegments). Throws CancellationError, returning nothing, when `stop` is
  // requested before a window; the detector's errors unchanged; what transcribe(audio) throws.
  std::string transcribe(std::span<const float> audio, VadManager& vad, const VadSegmentationConfig& segmentation,
                         std::stop_token stop = {});
  // The same for the file at `audioURL`, converted to 16 kHz mono first.
  std::string transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                         const VadSegmentationConfig& segmentation, std::stop_token stop = {});

  // The token ids of two overlapping windows joined at their longest common run (see
  // TokenStreamMerge.h).
  static std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix,
                                                     std::span<const std::int32_t> suffix, int windowTokens,
                                                     int minMatch);

  // Windows of at most `maxSamples` samples covering `ranges`: ranges are taken by start, and a
  // range joins the current window (with the pause before it) while the window then spans at most
  // `maxSamples`; otherwise it opens the next window. A range longer than `maxSamples` is a window
  // of its own. Empty ranges are skipped; a range reaching into an earlier window starts where
  // that window ends, so no sample is in two windows and none is lost.
  static std::vector<SampleRange> packSegments(std::span<const SampleRange> ranges, std::int64_t maxSamples);

 private:
  struct Features;
  struct Encoded;
  struct DecoderContext;

  std::string transcribeSegments(std::span<const float> audio, std::span<const VadSegment> speechSegments,
                                 const std::stop_token& stop);
  std::vector<std::int32_t> transcribeOverlapping(std::span<const float> audio, const std::stop_token& stop);
  // The predictions of a window end early, with CancellationError, once `stop` is stopped.
  std::vector<std::int32_t> transcribeWindow(std::span<const float> audio, const std::stop_token& stop);
  Features runPreprocessor(std::span<const float> audio, const platform::MLPredictionOptions& options);
  Encoded runEncoder(const std::shared_ptr<platform::MLMultiArray>& mel, std::int32_t melLength,
                     const platform::MLPredictionOptions& options);
  DecoderContext makeDecoderContext(const platform::MLMultiArray& encoder, std::int64_t encoderLength);
  std::vector<std::int32_t> greedyDecode(const std::shared_ptr<platform::MLMultiArray>& embeddings,
                                         const std::shared_ptr<platform::MLMultiArray>& encoderMask,
                                         const platform::MLPredictionOptions& options);
  std::string detokenize(std::span<const std::int32_t> tokens) const;
  bool isTranslation() const;
  static int declaredDecoderLength(const CanaryModels& models);

  // Constant after construction.
  const std::shared_ptr<const CanaryModels> models_;
  const std::vector<std::int32_t> prompt_;
  const int decoderLength_;
  // Held for the whole of a recognition.
  std::mutex mutex_;
};

}  // namespace tesselaudio
