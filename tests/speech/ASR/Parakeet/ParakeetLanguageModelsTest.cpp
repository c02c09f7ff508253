/*
 * Tests the Parakeet language-model set template using configuration structs that differ only in
 * their encoder options and whether they have a joint. It covers loading from disk, parsing the
 * vocabulary, checking that a set exists, downloading from the fake hub, forced re-download, and
 * the errors raised when the hub leaves a model out. writeSet puts both encoders on disk with
 * different frame counts, so framesOf shows which one a load picked. publishSet serves the same
 * files from the hub. Tests that must stay offline assert that requestCount() is zero.
 */
#include "speech/Shared/Download/ModelCache.h"
#include "speech/ASR/Parakeet/ParakeetLanguageModels.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/FileError.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "tests/speech/ASR/Parakeet/ParakeetModelsFixture.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

// Called as failureOf(lambda); the result is compared with the full error text, including its
// "Failed to load ASR models: " prefix.
const auto failureOf = testsupport::thrownDescription<AsrModelsError>;

// publishSet serves the set under this repository at revision "main". The download tests below
// find it there through the registry, which the fixture points at the fake hub.
constexpr const char* kRepo = "TesselInference/parakeet-0.6b-ja-coreml";
// The two encoders differ only in their mel frame count, so framesOf(encoder) returns 11 for
// Encoder.mlmodelc and 22 for EncoderFp32.mlmodelc.
constexpr int64_t kInt8Frames = 11;
constexpr int64_t kFp32Frames = 22;

// A language set offering the int8 encoder and a full-precision one.
struct BothEncoders {
  // Loaded models report this value back as blankId; EncoderChoiceAndItsLabel expects 5 in every
  // case.
  static constexpr int blankId = 5;
  static constexpr Repo repo = Repo::parakeetJa;
  static constexpr std::string_view displayName = "Test Language";
  static constexpr std::string_view logCategory = "TestLanguageModels";
  static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
  static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
  static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
  static constexpr std::string_view vocabularyFile = "vocab.json";
  // WithoutJoint clears this, and then load leaves models.joint null and modelsExist stops
  // requiring Jointerv2.mlmodelc.
  static constexpr std::optional<std::string_view> jointFile = "Jointerv2.mlmodelc";
  static constexpr bool supportsInt8Encoder = true;
  // Used only while supportsInt8Encoder is true: SingleEncoder keeps this name, yet it loads the
  // 11-frame encoder and its download never fetches this file.
  static constexpr std::optional<std::string_view> fp32EncoderFile = "EncoderFp32.mlmodelc";
};

// The int8 choice without a full-precision file.
struct Int8Only : BothEncoders {
  // Asking this set for fp32 still loads Encoder.mlmodelc (11 frames), but the log label says
  // "fp32". modelsExist then requires Encoder.mlmodelc.
  static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
};

// No choice of encoder: the full-precision file is ignored.
struct SingleEncoder : BothEncoders {
  // The encoder is labelled "default", and only Encoder.mlmodelc counts for loading, existence and
  // download.
  static constexpr bool supportsInt8Encoder = false;
};

// Inherits the single-encoder choice and drops the joint; SetWithoutJoint uses it on a folder
// whose joint was removed.
struct WithoutJoint : SingleEncoder {
  static constexpr std::optional<std::string_view> jointFile = std::nullopt;
};

// Checks at compile time that the test struct satisfies the concept and that an unrelated type
// does not.
static_assert(ParakeetLanguageModelConfig<BothEncoders>);
static_assert(!ParakeetLanguageModelConfig<int>);

class ParakeetLanguageModelsTest : public ParakeetModelsFixture {
 protected:
  // Both encoders (told apart by their frame counts), the decoder, the joint and `vocabulary`.
  static void writeSet(const fs::path& folder, const std::string& vocabulary = R"(["a", "b"])") {
    // The first pass writes the decoder, joint, vocabulary and an encoder with 11 frames; the
    // ModelsExist cases rely on that encoder being named Encoder.mlmodelc.
    testsupport::ParakeetModelSet set;
    set.decoderFile = "Decoderv2.mlmodelc";
    set.jointFile = "Jointerv2.mlmodelc";
    set.vocabularyFile = "vocab.json";
    set.vocabulary = vocabulary;
    set.encoder.melFrames = kInt8Frames;
    testsupport::writeParakeetModelSet(folder, set);
    // The second pass adds the preprocessor and the 22-frame fp32 encoder to the same folder.
    // Clearing the vocabulary keeps the first pass's vocab.json, which LoadsTheWholeSet expects to
    // parse as two tokens.
    set.preprocessorFile = "Preprocessor.mlmodelc";
    set.encoderFile = "EncoderFp32.mlmodelc";
    set.encoder.melFrames = kFp32Frames;
    set.vocabulary.clear();
    testsupport::writeParakeetModelSet(folder, set);
  }

  // Builds the set in a staging folder, then uploads each top-level entry: model bundles as
  // folders, and plain files such as vocab.json as text.
  void publishSet() {
    const testsupport::TemporaryFolder staging;
    writeSet(staging.path());
    for (const auto& entry : fs::directory_iterator(staging.path())) {
      if (entry.is_directory()) {
        hub_.putFolder(kRepo, "main", entry.path().filename().string(), entry.path());
      } else {
        hub_.putFile(kRepo, "main", {entry.path().filename().string(), readText(entry.path()), false});
      }
    }
  }

  // Every configuration struct shares Repo::parakeetJa, so this one folder
  // (modelsRoot()/parakeet-ja) serves all of them.
  fs::path folder() const { return ParakeetLanguageModels<BothEncoders>::defaultCacheDirectory(); }

  // Reads the last dimension of the "mel" input shape, which is the melFrames value written for
  // that encoder.
  static int64_t framesOf(const platform::MLModel& model) {
    return model.modelDescription().inputDescriptionsByName.at("mel").multiArrayConstraint->shape.back();
  }

  // Filtered by the category named in BothEncoders::logCategory, which all the structs inherit.
  std::vector<std::string> languageMessages() const { return messages("TestLanguageModels"); }
  bool languageLogged(const std::string& line) const { return logged(line, "TestLanguageModels"); }
};

TEST_F(ParakeetLanguageModelsTest, DefaultsFollowTheRepository) {
  EXPECT_EQ(folder(), modelsRoot() / "parakeet-ja");
  const auto configuration = ParakeetLanguageModels<BothEncoders>::defaultConfiguration();
  EXPECT_EQ(configuration.computeUnits, MLComputeUnits::all);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

// The label in the log follows the requested precision, while the file actually loaded follows
// what the config offers. Int8Only asked for fp32 therefore loads 11 frames but logs "fp32".
TEST_F(ParakeetLanguageModelsTest, EncoderChoiceAndItsLabel) {
  struct Case {
    const char* name;
    std::function<std::pair<int64_t, int>(const fs::path&)> load;  // encoder frames, blank id
    int64_t frames;
    const char* label;
  };
  const auto loaded = [](auto models) { return std::make_pair(framesOf(*models.encoder), models.blankId); };
  const Case cases[] = {
      {"bothInt8", [&](const fs::path& f) { return loaded(ParakeetLanguageModels<BothEncoders>::load(f, true)); },
       kInt8Frames, "int8"},
      {"bothFp32", [&](const fs::path& f) { return loaded(ParakeetLanguageModels<BothEncoders>::load(f, false)); },
       kFp32Frames, "fp32"},
      {"int8OnlyAskedForFp32",
       [&](const fs::path& f) { return loaded(ParakeetLanguageModels<Int8Only>::load(f, false)); }, kInt8Frames, "fp32"},
      {"singleEncoder",
       [&](const fs::path& f) { return loaded(ParakeetLanguageModels<SingleEncoder>::load(f, false)); }, kInt8Frames,
       "default"},
  };
  writeSet(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [frames, blankId] = c.load(folder());
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(blankId, 5);
    EXPECT_TRUE(languageLogged(std::string("Loaded preprocessor, encoder (") + c.label + "), decoder, and joint"));
  }
  // Every case loads a folder that is already complete, so no hub request is made.
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ParakeetLanguageModelsTest, LoadsTheWholeSet) {
  writeSet(folder());
  auto configuration = ParakeetLanguageModels<BothEncoders>::defaultConfiguration();
  // Changes one field away from the default, so the test can confirm the configuration is both
  // stored and applied to the decoder.
  configuration.computeUnits = MLComputeUnits::cpuOnly;

  const auto models = ParakeetLanguageModels<BothEncoders>::load(folder(), true, configuration);

  ASSERT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
  EXPECT_EQ(models.configuration, configuration);
  EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.vocabulary, (std::map<int, std::string>{{0, "a"}, {1, "b"}}));
  // The order is checked exactly: the start line, the model line, the vocabulary line with its
  // path and token count, then success.
  const std::vector<std::string> expected = {
      "Loading Test Language models from: " + folder().string(),
      "Loaded preprocessor, encoder (int8), decoder, and joint",
      "Loaded Test Language vocabulary with 2 tokens from " + (folder() / "vocab.json").string(),
      "Successfully loaded Test Language models with 2 tokens",
  };
  EXPECT_EQ(languageMessages(), expected);
}

TEST_F(ParakeetLanguageModelsTest, SetWithoutJoint) {
  writeSet(folder());
  fs::remove_all(folder() / "Jointerv2.mlmodelc");
  ModelCache::writeDownloadRecord(folder(), "main");  // a download of this build, which may be completed
  EXPECT_TRUE(ParakeetLanguageModels<WithoutJoint>::modelsExist(folder()));

  // Publishing first means any hub request this load makes can succeed; the test checks only the
  // null joint and the log line.
  publishSet();
  const auto models = ParakeetLanguageModels<WithoutJoint>::load(folder());

  EXPECT_EQ(models.joint, nullptr);
  EXPECT_TRUE(languageLogged("Loaded preprocessor, encoder (default), decoder"));
}

TEST_F(ParakeetLanguageModelsTest, Vocabulary) {
  struct Case {
    const char* name;
    std::optional<std::string> json;
    std::map<int, std::string> expected;
    std::string failure;
  };
  const std::string parseFailure =
      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
  // For the object format, keys become integer ids. The non-numeric key "y" is skipped, so
  // {"3":"x","y":"z"} yields only {3: "x"}. Scalars, invalid JSON and arrays of non-strings all
  // give the same parse error.
  const Case cases[] = {
      {"array", R"(["a","b"])", {{0, "a"}, {1, "b"}}, ""},
      {"object", R"({"3":"x","y":"z"})", {{3, "x"}}, ""},
      {"number", "42", {}, parseFailure},
      {"invalidJson", R"({"3": )", {}, parseFailure},
      {"arrayOfObjects", R"([{"a": 1}])", {}, parseFailure},
      {"missing", std::nullopt, {}, "ASR model 'vocab.json' not found at: " + (folder() / "vocab.json").string()},
  };
  writeSet(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the file before each case keeps one case's vocabulary from leaking into the next;
    // the "missing" case writes nothing back.
    fs::remove(folder() / "vocab.json");
    if (c.json) writeText(folder() / "vocab.json", *c.json);
    if (c.failure.empty()) {
      EXPECT_EQ(ParakeetLanguageModels<BothEncoders>::load(folder()).vocabulary, c.expected);
    } else {
      EXPECT_EQ(failureOf([&] { ParakeetLanguageModels<BothEncoders>::load(folder()); }), c.failure);
    }
  }
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ParakeetLanguageModelsTest, ModelsExist) {
  struct Case {
    const char* name;
    std::vector<const char*> removed;
    bool both, int8Only, single;
  };
  // BothEncoders accepts either encoder, while Int8Only and SingleEncoder need Encoder.mlmodelc.
  // Removing the joint, vocabulary or decoder fails every struct.
  const Case cases[] = {
      {"complete", {}, true, true, true},
      {"fp32EncoderOnly", {"Encoder.mlmodelc"}, true, false, false},
      {"int8EncoderOnly", {"EncoderFp32.mlmodelc"}, true, true, true},
      {"noEncoder", {"Encoder.mlmodelc", "EncoderFp32.mlmodelc"}, false, false, false},
      {"noJoint", {"Jointerv2.mlmodelc"}, false, false, false},
      {"noVocabulary", {"vocab.json"}, false, false, false},
      {"noDecoder", {"Decoderv2.mlmodelc"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSet(folder());
    for (const char* name : c.removed) fs::remove_all(folder() / name);
    EXPECT_EQ(ParakeetLanguageModels<BothEncoders>::modelsExist(folder()), c.both);
    EXPECT_EQ(ParakeetLanguageModels<Int8Only>::modelsExist(folder()), c.int8Only);
    EXPECT_EQ(ParakeetLanguageModels<SingleEncoder>::modelsExist(folder()), c.single);
    // Clears the folder so the next case starts from a freshly written set.
    fs::remove_all(folder());
  }
}

TEST_F(ParakeetLanguageModelsTest, DownloadFetchesTheChosenEncoders) {
  struct Case {
    const char* name;
    std::function<fs::path()> download;
    bool int8Fetched, fp32Fetched;
  };
  // The fp32 file is fetched for BothEncoders under both argument combinations tried here. It is
  // never fetched for sets without an fp32 choice, even when both are asked for.
  const Case cases[] = {
      {"bothEncoders", [] { return ParakeetLanguageModels<BothEncoders>::download(std::nullopt, true, true); }, true,
       true},
      {"fp32Alone", [] { return ParakeetLanguageModels<BothEncoders>::download(std::nullopt, false, false); }, true,
       true},
      {"int8OnlyAskedForBoth", [] { return ParakeetLanguageModels<Int8Only>::download(std::nullopt, false, true); },
       true, false},
      {"singleEncoderAskedForBoth",
       [] { return ParakeetLanguageModels<SingleEncoder>::download(std::nullopt, false, true); }, true, false},
  };
  publishSet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    // Recorded calls build up across cases, so only the calls made after `before` belong to this
    // case; each download must make exactly one call.
    recordHubCalls();
    const auto before = hubCalls().size();

    EXPECT_EQ(c.download(), folder());

    const auto calls = hubCalls();
    ASSERT_EQ(calls.size() - before, 1u);
    // With no configuration passed, the hub call uses the default MLComputeUnits::all.
    EXPECT_EQ(calls.back().computeUnits, MLComputeUnits::all);
    const auto& names = calls.back().modelNames;
    const auto asked = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_EQ(asked("EncoderFp32.mlmodelc"), c.fp32Fetched);
    EXPECT_EQ(fs::exists(folder() / "EncoderFp32.mlmodelc"), c.fp32Fetched);
    // Encoder.mlmodelc arrives in every case, whichever encoders were asked for.
    EXPECT_TRUE(fs::exists(folder() / "Encoder.mlmodelc"));  // the repository's own required set
    EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
    EXPECT_TRUE(languageLogged("Successfully downloaded Test Language models"));
  }
}

// When the folder already holds a complete set, download logs two lines and returns without
// contacting the hub.
TEST_F(ParakeetLanguageModelsTest, DownloadOfACompleteFolderMakesNoRequest) {
  writeSet(folder());
  EXPECT_EQ(ParakeetLanguageModels<BothEncoders>::download(), folder());
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_EQ(languageMessages(), (std::vector<std::string>{"Preparing Test Language models at: " + folder().string(),
                                                          "Test Language models already present at: " +
                                                              folder().string()}));
}

TEST_F(ParakeetLanguageModelsTest, ForcedDownload) {
  publishSet();
  writeSet(folder());
  writeText(folder() / "stray.txt", "not part of the set");
  ModelCache::writeDownloadRecord(folder(), "main");  // a download of this build: force may remove it
  EXPECT_EQ(ParakeetLanguageModels<BothEncoders>::download(folder(), true, false, true), folder());
  EXPECT_FALSE(fs::exists(folder() / "stray.txt"));
  EXPECT_TRUE(ParakeetLanguageModels<BothEncoders>::modelsExist(folder()));
  EXPECT_GT(requestCount(), 0u);

  hub_.clearRequests();
  // A folder not named parakeet-ja is refused before anything is deleted or requested, so the
  // user's file survives and no request is made.
  const fs::path documents = scratch_ / "Documents";
  writeText(documents / "notes.txt", "the user's own file");
  EXPECT_EQ(failureOf([&] { ParakeetLanguageModels<BothEncoders>::download(documents, true, false, true); }),
            "Failed to load ASR models: Refusing to remove " + documents.string() +
                " for a fresh download: the models belong in a folder named parakeet-ja");
  EXPECT_EQ(readText(documents / "notes.txt"), "the user's own file");
  EXPECT_EQ(requestCount(), 0u);
}

// The hub wrapper removes the named model from its result. A missing preprocessor, encoder or
// decoder gives one shared message, while a missing joint gives its own.
TEST_F(ParakeetLanguageModelsTest, ModelsTheHubDidNotProduce) {
  struct Case {
    const char* dropped;
    const char* expected;
  };
  const Case cases[] = {
      {"Preprocessor.mlmodelc",
       "Failed to load ASR models: Failed to load Test Language models (preprocessor, encoder, or decoder missing)"},
      {"Encoder.mlmodelc",
       "Failed to load ASR models: Failed to load Test Language models (preprocessor, encoder, or decoder missing)"},
      {"Decoderv2.mlmodelc",
       "Failed to load ASR models: Failed to load Test Language models (preprocessor, encoder, or decoder missing)"},
      {"Jointerv2.mlmodelc", "Failed to load ASR models: Failed to load Test Language joint model"},
  };
  // Loading even a complete folder passes through the hub loader, which is where the dropped model
  // disappears.
  writeSet(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    recordHubCalls(c.dropped);
    EXPECT_EQ(failureOf([&] { ParakeetLanguageModels<BothEncoders>::load(folder()); }), c.expected);
  }
}

// The first call downloads, then loads the fp32 encoder (22 frames). The second call, using
// defaults, finds the folder complete and makes no request.
TEST_F(ParakeetLanguageModelsTest, DownloadAndLoad) {
  publishSet();
  const auto models = ParakeetLanguageModels<BothEncoders>::downloadAndLoad(std::nullopt, false);
  EXPECT_EQ(framesOf(*models.encoder), kFp32Frames);
  hub_.clearRequests();
  ParakeetLanguageModels<BothEncoders>::downloadAndLoad();
  EXPECT_EQ(requestCount(), 0u);
}

}  // namespace
}  // namespace tesselaudio
