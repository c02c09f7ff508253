/*
 * Builds VadState values whose hidden, cell and context floats lie side by side in one shared
 * block, so copies and states made from one block share storage.
 */
#include "speech/VAD/VadState.h"

namespace tesselaudio {

VadState::Values::Values(const std::vector<float>& values) {
  // Empty input keeps a null pointer, size zero and no block.
  if (values.empty()) return;
  auto block = std::shared_ptr<float[]>(new float[values.size()]);
  std::ranges::copy(values, block.get());
  data_ = block.get();
  size_ = values.size();
  block_ = std::move(block);
}

VadState VadState::initial() {
  auto block = allocateBlock(1);
  // The fresh block is unfilled, so all 320 floats are zeroed here.
  std::fill_n(block.get(), floatsPerState, 0.0f);
  return inBlock(block, block.get());
}

std::shared_ptr<float[]> VadState::allocateBlock(std::size_t count) {
  // Left unfilled: every state is written whole before anyone reads it.
  return std::shared_ptr<float[]>(new float[count * floatsPerState]);
}

VadState VadState::inBlock(const std::shared_ptr<float[]>& block, const float* at) {
  const std::shared_ptr<const float[]> shared = block;
  // Offsets 0, 128 and 256 give hidden (128), cell (128) and context (64); each holds the block.
  return VadState{Values(shared, at, modelStateLength), Values(shared, at + modelStateLength, modelStateLength),
                  Values(shared, at + 2 * modelStateLength, contextLength)};
}

}  // namespace tesselaudio
