/*
 * Runs a stateful model on fixed-size chunks. The constructor checks the model's inputs and
 * outputs and records its state tensors. enhance() buffers samples and runs whole calls, each
 * call's state outputs becoming the next call's inputs. emit() drops a clip's first 256 output
 * samples to cancel the model's lag, and flush() zero-pads to push the tail out. A
 * first-in-first-out slot, handed directly from the releasing caller to the oldest waiter,
 * serializes the public operations without holding the mutex during predictions; any failure
 * during model work drops the clip through clearClip().
 */
#include "speech/Enhancement/LocalVQE/LocalVqeStream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureDescription.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Shared/ModelInputShapes.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

// The header's initial leadingSamplesToDrop_ is the same 256; clearClip() restores it from this
// constant.
constexpr std::int64_t kOutputDelaySamples = 256;
constexpr const char* kStateInputPrefix = "in_";
constexpr const char* kStateOutputPrefix = "out_";

// An empty shape gives 1 and any open (0) axis gives 0, so this is used on shapes whose open axes
// are already filled.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (std::int64_t dimension : shape) count *= dimension;
  return count;
}

// The multi-array constraint of an input, or null when the input is missing or not a multi-array.
const platform::MLMultiArrayConstraint* multiArrayInput(const platform::MLModelDescription& description,
                                                        const std::string& name) {
  const auto found = description.inputDescriptionsByName.find(name);
  if (found == description.inputDescriptionsByName.end() || !found->second.multiArrayConstraint) return nullptr;
  // Points into the model's description, which outlives the constructor that reads it.
  return &*found->second.multiArrayConstraint;
}

// The array of a feature value, or null when there is no value or it is no multi-array.
const platform::MLMultiArray* arrayOf(const std::shared_ptr<const platform::MLFeatureValue>& value) {
  return value ? value->multiArrayValue().get() : nullptr;
}

}  // namespace

// Holds the operation slot for one public operation and hands it on when it goes away.
class LocalVqeStream::OperationSlot {
 public:
  OperationSlot(LocalVqeStream& stream, const std::stop_token& stop) : stream_(stream) {
    // If this throws CancellationError, the object is never constructed and its destructor never
    // releases a slot it did not get.
    stream_.acquireOperation(stop);
  }
  // Runs on every exit, exceptions included, so a failing operation still passes the slot on.
  ~OperationSlot() { stream_.releaseOperation(); }
  OperationSlot(const OperationSlot&) = delete;
  OperationSlot& operator=(const OperationSlot&) = delete;

 private:
  LocalVqeStream& stream_;
};

// The inputs of one call: "mic", "ref" and the current states, by reference (no copy, no map).
class LocalVqeStream::CallInputs : public platform::MLFeatureProvider {
 public:
  // Only lives for the duration of one prediction inside runCall and reads the stream's current
  // arrays through the reference.
  explicit CallInputs(const LocalVqeStream& stream) : stream_(stream) {}

  std::set<std::string> featureNames() const override {
    std::set<std::string> names = {"mic", "ref"};
    // states_ has one entry per state name whenever a prediction runs, because runCall fills it
    // first, so this walks every state input.
    for (std::size_t k = 0; k < stream_.states_.size(); ++k) names.insert(stream_.stateInputs_[k]);
    return names;
  }

  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
    // Hands out the stream's shared values directly; the samples were copied into their arrays
    // just before the prediction.
    if (featureName == "mic") return stream_.micValue_;
    if (featureName == "ref") return stream_.refValue_;
    for (std::size_t k = 0; k < stream_.states_.size(); ++k) {
      if (featureName == stream_.stateInputs_[k]) return stream_.states_[k];
    }
    // Unknown names get null.
    return nullptr;
  }

 private:
  const LocalVqeStream& stream_;
};

LocalVqeStream::LocalVqeStream(std::shared_ptr<const platform::MLModel> model, int samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
  assert(model_ != nullptr && samplesPerCall_ > 0);
  const auto& description = model_->modelDescription();

  const auto* mic = multiArrayInput(description, "mic");
  const auto* ref = multiArrayInput(description, "ref");
  // Both are looked up as multi-arrays, so an input with either name but another type also fails
  // here.
  if (mic == nullptr || ref == nullptr) throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
  // Open axes (read 0) take the samples of a call.
  const std::vector<std::int64_t> shape = shapeHolding(mic->shape, samplesPerCall_);
  // consumed must equal samplesPerCall so that runCall's memcpy of exactly samplesPerCall floats
  // fills the array; ref is compared on the raw constraint shape, open axes included.
  const std::int64_t consumed = elementCount(shape);
  if (consumed != samplesPerCall_ || ref->shape != mic->shape) {
    throw LocalVqeError::modelLoadingFailed(
        fmt::format("model consumes {} samples per call, expected {}", consumed, samplesPerCall_));
  }
  // Allocated once and reused by every call; the feature values wrap these same arrays, so each
  // call costs two copies and no allocation.
  micInput_ = std::make_shared<platform::MLMultiArray>(shape, platform::MLMultiArrayDataType::float32);
  refInput_ = std::make_shared<platform::MLMultiArray>(shape, platform::MLMultiArrayDataType::float32);
  micValue_ = std::make_shared<const platform::MLFeatureValue>(micInput_);
  refValue_ = std::make_shared<const platform::MLFeatureValue>(refInput_);

  // The description's map is ordered by name, so the states come out sorted.
  for (const auto& [name, input] : description.inputDescriptionsByName) {
    // Inputs named "in_" that are not multi-arrays are skipped rather than rejected.
    if (!name.starts_with(kStateInputPrefix) || !input.multiArrayConstraint) continue;
    // For example "in_h0" gives state "h0", whose output must be "out_h0".
    const std::string state = name.substr(std::strlen(kStateInputPrefix));
    if (!description.outputDescriptionsByName.contains(kStateOutputPrefix + state)) {
      throw LocalVqeError::modelLoadingFailed(fmt::format("state '{}' has no matching output", state));
    }
    auto shape = input.multiArrayConstraint->shape;
    // The stream runs at batch 1: an open batch axis (read 0) of an export's dynamic batch takes it.
    if (!shape.empty() && shape[0] == 0) shape[0] = 1;
    // A state carries the same values from call to call: another open axis has no size to keep.
    if (hasOpenAxis(shape)) {
      throw LocalVqeError::modelLoadingFailed(fmt::format("state '{}' leaves an axis open", state));
    }
    // The four vectors grow together, so index k refers to the same state in each.
    stateNames_.push_back(state);
    stateShapes_.push_back(shape);
    stateInputs_.push_back(name);
    stateOutputs_.push_back(kStateOutputPrefix + state);
  }
  if (stateNames_.empty()) throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
  // States exist from construction on; after clearClip() they are empty and runCall rebuilds them
  // lazily.
  makeZeroStates();
}

LocalVqeStream::~LocalVqeStream() = default;

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                           std::stop_token stop) {
  // Checked before the slot is taken, so a mismatch neither waits nor alters the clip.
  if (mic.size() != reference.size()) throw LocalVqeError::lengthMismatch(mic.size(), reference.size());
  OperationSlot slot(*this, stop);
  // A stop that arrives during the hand-over still throws before any sample is taken in, leaving
  // the clip as it was.
  platform::CancellationError::throwIfRequested(stop);
  try {
    return enhanceExclusive(mic, reference, stop);
  } catch (...) {
    clearClip();
    throw;
  }
}

std::vector<float> LocalVqeStream::flush(std::stop_token stop) {
  OperationSlot slot(*this, stop);
  platform::CancellationError::throwIfRequested(stop);
  try {
    return flushExclusive(stop);
  } catch (...) {
    clearClip();
    throw;
  }
}

void LocalVqeStream::reset(std::stop_token stop) {
  OperationSlot slot(*this, stop);
  platform::CancellationError::throwIfRequested(stop);
  // Dropping the clip is the same reset that flush and failures use.
  clearClip();
}

std::size_t LocalVqeStream::waitingCallers() const {
  // The lock is needed because the waiter list is changed by other threads under mutex_.
  std::scoped_lock lock(mutex_);
  return operationWaiters_.size();
}

void LocalVqeStream::acquireOperation(const std::stop_token& stop) {
  // A stop already requested fails before any locking or queuing.
  platform::CancellationError::throwIfRequested(stop);
  std::unique_lock lock(mutex_);
  // Fast path: a free slot is taken without queuing.
  if (!operationInProgress_) {
    operationInProgress_ = true;
    return;
  }
  // The waiter lives on this stack; releaseOperation flags it and unlinks it under the mutex, so
  // the list never holds it after this function returns.
  OperationWaiter waiter;
  operationWaiters_.push_back(&waiter);
  // The wait returns true once handed over, even if stop was also requested; the caller then
  // proceeds, and its next stop check releases the slot, which passes it on.
  if (handedOver_.wait(lock, stop, [&] { return waiter.handedOver; })) return;
  // Stopped while still queued: only this caller leaves; the slot was never ours.
  operationWaiters_.remove(&waiter);
  throw platform::CancellationError();
}

void LocalVqeStream::releaseOperation() {
  {
    std::scoped_lock lock(mutex_);
    // With nobody waiting, the slot becomes free.
    if (operationWaiters_.empty()) {
      operationInProgress_ = false;
      return;
    }
    // The slot stays taken and passes to the longest waiting caller.
    operationWaiters_.front()->handedOver = true;
    operationWaiters_.pop_front();
  }
  // Notifying after unlocking lets woken threads take the mutex at once; all of them wake, but
  // only the flagged one's predicate holds.
  handedOver_.notify_all();
}

std::vector<float> LocalVqeStream::enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                                    const std::stop_token& stop) {
  // Counted before the calls run; if one of them fails, clearClip() zeroes the count anyway.
  samplesIn_ += static_cast<std::int64_t>(mic.size());
  if (pendingMic_.empty()) {
    // Nothing held back: whole calls run straight from the caller's samples and only the rest is
    // buffered, so a caller feeding whole calls copies nothing into the buffers.
    const std::size_t call = static_cast<std::size_t>(samplesPerCall_);
    // Example: 1000 samples at 256 per call gives 3 calls read straight from the caller's memory
    // and 232 samples buffered.
    const std::size_t calls = mic.size() / call;
    std::vector<float> output;
    output.reserve(calls * call);
    for (std::size_t k = 0; k < calls; ++k) runCall(mic.data() + k * call, reference.data() + k * call, output, stop);
    pendingMic_.assign(mic.begin() + static_cast<std::ptrdiff_t>(calls * call), mic.end());
    pendingRef_.assign(reference.begin() + static_cast<std::ptrdiff_t>(calls * call), reference.end());
    return emit(std::move(output));
  }
  // With samples already held back, everything is appended so that calls stay aligned to the
  // buffered prefix.
  pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
  pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
  return emit(runPendingCalls(stop));
}

std::vector<float> LocalVqeStream::flushExclusive(const std::stop_token& stop) {
  // owed below 1 means clip start or all output already returned; the stream is still cleared so
  // it ends at clip start.
  const std::int64_t owed = samplesIn_ - samplesOut_;
  if (owed < 1) {
    clearClip();
    return {};
  }
  // Enough zeros to push the last real sample out past the model's lag, in whole calls.
  const std::size_t call = static_cast<std::size_t>(samplesPerCall_);
  // Example: 232 pending + 256 = 488, rounded up to 512, which is two calls at 256; at 4096 per
  // call, 1000 pending gives 1256, rounded up to one call of 4096.
  const std::size_t needed = pendingMic_.size() + static_cast<std::size_t>(kOutputDelaySamples);
  const std::size_t target = (needed + call - 1) / call * call;
  pendingMic_.resize(target, 0.0f);
  pendingRef_.resize(target, 0.0f);
  auto output = emit(runPendingCalls(stop));
  // The padding yields output past the clip's end; trimming to owed makes the clip's output as
  // long as its input.
  if (static_cast<std::int64_t>(output.size()) > owed) output.resize(static_cast<std::size_t>(owed));
  // Clearing after success starts the next clip from zero states with 256 samples to drop again.
  clearClip();
  return output;
}

std::vector<float> LocalVqeStream::runPendingCalls(const std::stop_token& stop) {
  const std::size_t call = static_cast<std::size_t>(samplesPerCall_);
  // Only whole calls run; fewer than samplesPerCall samples stay buffered for the next enhance or
  // flush.
  const std::size_t calls = pendingMic_.size() / call;
  std::vector<float> output;
  output.reserve(calls * call);
  for (std::size_t k = 0; k < calls; ++k) {
    runCall(pendingMic_.data() + k * call, pendingRef_.data() + k * call, output, stop);
  }
  // The buffers are only touched when something was consumed.
  if (calls > 0) {
    const auto consumed = static_cast<std::ptrdiff_t>(calls * call);
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + consumed);
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + consumed);
  }
  return output;
}

void LocalVqeStream::runCall(const float* mic, const float* reference, std::vector<float>& output,
                             const std::stop_token& stop) {
  // Checked before each call, so a stop between calls aborts with the clip dropped by the caller's
  // handler.
  platform::CancellationError::throwIfRequested(stop);
  // Empty states mark clip start, so the first call of each clip starts from fresh zero arrays.
  if (states_.empty()) makeZeroStates();
  const std::size_t bytes = static_cast<std::size_t>(samplesPerCall_) * sizeof(float);
  std::memcpy(micInput_->dataPointer(), mic, bytes);
  std::memcpy(refInput_->dataPointer(), reference, bytes);

  std::unique_ptr<platform::MLFeatureProvider> outputs;
  try {
    platform::MLPredictionOptions options;
    options.stopToken = stop;
    // The CallInputs temporary lives until prediction() returns, the span over which its reference
    // to the stream is used.
    outputs = model_->prediction(CallInputs(*this), options);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    // A model failure while stop is requested is reported as cancellation rather than as a
    // processing failure.
    platform::CancellationError::throwIfRequested(stop);
    throw LocalVqeError::modelProcessingFailed(error.what());
  }
  // A prediction that finished after stop was requested is discarded.
  platform::CancellationError::throwIfRequested(stop);

  // If a later state is missing after earlier ones were replaced, states are partly advanced; the
  // exception path in enhance() or flush() drops the clip.
  for (std::size_t k = 0; k < stateNames_.size(); ++k) {
    auto next = outputs->featureValue(stateOutputs_[k]);
    if (arrayOf(next) == nullptr) {
      throw LocalVqeError::modelProcessingFailed(fmt::format("missing state output '{}'", stateNames_[k]));
    }
    // The model's own output array is the next state: no copy.
    states_[k] = std::move(next);
  }
  const auto enhanced = outputs->featureValue("enhanced");
  if (arrayOf(enhanced) == nullptr) throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
  appendEnhanced(enhanced.get(), output);
}

void LocalVqeStream::appendEnhanced(const platform::MLFeatureValue* enhanced, std::vector<float>& output) const {
  const platform::MLMultiArray& array = *enhanced->multiArrayValue();
  // One row of samples, read by linear index; a short row reads as far as it reaches.
  checkOutputRow(array, "enhanced", kFloatOutputTypes, outputFailure<&LocalVqeError::modelProcessingFailed>);
  const std::size_t start = output.size();
  // Never reads past the array or past one call's samples.
  const std::int64_t available = std::min<std::int64_t>(samplesPerCall_, array.count());
  // Fast path: contiguous float32 is copied in one insert.
  if (array.dataType() == platform::MLMultiArrayDataType::float32 && array.isContiguous()) {
    const auto* values = static_cast<const float*>(array.dataPointer());
    output.insert(output.end(), values, values + available);
    // A short output reads as far as it reaches; the rest of the call's samples are zeros.
    output.resize(start + static_cast<std::size_t>(samplesPerCall_), 0.0f);
    return;
  }
  // Other types or strided layouts are read one element at a time by linear index and converted to
  // float.
  output.resize(start + static_cast<std::size_t>(samplesPerCall_), 0.0f);
  for (std::int64_t i = 0; i < available; ++i) {
    output[start + static_cast<std::size_t>(i)] = array[i].floatValue();
  }
}

std::vector<float> LocalVqeStream::emit(std::vector<float> result) {
  // Example: at 256 per call, the clip's first call yields 256 samples, all dropped, leaving 0 to
  // drop; at 4096 the first call drops 256 and returns 3840.
  if (leadingSamplesToDrop_ > 0) {
    const auto dropped = std::min<std::int64_t>(static_cast<std::int64_t>(result.size()), leadingSamplesToDrop_);
    result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(dropped));
    leadingSamplesToDrop_ -= dropped;
  }
  // Counts only what callers receive, so flush's owed is input minus returned output.
  samplesOut_ += static_cast<std::int64_t>(result.size());
  return result;
}

void LocalVqeStream::makeZeroStates() {
  // Built locally and assigned at the end, so states_ changes only if every allocation succeeds.
  std::vector<std::shared_ptr<const platform::MLFeatureValue>> zeros;
  zeros.reserve(stateShapes_.size());
  for (const auto& shape : stateShapes_) {
    // New arrays are zero-filled.
    auto array = std::make_shared<platform::MLMultiArray>(shape, platform::MLMultiArrayDataType::float32);
    zeros.push_back(std::make_shared<const platform::MLFeatureValue>(std::move(array)));
  }
  states_ = std::move(zeros);
}

void LocalVqeStream::clearClip() {
  states_.clear();
  pendingMic_.clear();
  pendingRef_.clear();
  samplesIn_ = 0;
  samplesOut_ = 0;
  // Restores the lag drop so the next clip's output lines up with its input again.
  leadingSamplesToDrop_ = kOutputDelaySamples;
}

}  // namespace tesselaudio
