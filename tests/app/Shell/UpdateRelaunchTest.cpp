#include <optional>
#include <string>

#include <QDialog>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "app/Updates/UpdateUserDriver.h"
#include "app/Updates/Updates.h"
#include "tests/app/Shell/AppEntryFixture.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/UpdateFeedFake.h"

namespace veltovoice {
namespace {

// Writes past this size fail as on a full disk; the conversation below is larger, the log, the
// preferences and the update's files stay below it.
constexpr rlim_t kSpaceLeft = 32 * 1024;

// The application with an update waiting on the loopback feed and a conversation whose save failed.
class UpdateRelaunchTest : public testing::AppEntryTest {
 protected:
  UpdateRelaunchTest() {
    session_ = storeLargeConversation();
    QSettings("VeltoVoice", "VeltoVoice").setValue("automaticUpdates", false);
    feed_.useInformationFile(folder_ / "information");
  }

  ~UpdateRelaunchTest() override {
    full_.reset();
    unsetenv("VELTOVOICE_APPLICATION_INFO");
  }

  AppDelegate& launchWithUnsavedChange() {
    AppDelegate::Setup made = setup();
    made.updater = feed_.environment({});
    delegate_ = std::make_unique<AppDelegate>(std::move(made));
    QObject::connect(delegate_.get(), &AppDelegate::quitReady, [this] { ++quitReady_; });
    delegate_->launch();
    full_.emplace(kSpaceLeft);
    model().updateMemo(session_.id, "更新前のメモ");
    model().saveNow(session_.id);
    EXPECT_EQ(model().unsavedSessions().size(), 1u);
    return *delegate_;
  }

  // A user's check through the updater's windows up to 「インストールして再起動」, which is pressed
  // with `answer` ready for the question that follows.
  void installAndRelaunch(const QString& answer) {
    Updates& updates = delegate_->updates();
    updates.check();
    UpdateUserDriver* driver = updates.driver();
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] { return driver->window() != nullptr && driver->window()->objectName() == "updateFoundWindow"; }));
    QTest::mouseClick(driver->window()->findChild<QPushButton*>("updateInstallButton"), Qt::LeftButton);
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] { return driver->window() != nullptr && driver->window()->objectName() == "updateReadyWindow"; }));
    answerNextQuestion(answer);
    QTest::mouseClick(driver->window()->findChild<QPushButton*>("updateRelaunchButton"), Qt::LeftButton);
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return !updates.engine()->sessionInProgress(); }));
  }

  VoiceSession session_;
  std::optional<testsupport::FileSizeLimit> full_;
  testsupport::UpdateFeedFake feed_;
};

TEST_F(UpdateRelaunchTest, InstallAndRelaunchAsksFirstAndStayingInstallsNothing) {
  launchWithUnsavedChange();

  installAndRelaunch(QStringLiteral("キャンセル"));
  ASSERT_EQ(questionTexts_.size(), 2u);
  EXPECT_EQ(questionTexts_[0], "保存できていない会話があります");
  EXPECT_TRUE(questionTexts_[1].contains(QStringLiteral("・「定例会議」")));
  EXPECT_EQ(feed_.installedProgram(), "old program");
  EXPECT_TRUE(std::filesystem::exists(feed_.downloadFolder() / "VeltoVoice-2.tar.gz"));
  EXPECT_FALSE(delegate().relaunchProgram());
  EXPECT_FALSE(delegate().quitting());
  EXPECT_EQ(quitReady_, 0);
  EXPECT_EQ(model().session(session_.id)->memo, "更新前のメモ");

  // Asked again, the user lets the change go: the kept archive installs and the relaunch waits for
  // the end, which asks nothing more.
  questionTexts_.clear();
  installAndRelaunch(QStringLiteral("保存せずに終了"));
  EXPECT_EQ(questionTexts_.size(), 2u);
  EXPECT_EQ(feed_.installedProgram(), "new program");
  EXPECT_EQ(feed_.archiveRequests(), 1);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return quitReady_ > 0; }));
  EXPECT_EQ(delegate().relaunchProgram(), feed_.installation() / "bin/veltovoice");
}

}  // namespace
}  // namespace veltovoice
