#pragma once

// The broadcasting loop shared by the element-wise kernels of two inputs.

#include <algorithm>
#include <cstddef>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {

// True when `row`, without leading ones, equals the last dimensions of `out`.
inline bool isTrailingRow(const Shape& row, const Shape& out) {
  size_t first = 0;
  while (first < row.size() && row[first] == 1) ++first;
  const size_t length = row.size() - first;
  if (length == 0 || length > out.size()) return false;
  return std::equal(row.begin() + static_cast<std::ptrdiff_t>(first), row.end(), out.end() - static_cast<std::ptrdiff_t>(length));
}

template <class T, class Result, class Op>
Tensor broadcastBinary(const KernelContext& c, const Tensor& a, const Tensor& b, Op op) {
  const Shape out = broadcastShape(c, {&a.shape(), &b.shape()});
  Tensor y(elementTypeOf<Result>(), out, Tensor::Uninitialized{});
  const T* x0 = a.data<T>();
  const T* x1 = b.data<T>();
  Result* r = y.data<Result>();
  if (a.shape() == b.shape()) {
    for (int64_t i = 0; i < y.count(); ++i) r[i] = op(x0[i], x1[i]);
  } else if (b.count() == 1) {
    const T s = x1[0];
    for (int64_t i = 0; i < y.count(); ++i) r[i] = op(x0[i], s);
  } else if (a.count() == 1) {
    const T s = x0[0];
    for (int64_t i = 0; i < y.count(); ++i) r[i] = op(s, x1[i]);
  } else if (a.shape() == out && isTrailingRow(b.shape(), out)) {
    // A bias row added to every row: the common case in networks.
    const int64_t period = b.count();
    for (int64_t o = 0; o < y.count(); o += period) {
      for (int64_t j = 0; j < period; ++j) r[o + j] = op(x0[o + j], x1[j]);
    }
  } else {
    // Row by row: within a row each side is a run of elements or one repeated element.
    broadcastRows<2>(out, {broadcastStrides(a.shape(), out), broadcastStrides(b.shape(), out)},
                     [&](int64_t o, const std::array<int64_t, 2>& from, int64_t length, const std::array<int64_t, 2>& step) {
                       const T* p0 = x0 + from[0];
                       const T* p1 = x1 + from[1];
                       Result* q = r + o;
                       if (step[0] != 0 && step[1] != 0) {
                         for (int64_t j = 0; j < length; ++j) q[j] = op(p0[j], p1[j]);
                       } else if (step[1] == 0) {
                         const T s = *p1;
                         for (int64_t j = 0; j < length; ++j) q[j] = op(p0[j], s);
                       } else {
                         const T s = *p0;
                         for (int64_t j = 0; j < length; ++j) q[j] = op(s, p1[j]);
                       }
                     });
  }
  return y;
}

inline void requireSameType(const KernelContext& c, const Tensor& a, const Tensor& b) {
  if (a.type() != b.type()) {
    c.fail(fmt::format("mixes {} and {} inputs", elementTypeName(a.type()), elementTypeName(b.type())));
  }
}

}  // namespace platform::ml
