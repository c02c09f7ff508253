// Variant download of the multilingual recogniser against a loopback hub.

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sys/FileError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualLoadingFixture.h"
#include "tests/support/HubFake.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::multilingualtest {
namespace {

using A = MultilingualAsset;

// Repository that publish() serves every file under, on the "main" revision; downloads in these
// tests only succeed because Manager asks the hub for this same repository.
constexpr const char* kRepo = "TesselInference/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML";
// The cached tokenizer's defect: "<blank>" under a second id.
constexpr const char* kCorruptVocabulary = R"({"0": "▁hello", "5": "<blank>", "10": "<en>", "12": "<blank>"})";

// Reads the whole file as raw bytes, so comparisons with the UTF-8 vocabulary strings are exact; a
// file that cannot be opened yields an empty string.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A hub serving latin/80ms (compiled models and packages), the registry on it and the cache in a
// temporary folder.
class MultilingualVariantDownloadTest : public MultilingualLoadingTest {
 protected:
  // The base setup runs first because scratch_ and the log come from it. The registry URL,
  // revision overrides and offline mode are process-wide settings, so each test resets them before
  // publishing.
  void SetUp() override {
    MultilingualLoadingTest::SetUp();
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    // The encoder is published in both forms so the download can be seen to skip the packages; the
    // decoder joint is published compiled only.
    publish("latin/80ms", writeFolder("published", {{A::encoder, BundleForm::both}, {A::decoderJoint, BundleForm::compiled}}));
  }

  // Serves a model folder's entries as the repository folder `at`.
  void publish(const std::string& at, const fs::path& source) {
    // Walks only the top level of the source: directories go to the hub whole through putFolder,
    // and plain files are read and served under "at/<name>".
    for (const auto& entry : fs::directory_iterator(source)) {
      const std::string path = at + "/" + entry.path().filename().string();
      if (entry.is_directory()) {
        hub_.putFolder(kRepo, "main", path, entry.path());
      } else {
        hub_.putFile(kRepo, "main", {path, fileText(entry.path())});
      }
    }
  }

  // Offline mode is process-wide, so it is switched back off before the base teardown runs.
  void TearDown() override {
    ModelHub::setOfflineMode(false);
    MultilingualLoadingTest::TearDown();
  }

  fs::path cache() const { return scratch_.path() / "cache"; }
  // This is the layout downloadVariant is expected to return for "fr" at 80 ms: cache /
  // nemotron-multilingual / latin / 80ms.
  fs::path variant() const { return cache() / "nemotron-multilingual" / "latin" / "80ms"; }

  // "fr" maps to the latin directory (see GroupsLanguagesByScript) and 80 to "80ms", so this
  // always targets variant().
  fs::path download(const ProgressHandler& handler = {}) { return Manager::downloadVariant("fr", 80, cache(), handler); }

  // A whole variant in the cache, as a finished download leaves it, with `vocabulary` as its tokenizer.
  void cacheVariant(const std::string& vocabulary) {
    // A real download first, so metadata.json and every other file sit where a finished download
    // leaves them; only the tokenizer is then swapped.
    download();
    testsupport::writeBytes(variant() / "tokenizer.json", vocabulary);
    // Requests and log are cleared so assertions after the next download() see only what that call
    // did.
    hub_.clearRequests();
    forgetLog();
  }

  std::size_t fileRequests() const {
    std::size_t count = 0;
    // Only targets containing "/resolve/" are counted; these tests use that count for file
    // fetches.
    for (const auto& request : hub_.requests()) count += request.target.find("/resolve/") != std::string::npos;
    return count;
  }

  testsupport::HubFake hub_;
};

TEST(MultilingualLanguageDirectoryTest, GroupsLanguagesByScript) {
  // Matching ignores case, strips region suffixes such as "-GB" and "-BR", and accepts the full
  // name "english".
  for (const char* code : {"EN", "en-GB", "english", "de", "pt-BR", "es", "fr", "it"}) {
    EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
  }
  // Scripts other than latin, and the empty code, fall back to the "multilingual" directory.
  for (const char* code : {"ja", "pl", "zh", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
}

TEST_F(MultilingualVariantDownloadTest, WithoutAFolderTheVariantGoesBelowTheModelsRoot) {
  // With no folder argument, the root comes from XDG_DATA_HOME for this scope: <data
  // home>/TesselAudio/Models/<model>/<script>/<ms>.
  testsupport::ScopedVariable dataHome("XDG_DATA_HOME", (scratch_ / "data").string());
  const fs::path expected = scratch_ / "data" / "TesselAudio" / "Models" / "nemotron-multilingual" / "latin" / "80ms";
  EXPECT_EQ(Manager::downloadVariant("fr", 80), expected);
  EXPECT_TRUE(fs::exists(expected / "encoder.mlmodelc"));
}

TEST_F(MultilingualVariantDownloadTest, DownloadsCompiledModelsOnlyAndReusesTheCache) {
  // An atomic counter keeps the count sound on whatever thread the handler is called.
  std::atomic<int> reports{0};
  EXPECT_EQ(download([&](const DownloadProgress&) { ++reports; }), variant());
  EXPECT_GT(reports.load(), 0);
  EXPECT_TRUE(fs::exists(variant() / "metadata.json"));
  EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(variant() / "decoder_joint.mlmodelc" / "model.onnx"));
  EXPECT_FALSE(fs::exists(variant() / "encoder.mlpackage"));
  // No request targets anything inside a ".mlpackage/", although the hub serves the encoder
  // package.
  for (const auto& request : hub_.requests()) EXPECT_EQ(request.target.find(".mlpackage/"), std::string::npos);
  EXPECT_TRUE(logged("Downloading multilingual variant latin/80ms (.mlmodelc only)..."));

  // Second call on a complete cache: no progress reports, no requests at all, and the cached path
  // is logged instead of a download.
  hub_.clearRequests();
  reports = 0;
  EXPECT_EQ(download([&](const DownloadProgress&) { ++reports; }), variant());
  EXPECT_EQ(reports.load(), 0);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(logged("Using cached multilingual variant at " + variant().string()));
}

// A download cut off after "metadata.json" must not pass for a whole variant.
TEST_F(MultilingualVariantDownloadTest, AHalfDownloadedVariantIsDownloadedAgain) {
  download();
  // Removes a file and a compiled model from a finished variant; the second download() must notice
  // and fetch them again instead of taking metadata.json alone as proof of completeness.
  fs::remove(variant() / "tokenizer.json");
  fs::remove_all(variant() / "encoder.mlmodelc");
  hub_.clearRequests();
  download();
  EXPECT_TRUE(fs::exists(variant() / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc" / "model.onnx"));
  EXPECT_GT(fileRequests(), 0u);
  // Two download lines, one per call, show that the second call took the download path and not the
  // cached one.
  EXPECT_EQ(countLogged("Downloading multilingual variant latin/80ms (.mlmodelc only)..."), 2u);
}

TEST_F(MultilingualVariantDownloadTest, ACorruptCachedTokenizerIsRepairedFromTheHub) {
  // "+5" checks that a key with a leading plus still reads as id 5 and so counts as a second
  // blank; keys such as "+-5" or "x5" do not (see TokenizersWithoutTheDefectAreUsedAsCached).
  for (const char* key : {"5", "+5"}) {
    SCOPED_TRACE(key);
    std::string vocabulary = kCorruptVocabulary;
    // Swaps the quoted "5" (three characters with its quotes) for the quoted key, e.g. {"+5":
    // "<blank>", ...} for "+5".
    vocabulary.replace(vocabulary.find("\"5\""), 3, std::string("\"") + key + "\"");
    cacheVariant(vocabulary);
    EXPECT_EQ(download(), variant());
    EXPECT_EQ(fileText(variant() / "tokenizer.json"), testsupport::multilingualVocabulary());
    // The repair leaves ModelCache::isUsersSet false for the nemotron-multilingual folder, two
    // levels above the variant.
    EXPECT_FALSE(tesselaudio::ModelCache::isUsersSet(variant().parent_path().parent_path()));
    // Exactly one warning: the corruption notice naming the cached file.
    EXPECT_EQ(messagesAt(kWarning),
              std::vector<std::string>{"Cached tokenizer.json at " + (variant() / "tokenizer.json").string() +
                                       " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file"});
    EXPECT_TRUE(logged("Repaired tokenizer.json for latin/80ms"));
  }
}

TEST_F(MultilingualVariantDownloadTest, AFailedRepairKeepsTheCachedTokenizer) {
  cacheVariant(kCorruptVocabulary);
  // Moves the registry off the fake hub, so the re-download of the tokenizer fails.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  // A failed repair is not an error: the cached variant is still returned with its tokenizer byte
  // for byte, and no ".corrupt" side file is left behind.
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(fileText(variant() / "tokenizer.json"), kCorruptVocabulary);
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
  const auto warnings = messagesAt(kWarning);
  // The first warning is the corruption notice; the second reports the failed download, with its
  // reason between the parentheses.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("Could not re-download tokenizer.json (")) << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with("); keeping the cached copy")) << warnings[1];
  EXPECT_FALSE(loggedStartingWith("Repaired"));
}

TEST_F(MultilingualVariantDownloadTest, TokenizersWithoutTheDefectAreUsedAsCached) {
  // None of these counts as the defect: a non-numeric key, keys that do not parse as a whole id, a
  // number too large for an id, a file with a non-string value, an array, and truncated JSON. Each
  // is left in place untouched.
  for (const char* vocabulary : {R"({"0": "▁hello", "blank": "<blank>", "12": "<blank>"})",
                                 R"({"0": "▁hello", "+-5": "<blank>", "x5": "<blank>", "12": "<blank>"})",
                                 R"({"0": "▁hello", "99999999999999999999": "<blank>"})",
                                 R"({"0": "▁hello", "5": "<blank>", "6": 7})",
                                 R"(["<blank>", "<blank>"])",
                                 R"({"0": "▁hello", "5": "<bla)"}) {
    SCOPED_TRACE(vocabulary);
    cacheVariant(vocabulary);
    download();
    EXPECT_EQ(fileText(variant() / "tokenizer.json"), vocabulary);
    // The check reads only local files, so a healthy cache makes no request at all.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_TRUE(logged("Using cached multilingual variant at " + variant().string()));
  }
}

TEST_F(MultilingualVariantDownloadTest, CorruptionTestReadsTheBlankIdFromTheMetadata) {
  const fs::path tokenizer = scratch_ / "check" / "tokenizer.json";
  const fs::path metadata = scratch_ / "check" / "metadata.json";
  // With blank_idx 0, "<blank>" sits only under the blank's own id, so there is no defect; with
  // blank_idx 1 the same entry under 0 is a second blank, so there is one.
  testsupport::writeBytes(tokenizer, R"({"0": "<blank>", "-3": "x"})");
  testsupport::writeBytes(metadata, R"({"blank_idx": 0})");
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata));
  testsupport::writeBytes(metadata, R"({"blank_idx": 1})");
  EXPECT_TRUE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata));
  // A negative key still counts as an id that is not the blank.
  testsupport::writeBytes(tokenizer, R"({"-3": "<blank>"})");
  EXPECT_TRUE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata));
  testsupport::writeBytes(metadata, "not json");
  // Unreadable metadata or a missing tokenizer gives false, so the check never triggers a repair
  // it cannot judge.
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata));
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(scratch_ / "missing.json", metadata));
}

TEST_F(MultilingualVariantDownloadTest, AFailedFirstDownloadPassesItsErrorOn) {
  // Unlike a failed repair, a failed first download has no cached copy to fall back on, so the
  // error reaches the caller after the download line is logged.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  EXPECT_ANY_THROW(download());
  EXPECT_TRUE(logged("Downloading multilingual variant latin/80ms (.mlmodelc only)..."));
}

TEST_F(MultilingualVariantDownloadTest, NoWritableCacheRootIsAClearError) {
  // A plain file where the cache root's parent folder must be: creating the folders below it
  // cannot succeed.
  testsupport::writeBytes(scratch_ / "file", "not a folder");
  try {
    Manager::downloadVariant("fr", 80, scratch_ / "file" / "cache");
    FAIL() << "no error";
  } catch (const platform::FileError& error) {
    // The description is for the user; the error names the folder for the log.
    EXPECT_EQ(error.description(), "フォルダを作成できませんでした。パスの途中にフォルダではない項目があります。");
    ASSERT_TRUE(error.filePath());
    // The path named is the first folder the download tries to create, cache /
    // nemotron-multilingual, not the variant folder.
    EXPECT_EQ(*error.filePath(), scratch_ / "file" / "cache" / "nemotron-multilingual");
  }
  // The folder is created before any network request, so the failure costs no request.
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(MultilingualVariantDownloadTest, DownloadAndPreloadInOneCall) {
  // "pt-BR" maps to latin/80ms; the record holds both loaded models, and its chunkMs is 160, not
  // the 80 passed in.
  const auto record = Manager::downloadAndPreloadShared("pt-BR", 80, cache());
  EXPECT_TRUE(record.encoder && record.decoderJoint);
  EXPECT_EQ(record.config.chunkMs, 160);

  // A repository folder whose encoder exists only as a package yields a folder the preload refuses.
  publish("multilingual/80ms",
          writeFolder("packagesOnly", {{A::encoder, BundleForm::package}, {A::decoderJoint, BundleForm::compiled}}));
  EXPECT_THROW(Manager::downloadAndPreloadShared("ja", 80, cache()), ASRError);
  // The download itself completed, since the compiled decoder joint is in the cache; only the
  // preload threw.
  EXPECT_TRUE(fs::exists(cache() / "nemotron-multilingual" / "multilingual" / "80ms" / "decoder_joint.mlmodelc"));
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
