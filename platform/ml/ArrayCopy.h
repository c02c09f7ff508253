#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/Tensor.h"

// Copies between the runtime's tensors and the caller's arrays, converting element types on the
// way. Plain functions of the calling thread.
namespace platform::ml {

ElementType elementTypeFor(MLMultiArrayDataType type);
// Integer and bool values of the network cross as int32 arrays.
MLMultiArrayDataType arrayTypeFor(ElementType type);

// Converts `count` dense elements; returns the index of the first one outside an integer
// destination type's range (it is clamped), or -1. Throws MLModelError(unsupportedElementType) for
// a type without a conversion.
int64_t convertDense(const void* source, ElementType from, void* destination, ElementType to, int64_t count);

// `array` as a tensor of `target` elements.
// Throws MLModelError(featureType) naming input `name` when an element lies outside `target`.
Tensor tensorFromArray(const MLMultiArray& array, ElementType target, const std::string& name);

// An output of gigabytes can cost a network next to nothing (a zero fill), so its copy looks at the
// stop between blocks of this many elements rather than outliving it.
inline constexpr int64_t kOutputCopyBlock = int64_t{1} << 22;

// Writes `tensor` into `array` of the same shape, dense or strided, converted to the array's type,
// `block` elements at a time. Every output and state the runtime hands back goes through here.
// Throws MLModelError(featureType) naming output `name` and the element when one does not fit the
// array's type (the elements before it are written), and CancellationError when `stop` is
// requested between blocks (the blocks before are written).
void writeTensorToArray(const Tensor& tensor, MLMultiArray& array, const std::string& name, const std::stop_token& stop,
                        int64_t block = kOutputCopyBlock);

}  // namespace platform::ml
