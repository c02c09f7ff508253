/*
 * Tests CtcModels, which finds, downloads, loads and repairs the mel and encoder model pair with
 * its vocabulary, and the CtcModelVariant values that name each repository. The fixture publishes
 * a generated model set to a loopback hub, keeps the models root in a temporary folder and
 * captures the log. Each test can then check which files were requested, which folders survived
 * and the exact log lines. The tests cover download and forced download, normal, corrupt,
 * cancelled and offline loads, direct loads from a folder, vocabulary parsing, and loading a terms
 * file with CTC token ids.
 */
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileIO.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// The repository the ctc110m variant is published under on the hub.
constexpr const char* kRepo = "TesselInference/parakeet-ctc-110m-coreml";

// The stand-in pair on a loopback hub, the user's data folder (and so the models root) in a
// temporary folder, and the log captured.
class CtcModelsTest : public testsupport::LoopbackHubTest {
 protected:
  // Writes a complete model folder under its own name, so several sets can sit side by side.
  fs::path writeSet(const std::string& name = "set") {
    const fs::path set = scratch_.path() / name;
    testsupport::writeCtcFolder(set);
    return set;
  }

  // Top-level folders are uploaded whole and plain files one at a time, all on the "main"
  // revision, following the folder's own layout.
  void publish(const fs::path& set) {
    for (const auto& entry : fs::directory_iterator(set)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory()) {
        hub_.putFolder(kRepo, "main", name, entry.path());
      } else {
        hub_.putFile(kRepo, "main", {name, platform::readFile(entry.path())});
      }
    }
  }

  fs::path root() const { return modelsRoot(); }
  // The cache folder for ctc110m, named after its repository, directly under the models root.
  fs::path cache() const { return root() / "parakeet-ctc-110m-coreml"; }

  bool loggedStartingWith(const std::string& category, const std::string& prefix) const {
    const auto all = lines(category);
    // Matches by prefix, for lines whose ends vary, such as those carrying error text.
    return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  }
};

TEST(CtcModelVariantTest, RawValuesRepositoriesAndConfigurations) {
  const auto variant = CtcModelVariant::fromRawValue("ctc06b");
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->repo().rawValue(), "TesselInference/parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(variant->repo().folderName(), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(variant->displayName(), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant::ctc110m);
  EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).repo().folderName(), "parakeet-ctc-110m-coreml");
  // Raw values must match exactly: a different case, a trailing space or a shortened name each
  // give no variant.
  for (const char* raw : {"", "CTC06B", "ctc06b ", "ctc110"}) EXPECT_FALSE(CtcModelVariant::fromRawValue(raw)) << raw;

  auto encoder = CtcModels::defaultConfiguration();
  const auto mel = CtcModels::melSpectrogramConfiguration();
  EXPECT_EQ(encoder.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(mel.computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(encoder.allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(mel.allowLowPrecisionAccumulationOnGPU);
  // defaultConfiguration returns a fresh value on each call, so changing this copy leaves later
  // calls at cpuAndNeuralEngine.
  encoder.computeUnits = platform::MLComputeUnits::all;
  EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(CtcModelsTest, DefaultFolderIsBelowTheDataFolder) {
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), cache());
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b), root() / "parakeet-ctc-0.6b-coreml");
}

TEST_F(CtcModelsTest, DownloadSkipsACompleteFolderAndFetchesAnIncompleteOne) {
  publish(writeSet());
  // With no target given, the models go to the default cache folder, which is also the value
  // returned.
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), cache());
  EXPECT_TRUE(requested("MelSpectrogram.mlmodelc/"));
  EXPECT_TRUE(requested("AudioEncoder.mlmodelc/"));
  EXPECT_TRUE(fs::exists(cache() / "vocab.json"));
  EXPECT_TRUE(fs::exists(cache() / "tokenizer.json"));
  EXPECT_TRUE(logged("CtcModels", "Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + cache().string()));
  EXPECT_TRUE(logged("CtcModels", "Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

  // Clearing the recorded requests lets the next download be checked for making none.
  hub_.clearRequests();
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), cache());
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(logged("CtcModels", "CTC models already present at: " + cache().string()));

  fs::remove(cache() / "vocab.json");
  // One missing file is enough for the folder to count as incomplete, and the next download
  // fetches that file.
  EXPECT_FALSE(CtcModels::modelsExist(cache()));
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  EXPECT_TRUE(requested("vocab.json"));
  EXPECT_TRUE(CtcModels::modelsExist(cache()));
}

TEST_F(CtcModelsTest, ForcedDownloadRemovesOnlyTheRepositoryFolder) {
  publish(writeSet());
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  testsupport::writeBytes(cache() / "stale.txt", "left over");
  ModelCache::writeDownloadRecord(cache(), "main");  // a download of this build, which force may remove
  hub_.clearRequests();
  // The third argument forces the download, which clears the repository folder first, so the stale
  // file is gone.
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true);
  EXPECT_FALSE(fs::exists(cache() / "stale.txt"));
  EXPECT_TRUE(requested("MelSpectrogram.mlmodelc/"));
  EXPECT_TRUE(requested("AudioEncoder.mlmodelc/"));
  EXPECT_TRUE(CtcModels::modelsExist(cache()));

  // A target of another name is never removed: the models land in the repository folder beside it.
  const fs::path unrelated = root() / "my-notes";
  testsupport::writeBytes(unrelated / "notes.txt", "keep me");
  // A forced download to a named target returns that target, but the models themselves land in the
  // repository folder.
  EXPECT_EQ(CtcModels::download(unrelated, CtcModelVariant::ctc110m, true), unrelated);
  EXPECT_EQ(platform::readFile(unrelated / "notes.txt"), "keep me");
  EXPECT_TRUE(CtcModels::modelsExist(cache()));
}

TEST_F(CtcModelsTest, LoadReturnsTheSetAndLogsIt) {
  publish(writeSet());
  const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
  ASSERT_TRUE(models.melSpectrogram);
  ASSERT_TRUE(models.encoder);
  EXPECT_EQ(models.melSpectrogram->modelDescription().inputDescriptionsByName.count("audio"), 1u);
  EXPECT_EQ(models.encoder->modelDescription().outputDescriptionsByName.count("ctc_head_raw_output"), 1u);
  // The set keeps the encoder's configuration, while the mel model runs on the CPU only.
  EXPECT_EQ(models.configuration, CtcModels::defaultConfiguration());
  EXPECT_EQ(models.melSpectrogram->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.vocabulary.size(), 40u);
  EXPECT_EQ(models.vocabulary.at(1), "\u2581");
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
  EXPECT_TRUE(logged("CtcModels", "Loading CTC models (Parakeet CTC 110M (hybrid)) from: " + cache().string()));
  EXPECT_TRUE(logged("CtcModels", "Loaded CTC vocabulary with 40 tokens from " + (cache() / "vocab.json").string()));
  EXPECT_TRUE(logged("CtcModels", "Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
}

TEST_F(CtcModelsTest, LoadReadsTheVocabularyOfTheFolderTheModelsCameFrom) {
  publish(writeSet());
  const fs::path elsewhere = root() / "elsewhere";
  testsupport::writeBytes(elsewhere / "vocab.json", R"({"0": "wrong"})");
  // The folder given holds its own vocab.json, yet the vocabulary comes from the repository
  // folder, so entry 0 is "<unk>" rather than "wrong".
  const CtcModels models = CtcModels::load(elsewhere, CtcModelVariant::ctc110m);
  EXPECT_EQ(models.vocabulary.size(), 40u);
  EXPECT_EQ(models.vocabulary.at(0), "<unk>");
}

TEST_F(CtcModelsTest, CorruptEncoderIsPurgedAndFetchedOnce) {
  publish(writeSet());
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  // Overwriting the encoder's network with text makes the first load fail.
  testsupport::writeBytes(cache() / "AudioEncoder.mlmodelc" / "model.onnx", "garbage, not a network");
  hub_.clearRequests();

  // The load purges and refetches only the broken bundle; the mel bundle is never requested.
  const CtcModels models = CtcModels::load(cache(), CtcModelVariant::ctc110m);
  EXPECT_TRUE(models.encoder);
  EXPECT_TRUE(loggedStartingWith("DownloadUtils", "First load failed: "));
  EXPECT_TRUE(logged("DownloadUtils", "Deleting AudioEncoder.mlmodelc and re-downloading\u2026"));
  EXPECT_TRUE(requested("AudioEncoder.mlmodelc/model.onnx"));
  EXPECT_FALSE(requested("MelSpectrogram.mlmodelc/"));
}

TEST_F(CtcModelsTest, LostVocabularyIsFetchedAgainOrNamedOffline) {
  publish(writeSet());
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  fs::remove(cache() / "vocab.json");
  // Offline, the missing file cannot be fetched, so the load reports it as not found with its
  // path.
  ModelHub::setOfflineMode(true);
  EXPECT_EQ(testsupport::thrownDescription<AsrModelsError>([&] { CtcModels::load(cache(), CtcModelVariant::ctc110m); }),
            "ASR model 'vocab.json' not found at: " + (cache() / "vocab.json").string());
  ModelHub::setOfflineMode(false);
  hub_.clearRequests();
  EXPECT_EQ(CtcModels::load(cache(), CtcModelVariant::ctc110m).vocabulary.size(), 40u);
  // Back online, vocab.json is the only file requested.
  EXPECT_EQ(requestedFiles(), (std::vector<std::string>{"vocab.json"}));
}

TEST_F(CtcModelsTest, CancelledRetryGetsNoSizeDiagnosis) {
  publish(writeSet());
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  testsupport::writeBytes(cache() / "AudioEncoder.mlmodelc" / "model.onnx", "garbage, not a network");
  hub_.clearRequests();
  // Holding the encoder file keeps the retry's download waiting until the canceller releases it.
  hub_.holdFile(kRepo, "AudioEncoder.mlmodelc/model.onnx");
  std::stop_source stop;
  // The count runs on from the first download: wait for one more. The load now looks at its stop, so
  // a stop requested early would end the first load instead of the retry.
  const std::size_t before = hub_.fileRequestCount();
  std::thread canceller([&] {
    // The retry's download has begun: stop it there.
    if (hub_.waitForFileRequests(before + 1, std::chrono::seconds(30))) stop.request_stop();
    // The file is released whether or not the wait succeeded, so the held request can finish and
    // the thread can join.
    hub_.releaseFile(kRepo, "AudioEncoder.mlmodelc/model.onnx");
  });
  // The cancellation must surface as CancellationError. The log must show the first failure,
  // without the later retry or size-diagnosis lines.
  EXPECT_THROW(CtcModels::load(cache(), CtcModelVariant::ctc110m, stop.get_token()), platform::CancellationError);
  canceller.join();
  EXPECT_TRUE(loggedStartingWith("DownloadUtils", "First load failed: "));
  EXPECT_FALSE(loggedStartingWith("DownloadUtils", "Load still failing"));
  EXPECT_FALSE(loggedStartingWith("DownloadUtils", "Load-failure size diagnosis"));
}

TEST_F(CtcModelsTest, FailuresOutsideTheCacheKeepEveryFile) {
  struct Case {
    const char* name;
    bool offline;
    bool unreachable;
    bool cancelled;
    const char* logPrefix;
  };
  // Each case blocks the repair a different way: offline mode, a hub that cannot be reached, or a
  // stop requested up front.
  const Case cases[] = {
      {"offline", true, false, false, "Offline mode: load failed and re-download blocked. "},
      {"unreachable hub", false, true, false,
       "Load failed with transient network error; preserving model cache for resume. "},
      {"cancelled", false, false, true, "Load cancelled; preserving model cache. "},
  };
  publish(writeSet());
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An incomplete encoder: a purge would remove it.
    fs::remove(cache() / "AudioEncoder.mlmodelc" / "model.onnx");
    testsupport::writeBytes(cache() / "AudioEncoder.mlmodelc" / "metadata.json", "{}");
    fs::remove(cache() / "AudioEncoder.mlmodelc" / "coremldata.bin");
    ModelHub::setOfflineMode(c.offline);
    if (c.unreachable) ModelRegistry::setBaseURL("http://127.0.0.1:9");
    std::stop_source stop;
    if (c.cancelled) stop.request_stop();
    EXPECT_ANY_THROW(CtcModels::load(cache(), CtcModelVariant::ctc110m, stop.get_token()));
    // The incomplete encoder's metadata and the mel network both survive, so nothing was purged.
    EXPECT_EQ(platform::readFile(cache() / "AudioEncoder.mlmodelc" / "metadata.json"), "{}");
    EXPECT_TRUE(fs::exists(cache() / "MelSpectrogram.mlmodelc" / "model.onnx"));
    EXPECT_TRUE(loggedStartingWith("DownloadUtils", c.logPrefix));
    EXPECT_FALSE(loggedStartingWith("DownloadUtils", "First load failed: "));
    // Offline mode and the hub address are reset, so the next case starts against the normal hub.
    ModelHub::setOfflineMode(false);
    ModelRegistry::setBaseURL(hub_.baseURL());
  }
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(CtcModelsTest, BundleWithoutNetworkIsNeverFetched) {
  const fs::path set = writeSet();
  // The published set lacks the encoder's network file.
  fs::remove(set / "AudioEncoder.mlmodelc" / "model.onnx");
  publish(set);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Both attempts fail with DownloadError before any file is fetched, and no encoder folder is
    // left behind.
    EXPECT_THROW(CtcModels::load(root() / "parakeet-ctc-110m-coreml", CtcModelVariant::ctc110m), DownloadError);
  }
  EXPECT_FALSE(fs::exists(cache() / "AudioEncoder.mlmodelc"));
  EXPECT_FALSE(loggedStartingWith("DownloadUtils", "First load failed: "));
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
}

TEST_F(CtcModelsTest, DirectLoadLogsEachModelAndTheComputeUnits) {
  const fs::path set = writeSet();
  // A direct load keeps the variant it is given and never touches the hub.
  const CtcModels models = CtcModels::loadDirect(set, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.vocabulary.size(), 40u);
  // The lines must come in this exact order: folder, mel, encoder, compute units, vocabulary,
  // success.
  EXPECT_EQ(lines("CtcModels"),
            (std::vector<std::string>{
                "Loading CTC models directly from: " + set.string(),
                "Loaded MelSpectrogram directly from: " + (set / "MelSpectrogram.mlmodelc").string(),
                "Loaded AudioEncoder directly from: " + (set / "AudioEncoder.mlmodelc").string(),
                "CTC encoder loaded with computeUnits: cpuAndNeuralEngine (MelSpectrogram: cpuOnly)",
                "Loaded CTC vocabulary with 40 tokens from " + (set / "vocab.json").string(),
                "Successfully loaded CTC models directly (40 vocab tokens)",
            }));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CtcModelsTest, DirectLoadFailures) {
  const fs::path set = writeSet();
  // Without the mel bundle, the load fails and names that bundle's path.
  fs::remove_all(set / "MelSpectrogram.mlmodelc");
  EXPECT_EQ(testsupport::thrownDescription<AsrModelsError>([&] { CtcModels::loadDirect(set, CtcModelVariant::ctc110m); }),
            "ASR model 'MelSpectrogram' not found at: " + (set / "MelSpectrogram.mlmodelc").string());

  // A broken encoder is compiled once; a compiled folder is no package, so that fails too.
  const fs::path broken = writeSet("broken");
  testsupport::writeBytes(broken / "AudioEncoder.mlmodelc" / "model.onnx", "garbage");
  // The broken encoder fails to load directly, the compile attempt fails too, and the error
  // surfaces as an MLModelError.
  EXPECT_THROW(CtcModels::loadDirect(broken, CtcModelVariant::ctc110m), platform::MLModelError);
  EXPECT_TRUE(logged("CtcModels", "Direct load failed, attempting compilation..."));
  EXPECT_FALSE(loggedStartingWith("CtcModels", "Loaded AudioEncoder directly from: "));
  EXPECT_FALSE(fs::exists(broken / "AudioEncoder.mlpackage"));

  // The vocabulary is looked for only after both models loaded.
  const fs::path noVocabulary = writeSet("noVocabulary");
  // Without vocab.json, the load fails only after both models have loaded, as the compute-units
  // line shows.
  fs::remove(noVocabulary / "vocab.json");
  EXPECT_EQ(testsupport::thrownDescription<AsrModelsError>(
                [&] { CtcModels::loadDirect(noVocabulary, CtcModelVariant::ctc110m); }),
            "ASR model 'vocab.json' not found at: " + (noVocabulary / "vocab.json").string());
  EXPECT_TRUE(loggedStartingWith("CtcModels", "CTC encoder loaded with computeUnits: "));
}

TEST_F(CtcModelsTest, VocabularyKeysAndInvalidFiles) {
  const fs::path folder = scratch_.path() / "vocabulary";
  // Keys are read as whole signed integers, so "0", "+7" and "-1" are kept. "x1", "1.5", "+-2", a
  // value past the int64 range and the empty key are all dropped.
  testsupport::writeBytes(folder / "vocab.json", R"({"0": "a", "+7": "b", "-1": "c", "x1": "d", "1.5": "e", "+-2": "f",
                                       "99999999999999999999": "g", "": "h"})");
  EXPECT_EQ(CtcModels::loadVocabulary(folder),
            (std::map<std::int64_t, std::string>{{0, "a"}, {7, "b"}, {-1, "c"}}));

  // A non-string value, an array, a file with no usable key, an empty object and text that is not
  // JSON all fail the same way.
  for (const char* text : {R"({"0": "a", "1": 2})", R"(["a", "b"])", R"({"x": "a"})", "{}", "not json"}) {
    SCOPED_TRACE(text);
    testsupport::writeBytes(folder / "vocab.json", text);
    try {
      CtcModels::loadVocabulary(folder);
      ADD_FAILURE() << "no error";
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
      EXPECT_EQ(error.description(),
                "Failed to load ASR models: Invalid CTC vocabulary: " + (folder / "vocab.json").string());
    }
  }
}

TEST_F(CtcModelsTest, LoadWithCtcTokensEncodesEveryTerm) {
  publish(writeSet());
  const fs::path file = scratch_.path() / "terms.json";
  // The file gives ctcTokenIds, tokenIds and a minSimilarity above 1, all of which loading
  // overrides.
  testsupport::writeBytes(file, R"({"terms": [
      {"text": "tessel", "ctcTokenIds": [3, 4], "tokenIds": [9], "weight": 2.5, "minSimilarity": 1.5},
      {"text": "bee", "aliases": ["b"]}
    ], "minTermLength": 2})");
  const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  const auto tokenizer = CtcTokenizer::load(cache());
  ASSERT_EQ(vocabulary.terms.size(), 2u);
  // The CTC ids come from the tokenizer, not from the file, so the listed 3 4 are replaced.
  EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, tokenizer->encode("tessel"));
  EXPECT_NE(vocabulary.terms[0].ctcTokenIds, (std::vector<std::int64_t>{3, 4}));
  // The tokenIds from the file are dropped.
  EXPECT_FALSE(vocabulary.terms[0].tokenIds);
  EXPECT_EQ(vocabulary.terms[0].weight, 2.5f);
  // A minSimilarity of 1.5 is capped at 1.0, while the weight keeps its value.
  EXPECT_EQ(vocabulary.terms[0].minSimilarity, 1.0f);
  EXPECT_EQ(vocabulary.terms[1].ctcTokenIds, tokenizer->encode("bee"));
  EXPECT_EQ(vocabulary.terms[1].aliases, (std::vector<std::string>{"b"}));
  // minTermLength is read from the file rather than left at its default.
  EXPECT_EQ(vocabulary.minTermLength, 2);
  // The loaded models come back alongside the vocabulary.
  EXPECT_TRUE(models.encoder);
  EXPECT_EQ(models.vocabulary.size(), 40u);
}

}  // namespace
}  // namespace tesselaudio
