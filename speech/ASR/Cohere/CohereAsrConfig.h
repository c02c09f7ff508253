#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The fixed numbers of the Cohere Transcribe model, its special tokens and its 14 languages with
// the ten-token prompt every decoding starts with. Values only; safe from any thread.
namespace tesselaudio::CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
// One window (35 s); longer input is windowed by CoherePipeline::transcribeLong.
inline constexpr int maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
// Nominal only: the pipeline reads the real cache length from the decoder.
inline constexpr int maxSeqLen = 108;
inline constexpr int numMelBins = 128;

// The front-end values of the model.
namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int pnc = 5;
inline constexpr int startOfContext = 7;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int emoUndefined = 16;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

// One of the 14 languages, with its two-letter code as raw value; compared by case.
class Language {
 public:
  enum class Case : std::uint8_t {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
  };
  using enum Case;

  constexpr Language(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }

  // The language whose code is exactly `rawValue` ("ja"; case-sensitive), or none.
  static std::optional<Language> fromRawValue(std::string_view rawValue);
  // The 14 languages in declaration order; the span refers to static storage.
  static std::span<const Language> allCases();

  std::string_view rawValue() const;
  std::string_view englishName() const;
  int tokenId() const;
  // The ten ids every decoding starts with: word boundary, start of context, start, emotion
  // undefined, the language twice, punctuation, no normalisation, no timestamps, no speakers.
  std::vector<int> promptSequence() const;

 private:
  Case value_;
};

}  // namespace tesselaudio::CohereAsrConfig
