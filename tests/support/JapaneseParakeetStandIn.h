#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ParakeetModelBuilder.h"

namespace testsupport {

class HubFake;

// The Japanese Parakeet stand-in set (tdtJa: blank 3,072, two decoder layers, encoder width
// 1,024) with the window stand-ins: 80 ms blocks coded by level, class 0 the blank, duration
// class 1. It speaks the tokens of spokenTokens(), class k the k-th of them.
struct JapaneseParakeetStandIn {
  // "▁はい", "ー", "。", "▁そう", "です", "？", "<unk>".
  static const std::vector<ParakeetSpokenPiece>& spokenTokens();
  static ParakeetSpeech speech();
  static ParakeetModelSet modelSet();

  // Writes the set into `folder` (<models root>/parakeet-ja).
  static void write(const std::filesystem::path& folder);
  // Serves the set on `hub` as "TesselInference/parakeet-0.6b-ja-coreml"; with `bundlesWithoutNetwork`
  // each bundle holds coremldata.bin only, as the public hub serves Core ML bundles.
  static void publish(HubFake& hub, bool bundlesWithoutNetwork = false);
  // Removes model.onnx from every bundle in `folder`.
  static void dropNetworks(const std::filesystem::path& folder);

  // 16 kHz audio: each sentence (token texts) spoken one 80 ms block per token, each followed by
  // `gapBlocks` blocks of silence, after `leadBlocks` blocks of silence. With `tone` every block is
  // a 400 Hz tone of the same energy as the level it codes, which survives lossy encoding.
  static std::vector<float> audio(const std::vector<std::vector<std::string>>& sentences, int leadBlocks,
                                  int gapBlocks, bool tone = false);
  // The same at `sampleRate` (a multiple of 16 kHz), each sample repeated.
  static std::vector<float> upsampled(const std::vector<float>& samples, int factor);
};

}  // namespace testsupport
