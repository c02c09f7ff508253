// Operators that place or pick elements by index: EyeLike, OneHot, NonZero, Compress, Unique,
// DepthToSpace, SpaceToDepth, ReverseSequence, GatherND, ScatterND, ScatterElements and Scatter. Every index is
// checked against the tensor it addresses before anything is read or written.

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// A copy of `t` the kernel may write into.
Tensor copyOf(const Tensor& t) {
  Tensor out(t.type(), t.shape());
  out.copyElements(t, 0, 0, t.count());
  return out;
}

// An index into a dimension of `size`, negative counting from the end; fails the node outside it.
int64_t checkedIndex(const KernelContext& c, int64_t index, int64_t size) {
  // Only indices in [-size, size) get past the check; a negative one is moved up by size. For
  // example, with size 4 the index -1 becomes 3, and both 4 and -5 fail the node.
  if (index < -size || index >= size) c.fail(fmt::format("has index {} outside a dimension of {}", index, size));
  return index < 0 ? index + size : index;
}

void eyeLikeKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.rank() != 2) c.fail(fmt::format("needs a matrix, not {}", shapeText(x.shape())));
  // The dtype attribute is read as an element-type number and cast straight to ElementType;
  // without the attribute, y takes the input's type.
  const auto type = c.node.hasAttribute("dtype") ? static_cast<ElementType>(c.node.intAttribute("dtype", 1)) : x.type();
  // k shifts the diagonal: positive k moves it above the main one, negative k below it. For
  // example, with 3 rows, 4 columns and k = 1, ones go to (0,1), (1,2) and (2,3).
  const int64_t k = c.node.intAttribute("k", 0);
  const int64_t rows = x.shape()[0], columns = x.shape()[1];
  Tensor y(type, x.shape());
  auto fill = [&](auto one) {
    using T = decltype(one);
    // A diagonal wholly outside the matrix is left out before row + k could overflow.
    if (k >= columns || k <= -rows) return;
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t j = i + k;
      // A diagonal that is only partly inside the matrix skips the rows whose column j falls
      // outside [0, columns).
      if (j >= 0 && j < columns) y.data<T>()[i * columns + j] = one;
    }
  };
  // Bool tensors are written with true directly; every other type goes through dispatchNumeric,
  // whose tag fixes T, and 1 is cast to that type.
  if (type == ElementType::bool_) {
    fill(true);
  } else {
    dispatchNumeric(c, type, [&](auto tag) { fill(static_cast<decltype(tag)>(1)); });
  }
  c.outputs[0] = std::move(y);
}

// Indices outside [-depth, depth) give a row of off values, as the operator defines.
void oneHotKernel(KernelContext& c) {
  const Tensor& indices = c.input(0);
  const Tensor& depthTensor = c.input(1);
  const Tensor& values = c.input(2);
  // The depth input must hold exactly one element, and values must hold exactly two: the off value
  // at 0 and the on value at 1.
  if (depthTensor.count() != 1) c.fail("takes one depth");
  if (values.count() != 2) c.fail("takes two values: off and on");
  const double depthValue = depthTensor.doubleAt(0);
  // The negated comparison also fails a NaN depth, since NaN >= 1 is false. The 1e12 bound keeps
  // the cast below within int64.
  if (!(depthValue >= 1) || depthValue > 1e12) c.fail(fmt::format("has a depth of {}", depthValue));
  // A fractional depth is cut toward zero, so 3.7 gives 3.
  const auto depth = static_cast<int64_t>(depthValue);
  const int64_t rank = indices.rank() + 1;
  // The axis is normalized against the output's rank, one above the indices' rank, so -1 puts the
  // new dimension last.
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", -1), rank);
  Shape shape = indices.shape();
  shape.insert(shape.begin() + axis, depth);
  Tensor y(values.type(), shape);
  // inner counts the index elements from the axis on, and outer those before it. For example,
  // indices [2, 3] with axis 1 give outer 2 and inner 3, and an output of [2, depth, 3].
  const int64_t inner = product(indices.shape(), static_cast<size_t>(axis), indices.shape().size());
  const int64_t outer = product(indices.shape(), 0, static_cast<size_t>(axis));
  // Every output element first gets the off value, one element at a time; the loop below
  // overwrites only the on positions.
  for (int64_t i = 0; i < y.count(); ++i) y.copyElements(values, 0, i, 1);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      const double raw = indices.doubleAt(o * inner + i);
      // An out-of-range or NaN index fails this comparison and leaves its row all off.
      if (!(raw >= static_cast<double>(-depth) && raw < static_cast<double>(depth))) continue;
      int64_t d = static_cast<int64_t>(raw);
      if (d < 0) d += depth;
      // The on value goes to offset (o * depth + d) * inner + i. For example, with depth 4 and
      // inner 3, o = 1, i = 2 and d = 1 give (4 + 1) * 3 + 2 = 17.
      y.copyElements(values, 1, (o * depth + d) * inner + i, 1);
    }
  }
  c.outputs[0] = std::move(y);
}

// Whether element i is not zero (false for bool false).
bool nonZeroAt(const Tensor& x, int64_t i) {
  if (x.type() == ElementType::bool_) return x.data<bool>()[i];
  // Every non-bool type is compared through its double value, so -0.0 counts as zero.
  return x.doubleAt(i) != 0;
}

void nonZeroKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.type() == ElementType::string) c.fail("does not handle string tensors");
  // Counted first, so that the output's size is checked before anything as large is made.
  int64_t n = 0;
  // This counting pass reads the whole input once, and the writing pass below reads it again.
  for (int64_t i = 0; i < x.count(); ++i) n += nonZeroAt(x, i) ? 1 : 0;
  // A scalar input still gets one row, so its output is [1, n]. The coordinate loop below runs
  // zero times for it.
  const int64_t rank = std::max<int64_t>(x.rank(), 1);
  Tensor y(ElementType::int64, {rank, n});
  const auto strides = denseStrides(x.shape());
  for (int64_t i = 0, j = 0; i < x.count(); ++i) {
    if (!nonZeroAt(x, i)) continue;
    int64_t rest = i;
    for (int64_t d = 0; d < x.rank(); ++d) {
      // Each coordinate is the remaining flat offset divided by that dimension's stride. For
      // example, shape [2, 3] has strides [3, 1], and i = 5 gives row 1 and column 2.
      y.data<int64_t>()[d * n + j] = rest / strides[static_cast<size_t>(d)];
      rest %= strides[static_cast<size_t>(d)];
    }
    ++j;
  }
  c.outputs[0] = std::move(y);
}

void compressKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& condition = c.input(1);
  if (condition.rank() != 1 || condition.type() != ElementType::bool_) c.fail("takes a 1-D bool condition");
  // Without an axis attribute the input is flattened, and the condition then selects from all
  // elements along axis 0.
  const bool flat = !c.node.hasAttribute("axis");
  const Tensor input = flat ? x.reshaped({x.count()}) : x;
  const int64_t axis = flat ? 0 : normalizeAxis(c, c.node.intAttribute("axis", 0), x.rank());
  const int64_t size = input.shape()[static_cast<size_t>(axis)];
  int64_t keptCount = 0;
  // The condition may be shorter than the dimension, and slices past its end are dropped. It may
  // also be longer, but only a true entry past the end fails the node.
  for (int64_t i = 0; i < condition.count(); ++i) {
    if (!condition.data<bool>()[i]) continue;
    if (i >= size) c.fail(fmt::format("selects element {} of a dimension of {}", i, size));
    ++keptCount;
  }
  Shape shape = input.shape();
  shape[static_cast<size_t>(axis)] = keptCount;
  // When emptyResult reports true for the zero-element shape, the kernel returns before building
  // the position list or copying.
  if (emptyResult(c, 0, x.type(), shape)) return;
  auto kept = scratchVector<int64_t>(keptCount, "the positions kept");
  // The loop stops once keptCount positions are collected, so i never goes past the last true
  // entry, which was checked above.
  for (int64_t i = 0, k = 0; k < keptCount; ++i) {
    if (condition.data<bool>()[i]) kept[static_cast<size_t>(k++)] = i;
  }
  Tensor y(x.type(), shape);
  const int64_t outer = product(input.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(input.shape(), static_cast<size_t>(axis) + 1, input.shape().size());
  int64_t at = 0;
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t k : kept) {
      // Each kept slice is one contiguous block of inner elements. For example, shape [2, 5, 3] on
      // axis 1 with kept {1, 4}: for o = 1 and k = 4 the source offset is (5 + 4) * 3 = 27.
      y.copyElements(input, (o * size + k) * inner, at, inner);
      at += inner;
    }
  }
  c.outputs[0] = std::move(y);
}

// The distinct elements (no axis) or slices along the axis, sorted or in order of first appearance,
// with the index of each one's first appearance, the index of every input slice among them, and
// how often each appears.
void uniqueKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  // Slices are compared as doubles, so string and bool inputs are refused.
  if (x.type() == ElementType::string || x.type() == ElementType::bool_) c.fail("takes numeric tensors");
  const bool flat = !c.node.hasAttribute("axis");
  const Tensor input = flat ? x.reshaped({x.count()}) : x;
  const int64_t axis = flat ? 0 : normalizeAxis(c, c.node.intAttribute("axis", 0), x.rank());
  const int64_t size = input.shape()[static_cast<size_t>(axis)];
  const int64_t outer = product(input.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(input.shape(), static_cast<size_t>(axis) + 1, input.shape().size());
  // length is the number of elements in one slice along the axis, which is every part's inner run
  // of that slice.
  const int64_t length = outer * inner;
  if (x.count() == 0) {
    // Slices of no element are all equal: one distinct slice, or none where there is no slice, found
    // without a look at any of them.
    const int64_t unique = size > 0 ? 1 : 0;
    Shape shape = input.shape();
    shape[static_cast<size_t>(axis)] = unique;
    c.outputs[0] = Tensor(x.type(), shape);
    if (c.wantsOutput(1)) c.outputs[1] = Tensor(ElementType::int64, {unique});
    if (c.wantsOutput(2)) c.outputs[2] = Tensor(ElementType::int64, {size});
    if (c.wantsOutput(3)) {
      Tensor counts(ElementType::int64, {unique});
      // The single distinct slice accounts for all size slices, so its count is size.
      if (unique > 0) counts.data<int64_t>()[0] = size;
      c.outputs[3] = std::move(counts);
    }
    return;
  }
  // Each slice's values in a row of their own, so that slices compare as rows. The input is read in
  // its own order: element j is element `element` of part `part` (of `outer`) of slice `slice`.
  auto values = scratchVector<double>(x.count(), "the slices");
  // These three counters follow the input's own order: element changes fastest, then slice, then
  // part.
  int64_t slice = 0, part = 0, element = 0;
  // With parts before the axis the rows are written a part's stride apart, not in order.
  chargedLoop(c, x.count(), outer == 1 ? 1 : kScatteredAccessWork, [&](int64_t j) {
    const double v = input.doubleAt(j);
    // NaN has no order to sort by.
    if (std::isnan(v)) c.fail("cannot order NaN");
    // For example, with outer 2, size 3 and inner 2 (so length 4), j = 7 is part 1, slice 0,
    // element 1, and lands at row 0, position 1 * 2 + 1 = 3.
    values[static_cast<size_t>(slice * length + part * inner + element)] = v;
    if (++element < inner) return;
    element = 0;
    if (++slice < size) return;
    slice = 0;
    ++part;
  });
  auto less = [&](int64_t a, int64_t b) {
    // Every comparison charges work for the full row plus one scattered access.
    c.chargeWork(length + kScatteredAccessWork);
    const double* first = values.data() + a * length;
    const double* second = values.data() + b * length;
    return std::lexicographical_compare(first, first + length, second, second + length);
  };
  // Sorted slices, equal ones in order of appearance: each run of equal slices is one distinct slice,
  // first appearing at the run's head.
  auto sorted = scratchVector<int64_t>(size, "the order of the slices");
  std::iota(sorted.begin(), sorted.end(), int64_t{0});
  // Because the sort is stable, equal slices keep ascending index order, so each run's head is its
  // first appearance.
  chargedStableSort(sorted.begin(), sorted.end(), less, "the sort of the slices");
  auto runOf = scratchVector<int64_t>(size, "the distinct slice of each slice");
  // The first appearance of each distinct slice, in sorted order.
  auto heads = scratchVector<int64_t>(size, "the first appearances");
  int64_t unique = 0;
  for (int64_t k = 0; k < size; ++k) {
    const int64_t a = sorted[static_cast<size_t>(k)];
    // In sorted order, a slice that is not greater than its predecessor equals it. Only a strict
    // increase starts a new distinct slice.
    if (k == 0 || less(sorted[static_cast<size_t>(k) - 1], a)) heads[static_cast<size_t>(unique++)] = a;
    // runOf maps each input slice to its distinct slice's number in sorted order.
    runOf[static_cast<size_t>(a)] = unique - 1;
  }
  heads.resize(static_cast<size_t>(unique));
  // The distinct slices in output order (sorted, or as they first appear), and each run's place there.
  auto order = scratchVector<int64_t>(unique, "the distinct slices"), position = scratchVector<int64_t>(unique, "the distinct slices");
  std::iota(order.begin(), order.end(), int64_t{0});
  // With sorted = 0, the distinct slices are ordered by first appearance instead. The heads are
  // all different, so an unstable sort still gives one result.
  if (c.node.intAttribute("sorted", 1) == 0) {
    std::sort(order.begin(), order.end(), [&](int64_t r, int64_t s) {
      c.chargeWork(kScatteredAccessWork);
      return heads[static_cast<size_t>(r)] < heads[static_cast<size_t>(s)];
    });
  }
  // position maps each sorted-run number to its output place, and order is rewritten to hold the
  // input slice each output place copies. For example, heads [2, 0] with sorted = 0 give order [1,
  // 0], so position becomes [1, 0] and order becomes [0, 2].
  chargedLoop(c, unique, kScatteredAccessWork, [&](int64_t u) {
    position[static_cast<size_t>(order[static_cast<size_t>(u)])] = u;
    order[static_cast<size_t>(u)] = heads[static_cast<size_t>(order[static_cast<size_t>(u)])];
  });
  Shape shape = input.shape();
  shape[static_cast<size_t>(axis)] = unique;
  Tensor y(x.type(), shape);
  // Each part's distinct slices in output order, each read from where it first appears.
  int64_t outPart = 0, outSlice = 0;
  // Output block k is part outPart, distinct slice outSlice. It copies inner elements from that
  // part's first-appearance slice.
  chargedLoop(c, outer * unique, inner + kScatteredAccessWork, [&](int64_t k) {
    y.copyElements(input, (outPart * size + order[static_cast<size_t>(outSlice)]) * inner, k * inner, inner);
    if (++outSlice < unique) return;
    outSlice = 0;
    ++outPart;
  });
  Tensor indices(ElementType::int64, {unique}), inverse(ElementType::int64, {size}), counts(ElementType::int64, {unique});
  // The indices output gives the first-appearance position of each distinct slice along the axis.
  chargedLoop(c, unique, 1, [&](int64_t u) { indices.data<int64_t>()[u] = order[static_cast<size_t>(u)]; });
  // Each input slice's inverse entry is its distinct slice's output place. That place's count goes
  // up once per such slice.
  chargedLoop(c, size, kScatteredAccessWork, [&](int64_t a) {
    const int64_t u = position[static_cast<size_t>(runOf[static_cast<size_t>(a)])];
    inverse.data<int64_t>()[a] = u;
    ++counts.data<int64_t>()[u];
  });
  c.outputs[0] = std::move(y);
  if (c.wantsOutput(1)) c.outputs[1] = std::move(indices);
  if (c.wantsOutput(2)) c.outputs[2] = std::move(inverse);
  if (c.wantsOutput(3)) c.outputs[3] = std::move(counts);
}

// DepthToSpace and SpaceToDepth: [N, C, H, W] with blocks of b x b moved between channels and space.
void depthToSpaceKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  // A missing blocksize reads as 0 and fails the check below.
  const int64_t b = c.node.intAttribute("blocksize", 0);
  if (x.rank() != 4) c.fail(fmt::format("needs a 4-D input, not {}", shapeText(x.shape())));
  const int64_t n = x.shape()[0], channels = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
  if (b <= 0) c.fail(fmt::format("has a block size of {}", b));
  // checkedMul guards each product that sizes the output, here the b * b block area.
  const int64_t block = checkedMul(c, b, b, "block area");
  if (channels % block != 0) c.fail(fmt::format("cannot move blocks of {} out of {} channels", b, channels));
  // Any mode other than CRD is treated as DCR.
  const bool crd = c.node.stringAttribute("mode", "DCR") == "CRD";
  const int64_t outChannels = channels / block;
  const Shape outShape{n, outChannels, checkedMul(c, h, b, "output height"), checkedMul(c, w, b, "output width")};
  if (emptyResult(c, 0, x.type(), outShape)) return;
  Tensor y(x.type(), outShape);
  int64_t at = 0;
  for (int64_t in = 0; in < n; ++in) {
    for (int64_t oc = 0; oc < outChannels; ++oc) {
      for (int64_t oh = 0; oh < h * b; ++oh) {
        for (int64_t ow = 0; ow < w * b; ++ow) {
          const int64_t bh = oh % b, bw = ow % b;
          // The source channel is computed per output element. For example, with b = 2 and 3
          // output channels, oh = 1 and ow = 0 give bh = 1 and bw = 0. DCR reads channel (1 * 2 +
          // 0) * 3 + oc; CRD reads (oc * 2 + 1) * 2 + 0.
          const int64_t ic = crd ? (oc * b + bh) * b + bw : (bh * b + bw) * outChannels + oc;
          // Every element of a b x b block comes from the same source row oh / b and column ow /
          // b.
          y.copyElements(x, ((in * channels + ic) * h + oh / b) * w + ow / b, at++, 1);
        }
      }
    }
  }
  c.outputs[0] = std::move(y);
}

void spaceToDepthKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t b = c.node.intAttribute("blocksize", 0);
  if (x.rank() != 4) c.fail(fmt::format("needs a 4-D input, not {}", shapeText(x.shape())));
  const int64_t n = x.shape()[0], channels = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
  // The block size must be positive and divide both the height and the width exactly.
  if (b <= 0 || h % b != 0 || w % b != 0) c.fail(fmt::format("cannot cut {} x {} into blocks of {}", h, w, b));
  const Shape outShape{n, checkedMul(c, channels, checkedMul(c, b, b, "block area"), "output channels"), h / b, w / b};
  if (emptyResult(c, 0, x.type(), outShape)) return;
  Tensor y(x.type(), outShape);
  int64_t at = 0;
  for (int64_t in = 0; in < n; ++in) {
    for (int64_t oc = 0; oc < channels * b * b; ++oc) {
      // For output channel oc, oc / channels is the position inside the block and oc % channels is
      // the input channel. For example, with 3 channels and b = 2, oc = 7 gives input channel 1
      // and block 2, so bh = 1 and bw = 0.
      const int64_t ic = oc % channels, block = oc / channels, bh = block / b, bw = block % b;
      for (int64_t oh = 0; oh < h / b; ++oh) {
        for (int64_t ow = 0; ow < w / b; ++ow) {
          y.copyElements(x, ((in * channels + ic) * h + oh * b + bh) * w + ow * b + bw, at++, 1);
        }
      }
    }
  }
  c.outputs[0] = std::move(y);
}

void reverseSequenceKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& lengths = c.input(1);
  if (x.rank() < 2) c.fail("needs an input of rank 2 or more");
  const int64_t batchAxis = normalizeAxis(c, c.node.intAttribute("batch_axis", 1), x.rank());
  const int64_t timeAxis = normalizeAxis(c, c.node.intAttribute("time_axis", 0), x.rank());
  // Only axes 0 and 1 are accepted, in either order. This keeps everything past them contiguous.
  if (batchAxis == timeAxis || batchAxis > 1 || timeAxis > 1) c.fail("takes batch and time as axes 0 and 1");
  const int64_t batch = x.shape()[static_cast<size_t>(batchAxis)], time = x.shape()[static_cast<size_t>(timeAxis)];
  if (lengths.count() != batch) c.fail(fmt::format("has {} sequence lengths for a batch of {}", lengths.count(), batch));
  // inner is the number of elements per (batch, time) pair, covering the dimensions from 2 on, and
  // is copied as one run.
  const int64_t inner = product(x.shape(), 2, x.shape().size());
  const auto strides = denseStrides(x.shape());
  // Starting from a full copy leaves each sequence's steps at and beyond its length unchanged.
  Tensor y = copyOf(x);
  for (int64_t b = 0; b < batch; ++b) {
    const int64_t length = lengths.integerAt(b);
    if (length < 0 || length > time) c.fail(fmt::format("has a sequence length of {} for {} steps", length, time));
    for (int64_t t = 0; t < length; ++t) {
      // Step t takes step length - 1 - t. For example, with length 3, step 0 reads step 2 and step
      // 2 reads step 0.
      const int64_t from = b * strides[static_cast<size_t>(batchAxis)] + (length - 1 - t) * strides[static_cast<size_t>(timeAxis)];
      const int64_t to = b * strides[static_cast<size_t>(batchAxis)] + t * strides[static_cast<size_t>(timeAxis)];
      y.copyElements(x, from, to, inner);
    }
  }
  c.outputs[0] = std::move(y);
}

// The tuples of an index tensor [..., k] addressing the first k dimensions of `shape` after `batchDims`:
// per tuple, the element offset of the addressed slice within its batch.
struct IndexTuples {
  // batches and batchSize count the batch dimensions' product and the data elements per batch.
  // perBatch is the number of tuples per batch, depth is k, and slice is the element count one
  // tuple addresses.
  int64_t batches = 1, perBatch = 0, depth = 0, slice = 1, batchSize = 1;
  ScratchVector<int64_t> offsets;
};

IndexTuples indexTuples(const KernelContext& c, const Tensor& indices, const Shape& shape, int64_t batchDims) {
  // int32 indices are accepted as well and read through integers().
  if (indices.type() != ElementType::int64 && indices.type() != ElementType::int32) c.fail("takes int64 indices");
  if (indices.rank() < 1) c.fail("needs indices of rank 1 or more");
  IndexTuples t;
  t.depth = indices.shape().back();
  // batchDims must leave the last index dimension free, and the batch and tuple dimensions
  // together may not exceed the data's rank.
  if (batchDims < 0 || batchDims >= indices.rank() || batchDims + t.depth > static_cast<int64_t>(shape.size())) {
    c.fail(fmt::format("has indices {} that cannot address {}", shapeText(indices.shape()), shapeText(shape)));
  }
  for (int64_t d = 0; d < batchDims; ++d) {
    if (indices.shape()[static_cast<size_t>(d)] != shape[static_cast<size_t>(d)]) c.fail("has batch dimensions that differ");
  }
  t.batches = product(shape, 0, static_cast<size_t>(batchDims));
  t.slice = product(shape, static_cast<size_t>(batchDims + t.depth), shape.size());
  t.batchSize = product(shape, static_cast<size_t>(batchDims), shape.size());
  t.perBatch = product(indices.shape(), static_cast<size_t>(batchDims), indices.shape().size() - 1);
  const Shape addressed(shape.begin() + batchDims, shape.begin() + batchDims + t.depth);
  const auto strides = denseStrides(addressed);
  const auto all = indices.integers();
  const int64_t tuples = product(indices.shape(), 0, indices.shape().size() - 1);
  t.offsets = scratchVector<int64_t>(tuples, "the offsets of the index tuples");
  for (size_t tuple = 0; tuple < static_cast<size_t>(tuples); ++tuple) {
    c.chargeWork(t.depth + 1);
    int64_t offset = 0;
    for (int64_t j = 0; j < t.depth; ++j) {
      offset += checkedIndex(c, all[tuple * static_cast<size_t>(t.depth) + static_cast<size_t>(j)], addressed[static_cast<size_t>(j)]) *
                strides[static_cast<size_t>(j)];
    }
    // For example, data [4, 5, 6] with k = 2 and the tuple (1, -1): the addressed dimensions [4,
    // 5] have strides [5, 1], so the offset is 1 * 5 + 4 = 9, times slice 6, which gives 54.
    t.offsets[tuple] = offset * t.slice;
  }
  return t;
}

void gatherNDKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const Tensor& indices = c.input(1);
  const int64_t batchDims = c.node.intAttribute("batch_dims", 0);
  const IndexTuples t = indexTuples(c, indices, data.shape(), batchDims);
  Shape shape(indices.shape().begin(), indices.shape().end() - 1);
  shape.insert(shape.end(), data.shape().begin() + batchDims + t.depth, data.shape().end());
  Tensor y(data.type(), shape);
  for (size_t i = 0; i < t.offsets.size(); ++i) {
    // The perBatch test keeps the division off zero.
    const int64_t batch = t.perBatch > 0 ? static_cast<int64_t>(i) / t.perBatch : 0;
    // Output tuple i fills slice elements starting at i * slice, read from its batch's base plus
    // its offset.
    y.copyElements(data, batch * t.batchSize + t.offsets[i], static_cast<int64_t>(i) * t.slice, t.slice);
  }
  c.outputs[0] = std::move(y);
}

// Combines an update into the element at `to` of y by the node's reduction.
enum class Reduction { none, add, mul, max, min };

// The node's reduction: add and mul from operator set 16 (the attribute itself is checked by set with
// the other forms), max and min from set 18. Throws MLModelError(invalidModel) naming the node.
Reduction reductionOf(const Node& node) {
  // Without the attribute the reduction is none, a plain overwrite.
  const std::string r = node.stringAttribute("reduction", "none");
  if (r == "none") return Reduction::none;
  if (r == "add") return Reduction::add;
  if (r == "mul") return Reduction::mul;
  // max and min are accepted only at operator set 18 or later, and the names are case-sensitive.
  if ((r == "max" || r == "min") && node.opset >= 18) return r == "max" ? Reduction::max : Reduction::min;
  throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} has no reduction '{}'.", node.label(), node.opType,
                                               node.opset, r));
}

// The result is dropped; only the exception reductionOf may throw for an unknown reduction matters
// here.
void checkScatter(const Node& node) { reductionOf(node); }

void combine(const KernelContext& c, Reduction reduction, Tensor& y, int64_t to, const Tensor& updates, int64_t from, int64_t count) {
  if (reduction == Reduction::none) {
    // With no reduction the update overwrites. Since updates are applied in index order, a later
    // duplicate index wins.
    y.copyElements(updates, from, to, count);
    return;
  }
  dispatchNumeric(c, y.type(), [&](auto tag) {
    using T = decltype(tag);
    T* out = y.data<T>() + to;
    const T* in = updates.data<T>() + from;
    for (int64_t i = 0; i < count; ++i) {
      switch (reduction) {
        // The cast brings back the narrow integer types that arithmetic promotes to int.
        case Reduction::add: out[i] = static_cast<T>(out[i] + in[i]); break;
        case Reduction::mul: out[i] = static_cast<T>(out[i] * in[i]); break;
        case Reduction::max: out[i] = std::max(out[i], in[i]); break;
        case Reduction::min: out[i] = std::min(out[i], in[i]); break;
        case Reduction::none: break;
      }
    }
  });
}

void scatterNDKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const Tensor& indices = c.input(1);
  const Tensor& updates = c.input(2);
  if (updates.type() != data.type()) c.fail("has updates of another type than its data");
  const IndexTuples t = indexTuples(c, indices, data.shape(), 0);
  Shape expected(indices.shape().begin(), indices.shape().end() - 1);
  expected.insert(expected.end(), data.shape().begin() + t.depth, data.shape().end());
  // Updates take the indices' shape minus its last dimension, followed by the data dimensions the
  // tuples leave unaddressed. For example, data [4, 5, 6] with indices [3, 2] needs updates [3,
  // 6].
  if (updates.shape() != expected) c.fail(fmt::format("has updates {} where {} fit", shapeText(updates.shape()), shapeText(expected)));
  const Reduction reduction = reductionOf(c.node);
  Tensor y = copyOf(data);
  // Tuples are combined one after another in order, so duplicates with add or mul accumulate.
  for (size_t i = 0; i < t.offsets.size(); ++i) combine(c, reduction, y, t.offsets[i], updates, static_cast<int64_t>(i) * t.slice, t.slice);
  c.outputs[0] = std::move(y);
}

void scatterElementsKernel(KernelContext& c) {
  const Tensor& data = c.input(0);
  const Tensor& indices = c.input(1);
  const Tensor& updates = c.input(2);
  if (updates.type() != data.type()) c.fail("has updates of another type than its data");
  if (indices.rank() != data.rank() || updates.shape() != indices.shape()) {
    c.fail(fmt::format("has indices {} and updates {} that do not fit data {}", shapeText(indices.shape()), shapeText(updates.shape()),
                       shapeText(data.shape())));
  }
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), data.rank());
  for (int64_t d = 0; d < data.rank(); ++d) {
    // Each index dimension may be no larger than the data's, so the coordinates off the axis stay
    // inside the data.
    if (indices.shape()[static_cast<size_t>(d)] > data.shape()[static_cast<size_t>(d)]) c.fail("has indices larger than its data");
  }
  const Reduction reduction = reductionOf(c.node);
  const auto dataStrides = denseStrides(data.shape());
  const auto indexStrides = denseStrides(indices.shape());
  const auto all = indices.integers();
  Tensor y = copyOf(data);
  for (int64_t i = 0; i < indices.count(); ++i) {
    int64_t rest = i, to = 0;
    for (int64_t d = 0; d < indices.rank(); ++d) {
      const int64_t coordinate = rest / indexStrides[static_cast<size_t>(d)];
      rest %= indexStrides[static_cast<size_t>(d)];
      // On the axis the index value replaces the coordinate; every other dimension keeps the index
      // element's own coordinate. For example, data [3, 4] with indices [1, 2] on axis 1: element
      // i = 1 with value -1 writes to offset 0 * 4 + 3 = 3.
      const int64_t at = d == axis ? checkedIndex(c, all[static_cast<size_t>(i)], data.shape()[static_cast<size_t>(d)]) : coordinate;
      to += at * dataStrides[static_cast<size_t>(d)];
    }
    combine(c, reduction, y, to, updates, i, 1);
  }
  c.outputs[0] = std::move(y);
}

}  // namespace

void addIndexingOperators(OperatorTable& table) {
  // Scatter runs the same kernel as ScatterElements. checkScatter is registered only with
  // ScatterND and ScatterElements.
  table.insert(table.end(), {
      {"EyeLike", {eyeLikeKernel, false}},
      {"OneHot", {oneHotKernel, false}},
      {"NonZero", {nonZeroKernel, false}},
      {"Compress", {compressKernel, false, false, nullptr, true}},
      {"Unique", {uniqueKernel, false}},
      {"DepthToSpace", {depthToSpaceKernel, false, false, nullptr, true}},
      {"SpaceToDepth", {spaceToDepthKernel, false, false, nullptr, true}},
      {"ReverseSequence", {reverseSequenceKernel, false, false, nullptr, true}},
      {"GatherND", {gatherNDKernel, false, false, nullptr, true}},
      {"ScatterND", {scatterNDKernel, false, false, checkScatter, true}},
      {"ScatterElements", {scatterElementsKernel, false, false, checkScatter, true}},
      {"Scatter", {scatterElementsKernel, false, false, nullptr, true}},
  });
}

}  // namespace platform::ml
