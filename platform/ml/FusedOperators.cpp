/*
 * Kernels for nodes the loader folds from several: Swish, a gated linear unit and a
 * scale-and-shift, plus applySwish, which runs Swish in place over a fused node's fresh output.
 * Each kernel reads its inputs from the KernelContext, dispatches on the floating element type and
 * writes a newly made tensor to outputs[0]. Float32 goes through the vector routines swishFloats
 * and gatedFloats; other floating types call sigmoidOf per element. The operator entries are
 * function-local statics, so their addresses stay fixed, and the loader recognises a fused Swish
 * by comparing node.op with &swishOperator().
 */
#include "platform/ml/FusedOperators.h"

#include <cassert>
#include <cmath>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/VectorMath.h"

namespace platform::ml {
namespace {

void swishKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // Left uninitialized because every element is written below.
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    if constexpr (std::is_same_v<T, float>) {
      swishFloats(x.data<float>(), y.data<float>(), static_cast<size_t>(x.count()));
    } else {
      for (int64_t i = 0; i < x.count(); ++i) y.data<T>()[i] = x.data<T>()[i] * sigmoidOf(x.data<T>()[i]);
    }
    c.outputs[0] = std::move(y);
  });
}

void gatedLinearKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), x.rank());
  const int64_t dim = x.shape()[static_cast<size_t>(axis)];
  if (dim % 2 != 0) c.fail(fmt::format("cannot split {} into 2 equal parts", dim));
  Shape shape = x.shape();
  shape[static_cast<size_t>(axis)] = dim / 2;
  const int64_t outer = product(x.shape(), 0, static_cast<size_t>(axis));
  // For example, shape [2, 6, 3] with axis 1 gives outer 2 and half 3 * 3 = 9. Block o then spans
  // x[o*18, o*18+18), its gate starts 9 elements in, and its output starts at o*9.
  const int64_t half = dim / 2 * product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), shape, Tensor::Uninitialized{});
    for (int64_t o = 0; o < outer; ++o) {
      const T* first = x.data<T>() + o * 2 * half;
      const T* gate = first + half;
      T* out = y.data<T>() + o * half;
      if constexpr (std::is_same_v<T, float>) {
        gatedFloats(first, gate, out, static_cast<size_t>(half));
      } else {
        for (int64_t i = 0; i < half; ++i) out[i] = first[i] * sigmoidOf(gate[i]);
      }
    }
    c.outputs[0] = std::move(y);
  });
}

void scaleShiftKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& scale = c.input(1);
  const Tensor& shift = c.input(2);
  if (scale.type() != x.type() || shift.type() != x.type() || shift.shape() != scale.shape()) c.fail("mixes element types");
  const Shape out = broadcastShape(c, {&x.shape(), &scale.shape()});
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), out, Tensor::Uninitialized{});
    const T* in = x.data<T>();
    const T* s = scale.data<T>();
    const T* t = shift.data<T>();
    T* r = y.data<T>();
    broadcastRows<2>(out, {broadcastStrides(x.shape(), out), broadcastStrides(scale.shape(), out)},
                     [&](int64_t o, const std::array<int64_t, 2>& from, int64_t length, const std::array<int64_t, 2>& step) {
                       const T* a = in + from[0];
                       const T* b = s + from[1];
                       // Shift has scale's shape, so it is read at scale's broadcast offset
                       // from[1] and needs no strides of its own.
                       const T* d = t + from[1];
                       T* q = r + o;
                       // The branch depends on which operand moves along the row. A step of 0
                       // means that operand's value stays fixed for the whole row and is read once
                       // through the pointer instead of per element.
                       if (step[0] != 0 && step[1] != 0) {
                         for (int64_t j = 0; j < length; ++j) q[j] = a[j] * b[j] + d[j];
                       } else if (step[1] == 0) {
                         for (int64_t j = 0; j < length; ++j) q[j] = a[j] * *b + *d;
                       } else {
                         for (int64_t j = 0; j < length; ++j) q[j] = *a * b[j] + d[j];
                       }
                     });
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

const OperatorEntry& swishOperator() {
  static const OperatorEntry entry{swishKernel};
  return entry;
}

const OperatorEntry& gatedLinearOperator() {
  static const OperatorEntry entry{gatedLinearKernel};
  return entry;
}

const OperatorEntry& scaleShiftOperator() {
  static const OperatorEntry entry{scaleShiftKernel};
  return entry;
}

void applySwish(Tensor& tensor) {
  assert(tensor.type() == ElementType::float32 || tensor.type() == ElementType::float64);
  if (tensor.type() == ElementType::float32) {
    // The same pointer serves as source and destination, so the kernel's own output is overwritten
    // and no second tensor is made.
    swishFloats(tensor.data<float>(), tensor.data<float>(), static_cast<size_t>(tensor.count()));
  } else {
    double* data = tensor.data<double>();
    for (int64_t i = 0; i < tensor.count(); ++i) data[i] *= sigmoidOf(data[i]);
  }
}

}  // namespace platform::ml
