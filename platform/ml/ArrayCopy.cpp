/*
 * Moves element data between caller-owned MLMultiArrays, dense or strided, and the runtime's dense
 * Tensors, converting element types on the way. convertDense does each type change through a
 * two-level dispatch over storage types: it clamps values an integer destination cannot hold and
 * reports the first such index. copyRange does each strided gather and scatter in the array's own
 * type. tensorFromArray and writeTensorToArray choose between converting directly, copying strided
 * data, or both through a dense staging buffer. They turn a reported index into an MLModelError
 * naming the feature and the value.
 */
#include "platform/ml/ArrayCopy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"

namespace platform::ml {
namespace {

// IEEE binary16 storage, kept apart from the uint16 element type.
struct Half {
  // Converted only through float, by floatFromFloat16 and float16FromFloat.
  uint16_t bits;
};

// Calls f with a value of the C++ type that stores `type`, so f learns the type through decltype;
// any other element type, string included, throws.
template <class F>
void withStorageType(ElementType type, F&& f) {
  switch (type) {
    case ElementType::float16: f(Half{}); break;
    case ElementType::float32: f(float{}); break;
    case ElementType::float64: f(double{}); break;
    case ElementType::int32: f(int32_t{}); break;
    case ElementType::int64: f(int64_t{}); break;
    case ElementType::bool_: f(bool{}); break;
    case ElementType::int8: f(int8_t{}); break;
    case ElementType::uint8: f(uint8_t{}); break;
    case ElementType::int16: f(int16_t{}); break;
    case ElementType::uint16: f(uint16_t{}); break;
    case ElementType::uint32: f(uint32_t{}); break;
    case ElementType::uint64: f(uint64_t{}); break;
    default: throw MLModelError::unsupportedElementType(fmt::format("Cannot convert {} values.", ml::elementTypeName(type)));
  }
}

// Whether `value` lies inside the range of the integer type D (NaN passes and becomes 0).
template <class D, class S>
bool fitsIn(S value) {
  // Non-integer and bool destinations, and Half and bool sources, always count as fitting.
  if constexpr (!std::is_integral_v<D> || std::is_same_v<D, bool> || std::is_same_v<S, Half> || std::is_same_v<S, bool>) {
    return true;
  } else if constexpr (std::is_floating_point_v<S>) {
    // The bounds are converted to S. For int64 the maximum rounds to 2^63 in double, so that value
    // passes here and convertValue's >= test clamps it to the maximum. Example: 300.0 into uint8
    // does not fit and becomes 255.
    return std::isnan(value) || (value >= static_cast<S>(std::numeric_limits<D>::lowest()) &&
                                 value <= static_cast<S>(std::numeric_limits<D>::max()));
  } else {
    return std::in_range<D>(value);
  }
}

template <class D, class S>
D convertValue(S value) {
  // Half sources are widened to float first and then take the floating-point path.
  if constexpr (std::is_same_v<S, Half>) {
    return convertValue<D>(floatFromFloat16(value.bits));
  } else if constexpr (std::is_same_v<D, Half>) {
    return Half{float16FromFloat(static_cast<float>(value))};
  } else if constexpr (std::is_same_v<D, bool>) {
    // Any nonzero value, NaN included, becomes true.
    return value != S(0);
  } else if constexpr (std::is_integral_v<D> && std::is_floating_point_v<S>) {
    // NaN becomes 0, out-of-range values clamp to the nearest limit, and the rest truncate toward
    // zero: −3.7 into int32 gives −3.
    if (std::isnan(value)) return D(0);
    if (value <= static_cast<S>(std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
    if (value >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
    return static_cast<D>(value);
  } else if constexpr (std::is_integral_v<D> && std::is_integral_v<S> && !std::is_same_v<S, bool>) {
    // cmp_less and cmp_greater compare across signedness, so int64 −1 into uint32 clamps to 0
    // rather than wrapping.
    if (std::cmp_less(value, std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
    if (std::cmp_greater(value, std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
    return static_cast<D>(value);
  } else {
    // Left for this branch: integer or bool into floating point, and floating point between
    // widths.
    return static_cast<D>(value);
  }
}

// Moves `count` elements `stride` elements apart in the array, packed in the dense buffer: typed
// copies, since a decoder step copies frames of one float each and a sized memcpy per element is
// most of its cost.
template <class T>
void moveElements(T* element, T* packed, int64_t stride, int64_t count, bool toArray) {
  if (toArray) {
    for (int64_t i = 0; i < count; ++i) element[i * stride] = packed[i];
  } else {
    for (int64_t i = 0; i < count; ++i) packed[i] = element[i * stride];
  }
}

// Copies `count` elements, from element `start` in row-major order, between a strided array and a
// dense buffer of the array's element type. Axes of extent 1 drop out and axes that lie dense
// against the next merge, so that a slice of one frame ([1, C, 1] of a [1, C, T] array) is walked
// as one axis of C elements, with offsets carried along rather than recomputed per run.
void copyRange(const MLMultiArray& array, std::byte* dense, int64_t start, int64_t count, bool toArray) {
  if (count <= 0) return;
  const auto size = static_cast<int64_t>(elementSize(array.dataType()));
  auto* base = static_cast<std::byte*>(array.dataPointer());
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  // When the previous kept axis's stride equals this stride times this extent, the previous axis
  // steps over whole runs of this one, so the two merge. Example: shape [2, 3] with strides [3, 1]
  // becomes shape [6], stride [1]; [1, C, 1] of a [1, C, T] array keeps one axis of C elements
  // with stride T.
  for (size_t axis = 0; axis < array.shape().size(); ++axis) {
    const int64_t extent = array.shape()[axis];
    const int64_t stride = array.strides()[axis];
    if (extent == 1) continue;
    if (!shape.empty() && strides.back() == stride * extent) {
      shape.back() *= extent;
      strides.back() = stride;
    } else {
      shape.push_back(extent);
      strides.push_back(stride);
    }
  }
  if (shape.empty()) {  // a single element
    toArray ? std::memcpy(base, dense, static_cast<size_t>(size)) : std::memcpy(dense, base, static_cast<size_t>(size));
    return;
  }
  const size_t last = shape.size() - 1;
  std::vector<int64_t> index(shape.size());
  int64_t offset = 0;
  // Splits `start` into a row-major index over the merged axes, last axis fastest, and sums its
  // element offset; start 5 over shape [2, 3] gives index (1, 2).
  for (size_t axis = shape.size(), rest = static_cast<size_t>(start); axis-- > 0;) {
    index[axis] = static_cast<int64_t>(rest % static_cast<size_t>(shape[axis]));
    rest /= static_cast<size_t>(shape[axis]);
    offset += index[axis] * strides[axis];
  }
  const int64_t innerStride = strides[last];
  for (int64_t done = 0; done < count;) {
    // Each run ends at the end of the innermost axis or at the last requested element.
    const int64_t run = std::min(shape[last] - index[last], count - done);
    std::byte* element = base + offset * size;
    std::byte* packed = dense + done * size;
    // A unit inner stride makes the run contiguous in the array too, so one memcpy moves it;
    // otherwise elements move one by one at the element's byte size.
    if (innerStride == 1) {
      toArray ? std::memcpy(element, packed, static_cast<size_t>(run * size))
              : std::memcpy(packed, element, static_cast<size_t>(run * size));
    } else {
      switch (size) {
        case 1: moveElements(reinterpret_cast<uint8_t*>(element), reinterpret_cast<uint8_t*>(packed), innerStride, run, toArray); break;
        case 2: moveElements(reinterpret_cast<uint16_t*>(element), reinterpret_cast<uint16_t*>(packed), innerStride, run, toArray); break;
        case 4: moveElements(reinterpret_cast<uint32_t*>(element), reinterpret_cast<uint32_t*>(packed), innerStride, run, toArray); break;
        default: moveElements(reinterpret_cast<uint64_t*>(element), reinterpret_cast<uint64_t*>(packed), innerStride, run, toArray); break;
      }
    }
    done += run;
    index[last] += run;
    offset += run * innerStride;
    // Carries overflowed axes outward, removing each reset axis's offset and stepping the next
    // one. Axis 0 never resets, because the loop stops once count elements are done.
    for (size_t axis = last; axis > 0 && index[axis] == shape[axis]; --axis) {
      offset -= index[axis] * strides[axis];
      index[axis] = 0;
      ++index[axis - 1];
      offset += strides[axis - 1];
    }
  }
}

}  // namespace

// Array types without a listed case read as float32.
ElementType elementTypeFor(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return ElementType::float16;
    case MLMultiArrayDataType::float64: return ElementType::float64;
    case MLMultiArrayDataType::int32: return ElementType::int32;
    default: return ElementType::float32;
  }
}

MLMultiArrayDataType arrayTypeFor(ElementType type) {
  switch (type) {
    case ElementType::float16: return MLMultiArrayDataType::float16;
    case ElementType::float32: return MLMultiArrayDataType::float32;
    case ElementType::float64: return MLMultiArrayDataType::float64;
    default: return MLMultiArrayDataType::int32;
  }
}

int64_t convertDense(const void* source, ElementType from, void* destination, ElementType to, int64_t count) {
  // An empty range returns before any dispatch; an equal type is a raw copy with no range check.
  if (count == 0) return -1;
  if (from == to) {
    std::memcpy(destination, source, static_cast<size_t>(count) * ml::elementByteSize(from));
    return -1;
  }
  int64_t outside = -1;
  // One instantiation per pair of storage types; every element is converted and clamped, and only
  // the first out-of-range index is kept.
  withStorageType(from, [&](auto s) {
    using S = decltype(s);
    withStorageType(to, [&](auto d) {
      using D = decltype(d);
      const S* in = static_cast<const S*>(source);
      D* out = static_cast<D*>(destination);
      for (int64_t i = 0; i < count; ++i) {
        if (outside < 0 && !fitsIn<D>(in[i])) outside = i;
        out[i] = convertValue<D>(in[i]);
      }
    });
  });
  return outside;
}

Tensor tensorFromArray(const MLMultiArray& array, ElementType target, const std::string& name) {
  Tensor tensor(target, array.shape(), Tensor::Uninitialized{});  // every element is converted or copied below
  const ElementType source = elementTypeFor(array.dataType());
  int64_t outside = -1;
  // Declared here so the error below can read the offending source value from it.
  Tensor dense;
  // A contiguous array converts straight from its memory, and a strided one of the target type
  // gathers straight into the tensor. Any other strided array gathers into a dense tensor of the
  // array's type, which is then converted.
  if (array.isContiguous()) {
    outside = convertDense(array.dataPointer(), source, tensor.bytes(), target, tensor.count());
  } else if (source == target) {
    copyRange(array, tensor.bytes(), 0, tensor.count(), false);
  } else {
    dense = Tensor(source, array.shape());
    copyRange(array, dense.bytes(), 0, tensor.count(), false);
    outside = convertDense(dense.bytes(), source, tensor.bytes(), target, tensor.count());
  }
  if (outside >= 0) {
    const double value = array.isContiguous() ? array[outside].doubleValue() : dense.doubleAt(outside);
    throw MLModelError::featureType(fmt::format("Input '{}' holds {} at element {}, outside the range of {}.", name, value,
                                                outside, elementTypeName(target)));
  }
  return tensor;
}

void writeTensorToArray(const Tensor& tensor, MLMultiArray& array, const std::string& name, const std::stop_token& stop,
                        int64_t block) {
  const ElementType destination = elementTypeFor(array.dataType());
  const bool contiguous = array.isContiguous();
  const bool converts = destination != tensor.type();
  const auto fromSize = static_cast<int64_t>(elementByteSize(tensor.type()));
  const auto toSize = static_cast<int64_t>(elementByteSize(destination));
  const int64_t total = tensor.count();
  // A block below 1 is treated as 1, so the loop always advances.
  block = std::max<int64_t>(block, 1);
  // A strided array takes each converted block through a dense one of its own type.
  Tensor staging;
  // Staging holds one block of the array's type, never more than the total.
  if (!contiguous && converts) staging = Tensor(destination, Shape{std::min(block, total)}, Tensor::Uninitialized{});
  // copyRange takes a mutable buffer for either direction; when writing to the array it only reads
  // from it.
  auto* from = const_cast<std::byte*>(tensor.bytes());
  for (int64_t start = 0; start < total; start += block) {
    // The stop is checked between blocks only, so a tensor that fits in one block is written
    // without a check.
    if (start > 0) CancellationError::throwIfRequested(stop);
    const int64_t count = std::min(block, total - start);
    std::byte* source = from + start * fromSize;
    int64_t outside = -1;
    if (contiguous) {
      outside = convertDense(source, tensor.type(), static_cast<std::byte*>(array.dataPointer()) + start * toSize,
                             destination, count);
    } else if (!converts) {
      copyRange(array, source, start, count, true);
    } else {
      outside = convertDense(source, tensor.type(), staging.bytes(), destination, count);
      // Only the elements before the out-of-range one reach the array: with a block of 4 and the
      // third element out of range, two are copied.
      copyRange(array, staging.bytes(), start, outside >= 0 ? outside : count, true);
    }
    if (outside >= 0) {
      throw MLModelError::featureType(fmt::format("Output '{}' holds {} at element {}, which does not fit {}.", name,
                                                  tensor.doubleAt(start + outside), start + outside,
                                                  elementTypeName(destination)));
    }
  }
}

}  // namespace platform::ml
