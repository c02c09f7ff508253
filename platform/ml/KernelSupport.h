#pragma once

// Helpers shared by the operator kernels: type dispatch, broadcasting and axis arithmetic.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/ml/MLModelError.h"
#include "platform/ml/MemoryPool.h"
#include "platform/ml/Operators.h"
#include "platform/ml/PredictionMemory.h"
#include "platform/ml/Tensor.h"

namespace platform::ml {

template <class T>
constexpr ElementType elementTypeOf() {
  if constexpr (std::is_same_v<T, float>) return ElementType::float32;
  else if constexpr (std::is_same_v<T, double>) return ElementType::float64;
  else if constexpr (std::is_same_v<T, int32_t>) return ElementType::int32;
  else if constexpr (std::is_same_v<T, int64_t>) return ElementType::int64;
  else if constexpr (std::is_same_v<T, bool>) return ElementType::bool_;
  else if constexpr (std::is_same_v<T, int8_t>) return ElementType::int8;
  else if constexpr (std::is_same_v<T, uint8_t>) return ElementType::uint8;
  else if constexpr (std::is_same_v<T, int16_t>) return ElementType::int16;
  else if constexpr (std::is_same_v<T, uint16_t>) return ElementType::uint16;
  else if constexpr (std::is_same_v<T, uint32_t>) return ElementType::uint32;
  else if constexpr (std::is_same_v<T, uint64_t>) return ElementType::uint64;
  else return ElementType::undefined;
}

// Checked int64 arithmetic for every size a kernel derives from shapes, attributes or input values
// (element counts, window extents, strides, pads, block sizes, repeats, offsets). Each fails the node
// with MLModelError(generic), naming the node, its operator and `quantity`, instead of overflowing.
[[noreturn]] void failOverflow(const KernelContext& c, std::string_view quantity, int64_t a, char operation, int64_t b);

inline int64_t checkedAdd(const KernelContext& c, int64_t a, int64_t b, std::string_view quantity) {
  int64_t result;
  if (__builtin_add_overflow(a, b, &result)) failOverflow(c, quantity, a, '+', b);
  return result;
}

inline int64_t checkedSub(const KernelContext& c, int64_t a, int64_t b, std::string_view quantity) {
  int64_t result;
  if (__builtin_sub_overflow(a, b, &result)) failOverflow(c, quantity, a, '-', b);
  return result;
}

inline int64_t checkedMul(const KernelContext& c, int64_t a, int64_t b, std::string_view quantity) {
  int64_t result;
  if (__builtin_mul_overflow(a, b, &result)) failOverflow(c, quantity, a, '*', b);
  return result;
}

// The product of dims[begin, end); fails the node on a negative dimension or an overflow.
int64_t checkedProduct(const KernelContext& c, const Shape& dims, size_t begin, size_t end, std::string_view quantity);
inline int64_t checkedProduct(const KernelContext& c, const Shape& dims, std::string_view quantity) {
  return checkedProduct(c, dims, 0, dims.size(), quantity);
}

// A real number as an int64, truncated toward zero; fails the node, naming `quantity`, for NaN, an
// infinity or a value outside int64 (where a plain cast is undefined).
int64_t checkedInteger(const KernelContext& c, double v, std::string_view quantity);

// One int64 attribute list of a convolution or pooling form: `length` values (one per spatial
// dimension, two for pads), `fallback` in each when the node has none. Fails the node, naming the
// attribute, when the list has another length.
Shape windowAttribute(const KernelContext& c, std::string_view name, size_t length, int64_t fallback);

// ceil(a / b) without the overflow of (a + b - 1) / b. REQUIRES: a >= 0, b > 0.
constexpr int64_t ceilDivide(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// One spatial axis of a convolution or pooling window. placeWindow() reads `in`, `kernel`, `stride`,
// `dilation` and the pads, replaces the pads under auto_pad SAME_UPPER, SAME_LOWER or VALID, and sets
// `out`: ceil(in / stride) under SAME, else the count of windows over the padded input (rounded up
// under `ceilMode`, dropping a last window that would start in the end padding). Fails the node on a
// kernel, stride or dilation below 1, a negative pad, a window longer than the padded input or a size
// beyond int64.
struct WindowAxis {
  int64_t in = 0, kernel = 1, stride = 1, dilation = 1, padBegin = 0, padEnd = 0, out = 0;
};
void placeWindow(const KernelContext& c, WindowAxis& axis, std::string_view autoPad, bool ceilMode);

// v < 0 without a warning for unsigned types.
template <class T>
constexpr bool isNegative(T v) {
  if constexpr (std::is_signed_v<T> || std::is_floating_point_v<T>) return v < T(0);
  else return false;
}

// Calls f(T{}) for the floating-point and integer tensor types; fails the node otherwise.
template <class F>
void dispatchNumeric(const KernelContext& c, ElementType type, F&& f) {
  switch (type) {
    case ElementType::float32: f(float{}); return;
    case ElementType::float64: f(double{}); return;
    case ElementType::int32: f(int32_t{}); return;
    case ElementType::int64: f(int64_t{}); return;
    case ElementType::int8: f(int8_t{}); return;
    case ElementType::uint8: f(uint8_t{}); return;
    case ElementType::int16: f(int16_t{}); return;
    case ElementType::uint16: f(uint16_t{}); return;
    case ElementType::uint32: f(uint32_t{}); return;
    case ElementType::uint64: f(uint64_t{}); return;
    default: c.fail(fmt::format("does not handle {} tensors", elementTypeName(type)));
  }
}

// Calls f(T{}) for float32 and float64 tensors.
template <class F>
void dispatchFloating(const KernelContext& c, ElementType type, F&& f) {
  switch (type) {
    case ElementType::float32: f(float{}); return;
    case ElementType::float64: f(double{}); return;
    default: c.fail(fmt::format("does not handle {} tensors", elementTypeName(type)));
  }
}

// A negative axis counts from the end. Fails the node when outside [-rank, rank): a scalar has no
// axis at all.
inline int64_t normalizeAxis(const KernelContext& c, int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank) c.fail(fmt::format("axis {} is outside rank {}", axis, rank));
  return axis < 0 ? axis + rank : axis;
}

// A one-element numeric input: a size, a length, a step or an axis.
inline int64_t scalarInput(const KernelContext& c, size_t index, const char* what) {
  const Tensor& t = c.input(index);
  if (t.count() != 1 || t.type() == ElementType::string || t.type() == ElementType::bool_) c.fail(fmt::format("takes {} as one number", what));
  return t.integerAt(0);
}

// The same read as a real number (a ratio, a bound).
inline double scalarNumberInput(const KernelContext& c, size_t index, const char* what) {
  const Tensor& t = c.input(index);
  if (t.count() != 1 || t.type() == ElementType::string) c.fail(fmt::format("takes {} as one number", what));
  return t.doubleAt(0);
}

// Sizes of the parts an axis of `total` elements is cut into: none negative, together the whole
// axis. Checked before any part is read.
template <class Sizes>
void checkPartSizes(const KernelContext& c, const Sizes& sizes, int64_t total) {
  for (int64_t s : sizes) {
    if (s < 0) c.fail(fmt::format("has a negative split size {}", s));
  }
  int64_t sum = 0;
  for (int64_t s : sizes) {
    if (s > total - sum) c.fail(fmt::format("has split sizes of more than the {} elements of its axis", total));
    sum += s;
  }
  if (sum != total) c.fail(fmt::format("has split sizes of {} elements for an axis of {}", sum, total));
}

// Axes given as the operator's `axes` input (newer operator sets): a 1-D int64 tensor.
inline Shape axesInput(const KernelContext& c, size_t index) {
  const Tensor& axes = c.input(index);
  if (axes.type() != ElementType::int64 || axes.rank() != 1) {
    c.fail(fmt::format("takes axes as a 1-D int64 tensor, not {} of shape {}", elementTypeName(axes.type()), shapeText(axes.shape())));
  }
  return axes.integers();
}

// Each axis counted from the front; fails the node on one outside the rank or given twice.
inline Shape normalizeAxes(const KernelContext& c, const Shape& axes, int64_t rank) {
  Shape result;
  PoolVector<bool> seen(static_cast<size_t>(std::max<int64_t>(rank, 0)), false);
  for (int64_t a : axes) {
    if (a < -rank || a >= rank) c.fail(fmt::format("axis {} is outside rank {}", a, rank));
    const int64_t n = a < 0 ? a + rank : a;
    if (seen[static_cast<size_t>(n)]) c.fail(fmt::format("names axis {} twice", a));
    seen[static_cast<size_t>(n)] = true;
    result.push_back(n);
  }
  return result;
}

// An empty tensor of `type` and `shape` as output `index` when that shape holds no element; true
// then, and the kernel returns at once, however far the other dimensions reach (a loop over them
// would do nothing for as long as they are long).
inline bool emptyResult(KernelContext& c, size_t index, ElementType type, const Shape& shape) {
  if (shapeCount(shape) != 0) return false;
  c.outputs[index] = Tensor(type, shape);
  return true;
}

inline Shape denseStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  for (size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
  return strides;
}

inline int64_t product(const Shape& shape, size_t begin, size_t end) {
  int64_t p = 1;
  for (size_t i = begin; i < end && i < shape.size(); ++i) p *= shape[i];
  return p;
}

// Work charged for one call of a transcendental function (exp, pow, cos, fmod): tens of
// multiply-adds.
constexpr int64_t kTranscendentalWork = 32;

// Work charged for a step that reads or writes memory at a place the kernel cannot predict (a sort's
// comparison through an order of indices, a write through a table of them): each lands far from the
// last, a cache miss that costs what tens of multiply-adds do.
constexpr int64_t kScatteredAccessWork = 32;

// Numpy broadcasting of several shapes; fails the node when they do not fit.
template <class Shapes>
Shape broadcastShapeOf(const KernelContext& c, const Shapes& shapes) {
  size_t rank = 0;
  for (const Shape* s : shapes) rank = std::max(rank, s->size());
  if (static_cast<int64_t>(rank) > kMaxRank) c.fail(fmt::format("broadcasts to a rank of {}, above the most of {}", rank, kMaxRank));
  Shape out(rank, 1);
  for (const Shape* s : shapes) {
    const size_t shift = rank - s->size();
    for (size_t i = 0; i < s->size(); ++i) {
      const int64_t d = (*s)[i];
      int64_t& o = out[shift + i];
      if (d == o || d == 1) continue;
      if (o == 1) {
        o = d;
        continue;
      }
      std::string text;
      for (const Shape* t : shapes) text += (text.empty() ? "" : " and ") + shapeText(*t);
      c.fail(fmt::format("cannot broadcast {}", text));
    }
  }
  return out;
}

inline Shape broadcastShape(const KernelContext& c, std::initializer_list<const Shape*> shapes) { return broadcastShapeOf(c, shapes); }
inline Shape broadcastShape(const KernelContext& c, const std::vector<const Shape*>& shapes) { return broadcastShapeOf(c, shapes); }

// Element strides of `shape` read over the broadcast shape `out` (0 along broadcast dimensions).
inline Shape broadcastStrides(const Shape& shape, const Shape& out) {
  Shape strides(out.size(), 0);
  const auto dense = denseStrides(shape);
  const size_t shift = out.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) strides[shift + i] = shape[i] == 1 ? 0 : dense[i];
  return strides;
}

// Visits `out` one row of its last dimension at a time: f(outputOffset, offsets, length, innerStrides),
// where each input either walks the row (inner stride 1) or repeats one element along it (0).
template <size_t N, class F>
void broadcastRows(const Shape& out, const std::array<Shape, N>& strides, F&& f) {
  const int64_t total = product(out, 0, out.size());
  if (total == 0) return;
  std::array<int64_t, N> offsets{}, innerStride{};
  if (out.empty()) {
    f(int64_t{0}, offsets, int64_t{1}, innerStride);
    return;
  }
  const size_t rank = out.size();
  const int64_t inner = out[rank - 1];
  for (size_t k = 0; k < N; ++k) innerStride[k] = strides[k][rank - 1];
  Shape counter(rank, 0);
  for (int64_t o = 0; o < total; o += inner) {
    f(o, offsets, inner, innerStride);
    for (size_t d = rank - 1; d-- > 0;) {
      ++counter[d];
      for (size_t k = 0; k < N; ++k) offsets[k] += strides[k][d];
      if (counter[d] < out[d]) break;
      for (size_t k = 0; k < N; ++k) offsets[k] -= strides[k][d] * out[d];
      counter[d] = 0;
    }
  }
}

// Visits every element of `out` in row-major order with the matching element offsets of N inputs:
// f(outputIndex, offsets).
template <size_t N, class F>
void broadcastLoop(const Shape& out, const std::array<Shape, N>& strides, F&& f) {
  broadcastRows<N>(out, strides, [&](int64_t o, const std::array<int64_t, N>& offsets, int64_t length, const std::array<int64_t, N>& step) {
    std::array<int64_t, N> current = offsets;
    for (int64_t j = 0; j < length; ++j) {
      f(o + j, current);
      for (size_t k = 0; k < N; ++k) current[k] += step[k];
    }
  });
}

// Pool memory for kernel scratch, charged to the prediction's memory budget while it is held
// (PredictionMemory::chargeScratch) and credited when it is freed; `what` names it in a refusal.
template <class T>
struct ScratchAllocator {
  using value_type = T;
  // The charge goes with the memory.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  const char* what = "kernel scratch";
  uint64_t ticket = 0;

  ScratchAllocator() noexcept = default;
  explicit ScratchAllocator(const char* name) noexcept : what(name) {}
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>& other) noexcept : what(other.what), ticket(other.ticket) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) {
    const auto bytes = static_cast<int64_t>(n * sizeof(T));
    ticket = PredictionMemory::chargeScratch(bytes, what);
    try {
      return static_cast<T*>(poolAllocate(n * sizeof(T)));
    } catch (...) {
      PredictionMemory::credit(ticket, bytes);
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    poolFree(p, n * sizeof(T));
    PredictionMemory::credit(ticket, static_cast<int64_t>(n * sizeof(T)));
  }
  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

// Kernel scratch of `count` elements for tables and buffers sized by a node's attributes, its input
// values or its output, charged while it lives. Throws MLModelError naming `what` and the sizes when
// it does not fit the prediction's memory budget.
template <class T>
ScratchVector<T> scratchVector(int64_t count, const char* what) {
  const int64_t most = std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(T));
  if (count > most) PredictionMemory::chargeScratch(std::numeric_limits<int64_t>::max(), what);
  return ScratchVector<T>(static_cast<size_t>(std::max<int64_t>(count, 0)), ScratchAllocator<T>(what));
}

// Runs step(i) for each i in [0, count) in order, charging `workPerStep` units of work for each step
// (KernelContext::chargeWork) once per run of steps: a long loop of cheap steps looks at the stop
// within a slice, without a charge in every step. REQUIRES: workPerStep >= 1.
template <class Step>
void chargedLoop(const KernelContext& c, int64_t count, int64_t workPerStep, Step&& step) {
  // A run is a small part of a slice, and long enough that charging it costs nothing.
  constexpr int64_t kRunWork = int64_t{1} << 12;
  const int64_t run = std::max<int64_t>(1, kRunWork / workPerStep);
  for (int64_t begin = 0; begin < count;) {
    const int64_t end = begin + std::min(run, count - begin);
    c.chargeWork((end - begin) * workPerStep);
    for (int64_t i = begin; i < end; ++i) step(i);
    begin = end;
  }
}

// std::stable_sort of [begin, end) by `less`, the buffer it takes (at most as many elements) charged
// to the prediction's memory budget while it sorts; `what` names it in a refusal.
template <class Iterator, class Less>
void chargedStableSort(Iterator begin, Iterator end, Less less, const char* what) {
  const auto bytes = static_cast<int64_t>(static_cast<size_t>(end - begin) * sizeof(*begin));
  struct Charge {
    int64_t bytes;
    uint64_t ticket;
    ~Charge() { PredictionMemory::credit(ticket, bytes); }
  } const charge{bytes, PredictionMemory::chargeScratch(bytes, what)};
  std::stable_sort(begin, end, less);
}

// Appends `value` to a list that grows with a node's iterations or a sequence's elements, charging
// the list's growth until the node ends (what its elements hold is charged where they were made).
template <class List, class Value>
void appendChecked(List& list, Value&& value, const char* what) {
  PredictionMemory::chargeScratchForNode(static_cast<int64_t>(sizeof(typename List::value_type)), what);
  list.push_back(std::forward<Value>(value));
}

// How MatMul multiplies A by B: vectors taken as a row (A) or a column (B) matrix and dropped again
// from the output, the batch dimensions broadcast, each output matrix m x n over an inner k.
struct MatMulPlan {
  int64_t m = 0, k = 0, n = 0;
  Shape batchA, batchB, batch, outShape;

  // For each output matrix in order, the index of the A and of the B matrix it multiplies; checked
  // against the memory budget first.
  std::array<ScratchVector<int64_t>, 2> matrixOffsets() const {
    const int64_t count = shapeCount(batch);
    std::array<ScratchVector<int64_t>, 2> offsets{scratchVector<int64_t>(count, "the batch offsets of A"),
                                               scratchVector<int64_t>(count, "the batch offsets of B")};
    broadcastLoop<2>(batch, {broadcastStrides(batchA, batch), broadcastStrides(batchB, batch)},
                     [&](int64_t i, const std::array<int64_t, 2>& o) {
                       offsets[0][static_cast<size_t>(i)] = o[0];
                       offsets[1][static_cast<size_t>(i)] = o[1];
                     });
    return offsets;
  }
};

// Fails the node unless `a` and `b` (rank 1 or more) can be multiplied.
inline MatMulPlan planMatMul(const KernelContext& c, const Tensor& a, const Tensor& b) {
  if (a.rank() == 0 || b.rank() == 0) c.fail("needs tensors of rank 1 or more");
  Shape as = a.shape(), bs = b.shape();
  const bool vectorA = as.size() == 1, vectorB = bs.size() == 1;
  if (vectorA) as.insert(as.begin(), 1);
  if (vectorB) bs.push_back(1);
  MatMulPlan plan;
  plan.m = as[as.size() - 2];
  plan.k = as.back();
  plan.n = bs.back();
  if (bs[bs.size() - 2] != plan.k) {
    c.fail(fmt::format("cannot multiply {} by {}", shapeText(a.shape()), shapeText(b.shape())));
  }
  plan.batchA.assign(as.begin(), as.end() - 2);
  plan.batchB.assign(bs.begin(), bs.end() - 2);
  plan.batch = broadcastShape(c, {&plan.batchA, &plan.batchB});
  plan.outShape = plan.batch;
  if (!vectorA) plan.outShape.push_back(plan.m);
  if (!vectorB) plan.outShape.push_back(plan.n);
  return plan;
}

// Reads an int64 list either from an optional input (newer operator sets) or from an attribute.
inline Shape listFromInputOrAttribute(const KernelContext& c, size_t input, const char* attribute,
                                                    bool* present = nullptr) {
  if (c.hasInput(input)) {
    if (present) *present = true;
    return c.input(input).integers();
  }
  if (const auto* values = c.node.intsAttribute(attribute)) {
    if (present) *present = true;
    return *values;
  }
  if (present) *present = false;
  return {};
}

// Integer arithmetic wraps modulo 2^bits, as ONNX runtimes' integer Add, Sub and Mul do, instead of
// overflowing; floating-point arithmetic is plain. Types narrower than unsigned int are computed in
// it, since their unsigned forms promote to a signed int whose product can overflow.
template <class T>
using WrapArithmetic = std::conditional_t<sizeof(T) < sizeof(unsigned), unsigned, std::make_unsigned_t<T>>;
template <class T>
T wrapAdd(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<WrapArithmetic<T>>(a) + static_cast<WrapArithmetic<T>>(b));
  else return a + b;
}
template <class T>
T wrapSub(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<WrapArithmetic<T>>(a) - static_cast<WrapArithmetic<T>>(b));
  else return a - b;
}
template <class T>
T wrapMul(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<WrapArithmetic<T>>(a) * static_cast<WrapArithmetic<T>>(b));
  else return a * b;
}

// `v` as `To`; for an integer type, truncated toward zero and saturated at the type's bounds, NaN
// giving 0 (a plain cast of a value out of range is undefined).
template <class To>
To saturatingCast(double v) {
  if constexpr (std::is_same_v<To, bool>) {
    return v != 0.0;
  } else if constexpr (std::is_integral_v<To>) {
    if (std::isnan(v)) return To(0);
    if (v <= static_cast<double>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
    if (v >= static_cast<double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// C[m x n] = alpha * op(A) * op(B) + beta * C, row-major with leading dimensions; float and double go
// through OpenBLAS, integers through a plain loop.
template <class T>
void gemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc);

// The same product with its work charged to the run (KernelContext::chargeWork). A float product of
// more than kBlockedProductWork multiply-adds runs in tiles of about kProductTileWork, with a look at
// the run's stop between tiles; an integer one row by row.
template <class T>
void gemm(const KernelContext& c, bool transA, bool transB, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* y, int64_t ldc);
// A tenth of a second or more of single-thread BLAS work, far above any product of a speech network;
// tiles of that size keep BLAS's full speed within the noise of a loaded machine.
constexpr int64_t kBlockedProductWork = int64_t{1} << 32;
constexpr int64_t kProductTileWork = int64_t{1} << 31;


// Makes OpenBLAS compute on the calling thread only, unless the environment sets a thread count.
// Called once a network is loaded, before any product runs.
void settleBlasThreads();

// Kernel tables of each operator family.
using OperatorTable = std::vector<std::pair<const char*, OperatorEntry>>;

// The binary element-wise kernels broadcast as numpy does: the `axis` of sets before 7, which lines
// the second input up from an axis, they lack.
inline constexpr HandledValues kNumpyBroadcastOnly[] = {{"axis"}};

void addElementwiseOperators(OperatorTable& table);
void addUnaryOperators(OperatorTable& table);
void addComparisonOperators(OperatorTable& table);
void addShapeOperators(OperatorTable& table);
void addMatrixOperators(OperatorTable& table);
void addReductionOperators(OperatorTable& table);
void addNormalizationOperators(OperatorTable& table);
void addPoolOperators(OperatorTable& table);
void addRecurrentOperators(OperatorTable& table);
void addControlFlowOperators(OperatorTable& table);
void addSequenceOperators(OperatorTable& table);
void addStringOperators(OperatorTable& table);
void addQuantizedOperators(OperatorTable& table);
void addActivationOperators(OperatorTable& table);
void addIndexingOperators(OperatorTable& table);
void addSignalOperators(OperatorTable& table);
void addChannelNormalizationOperators(OperatorTable& table);
void addEinsumOperator(OperatorTable& table);
void addResizeOperators(OperatorTable& table);

}  // namespace platform::ml
