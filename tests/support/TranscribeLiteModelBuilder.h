#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ModelBuilder.h"

// Stand-ins for the Transcribe Lite models, built in code with the real inputs and outputs:
//   "lite_encoder_w48"   "mel" f32 [1, 128, 4800], "enc_len" i32 [1] → "states" [1, 1280, 600]
//                        whose every channel holds the window-local frame index f (or "enc_len")
//   "lite_ctc_head_w48"  "states" f32 [1, 1280, 600], "enc_len" i32 [1] → "token_ids" i32
//                        [1, 1, 1200]: positions 2f and 2f + 1 hold channel 0 of frame f (or
//                        every position "enc_len")
// With the vocabulary of transcribeLiteTokens() each word of a transcription is "t<f>": the
// encoder output frame that the windowing kept for it, or the window's "enc_len".
namespace testsupport {

struct TranscribeLiteStandIns {
  enum class Values {
    frameIndex,  // the window-local frame index
    encLen,      // the model's "enc_len" input
  };
  Values states = Values::frameIndex;
  Values tokenIds = Values::frameIndex;
  ElementType statesType = ElementType::float32;
  // Output names; another name stands for a model that leaves the output out.
  std::string statesName = "states";
  std::string tokenIdsName = "token_ids";
  // Smaller shapes stand for outputs that would be read past.
  std::vector<std::int64_t> statesShape = {1, 1280, 600};
  std::int64_t tokenPositions = 1200;
};

// "▁t0" … "▁t23861": the 23,862 tokens of the vocabulary.
std::vector<std::string> transcribeLiteTokens();

ModelBuilder transcribeLiteEncoder(const TranscribeLiteStandIns& options = {});
ModelBuilder transcribeLiteCtcHead(const TranscribeLiteStandIns& options = {});

// `values` as raw little-endian float32 into `file`.
void writeFloatTable(const std::filesystem::path& file, const std::vector<float>& values);

// Writes a repository folder: both models as compiled bundles under "coreml/", and under
// "assets/" the vocabulary (a JSON array of transcribeLiteTokens()) and the two mel tables.
void writeTranscribeLiteFolder(const std::filesystem::path& folder, const std::vector<float>& melWindow,
                               const std::vector<float>& melFilterbank, const TranscribeLiteStandIns& options = {});

}  // namespace testsupport
