// Kernels that only move, select or describe elements, and Cast. They work on the element bytes, so
// every element type (float16 included) passes through unchanged; those marked so move strings too.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/ml/Float16.h"
#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Returns the integer list attribute by reference and fails the node when it is missing; used by
// the attribute forms of older operator sets.
const std::vector<int64_t>& requiredInts(const KernelContext& c, const char* name) {
  const auto* values = c.node.intsAttribute(name);
  if (values == nullptr) c.fail(fmt::format("needs attribute '{}'", name));
  return *values;
}

// Passes tensors, sequences and optionals alike.
void identityKernel(KernelContext& c) {
  // Only a missing input fails: whatever value is present, empty or not, is copied to the output.
  const Value* value = c.valueInput(0);
  if (value == nullptr) c.fail("needs input 0");
  c.valueOutputs[0] = *value;
}

void reshapeKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  // From operator set 5 the shape comes from input 1; before, from input 1 or the `shape`
  // attribute.
  Shape requested = c.opset >= 5 ? c.input(1).integers() : listFromInputOrAttribute(c, 1, "shape");
  const bool allowZero = c.node.intAttribute("allowzero", 0) != 0;
  // The rank is bounded before the shape vector is sized from the request.
  if (static_cast<int64_t>(requested.size()) > kMaxRank) {
    c.fail(fmt::format("reshapes to a rank of {}, above the most of {}", requested.size(), kMaxRank));
  }
  Shape shape(requested.size());
  int64_t inferred = -1;
  int64_t known = 1;
  for (size_t i = 0; i < requested.size(); ++i) {
    int64_t d = requested[i];
    // Without allowzero a 0 copies the input's dimension at the same position. For data [2, 3, 4]
    // and request [0, -1], the 0 becomes 2, known is 2, and the -1 is inferred as 24 / 2 = 12,
    // giving [2, 12].
    if (d == 0 && !allowZero) {
      if (i >= data.shape().size()) c.fail("copies a dimension the input lacks");
      d = data.shape()[i];
    }
    if (d == -1) {
      if (inferred >= 0) c.fail("infers more than one dimension");
      inferred = static_cast<int64_t>(i);
      continue;
    }
    if (d < 0) c.fail(fmt::format("asks for dimension {}", d));
    shape[i] = d;
    // The running product of the given dimensions is checked for overflow, since a request of huge
    // sizes could otherwise wrap to a count that matches.
    if (__builtin_mul_overflow(known, d, &known)) c.fail(fmt::format("cannot reshape {} to {}", shapeText(data.shape()), shapeText(requested)));
  }
  if (inferred >= 0) {
    // With allowzero a 0 alongside a -1 makes known 0, from which no inferred size can follow.
    if (known == 0 || data.count() % known != 0) c.fail(fmt::format("cannot reshape {} to {}", shapeText(data.shape()), shapeText(requested)));
    shape[static_cast<size_t>(inferred)] = data.count() / known;
  }
  // Catches a mismatch when no dimension was inferred.
  if (shapeCount(shape) != data.count()) c.fail(fmt::format("cannot reshape {} to {}", shapeText(data.shape()), shapeText(shape)));
  c.outputs[0] = data.reshaped(shape);
}

void flattenKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const int64_t rank = data.rank();
  int64_t axis = c.node.intAttribute("axis", 1);
  if (axis < 0) axis += rank;
  // The axis may equal the rank: for shape [2, 3, 4], axis 3 gives [24, 1], axis 0 gives [1, 24]
  // and axis 1 gives [2, 12].
  if (axis < 0 || axis > rank) c.fail(fmt::format("axis {} is outside rank {}", c.node.intAttribute("axis", 1), rank));
  const auto& s = data.shape();
  c.outputs[0] = data.reshaped({product(s, 0, static_cast<size_t>(axis)), product(s, static_cast<size_t>(axis), s.size())});
}

void squeezeKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const int64_t rank = data.rank();
  bool present = false;
  const auto axes = listFromInputOrAttribute(c, 1, "axes", &present);
  std::vector<bool> drop(static_cast<size_t>(rank), false);
  // When no list of axes is present, every dimension of size 1 is dropped; otherwise only the
  // listed ones, each of which must have size 1.
  if (!present) {
    for (int64_t i = 0; i < rank; ++i) drop[static_cast<size_t>(i)] = data.shape()[static_cast<size_t>(i)] == 1;
  }
  for (int64_t a : axes) {
    const int64_t axis = normalizeAxis(c, a, rank);
    if (data.shape()[static_cast<size_t>(axis)] != 1) c.fail(fmt::format("cannot squeeze axis {} of size {}", a, data.shape()[static_cast<size_t>(axis)]));
    drop[static_cast<size_t>(axis)] = true;
  }
  Shape shape;
  for (int64_t i = 0; i < rank; ++i) {
    if (!drop[static_cast<size_t>(i)]) shape.push_back(data.shape()[static_cast<size_t>(i)]);
  }
  c.outputs[0] = data.reshaped(shape);
}

void unsqueezeKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const auto axes = listFromInputOrAttribute(c, 1, "axes");
  // Axes are normalised against the output rank, not the input's: for [3, 4] with axes [0, -1],
  // the rank is 4 and the result is [1, 3, 4, 1].
  const int64_t rank = data.rank() + static_cast<int64_t>(axes.size());
  std::vector<bool> inserted(static_cast<size_t>(rank), false);
  for (int64_t a : axes) {
    const int64_t axis = normalizeAxis(c, a, rank);
    // A repeated axis would mark one slot for two insertions, and the loop below would then take
    // one more input dimension than there is.
    if (inserted[static_cast<size_t>(axis)]) c.fail(fmt::format("repeats axis {}", a));
    inserted[static_cast<size_t>(axis)] = true;
  }
  Shape shape;
  size_t next = 0;
  for (int64_t i = 0; i < rank; ++i) shape.push_back(inserted[static_cast<size_t>(i)] ? 1 : data.shape()[next++]);
  c.outputs[0] = data.reshaped(shape);
}

// Copies the 4-byte elements of an output whose last axis reads the source across (a transpose of
// the source's last axis into the output's second last) in square tiles: element by element, every
// read would take a cache line of its own and use 4 bytes of it.
void transposeTiles(const std::byte* in, std::byte* out, const Shape& outShape, const Shape& strides, int64_t base) {
  constexpr int64_t kTile = 16;
  const size_t rank = outShape.size();
  // rows and columns are the output's last two dimensions; across is the source stride of the
  // output's last axis, while the caller has checked that its second last axis has source stride
  // 1.
  const int64_t rows = outShape[rank - 2], columns = outShape[rank - 1], across = strides[rank - 1];
  const Shape outer(outShape.begin(), outShape.end() - 2);
  const Shape outerStrides(strides.begin(), strides.end() - 2);
  // The leading dimensions are walked as a whole: `block` numbers the output matrix and `from`
  // gives its start in the source.
  broadcastLoop<1>(outer, {outerStrides}, [&](int64_t block, const std::array<int64_t, 1>& from) {
    const std::byte* source = in + (base + from[0]) * 4;
    std::byte* target = out + block * rows * columns * 4;
    for (int64_t i0 = 0; i0 < rows; i0 += kTile) {
      const int64_t i1 = std::min(i0 + kTile, rows);
      for (int64_t j0 = 0; j0 < columns; j0 += kTile) {
        const int64_t j1 = std::min(j0 + kTile, columns);
        // With j fixed, i walks the source contiguously while the writes step down one output
        // column; within a 16 by 16 tile both the rows read and the rows written stay in cache.
        for (int64_t j = j0; j < j1; ++j) {
          for (int64_t i = i0; i < i1; ++i) std::memcpy(target + (i * columns + j) * 4, source + (i + j * across) * 4, 4);
        }
      }
    }
  });
}

// Copies `source` into a new tensor of `outShape`, reading element i of the output at the offset
// that `strides` (in source elements, over the output's dimensions) give.
Tensor gatherStrided(const Tensor& source, const Shape& outShape, const Shape& strides, int64_t base = 0) {
  // Runs shorter than this are copied element by element, where the cost of a copy call per row or
  // tile would not pay off.
  constexpr int64_t kMinRun = 16;
  Tensor result(source.type(), outShape, Tensor::Uninitialized{});
  const size_t size = elementByteSize(source.type());
  const std::byte* in = source.bytes();
  std::byte* out = result.bytes();
  const size_t rank = outShape.size();
  // Strings go one element at a time through copyElements rather than as raw bytes.
  if (source.type() == ElementType::string) {
    broadcastLoop<1>(outShape, {strides}, [&](int64_t i, const std::array<int64_t, 1>& o) { result.copyElements(source, base + o[0], i, 1); });
  } else if (size == 4 && rank >= 2 && strides[rank - 1] == 1 && outShape[rank - 1] >= kMinRun) {
    // Rows of the output lie side by side in the source: one copy each.
    broadcastRows<1>(outShape, {strides}, [&](int64_t o, const std::array<int64_t, 1>& from, int64_t length, const std::array<int64_t, 1>&) {
      std::memcpy(out + o * 4, in + (base + from[0]) * 4, static_cast<size_t>(length) * 4);
    });
  } else if (size == 4 && rank >= 2 && strides[rank - 2] == 1 && outShape[rank - 2] >= kMinRun && outShape[rank - 1] >= kMinRun) {
    transposeTiles(in, out, outShape, strides, base);
  } else if (size == 4) {
    broadcastLoop<1>(outShape, {strides}, [&](int64_t i, const std::array<int64_t, 1>& o) {
      std::memcpy(out + i * 4, in + (base + o[0]) * 4, 4);
    });
  } else {
    // The general case copies `size` bytes per element, for element types other than 4 bytes.
    broadcastLoop<1>(outShape, {strides}, [&](int64_t i, const std::array<int64_t, 1>& o) {
      std::memcpy(out + static_cast<size_t>(i) * size, in + static_cast<size_t>(base + o[0]) * size, size);
    });
  }
  return result;
}

void transposeKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const size_t rank = data.shape().size();
  Shape perm;
  if (const auto* p = c.node.intsAttribute("perm")) {
    perm = *p;
  } else {
    // Without `perm` the axes are reversed: rank 3 gives [2, 1, 0].
    for (size_t i = rank; i-- > 0;) perm.push_back(static_cast<int64_t>(i));
  }
  if (perm.size() != rank) c.fail(fmt::format("has {} permutation entries for rank {}", perm.size(), rank));
  PoolVector<bool> seen(rank, false);
  const auto inStrides = denseStrides(data.shape());
  Shape outShape(rank);
  Shape strides(rank);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t axis = perm[i];
    // Each axis must lie in [0, rank) and appear once, which with the size check makes perm a true
    // permutation.
    if (axis < 0 || axis >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(axis)]) c.fail("has an invalid permutation");
    seen[static_cast<size_t>(axis)] = true;
    outShape[i] = data.shape()[static_cast<size_t>(axis)];
    strides[i] = inStrides[static_cast<size_t>(axis)];
  }
  // A permutation that keeps the order of every dimension longer than one only relabels memory.
  int64_t lastMoved = -1;
  bool relabels = true;
  for (size_t i = 0; i < rank && relabels; ++i) {
    const int64_t axis = perm[i];
    // Axes of size 1 can go anywhere without moving memory. For shape [1, 3, 4] and perm [1, 0,
    // 2], the kept axes run 1 then 2, so a reshape suffices; for [2, 3, 4] and perm [0, 2, 1], 1
    // follows 2 and the elements are gathered.
    if (data.shape()[static_cast<size_t>(axis)] == 1) continue;
    relabels = axis > lastMoved;
    lastMoved = axis;
  }
  c.outputs[0] = relabels ? data.reshaped(outShape) : gatherStrided(data, outShape, strides);
}

void concatKernel(KernelContext& c) {
  if (c.inputCount() == 0) c.fail("needs at least one input");
  const Tensor& first = c.input(0);
  const int64_t rank = first.rank();
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 1), rank);
  Shape outShape = first.shape();
  // The join axis starts at 0 and gains each input's length in the loop below.
  outShape[static_cast<size_t>(axis)] = 0;
  for (size_t k = 0; k < c.inputCount(); ++k) {
    const Tensor& t = c.input(k);
    // Every input must match the first's type and rank, and every dimension but the join axis must
    // agree.
    if (t.type() != first.type() || t.rank() != rank) c.fail("joins tensors of different types or ranks");
    for (int64_t d = 0; d < rank; ++d) {
      if (d != axis && t.shape()[static_cast<size_t>(d)] != first.shape()[static_cast<size_t>(d)]) {
        c.fail(fmt::format("cannot join {} and {}", shapeText(first.shape()), shapeText(t.shape())));
      }
    }
    outShape[static_cast<size_t>(axis)] += t.shape()[static_cast<size_t>(axis)];
  }
  if (emptyResult(c, 0, first.type(), outShape)) return;
  Tensor result(first.type(), outShape, Tensor::Uninitialized{});
  const size_t size = elementByteSize(first.type());
  const int64_t outer = product(outShape, 0, static_cast<size_t>(axis));
  const int64_t inner = product(outShape, static_cast<size_t>(axis) + 1, outShape.size());
  // outRow is the byte size of one outer block of the output, which interleaves one block from
  // each input in turn.
  const size_t outRow = static_cast<size_t>(outShape[static_cast<size_t>(axis)] * inner) * size;
  size_t offset = 0;
  if (first.type() == ElementType::string) {
    // Strings are copied through copyElements per element range, with offsets counted in elements
    // rather than bytes.
    const int64_t outRowCount = outShape[static_cast<size_t>(axis)] * inner;
    int64_t at = 0;
    for (size_t k = 0; k < c.inputCount(); ++k) {
      const Tensor& t = c.input(k);
      const int64_t rowCount = t.shape()[static_cast<size_t>(axis)] * inner;
      for (int64_t o = 0; o < outer; ++o) result.copyElements(t, o * rowCount, o * outRowCount + at, rowCount);
      at += rowCount;
    }
    c.outputs[0] = std::move(result);
    return;
  }
  for (size_t k = 0; k < c.inputCount(); ++k) {
    const Tensor& t = c.input(k);
    const size_t row = static_cast<size_t>(t.shape()[static_cast<size_t>(axis)] * inner) * size;
    for (int64_t o = 0; o < outer; ++o) {
      // With float32 inputs of lengths 2 and 3 along the axis and inner 4, the blocks are 32 and
      // 48 bytes and outRow is 80: block o of the second input lands at o * 80 + 32.
      std::memcpy(result.bytes() + static_cast<size_t>(o) * outRow + offset, t.bytes() + static_cast<size_t>(o) * row, row);
    }
    offset += row;
  }
  c.outputs[0] = std::move(result);
}

void sliceKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const int64_t rank = data.rank();
  std::vector<int64_t> starts, ends, axes, steps;
  // Before operator set 10 starts, ends and axes are attributes and every step is 1.
  if (c.opset < 10) {
    starts = requiredInts(c, "starts");
    ends = requiredInts(c, "ends");
    if (const auto* a = c.node.intsAttribute("axes")) axes = *a;
  } else {
    starts = c.input(1).integers();
    ends = c.input(2).integers();
    if (c.hasInput(3)) axes = c.input(3).integers();
    if (c.hasInput(4)) steps = c.input(4).integers();
  }
  // Each axis is sliced at most once: more starts than any rank are refused before any list is made.
  if (static_cast<int64_t>(starts.size()) > kMaxRank) c.fail(fmt::format("has {} starts, above the most of {} dimensions", starts.size(), kMaxRank));
  if (axes.empty()) {
    axes.resize(starts.size());
    std::iota(axes.begin(), axes.end(), 0);
  }
  // Without axes the lists cover the leading axes 0, 1, ...; without steps every step is 1.
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    c.fail("has starts, ends, axes and steps of different lengths");
  }
  // An axis named twice would add its start twice.
  const Shape sliced = normalizeAxes(c, axes, rank);
  Shape outShape = data.shape();
  const auto inStrides = denseStrides(data.shape());
  std::vector<int64_t> strides = inStrides;
  int64_t base = 0;
  for (size_t k = 0; k < starts.size(); ++k) {
    const int64_t axis = sliced[k];
    const int64_t dim = data.shape()[static_cast<size_t>(axis)];
    const int64_t step = steps[k];
    if (step == 0) c.fail("has a step of 0");
    int64_t start = starts[k];
    int64_t end = ends[k];
    if (start < 0) start += dim;
    if (end < 0) end += dim;
    // A positive step clamps both ends to [0, dim]; a negative one clamps start to [0, dim - 1]
    // and end to [-1, dim - 1], where -1 means through index 0.
    if (step > 0) {
      start = std::clamp<int64_t>(start, 0, dim);
      end = std::clamp<int64_t>(end, 0, dim);
    } else {
      start = std::clamp<int64_t>(start, 0, dim - 1);
      end = std::clamp<int64_t>(end, -1, dim - 1);
    }
    // Written so that no step, however large, overflows: start and end lie within the axis.
    int64_t count = 0;
    // For dim 5, start 1, end 5 and step 2, count = 3 / 2 + 1 = 2, indices 1 and 3; for start -1,
    // end -6 and step -1, start becomes 4 and end -1, so count = -4 / -1 + 1 = 5, indices 4 down
    // to 0.
    if (step > 0 && end > start) count = (end - start - 1) / step + 1;
    if (step < 0 && start > end) count = (end - start + 1) / step + 1;
    outShape[static_cast<size_t>(axis)] = count;
    // The start moves the base only when an element is taken, since an empty axis has no start to
    // reach.
    if (count > 0) base += start * inStrides[static_cast<size_t>(axis)];
    // A step is only taken between two elements, so then it is shorter than the axis.
    strides[static_cast<size_t>(axis)] = count > 1 ? inStrides[static_cast<size_t>(axis)] * step : inStrides[static_cast<size_t>(axis)];
  }
  // An empty output is made directly without gathering anything.
  if (shapeCount(outShape) == 0) {
    c.outputs[0] = Tensor(data.type(), outShape);
    return;
  }
  c.outputs[0] = gatherStrided(data, outShape, strides, base);
}

void splitKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), data.rank());
  const int64_t dim = data.shape()[static_cast<size_t>(axis)];
  const size_t parts = c.node.outputs.size();
  // From operator set 13 the sizes come only from input 1; before, from input 1 or the `split`
  // attribute.
  Shape sizes = c.opset >= 13 ? (c.hasInput(1) ? c.input(1).integers() : Shape{})
                                             : listFromInputOrAttribute(c, 1, "split");
  const int64_t numOutputs = c.opset >= 18 ? c.node.intAttribute("num_outputs", 0) : 0;
  if (numOutputs != 0) {
    // From operator set 18 the parts are ceil(dim / n) long and the last takes what is left.
    if (!sizes.empty()) c.fail("has both split sizes and num_outputs");
    if (numOutputs < 0 || static_cast<size_t>(numOutputs) != parts) c.fail(fmt::format("has num_outputs {} but {} outputs", numOutputs, parts));
    // The chunk rounds up: dim 10 in 4 outputs gives chunk 3 and sizes 3, 3, 3, 1; dim 2 in 4
    // gives 1, 1, 0, 0.
    const int64_t chunk = (dim + numOutputs - 1) / numOutputs;
    for (int64_t k = 0; k < numOutputs; ++k) sizes.push_back(std::clamp<int64_t>(dim - k * chunk, 0, chunk));
  } else if (sizes.empty()) {
    if (c.opset >= 18) c.fail("needs split sizes or num_outputs");
    // Without sizes the axis must split into equal parts, one per output.
    if (parts == 0 || dim % static_cast<int64_t>(parts) != 0) c.fail(fmt::format("cannot split {} into {} equal parts", dim, parts));
    sizes.assign(parts, dim / static_cast<int64_t>(parts));
  }
  if (sizes.size() != parts) c.fail(fmt::format("has {} split sizes for {} outputs", sizes.size(), parts));
  checkPartSizes(c, sizes, dim);
  const auto inStrides = denseStrides(data.shape());
  int64_t start = 0;
  for (size_t k = 0; k < parts; ++k) {
    Shape shape = data.shape();
    shape[static_cast<size_t>(axis)] = sizes[k];
    // Outputs nobody reads are not made, but start still advances past their part.
    if (c.wantsOutput(k)) {
      c.outputs[k] = shapeCount(shape) == 0 ? Tensor(data.type(), shape)
                                            : gatherStrided(data, shape, inStrides, start * inStrides[static_cast<size_t>(axis)]);
    }
    start += sizes[k];
  }
}

void gatherKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const Tensor& indices = c.input(1);
  const int64_t rank = data.rank();
  if (rank == 0) c.fail("cannot gather from a scalar");
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), rank);
  const int64_t dim = data.shape()[static_cast<size_t>(axis)];
  Shape outShape(data.shape().begin(), data.shape().begin() + axis);
  // The output shape is the data's dimensions before the axis, then the indices' shape, then the
  // data's dimensions after the axis.
  outShape.insert(outShape.end(), indices.shape().begin(), indices.shape().end());
  outShape.insert(outShape.end(), data.shape().begin() + axis + 1, data.shape().end());
  if (emptyResult(c, 0, data.type(), outShape)) {
    // An index into an empty axis is still a fault.
    for (int64_t k = 0; k < indices.count(); ++k) {
      const int64_t index = indices.integerAt(k);
      if (index < -dim || index >= dim) c.fail(fmt::format("index {} is outside an axis of {}", index, dim));
    }
    return;
  }
  Tensor result(data.type(), outShape);
  const size_t size = elementByteSize(data.type());
  const int64_t outer = product(data.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(data.shape(), static_cast<size_t>(axis) + 1, data.shape().size());
  const size_t block = static_cast<size_t>(inner) * size;
  std::byte* out = result.bytes();
  // For each outer block every index copies one run of inner elements, in the output's order: for
  // data [2, 5, 3], axis 1 and indices [4, 0], the output is [2, 2, 3] and o = 1, k = 0 copies
  // from (1 * 5 + 4) * 3 = 27.
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t k = 0; k < indices.count(); ++k) {
      int64_t index = indices.integerAt(k);
      // A negative index counts from the end of the axis; whatever is still outside [0, dim)
      // fails.
      if (index < 0) index += dim;
      if (index < 0 || index >= dim) c.fail(fmt::format("index {} is outside an axis of {}", indices.integerAt(k), dim));
      if (data.type() == ElementType::string) {
        result.copyElements(data, (o * dim + index) * inner, (o * indices.count() + k) * inner, inner);
        continue;
      }
      std::memcpy(out, data.bytes() + static_cast<size_t>((o * dim + index) * inner) * size, block);
      out += block;
    }
  }
  c.outputs[0] = std::move(result);
}

void expandKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const Shape target = c.input(1).integers();
  // broadcastStrides gives the repeated dimensions a stride that reads the same source elements
  // again, so gatherStrided repeats the data into the broadcast shape.
  const Shape out = broadcastShape(c, {&data.shape(), &target});
  if (emptyResult(c, 0, data.type(), out)) return;
  c.outputs[0] = gatherStrided(data, out, broadcastStrides(data.shape(), out));
}

void tileKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const auto repeats = c.input(1).integers();
  if (static_cast<int64_t>(repeats.size()) != data.rank()) c.fail("needs one repeat count per dimension");
  // Tiling is a broadcast over an interleaved shape [r0, d0, r1, d1, ...] followed by a reshape.
  Shape wide, out;
  std::vector<int64_t> strides;
  const auto dense = denseStrides(data.shape());
  for (size_t i = 0; i < repeats.size(); ++i) {
    // For data [2, 3] and repeats [2, 1], wide is [2, 2, 1, 3] with strides [0, 3, 0, 1], and the
    // result is reshaped to [4, 3].
    if (repeats[i] < 0) c.fail("has a negative repeat count");
    wide.push_back(repeats[i]);
    wide.push_back(data.shape()[i]);
    strides.push_back(0);
    strides.push_back(dense[i]);
    out.push_back(checkedMul(c, repeats[i], data.shape()[i], "tiled length"));
  }
  if (emptyResult(c, 0, data.type(), out)) return;
  c.outputs[0] = gatherStrided(data, wide, strides).reshaped(out);
}

void shapeKernel(KernelContext& c) {
  const Shape& shape = c.input(0).shape();
  const int64_t rank = static_cast<int64_t>(shape.size());
  int64_t start = c.node.intAttribute("start", 0);
  int64_t end = c.node.intAttribute("end", rank);
  // Negative bounds count from the end and both are clamped to [0, rank]: for rank 4, start -3 and
  // end -1 give dimensions 1 and 2; an end before start gives an empty result.
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<int64_t>(start, 0, rank);
  end = std::clamp<int64_t>(end, 0, rank);
  const int64_t n = std::max<int64_t>(end - start, 0);
  Tensor result(ElementType::int64, {n});
  for (int64_t i = 0; i < n; ++i) result.data<int64_t>()[i] = shape[static_cast<size_t>(start + i)];
  c.outputs[0] = std::move(result);
}

void sizeKernel(KernelContext& c) {
  Tensor result(ElementType::int64, {});
  // The element count of input 0, as an int64 scalar.
  result.data<int64_t>()[0] = c.input(0).count();
  c.outputs[0] = std::move(result);
}

void constantKernel(KernelContext& c) {
  const Node& n = c.node;
  // The attributes are tried in this order and the first one present gives the output.
  if (const Tensor* value = n.tensorAttribute("value")) {
    c.outputs[0] = *value;
  } else if (n.hasAttribute("value_float")) {
    Tensor t(ElementType::float32, {});
    t.data<float>()[0] = n.floatAttribute("value_float", 0);
    c.outputs[0] = t;
  } else if (const auto* floats = n.floatsAttribute("value_floats")) {
    Tensor t(ElementType::float32, {static_cast<int64_t>(floats->size())});
    std::copy(floats->begin(), floats->end(), t.data<float>());
    c.outputs[0] = t;
  } else if (n.hasAttribute("value_int")) {
    Tensor t(ElementType::int64, {});
    t.data<int64_t>()[0] = n.intAttribute("value_int", 0);
    c.outputs[0] = t;
  } else if (const auto* ints = n.intsAttribute("value_ints")) {
    Tensor t(ElementType::int64, {static_cast<int64_t>(ints->size())});
    std::copy(ints->begin(), ints->end(), t.data<int64_t>());
    c.outputs[0] = t;
  } else if (n.hasAttribute("value_string")) {
    Tensor t(ElementType::string, {});
    t.setString(0, n.stringAttribute("value_string", ""));
    c.outputs[0] = t;
  } else if (n.hasAttribute("value_strings")) {
    const auto& strings = n.attributes.at("value_strings").strings;
    Tensor t(ElementType::string, {static_cast<int64_t>(strings.size())});
    for (size_t i = 0; i < strings.size(); ++i) t.setString(static_cast<int64_t>(i), strings[i]);
    c.outputs[0] = t;
  } else {
    c.fail("has no value");
  }
}

void constantOfShapeKernel(KernelContext& c) {
  const Shape shape = c.input(0).integers();
  const Tensor* value = c.node.tensorAttribute("value");
  // The value must be one element of a numeric type; with no value attribute the output is float32
  // and nothing is written into it.
  if (value != nullptr && (value->count() != 1 || value->type() == ElementType::string)) c.fail("needs a one-element numeric value");
  Tensor result(value ? value->type() : ElementType::float32, shape);
  if (value != nullptr) {
    const size_t size = elementByteSize(value->type());
    for (int64_t i = 0; i < result.count(); ++i) {
      // Each element is charged, since a small shape input can ask for a very large output.
      c.chargeWork(1);
      std::memcpy(result.bytes() + static_cast<size_t>(i) * size, value->bytes(), size);
    }
  }
  c.outputs[0] = std::move(result);
}

void rangeKernel(KernelContext& c) {
  const Tensor& start = c.input(0);
  for (size_t k = 0; k < 3; ++k) {
    const Tensor& t = c.input(k);
    // Start, limit and delta must each be a single element of start's type.
    if (t.type() != start.type() || t.count() != 1) c.fail("takes start, limit and delta as one number each, all of one type");
  }
  dispatchNumeric(c, start.type(), [&](auto tag) {
    using T = decltype(tag);
    const T first = start.data<T>()[0];
    const T limit = c.input(1).data<T>()[0];
    const T delta = c.input(2).data<T>()[0];
    if (delta == T(0)) c.fail("has a delta of 0");
    // For start 0, limit 10 and delta 3, steps is ceil(10 / 3) = 4, giving 0, 3, 6, 9; for start
    // 10, limit 0 and delta -3, ceil(-10 / -3) = 4 gives 10, 7, 4, 1.
    const double steps = std::ceil((static_cast<double>(limit) - static_cast<double>(first)) / static_cast<double>(delta));
    // NaN fails here too; the bound on tensor sizes refuses what is still too large.
    if (!(steps <= static_cast<double>(kMaxTensorElements))) c.fail(fmt::format("would make {} elements", steps));
    // Infinite ends give steps of -inf, which no cast may see.
    const int64_t n = steps > 0 ? static_cast<int64_t>(steps) : 0;
    Tensor result(start.type(), {n});
    for (int64_t i = 0; i < n; ++i) {
      // Integer steps are counted modulo 2^64, so that a range spanning most of int64 neither overflows
      // nor truncates its step count to a narrow type.
      if constexpr (std::is_integral_v<T>) {
        result.data<T>()[i] = static_cast<T>(wrapAdd(static_cast<int64_t>(first), wrapMul(i, static_cast<int64_t>(delta))));
      } else {
        result.data<T>()[i] = static_cast<T>(first + static_cast<T>(i) * delta);
      }
    }
    c.outputs[0] = std::move(result);
  });
}

// Integer to non-bool integer uses a plain conversion, which keeps the low bits of the value
// (int64 300 to uint8 gives 44); every other pair goes through double and saturatingCast.
template <class From, class To>
void castElements(const Tensor& x, Tensor& y) {
  const From* in = x.data<From>();
  To* out = y.data<To>();
  for (int64_t i = 0; i < x.count(); ++i) {
    if constexpr (std::is_integral_v<From> && std::is_integral_v<To> && !std::is_same_v<To, bool>) {
      out[i] = static_cast<To>(in[i]);
    } else {
      out[i] = saturatingCast<To>(static_cast<double>(in[i]));
    }
  }
}

// The shortest text that reads back as the same value ("0.47892547" for a float32).
template <class From>
std::string numberText(From v) {
  if constexpr (std::is_same_v<From, bool>) {
    return v ? "1" : "0";
  } else {
    if constexpr (std::is_floating_point_v<From>) {
      // NaN and infinities are spelled out here rather than left to to_chars.
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    }
    char buffer[64];
    // to_chars without a format gives the shortest text that reads back to the same value, which
    // fits easily in 64 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
    return std::string(buffer, result.ptr);
  }
}

// Decimal text, "NaN" and "INF" with an optional sign, in any case; nothing else may follow.
double numberFromText(const KernelContext& c, const std::string& text) {
  std::string_view view(text);
  bool negative = false;
  // A sign is taken off by hand because from_chars does not accept a leading '+'; a second sign
  // left after it is refused below.
  if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  double value = 0;
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || view.front() == '+' || view.front() == '-' || result.ec != std::errc() ||
      result.ptr != view.data() + view.size()) {
    if (result.ec == std::errc::result_out_of_range && result.ptr == view.data() + view.size()) {
      return negative ? -value : value;
    }
    // Long texts are cut to 64 characters in the message.
    c.fail(fmt::format("cannot read \"{}\" as a number", text.size() > 64 ? text.substr(0, 64) + "..." : text));
  }
  return negative ? -value : value;
}

template <class From>
void castFrom(const Tensor& x, Tensor& y) {
  // Each target type gets its own instance; a string target gets the shortest round-trip text of
  // each value.
  switch (y.type()) {
    case ElementType::float32: castElements<From, float>(x, y); break;
    case ElementType::float64: castElements<From, double>(x, y); break;
    case ElementType::int32: castElements<From, int32_t>(x, y); break;
    case ElementType::int64: castElements<From, int64_t>(x, y); break;
    case ElementType::bool_: castElements<From, bool>(x, y); break;
    case ElementType::int8: castElements<From, int8_t>(x, y); break;
    case ElementType::uint8: castElements<From, uint8_t>(x, y); break;
    case ElementType::int16: castElements<From, int16_t>(x, y); break;
    case ElementType::uint16: castElements<From, uint16_t>(x, y); break;
    case ElementType::uint32: castElements<From, uint32_t>(x, y); break;
    case ElementType::uint64: castElements<From, uint64_t>(x, y); break;
    case ElementType::string:
      for (int64_t i = 0; i < x.count(); ++i) y.setString(i, numberText(x.data<From>()[i]));
      break;
    default: break;
  }
}

// Strings read as double first, then take the target type as numbers do.
void castFromStrings(const KernelContext& c, const Tensor& x, Tensor& y) {
  Tensor numbers(ElementType::float64, x.shape());
  for (int64_t i = 0; i < x.count(); ++i) {
    const std::string& text = x.data<std::string>()[i];
    // Each string is charged by its length, so long texts cost in proportion.
    c.chargeWork(static_cast<int64_t>(text.size()) + 1);
    // Every string is read as a double first, which refuses unreadable text before any output is
    // written.
    numbers.data<double>()[i] = numberFromText(c, text);
  }
  if (y.type() == ElementType::float32) {
    // Through double, "0.47892547" could round twice; float parsing gives the nearest float32.
    for (int64_t i = 0; i < x.count(); ++i) {
      const std::string& text = x.data<std::string>()[i];
      float value = 0;
      std::string_view view(text);
      const bool negative = !view.empty() && view.front() == '-';
      if (!view.empty() && (view.front() == '+' || view.front() == '-')) view.remove_prefix(1);
      const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
      // When the float parse fails, as for a value beyond float32's range, the double read above
      // is narrowed instead.
      y.data<float>()[i] = result.ec == std::errc() ? (negative ? -value : value) : static_cast<float>(numbers.data<double>()[i]);
    }
    return;
  }
  castFrom<double>(numbers, y);
}

// Float16 crosses through float32, which holds every half value exactly.
void castTo(KernelContext& c, ElementType to);

// The target comes from the `to` attribute, with 0 when it is missing; castTo decides whether it
// is supported.
void castKernel(KernelContext& c) { castTo(c, static_cast<ElementType>(c.node.intAttribute("to", 0))); }

// CastLike takes only the element type of input 1, not its values or shape.
void castLikeKernel(KernelContext& c) { castTo(c, c.input(1).type()); }

void castTo(KernelContext& c, ElementType to) {
  Tensor x = c.input(0);
  if (!isSupportedElementType(to)) c.fail(fmt::format("cannot cast to {}", elementTypeName(to)));
  // Casting to the same type returns the input tensor as it is.
  if (x.type() == to) {
    c.outputs[0] = x;
    return;
  }
  // A float16 input is widened to float32 first; a cast to float32 ends there.
  if (x.type() == ElementType::float16) {
    Tensor wide(ElementType::float32, x.shape(), Tensor::Uninitialized{});
    convertFloat16ToFloat(x.data<uint16_t>(), wide.data<float>(), static_cast<size_t>(x.count()));
    x = wide;
    if (to == ElementType::float32) {
      c.outputs[0] = x;
      return;
    }
  }
  // A float16 target is made as float32 and narrowed at the end.
  const ElementType target = to == ElementType::float16 ? ElementType::float32 : to;
  Tensor y(target, x.shape(), Tensor::Uninitialized{});  // every element is written below
  if (x.type() != target) {
    switch (x.type()) {
      case ElementType::float32: castFrom<float>(x, y); break;
      case ElementType::float64: castFrom<double>(x, y); break;
      case ElementType::int32: castFrom<int32_t>(x, y); break;
      case ElementType::int64: castFrom<int64_t>(x, y); break;
      case ElementType::bool_: castFrom<bool>(x, y); break;
      case ElementType::int8: castFrom<int8_t>(x, y); break;
      case ElementType::uint8: castFrom<uint8_t>(x, y); break;
      case ElementType::int16: castFrom<int16_t>(x, y); break;
      case ElementType::uint16: castFrom<uint16_t>(x, y); break;
      case ElementType::uint32: castFrom<uint32_t>(x, y); break;
      case ElementType::uint64: castFrom<uint64_t>(x, y); break;
      case ElementType::string: castFromStrings(c, x, y); break;
      default: c.fail(fmt::format("cannot cast from {}", elementTypeName(x.type())));
    }
  } else {
    // Reached when the input is already the working type, such as a float16 input widened to
    // float32 that is cast to float16.
    y = x;
  }
  if (to == ElementType::float16) {
    Tensor narrow(ElementType::float16, y.shape(), Tensor::Uninitialized{});
    convertFloatToFloat16(y.data<float>(), narrow.data<uint16_t>(), static_cast<size_t>(y.count()));
    y = narrow;
  }
  c.outputs[0] = std::move(y);
}

// Keeps the upper (or lower) triangle of each trailing matrix, from diagonal k on.
void triluKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.rank() < 2) c.fail("needs a tensor of rank 2 or more");
  const bool upper = c.node.intAttribute("upper", 1) != 0;
  // k defaults to 0, the main diagonal; with upper and k = 1 only elements strictly above it are
  // kept.
  const int64_t k = c.hasInput(1) ? scalarInput(c, 1, "the diagonal") : 0;
  const int64_t rows = x.shape()[x.shape().size() - 2], columns = x.shape().back();
  const size_t size = elementByteSize(x.type());
  Tensor y(x.type(), x.shape());
  for (int64_t i = 0; i < x.count(); ++i) {
    // row and column come from the flat index within the trailing matrix; elements not kept are
    // left as the new tensor was constructed.
    const int64_t column = i % columns, row = (i / columns) % rows;
    const bool keep = upper ? column - row >= k : column - row <= k;
    if (keep) std::memcpy(y.bytes() + static_cast<size_t>(i) * size, x.bytes() + static_cast<size_t>(i) * size, size);
  }
  c.outputs[0] = std::move(y);
}

void gatherElementsKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const Tensor& indices = c.input(1);
  const int64_t rank = data.rank();
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), rank);
  // The output has the indices' shape, which must have the data's rank but may be smaller along
  // any axis.
  if (indices.rank() != rank) c.fail("needs indices of the data's rank");
  const size_t size = elementByteSize(data.type());
  const auto dataStrides = denseStrides(data.shape());
  const int64_t dim = data.shape()[static_cast<size_t>(axis)];
  Tensor y(data.type(), indices.shape());
  std::vector<int64_t> index(static_cast<size_t>(rank), 0);
  for (int64_t i = 0; i < indices.count(); ++i) {
    int64_t offset = 0;
    for (int64_t d = 0; d < rank; ++d) {
      int64_t at = index[static_cast<size_t>(d)];
      // Along the axis the index value is used, elsewhere the element's own coordinate: for data
      // [3, 3], axis 1 and indices [[2], [0]], element 0 reads offset 2 and element 1 reads 1 * 3
      // + 0 = 3.
      if (d == axis) {
        at = indices.integerAt(i);
        if (at < 0) at += dim;
        if (at < 0 || at >= dim) c.fail(fmt::format("index {} is outside an axis of {}", indices.integerAt(i), dim));
      } else if (at >= data.shape()[static_cast<size_t>(d)]) {
        c.fail("has indices larger than the data");
      }
      offset += at * dataStrides[static_cast<size_t>(d)];
    }
    std::memcpy(y.bytes() + static_cast<size_t>(i) * size, data.bytes() + static_cast<size_t>(offset) * size, size);
    // The coordinate steps like an odometer over the indices' shape, the last axis fastest.
    for (int64_t d = rank; d-- > 0;) {
      if (++index[static_cast<size_t>(d)] < indices.shape()[static_cast<size_t>(d)]) break;
      index[static_cast<size_t>(d)] = 0;
    }
  }
  c.outputs[0] = std::move(y);
}

void padKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const int64_t rank = data.rank();
  // From operator set 11 the pads come from input 1; before, from the `pads` attribute.
  Shape pads = c.opset >= 11 ? c.input(1).integers() : Shape(requiredInts(c, "pads"));
  // From operator set 18 an `axes` input says which axes the pads are for; the others stay as they are.
  if (c.opset >= 18 && c.hasInput(3)) {
    const auto axes = normalizeAxes(c, axesInput(c, 3), rank);
    if (pads.size() != 2 * axes.size()) c.fail(fmt::format("has {} pads for {} axes", pads.size(), axes.size()));
    std::vector<int64_t> full(static_cast<size_t>(2 * rank), 0);
    for (size_t k = 0; k < axes.size(); ++k) {
      // Pads are begins for every listed axis, then ends: for rank 3, axes [2] and pads [1, 2],
      // full becomes [0, 0, 1, 0, 0, 2].
      full[static_cast<size_t>(axes[k])] = pads[k];
      full[static_cast<size_t>(axes[k] + rank)] = pads[k + axes.size()];
    }
    pads = std::move(full);
  }
  if (static_cast<int64_t>(pads.size()) != 2 * rank) c.fail(fmt::format("has {} pads for rank {}", pads.size(), rank));
  const std::string mode = c.node.stringAttribute("mode", "constant");
  // wrap is accepted only from operator set 19.
  const bool knownMode = mode == "constant" || mode == "reflect" || mode == "edge" || (mode == "wrap" && c.opset >= 19);
  if (!knownMode) c.fail(fmt::format("has unknown mode '{}'", mode));
  const size_t size = elementByteSize(data.type());
  std::vector<std::byte> fill(size);
  // The pad value must have the data's type; before operator set 11 the `value` attribute is used
  // only for float32 and float64 data, and every other fill stays zero bytes.
  if (c.opset >= 11 && c.hasInput(2) && c.input(2).count() > 0) {
    if (c.input(2).type() != data.type()) c.fail("has a pad value of another type");
    std::memcpy(fill.data(), c.input(2).bytes(), size);
  } else if (c.opset < 11) {
    const float value = c.node.floatAttribute("value", 0.0f);
    if (data.type() == ElementType::float32) std::memcpy(fill.data(), &value, size);
    else if (data.type() == ElementType::float64) { const double v = value; std::memcpy(fill.data(), &v, size); }
  }
  Shape outShape(static_cast<size_t>(rank));
  for (int64_t d = 0; d < rank; ++d) {
    const int64_t dim = data.shape()[static_cast<size_t>(d)], begin = pads[static_cast<size_t>(d)], end = pads[static_cast<size_t>(d + rank)];
    // Each side crops at most the whole axis, which keeps every source index within int64.
    if (begin < -dim || end < -dim) c.fail("crops more than the tensor holds");
    // Negative pads crop: each side is added with an overflow check and the total may not fall
    // below 0.
    outShape[static_cast<size_t>(d)] = checkedAdd(c, checkedAdd(c, dim, begin, "padded length"), end, "padded length");
    if (outShape[static_cast<size_t>(d)] < 0) c.fail("crops more than the tensor holds");
    // Modes other than constant take a value from the axis, so they need at least one element
    // there.
    if (mode != "constant" && data.shape()[static_cast<size_t>(d)] == 0 && outShape[static_cast<size_t>(d)] > 0) c.fail("cannot reflect or extend an empty axis");
  }
  Tensor result(data.type(), outShape);
  const auto inStrides = denseStrides(data.shape());
  std::vector<int64_t> index(static_cast<size_t>(rank), 0);
  // The output may be far larger than the input (an empty one padded to millions of elements).
  chargedLoop(c, result.count(), rank + 1, [&](int64_t i) {
    int64_t offset = 0;
    bool inside = true;
    for (int64_t d = 0; d < rank; ++d) {
      const int64_t dim = data.shape()[static_cast<size_t>(d)];
      // For reflect with dim 4 the period is 6: source -1 maps to 5, which reflects to 1, and
      // source 4 maps to 2, so the edge element is not repeated.
      int64_t source = index[static_cast<size_t>(d)] - pads[static_cast<size_t>(d)];
      if (source < 0 || source >= dim) {
        if (mode == "constant") {
          inside = false;
          break;
        } else if (mode == "edge") {
          source = std::clamp<int64_t>(source, 0, dim - 1);
        } else if (mode == "wrap") {
          // wrap counts around the axis: with dim 3, source -1 reads 2.
          source = ((source % dim) + dim) % dim;
        } else if (dim == 1) {
          // An axis of one element has a period of 0, so every reflected index reads element 0.
          source = 0;
        } else {
          const int64_t period = 2 * (dim - 1);
          source = ((source % period) + period) % period;
          if (source >= dim) source = period - source;
        }
      }
      offset += source * inStrides[static_cast<size_t>(d)];
    }
    // A constant-mode position outside the input takes the fill value instead of a source element.
    std::memcpy(result.bytes() + static_cast<size_t>(i) * size, inside ? data.bytes() + static_cast<size_t>(offset) * size : fill.data(), size);
    for (int64_t d = rank; d-- > 0;) {
      if (++index[static_cast<size_t>(d)] < outShape[static_cast<size_t>(d)]) break;
      index[static_cast<size_t>(d)] = 0;
    }
  });
  c.outputs[0] = std::move(result);
}

// The pads of set 1 are named `pads` from set 2 on, which the kernel reads.
constexpr HandledValues kPadHandles[] = {{"paddings"}};

}  // namespace

void addShapeOperators(OperatorTable& table) {
  // Each shape operator registers its kernel with the flags after it; only Pad gives names of
  // values it handles, through kPadHandles.
  table.insert(table.end(), {
      {"Identity", {identityKernel, false, true, nullptr, true}},
      {"Reshape", {reshapeKernel, false, false, nullptr, true}},
      {"Flatten", {flattenKernel, false, false, nullptr, true}},
      {"Squeeze", {squeezeKernel, false, false, nullptr, true}},
      {"Unsqueeze", {unsqueezeKernel, false, false, nullptr, true}},
      {"Transpose", {transposeKernel, false}},
      {"Concat", {concatKernel, false, false, nullptr, true}},
      {"Slice", {sliceKernel, false}},
      {"Split", {splitKernel, false}},
      {"Gather", {gatherKernel, false, false, nullptr, true}},
      {"Expand", {expandKernel, false}},
      {"Tile", {tileKernel, false}},
      {"Shape", {shapeKernel, false, false, nullptr, true}},
      {"Size", {sizeKernel, false, false, nullptr, true}},
      {"Constant", {constantKernel, false, false, nullptr, true}},
      {"ConstantOfShape", {constantOfShapeKernel, false}},
      {"Range", {rangeKernel}},
      {"Cast", {castKernel, false, false, nullptr, true}},
      {"CastLike", {castLikeKernel, false, false, nullptr, true}},
      {"Trilu", {triluKernel, false}},
      {"GatherElements", {gatherElementsKernel, false}},
      {"Pad", {.kernel = padKernel, .widensFloat16 = false, .handles = kPadHandles}},
  });
}

}  // namespace platform::ml
