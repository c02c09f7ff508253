#pragma once

// Speaker matrices are frame-major: the value of speaker s in frame t sits at t × speakers + s.

#include <cstdint>
#include <span>
#include <vector>

#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"

namespace tesselaudio {

// The rules that turn a diarizer's 10 ms speaker probabilities into one speaker per word of the
// Transcribe Lite recogniser: average them down to encoder frames, fit them to the recogniser's
// frame count, drop speakers that are hardly ever active, and pick for each word the most
// probable active speaker near its start. Pure functions; safe from any thread.
namespace NemotronTranscribeLiteSpeakers {

// One speaker index (0 … speakers − 1) per word, in word order. Every word gets 0 when the
// diarizer gave no frames. A probability counts as active only above 0.5 (never when NaN).
// Throws ASRError::processingFailed when `probabilities` holds fewer than
// diarizerFrames × speakers values or diarizerFrames is negative.
// REQUIRES: speakers >= 1.
std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words, std::span<const float> probabilities,
                          std::int64_t diarizerFrames, std::int64_t encoderFrames, int speakers);

// ceil(frames / factor) frames, frame i holding each speaker's single-precision mean over input
// frames i × factor … min(frames, (i + 1) × factor) − 1; empty for zero frames.
// Throws ASRError::processingFailed when `matrix` holds fewer than frames × speakers values or
// frames is negative; nothing past frames × speakers is read.
// REQUIRES: speakers >= 1, factor >= 1.
std::vector<float> downsample(std::span<const float> matrix, std::int64_t frames, int speakers, int factor);

// `to` frames: zeros for an input without a whole frame, the input followed by copies of its last
// frame when it is shorter, its first `to` frames otherwise.
// REQUIRES: speakers >= 1, to >= 0.
std::vector<float> align(std::span<const float> matrix, int speakers, std::int64_t to);

// The matrix with every speaker that is above `threshold` (strictly) in fewer than `minFrames`
// frames set to 0 in all frames; unchanged without frames.
// REQUIRES: speakers >= 1.
std::vector<float> dropShortSpeakers(std::span<const float> matrix, int speakers, float threshold, int minFrames);

}  // namespace NemotronTranscribeLiteSpeakers

}  // namespace tesselaudio
