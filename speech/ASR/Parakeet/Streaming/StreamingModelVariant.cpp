/*
 * Maps each streaming model variant to fixed traits through one table indexed by the enum value,
 * and builds engines from those traits. Every per-variant lookup indexes kTraits by the variant's
 * integer value, so the rows must follow the enum's declaration order. Parsing walks the rows and
 * compares raw strings exactly. createManager picks an engine by which trait a variant has: an EOU
 * chunk, a Nemotron chunk, or a nonzero Unified chunk geometry. When a variant has none of these,
 * it falls back to the offline Unified engine. Family raw values come from a separate switch, not
 * from the table.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"

#include <array>

#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"

namespace tesselaudio {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingEngineFamily;

// One row per variant, in declaration order. chunkFrames and rightFrames are those of the Unified
// streaming variants; zero elsewhere.
struct Traits {
  // Which of eouChunk, nemotronChunk and a nonzero chunkFrames a row sets decides which engine
  // createManager builds for it.
  Variant variant;
  std::string_view rawValue;
  std::string_view displayName;
  Family family;
  Repo::Case repo;
  std::optional<StreamingChunkSize::Case> eouChunk;
  std::optional<NemotronChunkSize::Value> nemotronChunk;
  std::int64_t chunkFrames;
  std::int64_t rightFrames;
};

// traits() indexes this table by the enum's integer value, so a row inserted or moved out of
// declaration order would give every later variant another variant's traits.
constexpr std::array<Traits, 11> kTraits{{
    {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
     Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt, 0, 0},
    {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
     Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt, 0, 0},
    {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
     Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt, 0, 0},
    {Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron,
     Repo::nemotronStreaming2240, std::nullopt, NemotronChunkSize::ms2240, 0, 0},
    {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
     Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120, 0, 0},
    {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron,
     Repo::nemotronStreaming560, std::nullopt, NemotronChunkSize::ms560, 0, 0},
    {Variant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
    {Variant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
    {Variant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
    {Variant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
    {Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 0, 0},
}};

// Built at compile time from the table, so this list and the table always share the same order.
constexpr std::array<Variant, 11> kAllVariants = [] {
  std::array<Variant, 11> all{};
  for (std::size_t i = 0; i < kTraits.size(); ++i) all[i] = kTraits[i].variant;
  return all;
}();

// The variant must be one of the declared enumerators; the index is not checked against the table
// size.
const Traits& traits(Variant variant) { return kTraits[static_cast<std::size_t>(variant)]; }

// The English Unified configuration every factory-made Unified engine uses, with its geometry.
UnifiedConfig englishUnified(std::int64_t chunkFrames, std::int64_t rightFrames) {
  // Only chunkFrames and rightFrames differ between callers; every other value is fixed here.
  return UnifiedConfig(/*leftFrames=*/70, chunkFrames, rightFrames, /*sampleRate=*/16000, /*frameSamples=*/1280,
                       /*melFeatures=*/128, /*decoderLayers=*/2, /*decoderHidden=*/640, /*blankIdx=*/1024,
                       /*maxSymbolsPerFrame=*/10, /*seamTimingRealignment=*/true,
                       UnifiedModelFamily::parakeetEnglish());
}

}  // namespace

std::span<const StreamingModelVariant> allStreamingModelVariants() { return kAllVariants; }

std::string_view rawValue(StreamingModelVariant variant) { return traits(variant).rawValue; }

std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view rawValue) {
  // A linear scan over the eleven rows; the match is exact and case-sensitive, so "Nemotron-560ms"
  // finds nothing.
  for (const Traits& row : kTraits) {
    if (row.rawValue == rawValue) return row.variant;
  }
  return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) { return traits(variant).displayName; }

StreamingEngineFamily engineFamily(StreamingModelVariant variant) { return traits(variant).family; }

Repo repo(StreamingModelVariant variant) { return traits(variant).repo; }

std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) {
  const auto& chunk = traits(variant).eouChunk;
  if (!chunk) return std::nullopt;
  return StreamingChunkSize(*chunk);
}

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) {
  const auto& chunk = traits(variant).nemotronChunk;
  if (!chunk) return std::nullopt;
  return NemotronChunkSize(*chunk);
}

std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
  const Traits& row = traits(variant);
  // A zero chunkFrames marks a variant without Unified streaming geometry: the EOU rows, the
  // Nemotron rows and the offline Unified row.
  if (row.chunkFrames == 0) return std::nullopt;
  return englishUnified(row.chunkFrames, row.rightFrames);
}

std::string_view rawValue(StreamingEngineFamily family) {
  switch (family) {
    case Family::parakeetEou:
      return "parakeet-eou";
    case Family::nemotron:
      return "nemotron";
    case Family::parakeetUnified:
      return "parakeet-unified";
  }
  // Reached only for a value outside the three enumerators; no valid family has an empty raw
  // value, so this matches none in streamingEngineFamilyFromRawValue.
  return {};
}

std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view value) {
  for (Family family : {Family::parakeetEou, Family::nemotron, Family::parakeetUnified}) {
    if (rawValue(family) == value) return family;
  }
  return std::nullopt;
}

std::shared_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, const std::optional<platform::MLModelConfiguration>& configuration) {
  // A missing configuration becomes a default-constructed one, so every engine receives a value.
  const platform::MLModelConfiguration config = configuration.value_or(platform::MLModelConfiguration());
  // The checks run in this order, and no row sets more than one of the three traits, so at most
  // one branch applies.
  if (auto chunk = eouChunkSize(variant)) {
    return std::make_shared<StreamingEouAsrManager>(config, *chunk, 1280, false);
  }
  if (auto chunk = nemotronChunkSize(variant)) {
    return std::make_shared<StreamingNemotronAsrManager>(config, *chunk);
  }
  if (auto unified = unifiedConfig(variant)) {
    return std::make_shared<StreamingUnifiedAsrManager>(config, *unified, UnifiedEncoderPrecision::int8);
  }
  // Only parakeetUnifiedOffline15s reaches here, since it has no EOU or Nemotron chunk and zero
  // chunk frames; its batch engine is given the 13/13 geometry.
  return std::make_shared<UnifiedAsrManager>(config, englishUnified(13, 13), UnifiedEncoderPrecision::int8);
}

}  // namespace tesselaudio
