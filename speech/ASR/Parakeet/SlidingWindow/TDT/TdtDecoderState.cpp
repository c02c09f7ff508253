/*
 * Holds the recurrent decoder's hidden and cell arrays, each shaped layers × 1 × kHiddenSize in
 * float32, along with the last token and the time jump. Construction zeroes both arrays. deepCopy
 * gives the copy arrays of its own, so advancing one state leaves the other untouched. update
 * swaps in the prediction's h_out and c_out arrays after each prediction.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"

#include <cassert>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "speech/Shared/MLMultiArrayExtensions.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> zeroedStateArray(int64_t decoderLayers) {
  auto array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, TdtDecoderState::kHiddenSize},
                                                  MLMultiArrayDataType::float32, true);
  // Cleared explicitly so that a fresh state starts from zero whatever the allocation held.
  resetData(*array, platform::NSNumber(0));
  return array;
}

std::shared_ptr<MLMultiArray> copyOf(const MLMultiArray& source) {
  auto copy = std::make_shared<MLMultiArray>(source.shape(), MLMultiArrayDataType::float32);
  copyData(*copy, source);
  return copy;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int64_t decoderLayers) {
  assert(decoderLayers >= 1);
  hiddenState = zeroedStateArray(decoderLayers);
  cellState = zeroedStateArray(decoderLayers);
}

TdtDecoderState TdtDecoderState::make(int64_t decoderLayers) {
  // Thrown, never fatal: a caller without memory for a state fails its one operation.
  return TdtDecoderState(decoderLayers);
}

TdtDecoderState TdtDecoderState::deepCopy(const TdtDecoderState& from) {
  TdtDecoderState copy;
  copy.hiddenState = copyOf(*from.hiddenState);
  copy.cellState = copyOf(*from.cellState);
  copy.lastToken = from.lastToken;
  copy.timeJump = from.timeJump;
  return copy;
}

void TdtDecoderState::update(const platform::MLFeatureProvider& from) {
  // An absent output keeps the current array. A different array replaces it, and because the
  // decoder's bindStateArrays compares array pointers, it then rebuilds its inputs on the next
  // prediction.
  if (auto hidden = optionalOutputArray(from, "h_out")) hiddenState = std::move(hidden);
  if (auto cell = optionalOutputArray(from, "c_out")) cellState = std::move(cell);
}

}  // namespace tesselaudio
