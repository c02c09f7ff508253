#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MemoryPool.h"

namespace platform::ml {

// Element types of the executor, numbered as in ONNX. The executor computes with float32, float16
// (widened to float32 for arithmetic), float64, the integer types, bool and string; bfloat16 and the
// complex types are refused.
enum class ElementType : int32_t {
  undefined = 0,
  float32 = 1,
  uint8 = 2,
  int8 = 3,
  uint16 = 4,
  int16 = 5,
  int32 = 6,
  int64 = 7,
  string = 8,
  bool_ = 9,
  float16 = 10,
  float64 = 11,
  uint32 = 12,
  uint64 = 13,
};

bool isSupportedElementType(ElementType type);
// Bytes per element. REQUIRES: isSupportedElementType(type).
size_t elementByteSize(ElementType type);
// The ONNX name of the type ("FLOAT", "INT64", ...).
std::string elementTypeName(ElementType type);

// A list of dimensions (or of strides, or of axes) on pool memory. It converts to and from
// std::vector<int64_t>, the type the model's multi-arrays use.
class Shape : public std::vector<int64_t, PoolAllocator<int64_t>> {
  using Base = std::vector<int64_t, PoolAllocator<int64_t>>;

 public:
  using Base::Base;
  Shape() = default;
  Shape(std::initializer_list<int64_t> dims) : Base(dims) {}
  Shape(const std::vector<int64_t>& dims) : Base(dims.begin(), dims.end()) {}  // NOLINT: same numbers
  operator std::vector<int64_t>() const { return std::vector<int64_t>(begin(), end()); }  // NOLINT

  friend bool operator==(const Shape& a, const Shape& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend bool operator==(const Shape& a, const std::vector<int64_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend auto operator<=>(const Shape& a, const Shape& b) {
    return static_cast<const Base&>(a) <=> static_cast<const Base&>(b);
  }
};


// The bounds of a run, written once and far above any published network (the largest speech and
// language networks hold tensors of some 2^26 elements, ranks up to 6, nodes of a few hundred inputs,
// strings of a few hundred bytes). A node or tensor beyond one is refused naming the quantity before
// anything is allocated or looped over for it.
//
// The most elements, and bytes, one tensor may hold, whether a file declares it or a running network
// would make it.
constexpr int64_t kMaxTensorElements = int64_t{1} << 28;
constexpr int64_t kMaxTensorBytes = int64_t{1} << 30;
// The most positions a shape may span, its zero dimensions counted as 1: what a kernel looping over
// the other dimensions of an empty tensor could walk.
constexpr int64_t kMaxVolume = int64_t{1} << 40;
// The most dimensions a shape may have: every index and stride vector is sized by it.
constexpr int64_t kMaxRank = 32;
// The most inputs one node may take (variadic Sum, Max, Concat, SequenceConstruct, a Loop's carried
// values): above the widest graphs the loader is built to take in linear time.
constexpr int64_t kMaxNodeInputs = int64_t{1} << 18;
// The most tensors one sequence may hold.
constexpr int64_t kMaxSequenceLength = int64_t{1} << 20;
// What a tensor costs the memory budget beside its elements: the object, its shared count, its
// buffer's rounding and its place in a list, some 200 bytes as measured on a sequence of 2^19
// one-element parts (and 8 bytes a dimension on top).
constexpr int64_t kTensorOverheadBytes = 256;

// Product of the dimensions; throws MLModelError(invalidModel) for negative shapes, more than
// kMaxRank dimensions or a volume above kMaxVolume.
int64_t shapeCount(const Shape& shape);
std::string shapeText(const Shape& shape);

// A dense row-major tensor. Copies share the buffer (a reshape costs nothing); kernels write only
// into tensors they made. String tensors hold std::string elements (data<std::string>()). Safe to
// read from several threads.
class Tensor {
 public:
  Tensor() = default;
  // Zero-filled. Both forms throw MLModelError(invalidModel) for a negative shape or one above
  // kMaxTensorElements / kMaxTensorBytes.
  Tensor(ElementType type, Shape shape);
  // Not filled: for kernels that write every element.
  struct Uninitialized {};
  Tensor(ElementType type, Shape shape, Uninitialized);

  ElementType type() const { return type_; }
  const Shape& shape() const { return shape_; }
  int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
  int64_t count() const { return count_; }
  size_t byteSize() const { return static_cast<size_t>(count_) * elementByteSize(type_); }
  bool empty() const { return type_ == ElementType::undefined; }

  std::byte* bytes() { return buffer_.get(); }
  const std::byte* bytes() const { return buffer_.get(); }
  template <class T>
  T* data() { return reinterpret_cast<T*>(buffer_.get()); }
  template <class T>
  const T* data() const { return reinterpret_cast<const T*>(buffer_.get()); }

  // The same elements under another shape of equal count.
  Tensor reshaped(Shape shape) const;

  // Copies `count` elements of `source` from `sourceOffset` to this tensor at `offset` (strings as
  // strings, their bytes charged to the prediction first). Charges the copy as work to the kernel
  // running on this thread, so that a loop of copies looks at its stop.
  // REQUIRES: same element type, both ranges inside their tensors.
  void copyElements(const Tensor& source, int64_t sourceOffset, int64_t offset, int64_t count);
  // Sets string element `index`, its bytes charged to the prediction first (throws MLModelError when
  // they would pass its budget). REQUIRES: a string tensor, index inside it.
  void setString(int64_t index, std::string value);
  // The bytes the string elements hold (0 for other types).
  int64_t stringBytes() const;

  // Element i as int64 (uint64 and floats beyond int64 saturate, NaN gives int64's least) or double, for shape and
  // index inputs. Throws MLModelError(generic) for a STRING tensor: a network that hands one where a
  // number belongs is refused, not read as 0.
  int64_t integerAt(int64_t index) const;
  double doubleAt(int64_t index) const;
  // All elements as int64 (shapes, axes, indices). Inside a prediction the copy is charged to its
  // memory budget until the running node ends; throws MLModelError(invalidModel) when it does not fit.
  Shape integers() const;

 private:
  ElementType type_ = ElementType::undefined;
  Shape shape_;
  int64_t count_ = 0;
  std::shared_ptr<std::byte[]> buffer_;
};

}  // namespace platform::ml
