#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/ml/MLMultiArray.h"

// Checks of a model output before an engine reads it. What a network returns is untrusted: a read
// names the element types it accepts and, per axis, the least extent it indexes (batch 1, the
// frames and widths it reads), and an output that falls short fails with the engine's own
// processing error naming the output and the shape found. Plain functions of the calling thread.
namespace tesselaudio {

// The element types of an output read as floats whatever their width.
inline constexpr std::initializer_list<platform::MLMultiArrayDataType> kFloatOutputTypes = {
    platform::MLMultiArrayDataType::float32, platform::MLMultiArrayDataType::float16,
    platform::MLMultiArrayDataType::float64};

// Throws the calling engine's processing error with `message`; never returns.
using OutputFailure = void (*)(const std::string& message);

// The OutputFailure of an error factory: outputFailure<&ASRError::processingFailed>.
template <auto makeError>
[[noreturn]] void outputFailure(const std::string& message) {
  throw makeError(message);
}

// Throws through `fail` unless `array` has one of `dataTypes`, exactly atLeast.size() axes and
// every extent at least the matching entry of `atLeast`.
// Message: Model output "<name>" is <type> [d0, d1, ...]; the read needs <types> of at least [...].
void checkOutputShape(const platform::MLMultiArray& array, std::string_view name,
                      std::initializer_list<platform::MLMultiArrayDataType> dataTypes,
                      std::initializer_list<std::int64_t> atLeast, OutputFailure fail);

// checkOutputShape for a read that takes more than one layout (say [1, T] or [T]): throws through
// `fail` unless `array` has one of `dataTypes` and meets one of `layouts` as checkOutputShape would.
// Message: Model output "<name>" is <type> [...]; the read needs <types> of at least [...] or [...].
void checkOutputLayouts(const platform::MLMultiArray& array, std::string_view name,
                        std::initializer_list<platform::MLMultiArrayDataType> dataTypes,
                        std::initializer_list<std::initializer_list<std::int64_t>> layouts, OutputFailure fail);

// Throws through `fail` unless `array` has at least one axis and one entry on axis 0, for reads of
// batch entry 0 of an output whose other axes the reader checks itself.
void checkOutputBatch(const platform::MLMultiArray& array, std::string_view name, OutputFailure fail);

// Throws through `fail` unless `array` holds at least `count` elements, for reads by linear index.
void checkOutputElements(const platform::MLMultiArray& array, std::string_view name, std::int64_t count,
                         OutputFailure fail);

}  // namespace tesselaudio
