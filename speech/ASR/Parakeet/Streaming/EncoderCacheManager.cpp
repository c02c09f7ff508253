/*
 * Builds the zero-filled arrays that a cache-carrying encoder starts from, and collects the caches
 * an encoder prediction hands back. createInitialCaches makes the first channel, time and length
 * caches from configured shapes. extractCachesFromOutput then reads the next set by output name,
 * giving null for any output that is absent.
 */
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModelError.h"
#include "speech/Shared/MLMultiArrayExtensions.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio::EncoderCacheManager {
namespace {

}  // namespace

// The shape is checked before anything is allocated: an empty shape, or any dimension below 1,
// throws. For example, [1, 0, 8] fails with "Cannot make a cache array of shape [1, 0, 8]."
// resetData then writes 0 into every element.
std::shared_ptr<platform::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                        platform::MLMultiArrayDataType dataType) {
  // The runtime would make an empty array of a zero dimension; a cache of no elements is never meant.
  if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) {
    throw platform::MLModelError::parameters(
        fmt::format("Cannot make a cache array of shape [{}].", fmt::join(shape, ", ")));
  }
  auto array = std::make_shared<platform::MLMultiArray>(shape, dataType);
  resetData(*array, 0);
  return array;
}

Caches createInitialCaches(const CacheConfig& config) {
  Caches caches;
  // The channel and time caches are float32, while the length cache is int32.
  caches.channel = createZeroArray(config.channelShape, platform::MLMultiArrayDataType::float32);
  caches.time = createZeroArray(config.timeShape, platform::MLMultiArrayDataType::float32);
  caches.len = createZeroArray(config.lenShape, platform::MLMultiArrayDataType::int32);
  return caches;
}

Caches extractCachesFromOutput(const platform::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey) {
  return {optionalOutputArray(output, channelKey), optionalOutputArray(output, timeKey), optionalOutputArray(output, lenKey)};
}

}  // namespace tesselaudio::EncoderCacheManager
