#pragma once

#include <string_view>

namespace tesselaudio {

// The fixed constants of the Nemotron 3.5 Transcribe Lite recogniser: its mel front end, the
// windows of the encoder and the CTC head, the vocabulary and the speaker labelling. Plain
// constants; safe from any thread.
namespace NemotronTranscribeLiteConfig {

inline constexpr int sampleRate = 16000;
// Samples between mel frames (10 ms).
inline constexpr int hopLength = 160;
inline constexpr int nFFT = 512;
// Analysis window in samples; also the length of the mel window table.
inline constexpr int winLength = 400;
inline constexpr int nMels = 128;
// Mel frames per encoder frame.
inline constexpr int stack = 8;
// Mel frames one encoder window keeps (40 s), and its context on each side (4 s).
inline constexpr int coreMelFrames = 4000;
inline constexpr int contextMelFrames = 400;
// The fixed mel length of the encoder input.
inline constexpr int windowMelFrames = 4800;
// Encoder frames one CTC window keeps, and its context on each side.
inline constexpr int coreEncoderFrames = 500;
inline constexpr int contextEncoderFrames = 50;
// The fixed frame count of the CTC head input and of the encoder output.
inline constexpr int windowEncoderFrames = 600;
inline constexpr int encoderChannels = 1280;
inline constexpr double encoderFrameSeconds = 0.08;
// The head emits two token positions per encoder frame.
inline constexpr double ctcFrameSeconds = 0.04;
// Equal to the vocabulary size, so no token carries it.
inline constexpr int blankId = 23862;
// "▁" (U+2581) in UTF-8: the front of a token that begins a word.
inline constexpr std::string_view wordStart = "\u2581";
// A speaker counts as active above this probability.
inline constexpr float speakerActivityThreshold = 0.5f;
// A speaker active in fewer encoder frames than this over a recording is dropped (2 s).
inline constexpr int minSpeakerFrames = 25;
// Encoder frames searched on each side of a word's start for an active speaker.
inline constexpr int speakerSearchFrames = 12;

}  // namespace NemotronTranscribeLiteConfig

}  // namespace tesselaudio
