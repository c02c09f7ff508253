/*
 * Builds the three kinds of Value (tensor, sequence of tensors, empty optional) and names each
 * kind for messages. A sequence's list is charged to PredictionMemory under a ticket before it is
 * wrapped in a shared_ptr whose deleter, ChargedList, deletes the list and credits the same bytes
 * to that ticket once the last Value sharing it is gone.
 */
#include "platform/ml/Value.h"

#include <fmt/format.h>

#include "platform/ml/MLModelError.h"
#include "platform/ml/PredictionMemory.h"

namespace platform::ml {
namespace {

// The list of a sequence is charged to the prediction that made it, beside its tensors, and handed
// back when the last value sharing it goes.
struct ChargedList {
  int64_t bytes;
  uint64_t ticket;
  void operator()(const std::vector<Tensor>* elements) const noexcept {
    delete elements;
    PredictionMemory::credit(ticket, bytes);
  }
};

}  // namespace

// A tensor whose empty() is true makes a Value of kind empty, not tensor; the element type is
// still copied from it.
Value::Value(Tensor tensor) : kind_(tensor.empty() ? Kind::empty : Kind::tensor), tensor_(std::move(tensor)) {
  elementType_ = tensor_.type();
}

Value Value::sequence(ElementType elementType, std::vector<Tensor> elements) {
  Value value;
  value.kind_ = Kind::sequence;
  value.elementType_ = elementType;
  // The length check comes before any charge, so a sequence that is too long throws with nothing
  // to credit; exactly kMaxSequenceLength tensors is still allowed.
  if (static_cast<int64_t>(elements.size()) > kMaxSequenceLength) {
    throw MLModelError::invalidModel(
        fmt::format("A sequence of {} tensors is above the most of {} one may hold.", elements.size(), kMaxSequenceLength));
  }
  // Charges the list's capacity, not its size, because that is what it allocated; moving the
  // vector into the new one keeps the same buffer, so bytes matches what the deleter credits.
  const auto bytes = static_cast<int64_t>(elements.capacity() * sizeof(Tensor));
  const uint64_t ticket = PredictionMemory::chargeBytes(bytes, "The list of a sequence");
  try {
    // NOLINTNEXTLINE: charged above
    value.elements_ = std::shared_ptr<const std::vector<Tensor>>(new std::vector<Tensor>(std::move(elements)), ChargedList{bytes, ticket});
  } catch (...) {
    PredictionMemory::credit(ticket, bytes);
    throw;
  }
  return value;
}

Value Value::none() {
  Value value;
  value.kind_ = Kind::none;
  return value;
}

const char* Value::kindName() const {
  switch (kind_) {
    case Kind::empty: return "nothing";
    case Kind::tensor: return "a tensor";
    case Kind::sequence: return "a sequence";
    case Kind::none: return "an empty optional";
  }
  // Reached only by a kind_ outside the four enumerators.
  return "nothing";
}

}  // namespace platform::ml
