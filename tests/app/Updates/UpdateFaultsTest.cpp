/*
 * Drives the application's Updates service against a loopback feed to see how failures reach the
 * user. One test runs out of disk while downloading, another while unpacking, and a third shows
 * every update error and refusal in the driver's notice window. The fixture moves the XDG folders
 * and QSettings under a temporary folder, turns automatic updates off and builds an updater
 * environment whose relaunch hook only records the program path. checkUntil walks a user's check
 * through the windows by pressing each install button; tests then read the notice labels and the
 * log flushed from AppLog. The disk tests skip where SmallDisk is not available.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/Model/AppLog.h"
#include "app/Updates/UpdateUserDriver.h"
#include "app/Updates/Updates.h"
#include "platform/sys/FileIO.h"
#include "platform/update/Installation.h"
#include "platform/update/UpdateError.h"
#include "tests/app/Editor/WidgetTestApplication.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TarBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/UpdateFeedFake.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using testsupport::processEventsUntil;

// Bytes that no compression shrinks.
std::string noise(std::size_t bytes) {
  // A fixed seed makes every run produce the same bytes, so the archive size does not vary between
  // runs.
  std::mt19937 generator(7);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

// The builder writes the archive to the scratch path, and its bytes are read back to serve from
// the feed.
std::string archiveOf(const testsupport::TarBuilder& builder, const fs::path& scratch) {
  builder.write(scratch);
  return platform::readFile(scratch);
}

// Whether a text shown to the user is Japanese throughout: no Latin word but the product's name
// and size units, and no address, path or library message.
bool isJapanese(QString text) {
  // The product name is removed first because it is the only allowed Latin besides size units. For
  // example, "約 525 KB" passes, while any English library message fails at its first word, and any
  // '/' rejects paths and addresses.
  text.remove(QStringLiteral("VELTO VOICE"));
  static const std::regex latin("[A-Za-z]+");
  const std::string plain = text.toStdString();
  for (std::sregex_iterator word(plain.begin(), plain.end(), latin), end; word != end; ++word) {
    const std::string found = word->str();
    if (found != "KB" && found != "MB" && found != "GB") return false;
  }
  return !text.contains(u'/');
}

// The service in front of the real updater, the loopback feed and its own notice window, with its
// preferences, its log and the program's information in folders of their own. A small disk comes
// first, so that every thread the test makes sees it.
class UpdateFaultsTest : public ::testing::Test {
 protected:
  // disk_ is declared after folder_, so the temporary folder exists before the small disk is
  // created inside it. The default disk holds 64 KiB.
  explicit UpdateFaultsTest(std::size_t diskBytes = 64 * 1024) : disk_(folder_ / "disk", diskBytes) {}

  void SetUp() override {
    // These are set before the application and the updater are made, so code reading these
    // locations uses the temporary folder.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((folder_ / "config").string()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((folder_ / "data").string()));
    testing::widgetApplication();
    // User-scope native settings go under the same config folder, so the automaticUpdates value
    // written next is the one read, and checks happen only when a test asks.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((folder_ / "config").string()));
    QSettings("VeltoVoice", "VeltoVoice").setValue("automaticUpdates", false);
    feed_.useInformationFile(folder_ / "information");
    // Kept as a member so tests can change downloadFolder, programPath or homeFolder before
    // calling start().
    environment_ = feed_.environment([this](const fs::path& program) { relaunched_ = program; });
  }

  void TearDown() override { qunsetenv("VELTOVOICE_APPLICATION_INFO"); }

  std::unique_ptr<Updates> start() {
    auto updates = std::make_unique<Updates>();
    updates->setUpdaterEnvironment(environment_);
    updates->start();
    return updates;
  }

  // A user's check that goes on through the updater's windows up to `window`, answering each window
  // before it with its install button; returns false when a notice came instead.
  bool checkUntil(Updates& updates, const QString& window) {
    updates.check();
    UpdateUserDriver* driver = updates.driver();
    for (;;) {
      // Waits for either a notice or a window other than the checking and download windows, since
      // those two only pass through. For example, with the ready window as target: found appears,
      // install is pressed, download is skipped, ready appears and the function returns true. A
      // timeout or a notice returns false.
      const bool shown = processEventsUntil([&] {
        return driver->notice().window() != nullptr ||
               (driver->window() != nullptr && driver->window()->objectName() != "updateCheckingWindow" &&
                driver->window()->objectName() != "updateDownloadWindow");
      });
      if (!shown || driver->notice().window() != nullptr) return false;
      if (driver->window()->objectName() == window) return true;
      QTest::mouseClick(driver->window()->findChild<QPushButton*>("updateInstallButton"), Qt::LeftButton);
    }
  }

  // Assumes a notice is open and has the named label; callers establish this before calling.
  static QString noticeText(Updates& updates, const char* label) {
    return updates.driver()->notice().window()->findChild<QLabel*>(label)->text();
  }

  std::string logText() {
    // Flushing first puts buffered log lines on disk before the file is read. A log that was never
    // written reads as empty.
    AppLog::flush();
    const fs::path log = AppLog::directory() / "veltovoice.log";
    return fs::exists(log) ? platform::readFile(log) : std::string();
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SmallDisk disk_;
  testsupport::UpdateFeedFake feed_;
  platform::UpdaterEnvironment environment_;
  std::optional<fs::path> relaunched_;
};

TEST_F(UpdateFaultsTest, FullDiskWhileDownloadingSaysSoAndLeavesNoPartialFile) {
  if (!disk_.available()) GTEST_SKIP() << "no private mounts here";
  // The 256 KiB of noise does not compress, so the archive alone exceeds the 64 KiB disk that
  // holds the download folder.
  feed_.setArchive(archiveOf(testsupport::TarBuilder().release({{"bin/veltovoice", "new program"},
                                                                 {"lib/veltovoice/model.bin", noise(256 * 1024)}}),
                             folder_ / "scratch.tar.gz"));
  environment_.downloadFolder = disk_.path() / "Updates";
  auto updates = start();

  EXPECT_FALSE(checkUntil(*updates, "updateReadyWindow"));
  EXPECT_EQ(noticeText(*updates, "updateNoticeTitle"), "ディスクの空き容量が足りないため、更新を続けられませんでした。");
  EXPECT_TRUE(noticeText(*updates, "updateNoticeMessage").contains(QStringLiteral("空き容量が必要です")));
  // The failed download must leave the folder empty, with no partial file.
  EXPECT_TRUE(fs::is_empty(environment_.downloadFolder));
  EXPECT_EQ(feed_.installedProgram(), "old program");
  const std::string log = logText();
  // The log must carry both the error code and the folder path, even though the notice shows
  // neither.
  EXPECT_NE(log.find("更新の失敗: UpdateError VeltoUpdate#12"), std::string::npos) << log;
  EXPECT_NE(log.find(environment_.downloadFolder.string()), std::string::npos) << log;
}

TEST_F(UpdateFaultsTest, FullDiskWhileUnpackingKeepsTheArchiveForARetryWithoutDownloading) {
  if (!disk_.available()) GTEST_SKIP() << "no private mounts here";
  // An installation on the small disk, and a release that unpacks to more than it holds.
  const fs::path root = disk_.path() / ".local";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share/VeltoVoice/Sessions");
  platform::writeFileAtomically(root / "bin/veltovoice", "old program");
  platform::writeFileAtomically(root / platform::Installation::kMarkerFile, "bin/veltovoice\n");
  platform::writeFileAtomically(root / "share/VeltoVoice/Sessions/A.json", "{}");
  environment_.programPath = root / "bin/veltovoice";
  environment_.homeFolder = disk_.path();
  feed_.setArchive(archiveOf(testsupport::TarBuilder().release({{"bin/veltovoice", "new program"},
                                                                 {"lib/veltovoice/model.bin", std::string(512 * 1024, 'x')}}),
                             folder_ / "scratch.tar.gz"));
  // A failed unpack must leave the installation byte for byte as it was, including the session
  // file.
  const std::map<std::string, std::string> before = {{"bin/veltovoice", "old program"},
                                                     {platform::Installation::kMarkerFile, "bin/veltovoice\n"},
                                                     {"share/VeltoVoice/Sessions/A.json", "{}"}};
  auto filesBelowRoot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = platform::readFile(entry.path());
    }
    return files;
  };
  auto updates = start();

  ASSERT_TRUE(checkUntil(*updates, "updateReadyWindow"));
  QTest::mouseClick(updates->driver()->window()->findChild<QPushButton*>("updateRelaunchButton"), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return updates->driver()->notice().window() != nullptr; }));
  EXPECT_EQ(noticeText(*updates, "updateNoticeTitle"), "ディスクの空き容量が足りないため、更新を続けられませんでした。");
  EXPECT_TRUE(noticeText(*updates, "updateNoticeMessage").startsWith(QStringLiteral("更新には約 525 KB の空き容量が必要です。")))
      << noticeText(*updates, "updateNoticeMessage").toStdString();
  // Return acknowledges the notice, ending the session before the retry.
  QTest::keyClick(updates->driver()->notice().window(), Qt::Key_Return);
  EXPECT_EQ(filesBelowRoot(), before);
  EXPECT_FALSE(relaunched_);
  // The archive is kept in the download folder for a retry.
  const fs::path kept = environment_.downloadFolder / "VeltoVoice-2.tar.gz";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_NE(logText().find(root.string()), std::string::npos);

  // Space freed, the same version installs from the kept archive; archives of others go.
  platform::writeFileAtomically(environment_.downloadFolder / "VeltoVoice-7.tar.gz", "an older download");
  // Grows the disk to 4 MiB, enough for the unpacked release.
  ASSERT_TRUE(disk_.resize(4 * 1024 * 1024));
  ASSERT_TRUE(checkUntil(*updates, "updateReadyWindow"));
  QTest::mouseClick(updates->driver()->window()->findChild<QPushButton*>("updateRelaunchButton"), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return relaunched_.has_value(); }));
  EXPECT_EQ(*relaunched_, root / "bin/veltovoice");
  // One archive request across both attempts shows that the retry installed from the kept file.
  EXPECT_EQ(feed_.archiveRequests(), 1);
  EXPECT_EQ(platform::readFile(root / "bin/veltovoice"), "new program");
  EXPECT_EQ(platform::readFile(root / "share/VeltoVoice/Sessions/A.json"), "{}");
  EXPECT_FALSE(fs::exists(environment_.downloadFolder / "VeltoVoice-7.tar.gz"));
}

TEST_F(UpdateFaultsTest, EveryFailureNoticeIsJapaneseAndItsDetailIsLogged) {
  // The detail mixes an address, a path and an English system message. Every notice must keep all
  // of these out of its labels and leave them to the log.
  const std::string detail = "https://updates.example/feed.xml /home/user/.cache/VeltoVoice: No space left on device";
  const platform::Error refusals[] = {
      platform::Error("UpdatesError", Updates::kErrorDomain, Updates::kUntrustedDownload, "更新ファイルの配布元を確認できませんでした。"),
      platform::Error("UpdatesError", Updates::kErrorDomain, Updates::kBusy,
                      "録音中は更新できません。録音を終えてから、もう一度「アップデートを確認」を選んでください。"),
  };
  using platform::UpdateError;
  // One factory per UpdateError kind. Each is called once to show its notice and again to build
  // the expected log line.
  const std::function<UpdateError()> failures[] = {
      [&] { return UpdateError::invalidInformation(detail); },
      [&] { return UpdateError::insecureAddress(detail); },
      [&] { return UpdateError::feedUnreadable(detail); },
      [&] { return UpdateError::feedInvalid(detail); },
      [&] { return UpdateError::downloadFailed(detail); },
      [&] { return UpdateError::lengthMismatch(1000, 10); },
      [&] { return UpdateError::signatureInvalid(detail); },
      [&] { return UpdateError::archiveInvalid(detail); },
      [&] { return UpdateError::archiveUnsafe(detail); },
      [&] { return UpdateError::notUserLocal(detail); },
      [&] { return UpdateError::installationFailed(detail); },
      [&] { return UpdateError::diskFull(1234567, detail); },
      [&] { return UpdateError::installationInterrupted(detail); },
      [&] { return UpdateError::noUpdate("1.0.0"); },
  };
  UpdateUserDriver driver;
  // Both labels must be Japanese and the title non-empty. Return must call the acknowledgement.
  auto show = [&](const platform::Error& error) {
    SCOPED_TRACE(error.code());
    bool acknowledged = false;
    driver.showUpdaterError(error, [&] { acknowledged = true; });
    QDialog* notice = driver.notice().window();
    ASSERT_NE(notice, nullptr);
    for (const char* label : {"updateNoticeTitle", "updateNoticeMessage"}) {
      const QString text = notice->findChild<QLabel*>(label)->text();
      EXPECT_TRUE(isJapanese(text)) << label << ": " << text.toStdString();
    }
    EXPECT_FALSE(notice->findChild<QLabel*>("updateNoticeTitle")->text().isEmpty());
    QTest::keyClick(notice, Qt::Key_Return);
    EXPECT_TRUE(acknowledged);
  };
  for (const auto& failure : failures) show(failure());
  for (const platform::Error& refusal : refusals) show(refusal);
  const std::string log = logText();
  for (const auto& failure : failures) {
    const UpdateError error = failure();
    EXPECT_NE(log.find(fmt::format("更新の失敗: UpdateError VeltoUpdate#{}: {}", error.code(), error.description())),
              std::string::npos)
        << error.code();
    // Only errors that carry a non-empty log detail are required to have it logged.
    if (!error.logDetail().empty()) {
      EXPECT_NE(log.find(error.logDetail()), std::string::npos) << error.code();
    }
  }
  // Refusals from the application's own domain are logged with their domain and code.
  EXPECT_NE(log.find("VeltoVoiceUpdates#2"), std::string::npos);

  // A real road: a feed that answers 404 to the user's check.
  feed_.server().server().Get("/missing", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  platform::ApplicationInformation information = feed_.information();
  information.feedURL = feed_.server().url("/missing");
  // The information file is rewritten before start(), so the new Updates service reads the 404
  // feed address.
  platform::writeFileAtomically(folder_ / "information", testsupport::informationText(information));
  auto updates = start();
  EXPECT_FALSE(checkUntil(*updates, "updateReadyWindow"));
  EXPECT_EQ(noticeText(*updates, "updateNoticeTitle"), "更新情報を取得できませんでした。");
  EXPECT_TRUE(isJapanese(noticeText(*updates, "updateNoticeMessage")));
  // The log must record the HTTP status and the feed address that the notice leaves out.
  EXPECT_NE(logText().find("HTTP 404 from " + information.feedURL), std::string::npos);
}

}  // namespace
}  // namespace veltovoice
