#include <functional>

#include <QAbstractButton>
#include <QKeySequence>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/app/Shell/MainWindowFixture.h"

namespace veltovoice {
namespace {

using Phase = LiveModel::Phase;

// The play/pause key with nothing loaded in the player does nothing, and never reaches the focused
// "新規録音を開始" button, which would take it as a press.
class PlayPauseNothingLoadedTest : public testing::MainWindowTest {
 public:
  using MainWindowTest::stored;

 protected:
  QAbstractButton* shownStartButton() {
    for (auto* button : view().findChildren<QAbstractButton*>(QStringLiteral("startButton"))) {
      if (button->isVisible()) return button;
    }
    return nullptr;
  }
};

TEST_F(PlayPauseNothingLoadedTest, KeyStartsNoRecording) {
  struct Case {
    const char* name;
    std::function<void(PlayPauseNothingLoadedTest&)> arrange;
  };
  const Case cases[] = {
      // The player bar is shown, its recording missing.
      {"recording that does not open", [](PlayPauseNothingLoadedTest& t) { t.stored("会議", testing::kMarch3); }},
      // The player bar is hidden.
      {"no conversation", [](PlayPauseNothingLoadedTest&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_.reset();
    model_.reset();
    c.arrange(*this);
    const int sessions = model().sessionCount();
    view().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    QAbstractButton* start = shownStartButton();
    ASSERT_NE(start, nullptr);
    start->setFocus();
    ASSERT_TRUE(start->hasFocus());
    ASSERT_FALSE(player().loaded());

    QTest::keySequence(start, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Space));
    testsupport::settleEvents();
    EXPECT_EQ(model().phase(), Phase::idle);
    EXPECT_EQ(model().sessionCount(), sessions);
    EXPECT_FALSE(player().isPlaying());
  }
}

}  // namespace
}  // namespace veltovoice
