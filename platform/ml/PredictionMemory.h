#pragma once

#include <cstdint>

#include "platform/ml/Tensor.h"

namespace platform::ml {

// The memory budget of one prediction: how many bytes the tensors made while it runs may hold at
// once. A prediction installs one on its thread for as long as it runs, and the subgraphs it runs
// share it; tensors made on a thread where none is installed (weights at load, inputs, a caller's
// own tensors) are not counted. An object belongs to the thread that made it; the static functions
// act on the calling thread's prediction.
class PredictionMemory {
 public:
  // Installs a budget of `budgetBytes` on the calling thread, unless a prediction already runs on it
  // (a network run from inside a kernel keeps the outer budget).
  // REQUIRES: budgetBytes > 0.
  explicit PredictionMemory(int64_t budgetBytes);
  ~PredictionMemory();
  PredictionMemory(const PredictionMemory&) = delete;
  PredictionMemory& operator=(const PredictionMemory&) = delete;

  // Charges the `bytes` of a new tensor of `shape` and `type` to the calling thread's prediction. Returns the ticket that credit() takes when the tensor is freed: 0 when no prediction
  // runs here. Throws MLModelError(invalidModel) naming the sizes, and charges nothing, when the
  // prediction's tensors would hold more than its budget.
  // `overhead` more bytes (the tensor's object and shape) are charged beside them.
  static uint64_t charge(int64_t bytes, const Shape& shape, ElementType type, int64_t overhead = 0);
  // Charges `bytes` of other memory that values hold (string bytes, a sequence's list of tensors)
  // the same way; the message names `what`.
  static uint64_t chargeBytes(int64_t bytes, const char* what);
  // Hands back `bytes` charged under `ticket`. Does nothing for ticket 0, nor when that prediction has
  // ended or runs on another thread (its count is gone or is not this thread's to change).
  static void credit(uint64_t ticket, int64_t bytes) noexcept;

  // Charges kernel scratch of `bytes` (a table, a buffer, a copy of an input's values) to the calling
  // thread's prediction like a tensor: returns the ticket that credit() takes when the scratch is
  // freed, 0 where no prediction runs. Throws MLModelError(invalidModel) naming `what` and the sizes,
  // and charges nothing, when it would not fit beside what the prediction holds, or above the bound
  // of one tensor (kMaxTensorBytes) where no prediction runs. Called before the scratch is allocated.
  static uint64_t chargeScratch(int64_t bytes, const char* what);
  // The same for scratch the caller cannot credit itself (a list handed out by value): held until
  // the node that runs on this thread ends (NodeScope).
  static void chargeScratchForNode(int64_t bytes, const char* what);

  // Credits, when it ends, the scratch charged for the node that runs on this thread while it lives;
  // the nodes of a subgraph run inside it keep their own.
  class NodeScope {
   public:
    NodeScope();
    ~NodeScope();
    NodeScope(const NodeScope&) = delete;
    NodeScope& operator=(const NodeScope&) = delete;

   private:
    PredictionMemory* memory_;
    int64_t outerBytes_ = 0;
  };

  // The budget of a prediction that sets none: the smaller of 4 GiB and half the machine's physical
  // memory (4 GiB when the system does not tell).
  static int64_t defaultBudgetBytes();

 private:
  // The prediction running on this thread, or null.
  static thread_local PredictionMemory* current_;

  bool installed_ = false;
  uint64_t ticket_ = 0;
  int64_t budgetBytes_ = 0;
  int64_t heldBytes_ = 0;
  int64_t nodeScratchBytes_ = 0;  // charged by chargeScratchForNode for the running node
};

}  // namespace platform::ml
