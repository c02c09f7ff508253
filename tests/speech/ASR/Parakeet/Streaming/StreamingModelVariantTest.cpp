/*
 * Checks the streaming model catalogue against a hand-written table: each variant's raw value,
 * display name, engine family, model repository, chunk settings and Unified geometry, all in
 * catalogue order. The same table then drives the factory tests. They cast each created engine to
 * its concrete manager to read the chunk size, Unified configuration, precision and model
 * configuration it was given. Parsing of raw values is checked to be exact in case and spacing,
 * and hashes are checked to follow the raw value. Each factory call is checked to return a new
 * engine that no other shared pointer holds.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

namespace tesselaudio {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingEngineFamily;

// What the catalogue promises for one variant. chunk/right frames are zero where the variant has
// no streaming Unified geometry; engineName is the engine's own name before loading.
struct Row {
  Variant variant;
  const char* rawValue;
  const char* displayName;
  Family family;
  // Only the suffix after the family's repository prefix; repositoryOf ignores it for the Unified
  // family, whose rows leave it empty.
  const char* repository;
  // Set only for end-of-utterance rows; EachVariantCarriesItsCatalogueValues checks that
  // eouChunkSize() is empty exactly where this is.
  std::optional<StreamingChunkSize::Case> eouChunk;
  // Chunk length in milliseconds, set only for Nemotron rows and compared with the raw value of
  // nemotronChunkSize().
  std::optional<std::int64_t> nemotronChunkMs;
  // A non-zero chunkFrames is what marks a row as expecting unifiedConfig() to have a value; the
  // offline row keeps both at 0 even though its engine is built with 13/13 geometry.
  std::int64_t chunkFrames;
  std::int64_t rightFrames;
  const char* engineName;
};

// The two chunked families end their prefix with a slash, so appending a suffix such as "160ms"
// gives a subfolder path; the Unified repository is used as it stands.
constexpr const char* kEouRepo = "TesselInference/parakeet-realtime-eou-120m-coreml/";
constexpr const char* kNemotronRepo = "TesselInference/nemotron-speech-streaming-en-0.6b-coreml/";
constexpr const char* kUnifiedRepo = "TesselInference/parakeet-unified-en-0.6b-coreml";

const std::vector<Row>& rows() {
  // Function-local static, built once on first call and returned by reference; its order must
  // match allStreamingModelVariants(), which AllCasesFollowTheCatalogueOrder compares index by
  // index.
  static const std::vector<Row> table = {
      {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, "160ms",
       StreamingChunkSize::ms160, std::nullopt, 0, 0, "Parakeet EOU 120M (160ms)"},
      {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, "320ms",
       StreamingChunkSize::ms320, std::nullopt, 0, 0, "Parakeet EOU 120M (630ms)"},
      {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
       "1280ms", StreamingChunkSize::ms1280, std::nullopt, 0, 0, "Parakeet EOU 120M (1280ms)"},
      {Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, "2240ms",
       std::nullopt, 2240, 0, 0, "Nemotron 0.6B (2240ms)"},
      {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, "1120ms",
       std::nullopt, 1120, 0, 0, "Nemotron 0.6B (2240ms)"},
      {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, "560ms", std::nullopt,
       560, 0, 0, "Nemotron 0.6B (2240ms)"},
      {Variant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
       Family::parakeetUnified, "", std::nullopt, std::nullopt, 13, 13, "Parakeet Unified 0.6B (2080ms)"},
      {Variant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
       Family::parakeetUnified, "", std::nullopt, std::nullopt, 7, 7, "Parakeet Unified 0.6B (1120ms)"},
      {Variant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
       Family::parakeetUnified, "", std::nullopt, std::nullopt, 2, 2, "Parakeet Unified 0.6B (320ms)"},
      {Variant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
       Family::parakeetUnified, "", std::nullopt, std::nullopt, 7, 1, "Parakeet Unified 0.6B (640ms)"},
      {Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
       Family::parakeetUnified, "", std::nullopt, std::nullopt, 0, 0, "Parakeet Unified 0.6B (offline 15s batch)"},
  };
  return table;
}

// Rebuilds the full repository path the catalogue should report: prefix plus suffix for the
// chunked families, and the bare Unified repository for every Unified variant.
std::string repositoryOf(const Row& row) {
  switch (row.family) {
    case Family::parakeetEou:
      return std::string(kEouRepo) + row.repository;
    case Family::nemotron:
      return std::string(kNemotronRepo) + row.repository;
    case Family::parakeetUnified:
      return kUnifiedRepo;
  }
  // Reached only for a family value outside the three cases; the empty string then matches no
  // repository.
  return {};
}

// The English Unified configuration the factory gives every Unified engine, with its geometry.
UnifiedConfig expectedUnified(std::int64_t chunkFrames, std::int64_t rightFrames) {
  // The first three numbers follow the layout of tinyConfig in the Unified manager test (history,
  // chunk and look-ahead frames); only chunk and look-ahead vary between the streaming Unified
  // rows.
  return UnifiedConfig(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10, true,
                       UnifiedModelFamily::parakeetEnglish());
}

TEST(StreamingModelVariantTest, AllCasesFollowTheCatalogueOrder) {
  const auto all = allStreamingModelVariants();
  // ASSERT rather than EXPECT, because the loop below indexes rows() with the catalogue's indices.
  ASSERT_EQ(all.size(), rows().size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], rows()[i].variant) << i;
  EXPECT_EQ(engineFamily(all.front()), Family::parakeetEou);
  EXPECT_EQ(all.back(), Variant::parakeetUnifiedOffline15s);
}

TEST(StreamingModelVariantTest, EachVariantCarriesItsCatalogueValues) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(rawValue(row.variant), row.rawValue);
    // Round trip: parsing the raw value must give back the same variant.
    EXPECT_EQ(streamingModelVariantFromRawValue(row.rawValue), row.variant);
    EXPECT_EQ(displayName(row.variant), row.displayName);
    EXPECT_EQ(engineFamily(row.variant), row.family);
    EXPECT_EQ(repo(row.variant).rawValue(), repositoryOf(row));

    // ASSERT, so the dereference below never runs on an empty optional.
    ASSERT_EQ(eouChunkSize(row.variant).has_value(), row.eouChunk.has_value());
    if (row.eouChunk) {
      EXPECT_EQ(*eouChunkSize(row.variant), *row.eouChunk);
    }
    ASSERT_EQ(nemotronChunkSize(row.variant).has_value(), row.nemotronChunkMs.has_value());
    if (row.nemotronChunkMs) {
      EXPECT_EQ(nemotronChunkSize(row.variant)->rawValue(), *row.nemotronChunkMs);
    }

    const auto unified = unifiedConfig(row.variant);
    // Rows with chunkFrames 0 (every non-Unified row and the offline Unified one) must have no
    // streaming Unified configuration.
    ASSERT_EQ(unified.has_value(), row.chunkFrames != 0);
    if (unified) {
      // For example, the 640ms row has chunk 7 and look-ahead 1: (7 + 1) × 80 = 640, while 13 + 13
      // gives 26 × 80 = 2080.
      EXPECT_EQ(*unified, expectedUnified(row.chunkFrames, row.rightFrames));
      // The number in a streaming Unified name is (chunk + right) × 80 ms.
      EXPECT_EQ(std::string(row.displayName), "Parakeet Unified 0.6B (" + std::to_string(unified->latencyMs()) + "ms)");
    }
  }
}

TEST(StreamingModelVariantTest, RawValuesParseExactly) {
  EXPECT_EQ(streamingModelVariantFromRawValue("nemotron-560ms"), Variant::nemotron560ms);
  // Each rejected text differs from a valid raw value by case, by surrounding space, or by a
  // dropped suffix or separator, or it is empty; so parsing must be an exact string match.
  for (const char* text : {"Nemotron-560ms", "nemotron-560MS", "nemotron-560ms ", " nemotron-560ms", "nemotron-560",
                           "parakeet-unified-offline", "nemotron560ms", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(streamingModelVariantFromRawValue(text), std::nullopt);
  }

  // Family raw values round-trip both ways: parsing the text and then calling rawValue(family)
  // gives the same text.
  const std::vector<std::pair<const char*, Family>> families = {{"parakeet-eou", Family::parakeetEou},
                                                                {"nemotron", Family::nemotron},
                                                                {"parakeet-unified", Family::parakeetUnified}};
  for (const auto& [text, family] : families) {
    SCOPED_TRACE(text);
    EXPECT_EQ(streamingEngineFamilyFromRawValue(text), family);
    EXPECT_EQ(rawValue(family), text);
  }
  for (const char* text : {"Nemotron", "parakeet_eou", "parakeet-unified ", "parakeet", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(streamingEngineFamilyFromRawValue(text), std::nullopt);
  }
}

TEST(StreamingModelVariantTest, HashesFollowTheRawValue) {
  // Building the set needs a std::hash specialisation for the enum, and the size check shows that
  // all 11 variants are distinct under it.
  std::unordered_set<Variant> variants(allStreamingModelVariants().begin(), allStreamingModelVariants().end());
  EXPECT_EQ(variants.size(), 11u);
  // The hash is that of the raw value as a string_view, so a variant hashes the same as its text.
  EXPECT_EQ(std::hash<Variant>()(Variant::nemotron560ms), std::hash<std::string_view>()("nemotron-560ms"));
  EXPECT_EQ(std::hash<Family>()(Family::nemotron), std::hash<std::string_view>()("nemotron"));
}

// The factory hands every engine the configuration it was given, or a fresh default one.
platform::MLModelConfiguration configurationOf(const StreamingAsrManager& engine) {
  // Each concrete manager exposes its configuration under its own accessor, so the engine has to
  // be identified by cast before it can be read.
  if (auto* eou = dynamic_cast<const StreamingEouAsrManager*>(&engine)) return eou->configuration();
  if (auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(&engine)) return nemotron->mlConfiguration();
  if (auto* unified = dynamic_cast<const StreamingUnifiedAsrManager*>(&engine)) return unified->mlConfiguration();
  if (auto* offline = dynamic_cast<const UnifiedAsrManager*>(&engine)) return offline->mlConfiguration();
  // Fails the current test without aborting it and returns a default configuration, so an unknown
  // engine type is reported once per row instead of ending the run.
  ADD_FAILURE() << "unknown engine";
  return {};
}

TEST(StreamingModelVariantTest, FactoryBuildsTheVariantsEngine) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.rawValue);
    // Created without a configuration argument; FactoryPassesTheConfigurationOrAFreshDefault
    // covers what the engine receives in that case.
    const auto engine = createManager(row.variant);
    ASSERT_NE(engine, nullptr);
    // Compared against engineName, not displayName: the table records the name the engine reports
    // before loading, which for every Nemotron row is the 2240ms name whatever chunk was
    // requested.
    EXPECT_EQ(engine->displayName(), row.engineName);
    EXPECT_EQ(engine->getPartialTranscript(), "");

    switch (row.family) {
      case Family::parakeetEou: {
        auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
        ASSERT_NE(eou, nullptr);
        EXPECT_EQ(eou->chunkSize(), *row.eouChunk);
        EXPECT_EQ(eou->eouDebounceMs(), 1280);
        EXPECT_FALSE(eou->debugFeatures());
        EXPECT_FALSE(eou->isLoaded());
        break;
      }
      case Family::nemotron: {
        auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(engine.get());
        ASSERT_NE(nemotron, nullptr);
        // The factory must have passed an explicit chunk size; without this check the dereference
        // below could read an empty optional.
        ASSERT_TRUE(nemotron->requestedChunkSize().has_value());
        EXPECT_EQ(nemotron->requestedChunkSize()->rawValue(), *row.nemotronChunkMs);
        break;
      }
      case Family::parakeetUnified:
        // The offline Unified variant has chunkFrames 0 and is built as the non-streaming
        // UnifiedAsrManager, yet it still gets the 13/13 English geometry and the int8 encoder.
        if (row.chunkFrames != 0) {
          auto* unified = dynamic_cast<StreamingUnifiedAsrManager*>(engine.get());
          ASSERT_NE(unified, nullptr);
          EXPECT_EQ(unified->config(), expectedUnified(row.chunkFrames, row.rightFrames));
          EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
        } else {
          auto* offline = dynamic_cast<UnifiedAsrManager*>(engine.get());
          ASSERT_NE(offline, nullptr);
          EXPECT_EQ(offline->config(), expectedUnified(13, 13));
          EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
        }
        break;
    }
  }
}

TEST(StreamingModelVariantTest, FactoryPassesTheConfigurationOrAFreshDefault) {
  // A non-default configuration (CPU only, low-precision GPU accumulation on), so passing it
  // through can be told apart from a fresh default.
  platform::MLModelConfiguration given;
  given.computeUnits = platform::MLComputeUnits::cpuOnly;
  given.allowLowPrecisionAccumulationOnGPU = true;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.rawValue);
    // Engines replace an absent configuration with CPU and Neural Engine; the factory never lets
    // them see one.
    EXPECT_EQ(configurationOf(*createManager(row.variant)), platform::MLModelConfiguration());
    // An explicit nullopt behaves like omitting the argument: the engine receives a
    // default-constructed configuration.
    EXPECT_EQ(configurationOf(*createManager(row.variant, std::nullopt)), platform::MLModelConfiguration());
    EXPECT_EQ(configurationOf(*createManager(row.variant, given)), given);
  }
}

TEST(StreamingModelVariantTest, EveryCallMakesANewEngine) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.rawValue);
    const auto first = createManager(row.variant);
    const auto second = createManager(row.variant);
    // Distinct pointers show that the factory does not cache one engine per variant.
    EXPECT_NE(first.get(), second.get());
    // A use count of 1 means that no other shared pointer to the new engine is kept, by the
    // factory or by anything else.
    EXPECT_EQ(first.use_count(), 1);
  }
}

}  // namespace
}  // namespace tesselaudio
