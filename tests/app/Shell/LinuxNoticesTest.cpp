#include <cstdlib>
#include <memory>
#include <string>

#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <gmock/gmock.h>

#include "app/Shell/QtFileChooser.h"
#include "app/Shell/QtTranslations.h"
#include "app/Shell/UpdateCommands.h"
#include "app/Updates/Updates.h"
#include "platform/net/HttpClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/app/Shell/AppEntryFixture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedVariable.h"

namespace veltovoice {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class LinuxNoticesTest : public testing::AppEntryTest {};

// Qt's own texts follow the application's language: the import's file dialog and a text field's
// context menu.
TEST_F(LinuxNoticesTest, QtsOwnTextsAreJapanese) {
  ASSERT_TRUE(QtTranslations::install(*qApp));
  EXPECT_TRUE(QtTranslations::install(*qApp)) << "a second call does nothing";

  const std::unique_ptr<QFileDialog> dialog = QtFileChooser().dialog("取り込む音声ファイルを選んでください", {});
  dialog->show();
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_TRUE(buttons);
  ASSERT_TRUE(buttons->button(QDialogButtonBox::Cancel));
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));
  dialog->reject();

  QLineEdit field;
  const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
  QStringList texts;
  for (QAction* action : menu->actions()) texts << action->text();
  EXPECT_THAT(texts.join(' ').toStdString(), HasSubstr("コピー"));
}

// Help → "ログを開く" on a desktop with nothing to show files: a notice names the file.
TEST_F(LinuxNoticesTest, OpeningTheLogWithoutALauncherNamesTheFile) {
  delegate().launch();
  delegate().revealLogAction()->trigger();
  EXPECT_FALSE(model().notice().has_value()) << "a desktop that showed the log needs no notice";
  EXPECT_THAT(desktop_->calls, Contains(HasSubstr(AppLog::directory().string())));

  desktop_->launcher = false;
  delegate().revealLogAction()->trigger();
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, "ファイルを表示するアプリが見つからないため、ログを開けませんでした。ログは " +
                                        (AppLog::directory() / "veltovoice.log").string() + " にあります。");
}

// This build names no update feed: automatic checking is neither offered nor shown as on.
TEST_F(LinuxNoticesTest, UpdateItemOfABuildWithoutFeedIsDisabled) {
  delegate().launch();
  ASSERT_FALSE(delegate().updates().configured());
  EXPECT_FALSE(delegate().updateCommands()->automatic()->isEnabled());
  EXPECT_FALSE(delegate().updateCommands()->automatic()->isChecked());
}

// A mirror named by its bare host and port, as the language model's address may be, is reached
// over http; an address that is no URL still fails as before.
TEST(RegistryAddressTest, BareHostAndPortReachALoopbackHub) {
  testsupport::LoopbackServer hub;
  hub.server().Get("/api/models/org/m/tree/main", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  const std::string hostAndPort = "127.0.0.1:" + std::to_string(hub.port());
  {
    testsupport::ScopedVariable registry("REGISTRY_URL", hostAndPort);
    const platform::Url url = tesselaudio::ModelRegistry::apiModels("org/m", "tree/main");
    EXPECT_EQ(url.text(), "http://" + hostAndPort + "/api/models/org/m/tree/main");
    platform::HttpRequest request;
    request.url = url.text();
    EXPECT_EQ(platform::HttpClient::shared().send(request).statusCode, 200);
  }
  testsupport::ScopedVariable registry("REGISTRY_URL", "not a url");
  EXPECT_THROW(tesselaudio::ModelRegistry::apiModels("org/m", "tree/main"), tesselaudio::ModelRegistry::Error);
}

}  // namespace
}  // namespace veltovoice
