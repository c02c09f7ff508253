/*
 * Implements the element type tables, shape counting with its bounds, and the building, copying
 * and reading of Tensor elements. Each new tensor goes through boundedCount and then allocate.
 * allocate charges work and memory to the prediction running on the thread and returns a shared
 * buffer whose deleter hands the charge back when the last copy is gone. Numeric buffers come from
 * the pool and string buffers from new[]. The bytes inside strings are charged as copyElements or
 * setString write them, and StringsDeleter credits them back. Copies of a Tensor, reshaped ones
 * included, share one buffer, and integerAt and doubleAt read any numeric element type as a
 * number.
 */
#include "platform/ml/Tensor.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Operators.h"
#include "platform/ml/PredictionMemory.h"

namespace platform::ml {

// undefined and any number outside the listed members give false.
bool isSupportedElementType(ElementType type) {
  switch (type) {
    case ElementType::float32:
    case ElementType::float16:
    case ElementType::float64:
    case ElementType::int32:
    case ElementType::int64:
    case ElementType::bool_:
    case ElementType::int8:
    case ElementType::uint8:
    case ElementType::int16:
    case ElementType::uint16:
    case ElementType::uint32:
    case ElementType::uint64:
    case ElementType::string:
      return true;
    default:
      return false;
  }
}

// float32, int32 and uint32 fall to the default of 4 bytes. A string element counts only its
// object here; its characters are charged separately as they are written.
size_t elementByteSize(ElementType type) {
  switch (type) {
    case ElementType::bool_:
    case ElementType::int8:
    case ElementType::uint8: return 1;
    case ElementType::float16:
    case ElementType::int16:
    case ElementType::uint16: return 2;
    case ElementType::float64:
    case ElementType::int64:
    case ElementType::uint64: return 8;
    case ElementType::string: return sizeof(std::string);
    default: return 4;
  }
}

std::string elementTypeName(ElementType type) {
  switch (type) {
    case ElementType::undefined: return "UNDEFINED";
    case ElementType::float32: return "FLOAT";
    case ElementType::uint8: return "UINT8";
    case ElementType::int8: return "INT8";
    case ElementType::uint16: return "UINT16";
    case ElementType::int16: return "INT16";
    case ElementType::int32: return "INT32";
    case ElementType::int64: return "INT64";
    case ElementType::string: return "STRING";
    case ElementType::bool_: return "BOOL";
    case ElementType::float16: return "FLOAT16";
    case ElementType::float64: return "DOUBLE";
    case ElementType::uint32: return "UINT32";
    case ElementType::uint64: return "UINT64";
  }
  // Reached only for a value that is none of the enum's members, which the switch lists one by
  // one: 16 prints as "type 16".
  return fmt::format("type {}", static_cast<int>(type));
}

int64_t shapeCount(const Shape& shape) {
  // The rank is checked before the dimensions, so every index and stride vector sized by it stays
  // within kMaxRank.
  if (static_cast<int64_t>(shape.size()) > kMaxRank) {
    throw MLModelError::invalidModel(fmt::format("A shape of rank {} is above the most of {} dimensions.", shape.size(), kMaxRank));
  }
  // Zero dimensions count as 1 in the bound: the strides of an empty tensor fit too, and a kernel
  // walking its other dimensions walks no more than kMaxVolume positions.
  int64_t count = 1;
  bool empty = false;
  for (int64_t d : shape) {
    if (d < 0) throw MLModelError::invalidModel(fmt::format("Negative dimension in shape {}.", shapeText(shape)));
    if (d == 0) {
      empty = true;
      continue;
    }
    // Dividing keeps the test itself from overflowing. For [0, 2^30, 2^11], count reaches 2^30,
    // then 2^30 > 2^40 / 2^11 = 2^29 refuses the shape even though it holds no elements.
    if (count > kMaxVolume / d) {
      throw MLModelError::invalidModel(fmt::format("Shape {} is too large: it spans more than {} positions.", shapeText(shape), kMaxVolume));
    }
    count *= d;
  }
  // Any zero dimension gives 0 elements, while a rank-0 shape [] gives 1.
  return empty ? 0 : count;
}

std::string shapeText(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

namespace {

// Bytes that string elements take beside their objects, charged to the prediction on this thread.
void chargeStringBytes(int64_t bytes) {
  // An empty string charges nothing.
  if (bytes > 0) PredictionMemory::chargeBytes(bytes, "Strings copied or written");
}

// Buffers and their shared counts come from the thread's pool: a repeated prediction reuses warm
// memory and makes no heap allocation. Each buffer hands its bytes back to the prediction that was
// charged for it.
struct PooledDeleter {
  // The block size that poolFree needs.
  size_t bytes;
  // Elements plus overhead, exactly as allocate charged them.
  int64_t charged;
  // Names the charge that PredictionMemory::charge returned, so the credit reaches the prediction
  // that paid it.
  uint64_t ticket;
  void operator()(std::byte* buffer) const noexcept {
    poolFree(buffer, bytes);
    PredictionMemory::credit(ticket, charged);
  }
};

// String bytes are charged as they are written (copyElements, setString) and handed back here.
struct StringsDeleter {
  int64_t count;
  int64_t charged;
  uint64_t ticket;
  void operator()(std::string* strings) const noexcept {
    int64_t held = charged;
    // String sizes are summed before delete[] frees them, and the credit covers these bytes
    // together with the allocation's charge.
    for (int64_t i = 0; i < count; ++i) held += static_cast<int64_t>(strings[i].size());
    delete[] strings;
    PredictionMemory::credit(ticket, held);
  }
};

// The count of a new tensor, within the bound every tensor keeps.
int64_t boundedCount(const Shape& shape, ElementType type) {
  const int64_t count = shapeCount(shape);
  // Both bounds apply. float64 elements are 8 bytes, so 2^27 of them already fill kMaxTensorBytes,
  // which is half of kMaxTensorElements.
  if (count > kMaxTensorElements || count > kMaxTensorBytes / static_cast<int64_t>(elementByteSize(type))) {
    throw MLModelError::invalidModel(fmt::format("Shape {} of {} is too large (more than {} elements or {} bytes).", shapeText(shape),
                                                 elementTypeName(type), kMaxTensorElements, kMaxTensorBytes));
  }
  return count;
}

// A buffer for `count` elements, charged to the prediction running on this thread with the
// tensor's own overhead. Elements are zero when `zero` (and always for bools and strings, which must
// hold valid values). A new tensor is work of the kernel making it, however small: a loop making
// tensors looks at its stop.
std::shared_ptr<std::byte[]> allocate(const Shape& shape, ElementType type, int64_t count, bool zero) {
  // At least one unit, so even an empty tensor is charged as work.
  chargeRunningWork(std::max<int64_t>(count, 1));
  // An empty tensor still asks for one byte.
  const size_t bytes = std::max<size_t>(static_cast<size_t>(count) * elementByteSize(type), 1);
  // Example: float32 [2, 3] is 24 bytes, with an overhead of 256 + 2 * 8 = 272, so 296 is charged.
  const int64_t overhead = kTensorOverheadBytes + static_cast<int64_t>(shape.size() * sizeof(int64_t));
  const int64_t charged = static_cast<int64_t>(bytes) + overhead;
  // The charge is made before any allocation, and the catch below credits it back if allocating
  // throws.
  const uint64_t ticket = PredictionMemory::charge(static_cast<int64_t>(bytes), shape, type, overhead);
  try {
    if (type == ElementType::string) {
      // An empty string tensor's single byte gives 1 / sizeof(std::string) = 0 strings, so
      // StringsDeleter walks none.
      const auto strings = static_cast<int64_t>(bytes / sizeof(std::string));
      // NOLINTNEXTLINE: charged above; std::string has no pool allocator
      std::shared_ptr<std::string[]> buffer(new std::string[static_cast<size_t>(strings)], StringsDeleter{strings, charged, ticket});
      // The aliasing constructor: the byte pointer shares the string array's count, so
      // StringsDeleter still runs when the last copy goes.
      return std::shared_ptr<std::byte[]>(buffer, reinterpret_cast<std::byte*>(buffer.get()));
    }
    auto* buffer = static_cast<std::byte*>(zero ? poolAllocateZeroed(bytes) : poolAllocate(bytes));
    // PoolAllocator takes the shared count's control block from the pool as well.
    return std::shared_ptr<std::byte[]>(buffer, PooledDeleter{bytes, charged, ticket}, PoolAllocator<std::byte>{});
  } catch (...) {
    // Whichever allocation throws, the charge is returned before the exception continues.
    PredictionMemory::credit(ticket, charged);
    throw;
  }
}

}  // namespace

Tensor::Tensor(ElementType type, Shape shape) : type_(type), shape_(std::move(shape)) {
  // The count is taken before allocating, so an oversized shape throws before any memory is
  // charged.
  count_ = boundedCount(shape_, type_);
  buffer_ = allocate(shape_, type_, count_, true);
}

Tensor::Tensor(ElementType type, Shape shape, Uninitialized) : type_(type), shape_(std::move(shape)) {
  count_ = boundedCount(shape_, type_);
  // Bool elements must hold 0 or 1 even before a kernel writes them.
  buffer_ = allocate(shape_, type_, count_, type == ElementType::bool_);
}

void Tensor::copyElements(const Tensor& source, int64_t sourceOffset, int64_t offset, int64_t count) {
  assert(source.type() == type_ && sourceOffset + count <= source.count() && offset + count <= count_);
  // A copy of zero elements still charges one unit of work.
  chargeRunningWork(std::max<int64_t>(count, 1));
  if (count <= 0) return;
  if (type_ == ElementType::string) {
    const std::string* from = source.data<std::string>() + sourceOffset;
    int64_t bytes = 0;
    for (int64_t i = 0; i < count; ++i) bytes += static_cast<int64_t>(from[i].size());
    // String copies cost work per byte as well as per element, and both charges come before any
    // string is copied.
    chargeRunningWork(bytes);
    chargeStringBytes(bytes);
    std::copy_n(from, count, data<std::string>() + offset);
    return;
  }
  // Offsets are in elements, scaled to bytes by the element size.
  const size_t size = elementByteSize(type_);
  std::memcpy(bytes() + static_cast<size_t>(offset) * size, source.bytes() + static_cast<size_t>(sourceOffset) * size,
              static_cast<size_t>(count) * size);
}

void Tensor::setString(int64_t index, std::string value) {
  assert(type_ == ElementType::string && index >= 0 && index < count_);
  // The charges come before the move, so a charge that throws leaves the element as it was.
  chargeRunningWork(static_cast<int64_t>(value.size()) + 1);
  chargeStringBytes(static_cast<int64_t>(value.size()));
  data<std::string>()[index] = std::move(value);
}

int64_t Tensor::stringBytes() const {
  if (type_ != ElementType::string) return 0;
  int64_t bytes = 0;
  for (int64_t i = 0; i < count_; ++i) bytes += static_cast<int64_t>(data<std::string>()[i].size());
  return bytes;
}

Tensor Tensor::reshaped(Shape shape) const {
  // Copying the Tensor shares its buffer; only the copy's count and shape change.
  Tensor result = *this;
  // A bad shape makes shapeCount throw invalidModel before the counts are compared, while a count
  // mismatch throws generic.
  result.count_ = shapeCount(shape);
  if (result.count_ != count_) {
    throw MLModelError::generic(fmt::format("Cannot reshape {} to {}.", shapeText(shape_), shapeText(shape)));
  }
  result.shape_ = std::move(shape);
  return result;
}

int64_t Tensor::integerAt(int64_t index) const {
  switch (type_) {
    case ElementType::int64: return data<int64_t>()[index];
    case ElementType::int32: return data<int32_t>()[index];
    case ElementType::bool_: return data<bool>()[index] ? 1 : 0;
    case ElementType::int8: return data<int8_t>()[index];
    case ElementType::uint8: return data<uint8_t>()[index];
    case ElementType::int16: return data<int16_t>()[index];
    case ElementType::uint16: return data<uint16_t>()[index];
    case ElementType::uint32: return data<uint32_t>()[index];
    case ElementType::uint64: {
      const uint64_t value = data<uint64_t>()[index];
      // Values above int64's largest saturate: 2^63 becomes 2^63 - 1.
      return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(value);
    }
    default: {
      // Floats and every other type go through doubleAt, which throws for strings.
      const double value = doubleAt(index);
      // The bounds stay below 2^63 (about 9.22e18), so the cast below is defined. NaN fails both
      // tests and, not being above 0, gives int64's least.
      if (!(value > -9.2e18 && value < 9.2e18)) return value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(value);
    }
  }
}

double Tensor::doubleAt(int64_t index) const {
  switch (type_) {
    case ElementType::float32: return data<float>()[index];
    case ElementType::float64: return data<double>()[index];
    // float16 is stored as its raw 16 bits and widened here.
    case ElementType::float16: return floatFromFloat16(data<uint16_t>()[index]);
    // Magnitudes above 2^53 round to the nearest double.
    case ElementType::int64: return static_cast<double>(data<int64_t>()[index]);
    case ElementType::int32: return data<int32_t>()[index];
    case ElementType::bool_: return data<bool>()[index] ? 1.0 : 0.0;
    case ElementType::int8: return data<int8_t>()[index];
    case ElementType::uint8: return data<uint8_t>()[index];
    case ElementType::int16: return data<int16_t>()[index];
    case ElementType::uint16: return data<uint16_t>()[index];
    case ElementType::uint32: return data<uint32_t>()[index];
    case ElementType::uint64: return static_cast<double>(data<uint64_t>()[index]);
    case ElementType::string: throw MLModelError::generic("A STRING tensor is given where a number belongs.");
    // undefined, and any number outside the enum, read as 0.
    default: return 0.0;
  }
}

Shape Tensor::integers() const {
  // The scratch is charged at 8 bytes per element before the vector is made.
  PredictionMemory::chargeScratchForNode(count_ * static_cast<int64_t>(sizeof(int64_t)), "the integers of a tensor");
  Shape values(static_cast<size_t>(count_));
  for (int64_t i = 0; i < count_; ++i) values[static_cast<size_t>(i)] = integerAt(i);
  return values;
}

}  // namespace platform::ml
