/*
 * Implements the two LocalVQE chunk cases: listing them, converting them to and from their raw
 * strings, and giving their sample and frame counts per prediction.
 */
#include "speech/Enhancement/LocalVQE/LocalVqeChunk.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {
namespace {

// This order is the one allCases returns and fromRawValue searches.
constexpr std::array<LocalVqeChunk, 2> kAllCases = {LocalVqeChunk::realtime16ms,
                                                    LocalVqeChunk::batch256ms};

}  // namespace

std::span<const LocalVqeChunk> LocalVqeChunk::allCases() { return kAllCases; }

std::optional<LocalVqeChunk> LocalVqeChunk::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(kAllCases, rawValue);
}

std::string_view LocalVqeChunk::rawValue() const {
  return value_ == realtime16ms ? "16ms" : "256ms";
}

int LocalVqeChunk::samplesPerCall() const { return value_ == realtime16ms ? 256 : 4096; }

// Model frames are 256 samples each, so 256 samples give 1 frame and 4096 samples give 16 frames.
int LocalVqeChunk::framesPerCall() const { return samplesPerCall() / 256; }

}  // namespace tesselaudio
