/*
 * Copies a token's row of half-float embeddings out of the shared table after checking the id's
 * range.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"

#include <cstring>

#include <fmt/format.h>

#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio {

void LFM3AudioEmbeddingTable::gather(std::int32_t id, std::uint16_t* into) const {
  if (id < 0 || id >= vocab) throw LFM3AudioError::processingFailed(fmt::format("token id {} out of range", id));
  // For example, hidden 2,048 gives 4,096 bytes per row, so id 3 starts at byte 12,288.
  const size_t rowBytes = static_cast<size_t>(hidden) * sizeof(std::uint16_t);
  std::memcpy(into, data.get() + rowBytes * static_cast<size_t>(id), rowBytes);
}

}  // namespace tesselaudio
