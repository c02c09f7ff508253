/*
 * Enforces a per-thread byte budget for one prediction. The constructor makes the object its
 * thread's current one, unless one is already there. The charge functions check a size against the
 * budget before adding it to heldBytes_, then return the current ticket. credit subtracts bytes
 * only when its ticket matches that prediction's. NodeScope saves the outer node's scratch tally,
 * starts a fresh one, and hands that scratch back when the scope ends.
 */
#include "platform/ml/PredictionMemory.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include <fmt/format.h>

#include "platform/ml/MLModelError.h"
#include "platform/sys/HostInfo.h"

namespace platform::ml {
namespace {

// 4 << 30 bytes is 4 GiB.
constexpr int64_t kMostDefaultBudgetBytes = int64_t{4} << 30;

// Tickets are unique across threads, so that a tensor freed on another thread never credits the
// prediction running there: the thread's number above the count of its predictions. Threads are
// numbered once each, so a prediction touches no memory another thread writes.
constexpr int kRunBits = 40;
std::atomic<uint64_t> gThreads{0};
// On first use on a thread, this takes the next counter value plus one and shifts it above the 40
// run bits. The second thread gets 2 << 40, so every ticket is nonzero and differs between
// threads.
thread_local const uint64_t tThreadBits = (gThreads.fetch_add(1, std::memory_order_relaxed) + 1) << kRunBits;
thread_local uint64_t tRuns = 0;

}  // namespace

thread_local PredictionMemory* PredictionMemory::current_ = nullptr;

PredictionMemory::PredictionMemory(int64_t budgetBytes) : budgetBytes_(budgetBytes) {
  assert(budgetBytes > 0);
  // A nested prediction leaves the outer one current and installed_ false, so its destructor
  // changes nothing.
  if (current_ != nullptr) return;
  installed_ = true;
  // The run count wraps within 40 bits; the thread bits keep the ticket nonzero even at a wrapped
  // count of 0.
  tRuns = (tRuns + 1) & ((uint64_t{1} << kRunBits) - 1);
  ticket_ = tThreadBits | tRuns;
  current_ = this;
}

PredictionMemory::~PredictionMemory() {
  if (installed_) current_ = nullptr;
}

uint64_t PredictionMemory::charge(int64_t bytes, const Shape& shape, ElementType type, int64_t overhead) {
  PredictionMemory* memory = current_;
  if (memory == nullptr) return 0;
  // The test runs before any change, so a throw charges nothing. With budget 100, held 60 and
  // overhead 8, up to 32 bytes pass.
  if (bytes > memory->budgetBytes_ - memory->heldBytes_ - overhead) {
    throw MLModelError::invalidModel(fmt::format("A tensor {} of {} needs {} bytes beside the {} bytes the prediction's tensors hold, "
                                                 "above its memory budget of {} bytes.",
                                                 shapeText(shape), elementTypeName(type), bytes, memory->heldBytes_, memory->budgetBytes_));
  }
  memory->heldBytes_ += bytes + overhead;
  return memory->ticket_;
}

uint64_t PredictionMemory::chargeBytes(int64_t bytes, const char* what) {
  PredictionMemory* memory = current_;
  if (memory == nullptr) return 0;
  if (bytes > memory->budgetBytes_ - memory->heldBytes_) {
    throw MLModelError::invalidModel(fmt::format("{} need {} bytes beside the {} bytes the prediction's tensors hold, above its memory "
                                                 "budget of {} bytes.",
                                                 what, bytes, memory->heldBytes_, memory->budgetBytes_));
  }
  memory->heldBytes_ += bytes;
  return memory->ticket_;
}

void PredictionMemory::credit(uint64_t ticket, int64_t bytes) noexcept {
  PredictionMemory* memory = current_;
  // A ticket from an ended prediction, or from another thread, differs from the current ticket, so
  // its credit is ignored.
  if (ticket != 0 && memory != nullptr && memory->ticket_ == ticket) memory->heldBytes_ -= bytes;
}

uint64_t PredictionMemory::chargeScratch(int64_t bytes, const char* what) {
  PredictionMemory* memory = current_;
  if (memory == nullptr) {
    // With no prediction, scratch is still bounded by the size of one tensor.
    if (bytes > kMaxTensorBytes) {
      throw MLModelError::invalidModel(
          fmt::format("Scratch for {} needs {} bytes, more than the {} bytes one tensor may hold.", what, bytes, kMaxTensorBytes));
    }
    return 0;
  }
  if (bytes > memory->budgetBytes_ - memory->heldBytes_) {
    throw MLModelError::invalidModel(fmt::format("Scratch for {} needs {} bytes beside the {} bytes the prediction's tensors hold, above "
                                                 "its memory budget of {} bytes.",
                                                 what, bytes, memory->heldBytes_, memory->budgetBytes_));
  }
  memory->heldBytes_ += bytes;
  return memory->ticket_;
}

void PredictionMemory::chargeScratchForNode(int64_t bytes, const char* what) {
  // A nonzero ticket means a prediction is current, so current_ can be dereferenced here.
  if (chargeScratch(bytes, what) != 0) current_->nodeScratchBytes_ += bytes;
}

PredictionMemory::NodeScope::NodeScope() : memory_(current_) {
  if (memory_ == nullptr) return;
  // The outer node's tally is saved, and this scope starts counting from zero.
  outerBytes_ = memory_->nodeScratchBytes_;
  memory_->nodeScratchBytes_ = 0;
}

PredictionMemory::NodeScope::~NodeScope() {
  if (memory_ == nullptr) return;
  // Hands back this node's scratch and restores the outer node's tally.
  memory_->heldBytes_ -= memory_->nodeScratchBytes_;
  memory_->nodeScratchBytes_ = outerBytes_;
}

int64_t PredictionMemory::defaultBudgetBytes() {
  const auto physical = HostInfo::physicalMemoryBytes();
  // A value below 2 would give a half of 0; for example, 6 GiB of memory gives 3 GiB and 16 GiB is
  // capped at 4 GiB.
  if (!physical || *physical < 2) return kMostDefaultBudgetBytes;
  return static_cast<int64_t>(std::min<uint64_t>(*physical / 2, static_cast<uint64_t>(kMostDefaultBudgetBytes)));
}

}  // namespace platform::ml
