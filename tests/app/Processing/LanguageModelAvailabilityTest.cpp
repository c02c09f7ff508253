#include <memory>
#include <string>

#include <QAbstractButton>
#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Shell/WrappedText.h"
#include "app/Processing/MinutesPanel.h"
#include "app/Processing/TasksPanel.h"
#include "tests/app/Processing/PanelFixture.h"
#include "tests/support/AppLogCapture.h"

namespace veltovoice {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const QString kNotReady =
    QStringLiteral("言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。");
const QString kUnusableAddress = QStringLiteral(
    "言語モデルのアドレスを使えません。VELTOVOICE_LM_URL か設定ファイルの languageModel/url を確かめてください。");

// Both panels of one conversation with sentences, no minutes and no tasks, over a language model
// at `url` whose probe repeats every 0.2 s while it is unavailable. Nobody refreshes the panels by
// hand: what they show follows the model by itself.
class LanguageModelAvailabilityTest : public testing::PanelTest {
 protected:
  void showPanels(const std::string& url) {
    platform::LanguageModelConfiguration configuration = fake_.configuration();
    configuration.url = url;
    configuration.probeIntervalSeconds = 0.2;
    languageModel_ = std::make_shared<platform::SystemLanguageModel>(configuration);
    VoiceSession session;
    session.segments = {testing::sentence("来週までに見積もりを送ります。", 1)};
    const QUuid id = store(session);
    minutes_ = &show<MinutesPanel>(id);
    tasks_ = &show<TasksPanel>(id);
  }

  bool bothUsable() const { return minutes_->makeButton()->isVisible() && tasks_->extractButton()->isVisible(); }

  bool bothSay(const QString& text) const {
    return minutes_->emptyText()->isVisible() && minutes_->emptyText()->text() == text &&
           tasks_->emptyText()->isVisible() && tasks_->emptyText()->text() == text;
  }

  MinutesPanel* minutes_ = nullptr;
  TasksPanel* tasks_ = nullptr;
};

// A server started after the application, answering 503 while it loads its model: the open
// conversation can use it within a probe interval of its first 200.
TEST_F(LanguageModelAvailabilityTest, ServerThatBecomesReadyReachesBothPanels) {
  fake_.setProbeAnswer(503);
  showPanels(fake_.url());
  ASSERT_TRUE(fake_.waitForProbes(1));
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return bothSay(kNotReady); }));
  EXPECT_FALSE(bothUsable());

  fake_.setProbeAnswer(200);
  EXPECT_TRUE(testsupport::processEventsUntil([&] { return bothUsable(); }));
  EXPECT_FALSE(minutes_->emptyText()->isVisible());
  EXPECT_FALSE(tasks_->emptyText()->isVisible());
}

// An address without a scheme is the server's host and port over http; an address that still
// names no server says so in both panels and in the log.
TEST_F(LanguageModelAvailabilityTest, Addresses) {
  struct Case {
    const char* name;
    std::string url;
    bool usable;
  };
  const std::string hostAndPort = fake_.url().substr(std::string("http://").size());
  const Case cases[] = {
      {"bare host and port", hostAndPort, true},
      {"host and port with a trailing /v1", hostAndPort + "/v1", true},
      {"space in the host", "my server:8080", false},
      {"other scheme", "ftp://127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    model_.reset();
    testsupport::AppLogCapture log;
    const std::size_t probes = fake_.probeCount();
    showPanels(c.url);
    if (c.usable) {
      EXPECT_TRUE(testsupport::processEventsUntil([&] { return bothUsable(); }));
      EXPECT_GT(fake_.probeCount(), probes);
      EXPECT_TRUE(log.messages("ERROR").empty());
    } else {
      EXPECT_TRUE(bothSay(kUnusableAddress));
      EXPECT_THAT(log.messages("ERROR"), Contains(HasSubstr("言語モデルのアドレスを使えません: " + c.url)));
      EXPECT_EQ(fake_.probeCount(), probes);
    }
  }
}

}  // namespace
}  // namespace veltovoice
