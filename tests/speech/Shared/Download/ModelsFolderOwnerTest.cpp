// The models folder has one owner. A set the user places stays byte for byte whenever they place
// it, a record is a record, a replacement killed at any of its steps is settled at the next start,
// and nothing else in the library removes, renames or links in the folder.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/ASR/Paraformer/ParaformerModels.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"
#include "speech/Diarizer/Extraction/CampPlusModels.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Models.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "platform/sys/Error.h"
#include "speech/VAD/Fsmn/FsmnVadModels.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ScopedVariable.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"
#include "tests/support/SortformerModelBuilder.h"

extern char** environ;

namespace tesselaudio {
namespace {

using namespace tesselaudio::hubtest;

constexpr const char* kNoNetwork = "http://127.0.0.1:1";
constexpr const char* kSortformerBundle = "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc";

class ModelsFolderOwnerTest : public ModelHubFixture {
 protected:
  // Copies the built bundle to `folder`/`name` and adds a note of the user's: a set placed by hand.
  void placeUsersSet(const fs::path& folder, const std::string& name, const fs::path& bundle) {
    fs::create_directories(folder / name);
    fs::copy(bundle, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    testsupport::writeBytes(folder / "my notes.txt", "what I changed in this export");
  }

};

TEST_F(ModelsFolderOwnerTest, RecordDecidesWhoseTheFolderIs) {
  const std::string full = fmt::format(
      "tesselaudio-download 1\nrepository {}\nrevision main\nfile 3 Model.mlmodelc/model.onnx\n", kSortformer);
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> arrange;
    bool record;
    bool users;
  };
  const Case cases[] = {
      {"no record", [](const fs::path&) {}, false, true},
      {"empty file", [](const fs::path& at) { testsupport::writeBytes(at / ModelCache::kDownloadRecordName, ""); },
       false, true},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / ModelCache::kDownloadRecordName); }, false,
       true},
      {"dangling link",
       [](const fs::path& at) { fs::create_symlink(at / "nowhere", at / ModelCache::kDownloadRecordName); }, false,
       true},
      {"link to a good record",
       [](const fs::path& at) {
         testsupport::writeBytes(at / "elsewhere", "main\n");
         fs::create_symlink(at / "elsewhere", at / ModelCache::kDownloadRecordName);
       },
       false, true},
      {"unreadable text",
       [](const fs::path& at) { testsupport::writeBytes(at / ModelCache::kDownloadRecordName, "\xff\xfe\x00m"); },
       false, true},
      {"two revisions", [](const fs::path& at) { testsupport::writeBytes(at / ModelCache::kDownloadRecordName, "a\nb\n"); },
       false, true},
      {"a sentence", [](const fs::path& at) { testsupport::writeBytes(at / ModelCache::kDownloadRecordName, "my notes\n"); },
       false, true},
      {"an earlier version's one-line record",
       [](const fs::path& at) { testsupport::writeBytes(at / ModelCache::kDownloadRecordName, "main\n"); }, true,
       false},
      {"a full record",
       [&full](const fs::path& at) { testsupport::writeBytes(at / ModelCache::kDownloadRecordName, full); }, true,
       false},
      {"a full record with a file it does not list",
       [&full](const fs::path& at) {
         testsupport::writeBytes(at / ModelCache::kDownloadRecordName, full);
         testsupport::writeBytes(at / "my notes.txt", "mine");
       },
       true, true},
      {"a full record whose file has another size (a damaged download)",
       [&full](const fs::path& at) {
         testsupport::writeBytes(at / ModelCache::kDownloadRecordName, full);
         testsupport::writeBytes(at / "Model.mlmodelc/model.onnx", "damaged");
       },
       true, false},
      {"a full record with a bad size",
       [](const fs::path& at) {
         testsupport::writeBytes(at / ModelCache::kDownloadRecordName,
                                 "tesselaudio-download 1\nrepository r\nrevision main\nfile 3x Model.mlmodelc/model.onnx\n");
       },
       false, true},
      {"an earlier version's one-line record with a note of the user's",
       [](const fs::path& at) {
         testsupport::writeBytes(at / ModelCache::kDownloadRecordName, "main\n");
         testsupport::writeBytes(at / "my notes.txt", "mine");
       },
       true, true},
      {"an earlier version's one-line record with a partial download in its bundle",
       [](const fs::path& at) {
         testsupport::writeBytes(at / ModelCache::kDownloadRecordName, "main\n");
         testsupport::writeBytes(at / "Model.mlmodelc/weights/weight.bin.partial", "w");
       },
       true, false},
      {"a full record beside what a killed write of it left",
       [&full](const fs::path& at) {
         testsupport::writeBytes(at / ModelCache::kDownloadRecordName, full);
         testsupport::writeBytes(at / ".0123456789abcdef.tmp", "tesselaudio-download 1\n");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = scratch_.path() / "set";
    fs::remove_all(at);
    testsupport::writeBytes(at / "Model.mlmodelc/model.onnx", "net");
    c.arrange(at);
    EXPECT_EQ(ModelCache::readDownloadRecord(at).has_value(), c.record);
    EXPECT_EQ(ModelCache::hasDownloadRecord(at), c.record);
    EXPECT_EQ(ModelCache::isUsersSet(at), c.users);
  }

  // An earlier version's record, where the repository's file set is known, vouches for it alone.
  const fs::path earlier = scratch_.path() / "earlier";
  testsupport::writeBytes(earlier / ModelCache::kDownloadRecordName, "main\n");
  testsupport::writeBytes(earlier / "Model.mlmodelc/model.onnx", "net");
  testsupport::writeBytes(earlier / "vocab.json", "{}");
  EXPECT_FALSE(ModelCache::isUsersSet(earlier, {"Model.mlmodelc", "vocab.json"}));
  EXPECT_TRUE(ModelCache::isUsersSet(earlier, {"Model.mlmodelc"}));
  EXPECT_TRUE(ModelCache::isUsersSet(earlier));

  // What the hub writes reads back as it was written; a killed write of an earlier record is not listed.
  const fs::path at = scratch_.path() / "written";
  testsupport::writeBytes(at / "Model.mlmodelc/model.onnx", "net");
  testsupport::writeBytes(at / "vocab.json", "{}");
  testsupport::writeBytes(at / ".fedcba9876543210.tmp", "tesselaudio-download 1\n");
  ModelCache::writeDownloadRecord(at, kPinned, kSortformer);
  const auto record = ModelCache::readDownloadRecord(at);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (ModelCache::DownloadRecord{
                         kSortformer, kPinned, std::map<std::string, int64_t>{{"Model.mlmodelc/model.onnx", 3}, {"vocab.json", 2}}}));
  EXPECT_FALSE(ModelCache::isUsersSet(at));
}

// A file written or moved into a downloaded set is listed before it arrives: a write the disk
// stops (the record fits, the file does not) leaves a damaged download, never one that reads as the
// user's, and an earlier version's record becomes today's.
TEST_F(ModelsFolderOwnerTest, FileWrittenIntoASetIsListedBeforeItArrives) {
  struct Case {
    const char* record;
    std::size_t bytes;
    bool written;
  };
  const Case cases[] = {{"today's", 10, true}, {"today's", 1 << 16, false}, {"an earlier version's", 10, true},
                        {"an earlier version's", 1 << 16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} record, {} bytes", c.record, c.bytes));
    fs::remove_all(root());
    cacheBundle(sortformerFolder(), kModel);
    if (std::string(c.record) == "today's") {
      recordDownload();
    } else {
      testsupport::writeBytes(sortformerFolder() / ModelCache::kDownloadRecordName, "main\n");
    }
    {
      const testsupport::FileSizeLimit limit(16 << 10);
      EXPECT_EQ(ModelCache::writeIntoDownloadedSet(sortformerFolder(), "vocab.json", std::string(c.bytes, 'v'), {}),
                c.written);
    }
    EXPECT_FALSE(ModelCache::isUsersSet(sortformerFolder()));
    const auto record = ModelCache::readDownloadRecord(sortformerFolder());
    ASSERT_TRUE(record && record->files);
    EXPECT_EQ(record->files->at("vocab.json"), static_cast<int64_t>(c.bytes));
    EXPECT_EQ(fs::exists(sortformerFolder() / "vocab.json"), c.written);
    EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  }
}

// An earlier version's one-line record with a note of the user's beside the repository's files:
// the set is the user's, and a load that fails on it (with its recovery) leaves it byte for byte.
TEST_F(ModelsFolderOwnerTest, EarlierRecordWithAUsersNoteIsNeverRecovered) {
  publishBundle(kSortformer, "main", kModel);
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / ModelCache::kDownloadRecordName, "main\n");
  testsupport::writeBytes(sortformerFolder() / "my notes.txt", "what I changed in this export");
  const auto placed = contentsBelow(sortformerFolder());
  EXPECT_THROW(ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel),
                                          DownloadConfig::default_(), {},
                                          [] { throw platform::Error("Test", "Test", 1, "does not load"); }, {}),
               platform::Error);
  EXPECT_EQ(contentsBelow(sortformerFolder()), placed);
  EXPECT_TRUE(fileRequests().empty());
}

// A user's set placed before, during or after a download, on each road that downloads a set:
// whatever the road does, the set stays byte for byte and nothing aborts.
TEST_F(ModelsFolderOwnerTest, SetPlacedAroundADownloadStaysByteForByte) {
  const fs::path sortformerBundle = testsupport::sortformerBandOracleModel().writeBundle(scratch_.path() / "sf");
  struct Road {
    const char* name;
    std::string bundle;
    fs::path built;
    bool recordedSetFirst;  // a damaged set downloaded here is in place before the road runs
    std::function<void()> run;
  };
  const Road roads[] = {
      {"first download", kModel, bundle_, false, [this] { loadSortformer({kModel}); }},
      {"recovery of a recorded set", kModel, bundle_, true, [this] { loadSortformer({kModel}); }},
      {"Sortformer loader", kSortformerBundle, sortformerBundle, true,
       [this] {
         SortformerModels::loadFromHuggingFace(SortformerConfig::balancedV2_1(), root(),
                                               platform::MLComputeUnits::cpuOnly, {}, {});
       }},
  };
  enum class When { before, during, after };
  for (const auto& road : roads) {
    for (const When when : {When::before, When::during, When::after}) {
      SCOPED_TRACE(fmt::format("{}, placed {}", road.name,
                               when == When::before ? "before" : when == When::during ? "during" : "after"));
      fs::remove_all(root());
      fs::remove_all(scratch_.path() / "published");
      // The hub serves the built bundle; the user's copy is the same export with a note beside it.
      for (const auto& entry : fs::recursive_directory_iterator(road.built)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = entry.path().lexically_relative(road.built).string();
        hub_.putFile(kSortformer, "main",
                     {road.bundle + "/" + relative, testsupport::fileBytes(entry.path()), relative == "model.onnx"});
      }
      if (road.recordedSetFirst) {
        cacheBundle(sortformerFolder(), road.bundle);
        fs::copy(road.built, sortformerFolder() / road.bundle,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        testsupport::writeBytes(sortformerFolder() / road.bundle / "model.onnx", "damaged");
        recordDownload();
      }
      std::map<std::string, std::string> placed;
      const auto placeSet = [&] {
        fs::remove_all(sortformerFolder());
        placeUsersSet(sortformerFolder(), road.bundle, road.built);
        placed = contentsBelow(sortformerFolder());
      };

      if (when == When::before) placeSet();
      if (when == When::after) {
        EXPECT_NO_THROW(road.run());
        // The user copies an export of their own over the downloaded set, with a note.
        testsupport::writeBytes(sortformerFolder() / road.bundle / "model.onnx", "my export, broken");
        testsupport::writeBytes(sortformerFolder() / "my notes.txt", "what I changed in this export");
        placed = contentsBelow(sortformerFolder());
      }
      const std::string held = road.bundle + "/model.onnx";
      if (when == When::during) hub_.holdFile(kSortformer, held);
      hub_.clearRequests();
      const std::size_t logged = log_.records().size();
      std::exception_ptr failure;
      std::thread running([&] {
        try {
          road.run();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (when == When::during) {
        EXPECT_TRUE(waitForRequestOf(held));
        placeSet();
        hub_.releaseFile(kSortformer, held);
      }
      running.join();

      // Placed before or during: the user's set loads as it is. Placed after: their broken export
      // fails to load and is not replaced.
      EXPECT_EQ(contentsBelow(sortformerFolder()), placed);
      EXPECT_EQ(placed.at("my notes.txt"), "what I changed in this export");
      EXPECT_EQ(failure == nullptr, when != When::after);
      EXPECT_TRUE(ModelCache::isUsersSet(sortformerFolder()));
      EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
      // A load that starts on the user's set never goes into recovery (one that starts on a damaged
      // download does, and its replacement then finds the user's set).
      const auto records = log_.records();
      for (std::size_t i = logged; i < records.size() && when != When::during; ++i) {
        EXPECT_FALSE(records[i].message.starts_with("First load failed")) << "the user's set went into recovery";
      }
    }
  }
}

// A damaged set placed by hand where each engine keeps its set: its download, forced download and
// load (with the load's recovery) leave it byte for byte, online and offline.
TEST_F(ModelsFolderOwnerTest, EveryEnginesLoadsAndDownloadsLeaveAHandPlacedSet) {
  const fs::path data = scratch_.path() / "data";
  testsupport::ScopedVariable dataHome("XDG_DATA_HOME", data.string());
  const fs::path modelsRoot = data / "TesselAudio" / "Models";
  using Road = std::function<void()>;
  struct Engine {
    const char* name;
    fs::path folder;
    std::vector<Road> roads;
  };
  const auto nemotron3 = [&] {
    return Nemotron3Models::loadFromHuggingFace(Nemotron3Config::low(), modelsRoot, platform::MLComputeUnits::cpuOnly,
                                                {}, {});
  };
  const Engine engines[] = {
      {"CAM++", modelsRoot / Repo(Repo::campPlus).folderName(),
       {[] { CampPlusModels::download(false); }, [] { CampPlusModels::download(true); },
        [] { CampPlusModels::downloadAndLoad(); }}},
      {"FSMN VAD", modelsRoot / Repo(Repo::fsmnVad).folderName(),
       {[] { FsmnVadModels::download(false); }, [] { FsmnVadModels::download(true); },
        [] { FsmnVadModels::downloadAndLoad(); }}},
      {"Canary", modelsRoot / Repo(Repo::canary1bV2).folderName(),
       {[] { CanaryModels::download(CanaryPrecision::int8, true); },
        [] { CanaryModels::downloadAndLoad(CanaryPrecision::int8); }}},
      {"Paraformer", modelsRoot / Repo(Repo::paraformerLargeZh).folderName(),
       {[] { ParaformerModels::download(ParaformerPrecision::int8, true); },
        [] { ParaformerModels::downloadAndLoad(ParaformerPrecision::int8); }}},
      {"SenseVoice", modelsRoot / Repo(Repo::senseVoiceSmall).folderName(),
       {[] { SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, true); },
        [] { SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8); }}},
      {"CTC", CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
       {[] { CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true); },
        [] { CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m); }}},
      {"Parakeet", AsrModels::defaultCacheDirectory(AsrModelVersion::v3),
       {[] { AsrModels::download(std::nullopt, false, AsrModelVersion::v3); },
        [] { AsrModels::download(std::nullopt, true, AsrModelVersion::v3); },
        [] { AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3); }}},
      {"Nemotron 3", modelsRoot / Repo(Repo::nemotron3Diarization).folderName(), {nemotron3}},
      {"LS-EEND", modelsRoot / ModelNames::LSEEND::Variant(ModelNames::LSEEND::Variant::ami).repo().folderName(),
       {[&] {
         LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step100ms,
                                          modelsRoot, platform::MLComputeUnits::cpuOnly, {}, {});
       }}},
  };
  for (const auto& engine : engines) {
    for (const bool online : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", engine.name, online ? "online" : "offline"));
      fs::remove_all(data);
      // A bundle whose network does not load, a vocabulary that does not parse, and a note.
      testsupport::writeBytes(engine.folder / "Model.mlmodelc/model.onnx", "my export, broken");
      testsupport::writeBytes(engine.folder / "vocab.json", "{");
      testsupport::writeBytes(engine.folder / "my notes.txt", "what I changed in this export");
      const auto placed = contentsBelow(engine.folder);
      ModelHub::setOfflineMode(!online);
      for (std::size_t road = 0; road < engine.roads.size(); ++road) {
        SCOPED_TRACE(fmt::format("road {}", road));
        try {
          engine.roads[road]();
        } catch (const std::exception&) {
          // Whether the road fails is its own business; the set is ours to check.
        }
        EXPECT_EQ(contentsBelow(engine.folder), placed);
        EXPECT_THAT(besideTheSets(engine.folder.parent_path()), ::testing::IsEmpty());
      }
      ModelHub::setOfflineMode(false);
    }
  }
}

// A process killed at each step of a replacement (record written, old set aside, new set in,
// old set on its way out): the next start, online or offline, finds one complete set downloaded
// here, no staging and nothing aside, and asks the hub for no file.
TEST_F(ModelsFolderOwnerTest, ReplacementKilledAtEachStepIsSettledAtTheNextStart) {
  publishBundle(kSortformer, "main", kModel);
  struct Road {
    const char* name;
    bool recordedSetFirst;
    int renames;  // the renames of a replacement that runs to its end
  };
  const Road roads[] = {{"first download", false, 1}, {"recovery of a recorded set", true, 3}};
  for (const auto& road : roads) {
    for (int killAfter = -1; killAfter <= road.renames; ++killAfter) {
      for (const bool online : {true, false}) {
       for (const bool usersSetAfter : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, killed after {} renames (-1: not killed), {}{}", road.name, killAfter,
                                 online ? "online" : "offline", usersSetAfter ? ", the user's set placed after" : ""));
        ModelHub::setOfflineMode(false);
        ModelRegistry::setBaseURL(hub_.baseURL());
        fs::remove_all(root());
        if (road.recordedSetFirst) {
          cacheBundle(sortformerFolder(), kModel);
          testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "damaged");
          recordDownload();
        }
        const std::vector<std::string> arguments = {MODELS_OWNER_CHILD, root().string(), hub_.baseURL(),
                                                    std::to_string(killAfter)};
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, MODELS_OWNER_CHILD, nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (killAfter >= 0) {
          ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        std::map<std::string, std::string> placed;
        if (usersSetAfter) {
          // The user deletes what the killed process left in the folder and puts their own set there.
          fs::remove_all(sortformerFolder());
          placeUsersSet(sortformerFolder(), kModel, bundle_);
          placed = contentsBelow(sortformerFolder());
        }
        if (!online) {
          ModelHub::setOfflineMode(true);
          ModelRegistry::setBaseURL(kNoNetwork);
        }
        hub_.clearRequests();
        EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
        EXPECT_TRUE(fileRequests().empty());
        EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/model.onnx"),
                  testsupport::fileBytes(bundle_ / "model.onnx"));
        if (usersSetAfter) {
          EXPECT_EQ(contentsBelow(sortformerFolder()), placed);
        } else {
          EXPECT_TRUE(ModelCache::hasDownloadRecord(sortformerFolder()));
          EXPECT_FALSE(ModelCache::isUsersSet(sortformerFolder()));
        }
        EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
       }
      }
    }
  }
}

// A replacement that fails leaves the set in place as it was, no links to it (removing it frees
// its space) and no empty staging folder; a fetched set whose network does not open never moves in.
TEST_F(ModelsFolderOwnerTest, FailedReplacementLeavesNothingBehind) {
  const std::string good = testsupport::fileBytes(bundle_ / "model.onnx");
  struct Case {
    const char* name;
    std::function<void(HubFake& hub)> publish;
    bool stagingStays;  // what arrived waits for a resume
    bool remembered;    // the listing's set did not open
  };
  const auto publishTo = [this](HubFake& hub, const std::optional<std::string>& network) {
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(bundle_).string();
      const bool isNetwork = relative == "model.onnx";
      hub.putFile(kSortformer, "main",
                  {std::string(kModel) + "/" + relative,
                   isNetwork && network ? *network : testsupport::fileBytes(entry.path()), isNetwork});
    }
  };
  const Case cases[] = {
      {"the listing lacks the bundle", [](HubFake& hub) { hub.putFile(kSortformer, "main", {"README.md", "#"}); },
       false, false},
      {"the fetched network does not open",
       [&](HubFake& hub) { publishTo(hub, std::string(good.size(), 'y')); }, false, true},
      {"the transfer fails",
       [&](HubFake& hub) {
         publishTo(hub, std::nullopt);
         for (int i = 0; i < 2; ++i) {
           hub.failNextRequest(kSortformer, std::string(kModel) + "/model.onnx", HubFake::Fault::httpStatus(404));
         }
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubFake hub;
    c.publish(hub);
    ModelRegistry::setBaseURL(hub.baseURL());
    fs::remove_all(root());
    cacheBundle(sortformerFolder(), kModel);
    testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", std::string(good.size(), 'x'));
    testsupport::writeBytes(sortformerFolder() / "vocab.json", "{}");
    recordDownload();
    const auto before = contentsBelow(sortformerFolder());

    EXPECT_ANY_THROW(loadSortformer({kModel}));

    EXPECT_EQ(contentsBelow(sortformerFolder()), before);
    for (const auto& entry : fs::recursive_directory_iterator(sortformerFolder())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(fs::hard_link_count(entry.path()), 1u) << entry.path();
      }
    }
    if (c.stagingStays) {
      EXPECT_TRUE(fs::exists(ModelCache::stagingFolder(root(), "sortformer") / "Model.mlmodelc/coremldata.bin"));
    } else if (c.remembered) {
      // All that stays is the note that this listing does not open, so that it is not fetched again.
      EXPECT_THAT(besideTheSets(root()), ::testing::ElementsAre(".sortformer.does-not-open"));
    } else {
      EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tesselaudio
