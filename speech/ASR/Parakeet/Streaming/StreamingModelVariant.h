#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {

class StreamingAsrManager;

// The ready-made streaming engine configurations, each named by one value, and the factory that
// turns a value into a new engine. Plain values; every function here is pure and safe from any
// thread.
//
//   auto variant = streamingModelVariantFromRawValue("nemotron-560ms");   // nemotron560ms
//   std::shared_ptr<StreamingAsrManager> engine = createManager(*variant);
//   engine->loadModels(stop);
enum class StreamingModelVariant : std::uint8_t {
  parakeetEou160ms,
  parakeetEou320ms,
  parakeetEou1280ms,
  nemotron2240ms,
  nemotron1120ms,
  nemotron560ms,
  parakeetUnified2080ms,
  parakeetUnified1120ms,
  parakeetUnified320ms,
  parakeetUnified640ms,
  parakeetUnifiedOffline15s,
};

// The model family a variant's engine belongs to (the variant's `EngineFamily`).
enum class StreamingEngineFamily : std::uint8_t { parakeetEou, nemotron, parakeetUnified };

// The eleven variants in declaration order: EOU, Nemotron, Unified streaming, then the offline one.
// The span refers to static storage.
std::span<const StreamingModelVariant> allStreamingModelVariants();

// "parakeet-eou-160ms", "nemotron-2240ms", "parakeet-unified-offline-15s", ...
std::string_view rawValue(StreamingModelVariant variant);
// The variant whose raw value is exactly `rawValue` (case-sensitive), or none.
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view rawValue);

// "Parakeet EOU 120M (320ms)", "Nemotron 0.6B (2240ms)", "Parakeet Unified 0.6B (offline 15s batch)", ...
// The EOU 320 ms variant says 320 while its engine names its 630 ms window.
std::string_view displayName(StreamingModelVariant variant);
StreamingEngineFamily engineFamily(StreamingModelVariant variant);
// The hub repository the variant's engine fetches; all Unified variants share one.
Repo repo(StreamingModelVariant variant);
// The window of an EOU variant; none for the other families.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
// The chunk of a Nemotron variant; none for the other families.
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
// The geometry of a Unified streaming variant (70 left frames, chunk and right frames as its name
// says); none for every other variant, the offline one included.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(StreamingEngineFamily family);
// The family whose raw value is exactly `rawValue`, or none.
std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view rawValue);

// A new engine of the variant, its models not loaded (the caller awaits loadModels() before
// feeding audio). A configuration of none becomes a fresh default platform::MLModelConfiguration;
// the engine never gets none. Every call makes a new engine. Never throws for a valid variant.
std::shared_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt);

}  // namespace tesselaudio

template <>
struct std::hash<tesselaudio::StreamingModelVariant> {
  std::size_t operator()(tesselaudio::StreamingModelVariant variant) const noexcept {
    return std::hash<std::string_view>()(tesselaudio::rawValue(variant));
  }
};

template <>
struct std::hash<tesselaudio::StreamingEngineFamily> {
  std::size_t operator()(tesselaudio::StreamingEngineFamily family) const noexcept {
    return std::hash<std::string_view>()(tesselaudio::rawValue(family));
  }
};
