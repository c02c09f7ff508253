/*
 * Implements multi-array storage: checking shapes, computing dense strides, mapping indices to
 * element offsets, and reading and writing elements by type through NSNumber. An array built from
 * a shape owns zero-filled calloc memory and frees it itself. An array built on caller memory
 * keeps the given strides and calls the caller's deallocator instead. Both constructors bump a
 * shared counter before any check, so failed constructions are counted too. Element access always
 * passes through elementOffset, which checks the range, before load or store touches memory.
 */
#include "platform/ml/MLMultiArray.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"

namespace platform {
namespace {

// Relaxed ordering is enough: the count is only read as a total, never used to order other memory.
std::atomic<std::uint64_t> constructions{0};

// Product of the shape, refusing negative dimensions and products that no memory could hold.
int64_t checkedCount(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) throw MLModelError::parameters(fmt::format("Negative dimension in shape [{}].", fmt::join(shape, ", ")));
    // Dividing by 16 keeps the count well below any byte size that could overflow once it is
    // multiplied by the element size. For example, with shape [2^30, 2^30] the second step
    // compares 2^30 against about 2^29 and throws. A zero dimension skips the test, and the count
    // stays 0 from then on.
    if (d != 0 && count > std::numeric_limits<int64_t>::max() / 16 / d) {
      throw MLModelError::parameters(fmt::format("Shape [{}] is too large.", fmt::join(shape, ", ")));
    }
    count *= d;
  }
  return count;
}

// float_ and double_ share values with float32 and float64, so these four cases cover every named
// type; any other integer cast to the enum is refused.
bool isKnownType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16:
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::float64:
    case MLMultiArrayDataType::int32:
      return true;
  }
  return false;
}

}  // namespace

// The default case covers int32 and also any unnamed value.
size_t elementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
  }
}

std::vector<int64_t> MLMultiArray::denseStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // A zero dimension counts as 1, so every stride stays positive. Shape [2,3,4] gives [12,4,1],
  // and shape [2,0,4] gives [4,4,1].
  for (size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * std::max<int64_t>(shape[i - 1], 1);
  return strides;
}

std::uint64_t MLMultiArray::constructionCount() { return constructions.load(std::memory_order_relaxed); }

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
  constructions.fetch_add(1, std::memory_order_relaxed);
  if (!isKnownType(dataType)) {
    throw MLModelError::parameters(fmt::format("Unsupported multi-array data type {}.", static_cast<int>(dataType)));
  }
  count_ = checkedCount(shape_);
  strides_ = denseStrides(shape_);
  // At least one byte is requested, so a zero-element array still gets a non-null pointer that the
  // destructor can free.
  const size_t bytes = std::max<size_t>(static_cast<size_t>(count_) * elementSize(dataType_), 1);
  data_ = std::calloc(bytes, 1);
  if (data_ == nullptr) throw MLModelError::parameters(fmt::format("Cannot allocate {} bytes for a multi-array.", bytes));
  ownsData_ = true;
}

// ownsData_ stays false here. The deallocator is stored only after every check has passed, so a
// throw leaves it unstored and never called.
MLMultiArray::MLMultiArray(void* dataPointer, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
  constructions.fetch_add(1, std::memory_order_relaxed);
  if (dataPointer == nullptr) throw MLModelError::parameters("Multi-array memory is a null pointer.");
  if (!isKnownType(dataType)) {
    throw MLModelError::parameters(fmt::format("Unsupported multi-array data type {}.", static_cast<int>(dataType)));
  }
  if (strides_.size() != shape_.size()) {
    throw MLModelError::parameters(fmt::format("Strides [{}] do not match the rank of shape [{}].",
                                               fmt::join(strides_, ", "), fmt::join(shape_, ", ")));
  }
  for (int64_t s : strides_) {
    if (s < 0) throw MLModelError::parameters(fmt::format("Negative stride in [{}].", fmt::join(strides_, ", ")));
  }
  count_ = checkedCount(shape_);
  data_ = dataPointer;
  deallocator_ = std::move(deallocator);
}

MLMultiArray::~MLMultiArray() {
  if (ownsData_) {
    std::free(data_);
  } else if (deallocator_) {
    deallocator_(data_);
  }
}

// Dimensions of size 0 or 1 are never stepped over, so their strides are not compared. Shape
// [2,1,3] with strides [3,99,1] counts as contiguous.
bool MLMultiArray::isContiguous() const {
  // The dense strides from the last dimension backwards, without building them: asked on every
  // prediction's inputs and outputs.
  int64_t dense = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] > 1 && strides_[i] != dense) return false;
    dense *= std::max<int64_t>(shape_[i], 1);
  }
  return true;
}

// The range check also guards the modulo: with any zero dimension, count_ is 0 and every index
// throws first. Trace for shape [2,3] with strides [1,2] and index 4: 4%3=1 gives 2, the index
// becomes 1, and 1%2=1 gives 1, so the offset is 3.
int64_t MLMultiArray::elementOffset(int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= count_) {
    throw MLModelError::parameters(fmt::format("Index {} is outside a multi-array of {} elements.", linearIndex, count_));
  }
  int64_t offset = 0;
  for (size_t i = shape_.size(); i-- > 0;) {
    offset += (linearIndex % shape_[i]) * strides_[i];
    linearIndex /= shape_[i];
  }
  return offset;
}

int64_t MLMultiArray::elementOffset(const std::vector<int64_t>& indices) const {
  if (indices.size() != shape_.size()) {
    throw MLModelError::parameters(fmt::format("Index [{}] does not match the rank of shape [{}].",
                                               fmt::join(indices, ", "), fmt::join(shape_, ", ")));
  }
  int64_t offset = 0;
  for (size_t i = 0; i < shape_.size(); ++i) {
    if (indices[i] < 0 || indices[i] >= shape_[i]) {
      throw MLModelError::parameters(fmt::format("Index [{}] is outside shape [{}].", fmt::join(indices, ", "),
                                                 fmt::join(shape_, ", ")));
    }
    offset += indices[i] * strides_[i];
  }
  return offset;
}

// The offset is not checked here; callers pass only offsets that come from elementOffset.
NSNumber MLMultiArray::load(int64_t offset) const {
  switch (dataType_) {
    case MLMultiArrayDataType::float16: return floatFromFloat16(static_cast<const uint16_t*>(data_)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data_)[offset];
  }
  return {};
}

// Each element type takes the NSNumber converted by its own accessor; float16 goes through float
// before it is packed into 16 bits.
void MLMultiArray::store(int64_t offset, NSNumber value) {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      static_cast<uint16_t*>(data_)[offset] = float16FromFloat(value.floatValue());
      break;
    case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = value.floatValue(); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value.doubleValue(); break;
    case MLMultiArrayDataType::int32: static_cast<int32_t*>(data_)[offset] = value.int32Value(); break;
  }
}

NSNumber MLMultiArray::operator[](int64_t linearIndex) const { return load(elementOffset(linearIndex)); }
NSNumber MLMultiArray::operator[](const std::vector<int64_t>& indices) const { return load(elementOffset(indices)); }
void MLMultiArray::set(int64_t linearIndex, NSNumber value) { store(elementOffset(linearIndex), value); }
void MLMultiArray::set(const std::vector<int64_t>& indices, NSNumber value) { store(elementOffset(indices), value); }

}  // namespace platform
