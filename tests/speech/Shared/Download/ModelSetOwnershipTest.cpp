// Whose a model set is decides what a failed load may do with it: a set the application did not
// download stays byte for byte, a downloaded one is replaced only through staging, and a set the
// hub offers without networks is never fetched.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/FileError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"

namespace tesselaudio {
namespace {

using namespace tesselaudio::hubtest;
using ::testing::HasSubstr;

// A port nothing listens on: the network as an offline user has it.
constexpr const char* kNoNetwork = "http://127.0.0.1:1";

class ModelSetOwnershipTest : public ModelHubFixture {
 protected:
  // The model-delivery log lines from the `from`th on.
  std::vector<std::string> messagesFrom(std::size_t from) const {
    const auto all = messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

TEST_F(ModelSetOwnershipTest, BundleIsCompleteWhenItHoldsItsNetwork) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // inside the bundle
    bool complete;
  };
  const Case cases[] = {
      {"network only, as a hand export", {"model.onnx"}, true},
      {"network and marker", {"model.onnx", "coremldata.bin"}, true},
      {"Core ML only", {"coremldata.bin", "weights/weight.bin"}, false},
      {"network with a weight still arriving", {"model.onnx", "weights/weight.bin.partial"}, false},
      {"empty bundle", {}, false},
  };
  for (const char* extension : {".mlmodelc", ".mlpackage"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", extension, c.name));
      const fs::path folder = scratch_.path() / "cache";
      fs::remove_all(folder);
      const std::string bundle = std::string("Model") + extension;
      fs::create_directories(folder / bundle);
      for (const auto& file : c.files) testsupport::writeBytes(folder / bundle / file, "x");

      EXPECT_EQ(ModelCache::isCacheComplete(folder, {bundle, "vocab.json"}), false);  // vocab.json is missing
      testsupport::writeBytes(folder / "vocab.json", "{}");
      EXPECT_EQ(ModelCache::isCacheComplete(folder, {bundle, "vocab.json"}), c.complete);
      EXPECT_EQ(ModelCache::incompleteFiles(folder, {bundle}).empty(), c.complete);
    }
  }
  const fs::path coreML = scratch_.path() / "CoreML.mlmodelc";
  testsupport::writeBytes(coreML / "coremldata.bin", "");
  try {
    ModelCache::validateCompiledModelLayout(coreML, "CoreML.mlmodelc");
    ADD_FAILURE() << "passed";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.description(), "Missing model.onnx in model: CoreML.mlmodelc");
  }
  testsupport::writeBytes(coreML / "model.onnx", "x");
  fs::remove(coreML / "coremldata.bin");
  EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(coreML, "CoreML.mlmodelc"));
}

TEST_F(ModelSetOwnershipTest, SetWithoutADownloadRecordIsTheUsers) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool users;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, false},
      {"empty folder", [](const fs::path& at) { fs::create_directories(at); }, false},
      {"placed by hand", [](const fs::path& at) { testsupport::writeBytes(at / "Model.mlmodelc/model.onnx", "x"); },
       true},
      {"downloaded by an earlier version",
       [](const fs::path& at) {
         testsupport::writeBytes(at / "Model.mlmodelc/model.onnx", "x");
         testsupport::writeBytes(at / ModelCache::kRevisionMarkerName, std::string(kPinned) + "\n");
       },
       true},
      {"an earlier version's download cut short",
       [](const fs::path& at) { testsupport::writeBytes(at / "Model.mlmodelc/model.onnx.partial", "x"); }, true},
      {"a file in its place", [](const fs::path& at) { testsupport::writeBytes(at, "x"); }, true},
      {"downloaded here",
       [](const fs::path& at) {
         testsupport::writeBytes(at / "Model.mlmodelc/model.onnx", "x");
         ModelCache::writeDownloadRecord(at, "main");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = scratch_.path() / "set";
    fs::remove_all(at);
    c.arrange(at);
    EXPECT_EQ(ModelCache::isUsersSet(at), c.users);
  }
}

// Every way a set placed by hand (or left by an earlier version) can fail to load, on both loading
// roads, with and without a network: the load fails, and the set stays byte for byte, with nothing
// fetched and the folder named in the log.
TEST_F(ModelSetOwnershipTest, SetThatWasNotDownloadedHereIsNeverTouched) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path& bundle)> apply;
  };
  const std::string good = testsupport::fileBytes(bundle_ / "model.onnx");
  const Damage damages[] = {
      {"garbage network", [](const fs::path& b) { testsupport::writeBytes(b / "model.onnx", "not a network"); }},
      {"truncated network",
       [&good](const fs::path& b) { testsupport::writeBytes(b / "model.onnx", good.substr(0, good.size() / 2)); }},
      {"empty network", [](const fs::path& b) { testsupport::writeBytes(b / "model.onnx", ""); }},
      {"network missing", [](const fs::path& b) { fs::remove(b / "model.onnx"); }},
      {"network left half downloaded",
       [](const fs::path& b) { fs::rename(b / "model.onnx", b / "model.onnx.partial"); }},
      {"damaged metadata", [](const fs::path& b) { testsupport::writeBytes(b / "metadata.json", "{"); }},
  };
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"loadModels", [this] { loadSortformer({kModel}); }},
      {"loadWithRecovery",
       [this] {
         ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel),
                                    DownloadConfig::default_(), {},
                                    [this] { ModelHub::openCompiledModel(sortformerFolder() / kModel, {}); }, {});
       }},
  };
  publishBundle(kSortformer, "main", kModel);
  for (const auto& damage : damages) {
    for (const auto& [roadName, road] : roads) {
      for (const bool online : {true, false}) {
        for (const bool earlierMarker : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, {}, {}, {}", damage.name, roadName, online ? "online" : "offline",
                                   earlierMarker ? "earlier version's marker" : "placed by hand"));
          fs::remove_all(root());
          cacheBundle(sortformerFolder(), kModel);
          damage.apply(sortformerFolder() / kModel);
          if (earlierMarker) testsupport::writeBytes(sortformerFolder() / ModelCache::kRevisionMarkerName, "old\n");
          ModelRegistry::setBaseURL(online ? hub_.baseURL() : kNoNetwork);
          const auto before = contentsBelow(root());
          hub_.clearRequests();
          const std::size_t logged = messages().size();

          EXPECT_ANY_THROW(road());

          EXPECT_EQ(contentsBelow(root()), before);
          EXPECT_TRUE(fileRequests().empty());
          const auto lines = messagesFrom(logged);
          EXPECT_THAT(lines, ::testing::Contains(::testing::AnyOf(
                                 HasSubstr("the model set at " + sortformerFolder().string() +
                                           ", which was not downloaded here; it is left as it is."),
                                 HasSubstr("The model set at " + sortformerFolder().string() +
                                           " was not downloaded here and is left as it is; it lacks"))));
          EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("First load failed"))));
        }
      }
    }
  }
}

// A set downloaded here that fails to load is fetched again into the staging folder; the set in
// place changes only when the staged one is whole, and keeps what the load did not name.
TEST_F(ModelSetOwnershipTest, DownloadedSetIsReplacedOnlyThroughStaging) {
  publishBundle(kSortformer, "main", kModel);
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "keep.json", "{}");
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "not a network");
  ModelCache::writeDownloadRecord(sortformerFolder(), "main");
  const auto damaged = contentsBelow(sortformerFolder());
  const fs::path staging = ModelCache::stagingFolder(root(), "sortformer");
  EXPECT_EQ(staging, root() / ".sortformer.incoming" / "sortformer");
  hub_.failNextRequest(kSortformer, "Model.mlmodelc/model.onnx", HubFake::Fault::httpStatus(404));

  EXPECT_ANY_THROW(loadSortformer({kModel}));
  EXPECT_EQ(contentsBelow(sortformerFolder()), damaged);
  // The links to the set in place go with the failed download, so that removing the set frees it.
  EXPECT_FALSE(fs::exists(staging / "keep.json"));
  EXPECT_FALSE(fs::exists(staging / "Model.mlmodelc/model.onnx"));

  const auto models = loadSortformer({kModel});
  EXPECT_EQ(models.size(), 1u);
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/model.onnx"),
            testsupport::fileBytes(bundle_ / "model.onnx"));
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "keep.json"), "{}");
  EXPECT_TRUE(ModelCache::hasDownloadRecord(sortformerFolder()));
  EXPECT_FALSE(fs::exists(root() / ".sortformer.incoming"));
  EXPECT_FALSE(fs::exists(root() / ".sortformer.replaced"));
}

// A first download lands whole or not at all: a cut-short one leaves the models root without the
// set (the next one resumes from staging), a whole one carries its record.
TEST_F(ModelSetOwnershipTest, FirstDownloadLandsThroughStagingWithItsRecord) {
  publishBundle(kSortformer, "main", kModel);
  // Both the download and the recovery's second one.
  for (int i = 0; i < 2; ++i) {
    hub_.failNextRequest(kSortformer, "Model.mlmodelc/model.onnx", HubFake::Fault::httpStatus(404));
  }
  EXPECT_ANY_THROW(loadSortformer({kModel}));
  EXPECT_FALSE(fs::exists(sortformerFolder()));
  EXPECT_TRUE(fs::exists(ModelCache::stagingFolder(root(), "sortformer") / "Model.mlmodelc/coremldata.bin"));

  EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
  EXPECT_TRUE(ModelCache::hasDownloadRecord(sortformerFolder()));
  const auto record = ModelCache::readDownloadRecord(sortformerFolder());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->repository, kSortformer);
  EXPECT_EQ(record->revision, "main");
  EXPECT_EQ(record->files->at("Model.mlmodelc/model.onnx"), static_cast<int64_t>(fs::file_size(bundle_ / "model.onnx")));
  EXPECT_FALSE(fs::exists(root() / ".sortformer.incoming"));
}

// The public hub's Core ML bundles cannot run here: after the listing nothing is fetched, on any
// road and however often asked, and the error names the repository and the bundles.
TEST_F(ModelSetOwnershipTest, SetPublishedWithoutNetworksIsNeverFetched) {
  hub_.putFile(kSortformer, "main", {"Model.mlmodelc/coremldata.bin", "coreml"});
  hub_.putFile(kSortformer, "main", {"Model.mlmodelc/weights/weight.bin", "weights", true});
  hub_.putFile(kSortformer, "main", {"config.json", "{}"});
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"download", [this] { downloadSortformer({}); }},
      {"loadModels", [this] { loadSortformer({kModel}); }},
      {"loadWithRecovery",
       [this] {
         ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel),
                                    DownloadConfig::default_(), {}, [] {}, {});
       }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, road] : roads) {
      SCOPED_TRACE(fmt::format("{}, round {}", name, round));
      try {
        road();
        ADD_FAILURE() << "fetched";
      } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::notRunnableHere);
        EXPECT_EQ(error.repo(), "sortformer");
        EXPECT_EQ(error.missing(), std::vector<std::string>{kModel});
        EXPECT_EQ(error.description(),
                  "sortformer is not published in a form this build runs: no model.onnx in Model.mlmodelc");
      }
    }
  }
  EXPECT_TRUE(fileRequests().empty());
  EXPECT_FALSE(fs::exists(sortformerFolder()));
  EXPECT_FALSE(fs::exists(ModelCache::stagingFolder(root(), "sortformer")));
  EXPECT_EQ(countStartingWith("First load failed"), 0u);
}

}  // namespace
}  // namespace tesselaudio
