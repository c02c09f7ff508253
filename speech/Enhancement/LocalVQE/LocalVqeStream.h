#pragma once

// The model contract a stream checks when it is made:
//   "mic"              input   multi-array; its elements (the product of its shape) are the
//                              samples of one call
//   "ref"              input   multi-array of exactly the shape of "mic"
//   "in_<state>"       input   every multi-array input so named is a state input; at least one
//   "out_<state>"      output  for every state input; its value is the next call's state
//   "enhanced"         output  multi-array; its first samplesPerCall() values are the output
// The stream fills "mic", "ref" and the first call's zero states with 32-bit floats and supplies
// no other input. The model's output lags its input by 256 samples.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class MLModel;
class MLMultiArray;
class MLFeatureValue;
}  // namespace platform

namespace tesselaudio {

// Enhances a microphone signal against a far-end reference bit by bit, carrying the model's
// recurrent state from call to call. Stretches of any length go in; whole model calls run as soon as
// enough samples are buffered, and their output comes back with the model's 256-sample lag taken
// off, so that over one clip (the calls up to flush() or reset()) the output has exactly as many
// samples as the input and output sample i belongs to input sample i.
//
// Made by LocalVqeManager::makeStream(); shares the manager's model. Safe from any thread:
// enhance(), flush() and reset() run one at a time, callers served strictly in arrival order; a
// prediction runs with no lock held, so other streams on the same model run in parallel.
//
//   auto stream = manager.makeStream();
//   while (capturing) play(stream->enhance(micBlock, speakerBlock));
//   play(stream->flush());
class LocalVqeStream {
 public:
  ~LocalVqeStream();
  LocalVqeStream(const LocalVqeStream&) = delete;
  LocalVqeStream& operator=(const LocalVqeStream&) = delete;

  // Adds two stretches of 16 kHz samples to the clip and returns the enhanced samples that became
  // ready (possibly none). The first call of a clip starts from zero states.
  // Throws LocalVqeError::lengthMismatch when the lengths differ (nothing buffered, no wait);
  // CancellationError when `stop` is requested while waiting for the turn or right after it (the
  // clip as it was), or between model calls (the clip dropped); LocalVqeError::
  // modelProcessingFailed when a prediction fails or lacks an output (the clip dropped).
  std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference,
                             std::stop_token stop = {});

  // Ends the clip: pushes the buffered samples through with zero padding and returns the rest of
  // the clip's output, so that the clip's output is as long as its input. Nothing at clip start.
  // Afterwards the stream is at clip start. Throws as enhance() does.
  std::vector<float> flush(std::stop_token stop = {});

  // Drops the clip without output. Throws CancellationError when `stop` is requested while waiting
  // for the turn or right after it (the clip as it was).
  void reset(std::stop_token stop = {});

  // Samples one prediction consumes and produces: 256 or 4,096.
  int samplesPerCall() const { return samplesPerCall_; }
  // State tensors the model carries between calls.
  std::size_t stateCount() const { return stateNames_.size(); }
  // Callers waiting for their turn right now.
  std::size_t waitingCallers() const;

 private:
  friend class LocalVqeManager;

  // Checks the model against the contract above and allocates the input buffers.
  // Throws LocalVqeError::modelLoadingFailed: "model lacks 'mic'/'ref' inputs", "model consumes
  // <n> samples per call, expected <samplesPerCall>", "state '<name>' has no matching output",
  // "model exposes no in_*/out_* state tensors"; an allocation error unchanged.
  // REQUIRES: model is not null; samplesPerCall > 0.
  LocalVqeStream(std::shared_ptr<const platform::MLModel> model, int samplesPerCall);

  // A caller waiting for the operation slot; lives on that caller's stack.
  struct OperationWaiter {
    bool handedOver = false;
  };
  class OperationSlot;
  class CallInputs;

  void acquireOperation(const std::stop_token& stop);
  void releaseOperation();

  // The following run only while the operation slot is held.
  std::vector<float> enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                      const std::stop_token& stop);
  std::vector<float> flushExclusive(const std::stop_token& stop);
  std::vector<float> runPendingCalls(const std::stop_token& stop);
  void runCall(const float* mic, const float* reference, std::vector<float>& output, const std::stop_token& stop);
  void appendEnhanced(const platform::MLFeatureValue* enhanced, std::vector<float>& output) const;
  std::vector<float> emit(std::vector<float> result);
  void makeZeroStates();
  void clearClip();

  // Constant after construction.
  const std::shared_ptr<const platform::MLModel> model_;
  const int samplesPerCall_;
  std::vector<std::string> stateNames_;  // ascending
  // For each state name, in the same order: its shape, "in_" + name and "out_" + name.
  std::vector<std::vector<std::int64_t>> stateShapes_;
  std::vector<std::string> stateInputs_;
  std::vector<std::string> stateOutputs_;
  std::shared_ptr<platform::MLMultiArray> micInput_;
  std::shared_ptr<platform::MLMultiArray> refInput_;
  std::shared_ptr<const platform::MLFeatureValue> micValue_;  // wraps micInput_
  std::shared_ptr<const platform::MLFeatureValue> refValue_;  // wraps refInput_

  // Touched only by the holder of the operation slot (the slot's hand-over orders the accesses).
  // The current state per state name, in stateNames_ order; empty at clip start.
  std::vector<std::shared_ptr<const platform::MLFeatureValue>> states_;
  std::vector<float> pendingMic_;
  std::vector<float> pendingRef_;
  std::int64_t leadingSamplesToDrop_ = 256;
  std::int64_t samplesIn_ = 0;
  std::int64_t samplesOut_ = 0;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable_any handedOver_;
  bool operationInProgress_ = false;
  std::list<OperationWaiter*> operationWaiters_;  // first in, first served
};

}  // namespace tesselaudio
