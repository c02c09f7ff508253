#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "speech/ASR/Canary/CanaryLanguage.h"
#include "speech/VAD/VadSegmentationConfig.h"

// The fixed numbers of the Canary model and of its 15 s windows, the builder of its ten-token task
// prompt, and the voice-activity preset of its pause-based recognition. Constants and pure
// functions; safe from any thread.
//
//   auto prompt = CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::english, true);
//   CanaryManager translator(models, prompt);
namespace tesselaudio::CanaryConfig {

inline constexpr int sampleRate = 16000;
// One window, 15 s: the fixed length of the preprocessor's input.
inline constexpr int maxSamples = 240000;
// Successive windows of long audio overlap by 3 s, so they start 192,000 samples apart.
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr int chunkOverlapSamples = 48000;
inline constexpr int melDim = 128;
inline constexpr int melFrames = 1501;
inline constexpr int encoderHidden = 1024;
// Encoder frames of one full window, and the length of the decoder's encoder inputs.
inline constexpr int encoderFrames = 188;
// The decoder's sequence length when the decoder model declares none.
inline constexpr int maxDecoderSteps = 128;
inline constexpr int vocabSize = 16384;
inline constexpr int eosId = 3;
inline constexpr int padId = 2;
inline constexpr int bosId = 4;
inline constexpr int promptSourceLangIndex = 4;
inline constexpr int promptTargetLangIndex = 5;
// English speech written as English text with punctuation and capitals.
inline constexpr std::array<std::int32_t, 10> promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};

// The ten-token prompt for speech in `source` written in `target`, punctuated and capitalised when
// `pnc`: 16053, 7, 4, 16, source, target, 5 (pnc) or 6, 9, 11, 13.
// Throws ASRError::processingFailed("canary-1b-v2 only supports translation to or from English;
// <source>→<target> is not a trained task") unless the target or the source is English or both
// are the same language.
std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc);

// Segmentation that keeps speech whole however long it runs (the recogniser windows long speech
// itself), with speech separated by at least `minSilence` seconds of silence.
// Throws platform::InvalidArgumentError for a negative, infinite or NaN `minSilence`.
VadSegmentationConfig vadSegmentation(double minSilence);

}  // namespace tesselaudio::CanaryConfig
