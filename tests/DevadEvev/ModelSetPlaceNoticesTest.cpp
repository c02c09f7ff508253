// A model set that cannot be put in its folder says why, for the recogniser's set as for the
// speaker set: a download that fills the disk says the disk is full and how much the set takes; a
// set folder that is a mount point or on another file system names the folder, and nothing of the
// set is fetched.

#include <errno.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/LiveTranscriber.h"
#include "DevadEvev/SpeakerDiarizer.h"
#include "platform/sys/Error.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "tests/speech/Shared/Download/CacheFaults.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SortformerModelBuilder.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;

constexpr const char* kSpeakerRepository = "TesselInference/diar-streaming-sortformer-coreml";

class ModelSetPlaceNoticesTest : public testsupport::JapaneseBackendFixture {
 protected:
  void SetUp() override {
    JapaneseBackendFixture::SetUp();
    useHub();
    Stand::publish(hub_);
    const fs::path bundle = testsupport::sortformerBandOracleModel().writeBundle(scratch_.path() / "sf");
    hub_.putFolder(kSpeakerRepository, "main", "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc", bundle);
  }

  void TearDown() override {
    filesystemfaults::setRenameError(0);
    cachefaults::setRenameatError(0);
    JapaneseBackendFixture::TearDown();
  }

  bool fetchedAnyFile() const {
    for (const auto& request : hub_.requests()) {
      if (request.target.find("/resolve/") != std::string::npos) return true;
    }
    return false;
  }

  testsupport::TemporaryFolder scratch_;

 public:
  // The failure of making the recogniser ready (which fetches its set).
  std::optional<Failure> recogniserFailure() { return liveFailure(); }

  // The failure of preparing the speaker diarizer (which fetches its set).
  std::optional<Failure> speakerFailure() {
    SpeakerDiarizer diarizer;
    try {
      diarizer.prepare(root_.path(), {}, {});
    } catch (const Failure& thrown) {
      return thrown;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "not a notice of its own: " << platform::Error::messageOf(std::current_exception());
    }
    return std::nullopt;
  }
};

struct SetCase {
  const char* name;
  const char* what;    // how the notice names the set
  const char* folder;  // the set's folder in the models root
  std::optional<Failure> (ModelSetPlaceNoticesTest::*failure)();
};

const SetCase kSets[] = {
    {"recogniser", "日本語の音声認識モデル", "parakeet-ja", &ModelSetPlaceNoticesTest::recogniserFailure},
    {"speaker set", "話者分離のモデル", "sortformer", &ModelSetPlaceNoticesTest::speakerFailure},
};

TEST_F(ModelSetPlaceNoticesTest, FullDiskSaysSoAndHowMuchTheSetTakes) {
  for (const SetCase& set : kSets) {
    SCOPED_TRACE(set.name);
    std::optional<Failure> failure;
    {
      const testsupport::FileSizeLimit limit(1024);
      failure = (this->*set.failure)();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Failure::modelsUnavailable);
    const std::string notice = failure->localizedDescription();
    const std::string opening = std::string(set.what) + "を保存できませんでした。ディスクの空き容量が足りません。モデルの保存に約 ";
    const std::string closing = " の空きが必要です。空きを増やしてからもう一度試してください。";
    EXPECT_TRUE(notice.starts_with(opening) && notice.ends_with(closing)) << notice;
    EXPECT_THAT(notice.substr(opening.size(), notice.size() - opening.size() - closing.size()),
                ::testing::MatchesRegex("[0-9.]+ (KB|MB|GB)"));
    EXPECT_EQ(notice.find("REGISTRY_URL"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_.path() / set.folder));
  }
}

TEST_F(ModelSetPlaceNoticesTest, FolderThatCannotBeReplacedIsNamedAndNotFetched) {
  const std::pair<int, const char*> refusals[] = {
      {EBUSY, "マウントポイントのため"},
      {EXDEV, "モデルのダウンロード先と別のファイルシステムにあるため"},
  };
  for (const SetCase& set : kSets) {
    for (const auto& [error, why] : refusals) {
      SCOPED_TRACE(fmt::format("{}, errno {}", set.name, error));
      hub_.clearRequests();
      // Every move of the set's folder fails so, the cache's trial as much as the swap.
      filesystemfaults::setRenameError(error);
      cachefaults::setRenameatError(error);
      const std::optional<Failure> failure = (this->*set.failure)();
      filesystemfaults::setRenameError(0);
      cachefaults::setRenameatError(0);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code(), Failure::modelsUnavailable);
      EXPECT_EQ(failure->localizedDescription(),
                fmt::format("{}のフォルダ {} は{}、ダウンロードしたモデルと置き換えられません。モデルをそのフォルダに手で置いてください。",
                            set.what, (root_.path() / set.folder).string(), why));
      EXPECT_FALSE(fetchedAnyFile());
    }
  }
}

}  // namespace
}  // namespace devadevev
