#pragma once

#include "platform/ml/Operators.h"

namespace platform::ml {

// Kernels of the nodes the loader makes when it folds several nodes of a network into one pass. They
// are never looked up by name: a network file cannot name them.

// y = x * sigmoid(x), one input (Sigmoid then Mul).
const OperatorEntry& swishOperator();
// The input split in two halves along attribute "axis" (default 0): y = first * sigmoid(second)
// (Split, Sigmoid on the second part, Mul).
const OperatorEntry& gatedLinearOperator();
// y = x * scale + shift with inputs x, scale, shift; scale and shift have one shape and broadcast
// against x (Mul then Add by constants).
const OperatorEntry& scaleShiftOperator();

// The fused Swish over a tensor a kernel just made, in place.
// REQUIRES: a float32 or float64 tensor (the runner refuses others, as Sigmoid does).
void applySwish(Tensor& tensor);

}  // namespace platform::ml
