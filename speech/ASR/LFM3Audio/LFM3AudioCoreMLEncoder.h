#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioArrays.h"
#include "speech/ASR/LFM3Audio/LFM3AudioEncoderCall.h"
#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace platform {
class MLModel;
class MLMultiArray;
struct MLPredictionOptions;
}  // namespace platform

namespace tesselaudio {

class LFM3AudioInputs;

// The LFM3 audio encoder: compiled variants ("functions") keyed by output tokens per call, run on
// planned calls with the convolution cache and attention keys and values carried from call to call.
// Every function owns its input arrays and two sets of output backings used in turn, so that no
// prediction reads and writes one buffer and no call allocates arrays. One stream at a time; not
// locked (its owner runs one transcription at a time).
//
//   LFM3AudioCoreMLEncoder encoder(models);       // {96: n96, 375: n375, 12: n12}
//   std::vector<std::uint16_t> rows = encoder.encode(mel);  // 2,048 half floats per token
//
// Model contract of every function, for n tokens per call: half-float inputs "mel" (128 × (8n + 8)),
// "m1" (4n + 4), "m2" (2n + 2), "mask" (n × (31 + n)) and the states "conv", "k", "v"; outputs
// "conv_out", "k_out", "v_out" of the state shapes and "emb" of at least n × 2,048 values.
class LFM3AudioCoreMLEncoder {
 public:
  static constexpr int kRowWidth = 2048;

  // Prepares arrays, providers and output backings for every function and starts from zero state.
  // Throws LFM3AudioError::modelNotFound("AudioEncoder functions") for no models,
  // invalidModel("missing tensor <name>") when "conv", "k" or "v" is missing, and the array errors
  // of LFM3AudioArrays.
  explicit LFM3AudioCoreMLEncoder(const std::map<int, std::shared_ptr<platform::MLModel>>& models);
  ~LFM3AudioCoreMLEncoder();
  LFM3AudioCoreMLEncoder(const LFM3AudioCoreMLEncoder&) = delete;
  LFM3AudioCoreMLEncoder& operator=(const LFM3AudioCoreMLEncoder&) = delete;

  // Back to the all-zero state, as before a stream's first call.
  void resetState();

  // Runs `calls` in order on the function for `tokensPerCall`, appending each call's real output
  // rows to `rows`. After an error `rows` keeps what was appended and the state is undefined until
  // resetState().
  // Throws LFM3AudioError::modelNotFound("AudioEncoder function n<tokensPerCall>") when there is no
  // such function; processingFailed("encoder input size <values> != <elements>") for a call that
  // does not fit the function's arrays; processingFailed naming "emb" and its shape for one that
  // holds fewer than the call's rows; invalidModel("missing tensor <name>"); prediction errors.
  void run(const std::vector<LFM3AudioEncoderCall>& calls, int tokensPerCall, std::vector<std::uint16_t>& rows);

  // The state the next call reads (the all-zero arrays after a reset, else the outputs of the last
  // call), and which of the two output sets the next call writes.
  const std::shared_ptr<platform::MLMultiArray>& conv() const { return conv_; }
  const std::shared_ptr<platform::MLMultiArray>& k() const { return k_; }
  const std::shared_ptr<platform::MLMultiArray>& v() const { return v_; }
  int flip() const { return flip_; }

  // Encodes a whole recording from zero state: the smallest function (12, the live size, only
  // when it is the only one) that covers it in one call, else calls of the largest.
  // Throws what run() throws.
  std::vector<std::uint16_t> encode(const LFM3AudioMelBuffer& mel);

 private:
  struct Function;

  std::vector<int> tokensPerCallKeys() const;

  std::map<int, std::unique_ptr<Function>> functions_;
  std::shared_ptr<platform::MLMultiArray> zeroConv_, zeroK_, zeroV_;
  std::shared_ptr<platform::MLMultiArray> conv_, k_, v_;
  int flip_ = 0;
};

}  // namespace tesselaudio
