// "録音を探す" in the conversation header and the list's context menu for a conversation whose Voice
// Memos copy was cut short, on the main window's content over the real model, with a Voice Memos
// folder in the test's own home.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

#include "app/Shell/SessionDetail.h"
#include "app/Shell/SessionHeader.h"
#include "app/Shell/SessionList.h"
#include "tests/app/Shell/MainWindowFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using testing::kMarch3;

// Gives each test its own home and preference folders, so the Voice Memos folder it builds sits
// inside a temporary folder.
class LinkOfferTest : public testing::MainWindowTest {
 protected:
  // Set in the constructor, before the fixture's model or view is first used, so that their paths
  // resolve into these folders.
  LinkOfferTest() {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }

  fs::path memos() const {
    return home_.path() / "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";
  }

  SessionHeader& header() { return *view().detail()->header(); }

  // Builds the list's context menu for `id` afresh and looks for the find item by its title; the
  // menu is dropped on return.
  bool listOffersFind(const QUuid& id) {
    std::unique_ptr<QMenu> menu = view().list()->contextMenu(id);
    for (QAction* action : menu->actions()) {
      if (action->text() == "録音を探す") return true;
    }
    return false;
  }

  testsupport::TemporaryFolder home_;
  testsupport::TemporaryFolder config_;
};

TEST_F(LinkOfferTest, CopyCutShortOffersFindRecordingUntilTheWholeRecordingIsLinked) {
  // Voice Memos names its recordings by their local start time.
  fs::create_directories(memos());
  const fs::path whole = memos() / "20250303 090502.m4a";
  testsupport::writeAac(whole, 16000, {testsupport::sine(440, 16000, 16000, 0.2f)}, 32000);
  const std::string bytes = testsupport::fileBytes(whole);
  const VoiceSession own = stored("録音が壊れた会議", kMarch3 + 3600);
  const VoiceSession cut = stored("途中で切れた会議", kMarch3);
  fs::create_directories(root_.path() / "Audio");
  // The cut conversation's file gets the first half of the whole memo's bytes, so it is a
  // cut-short copy of that memo.
  testsupport::writeBytes(audioPath(cut), bytes.substr(0, bytes.size() / 2));
  // This memo is named one hour after the first, the same 3600 s that separate the two
  // conversations' starts.
  testsupport::writeAac(memos() / "20250303 100502.m4a", 16000, {testsupport::sine(440, 16000, 16000, 0.2f)}, 32000);
  testsupport::writeBytes(audioPath(own), "damaged");

  model().setSelectedID(cut.id);
  view();
  // The view updates through the event loop, so the button only shows after events are processed.
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return header().findButton()->isVisible(); }));
  EXPECT_FALSE(header().menuButton()->isVisible());
  EXPECT_FALSE(player().loaded());
  EXPECT_TRUE(listOffersFind(cut.id));
  EXPECT_FALSE(listOffersFind(own.id)) << "not for a recording of the application's own";

  header().findButton()->click();
  // The manual clock moves only when the test moves it, so each poll advances it by one until the
  // conversation no longer needs a recording.
  ASSERT_TRUE(testsupport::processEventsUntil([&] {
    clock_->advance(1);
    return !model().needsRecording(*model().session(cut.id));
  }));
  EXPECT_EQ(testsupport::fileBytes(audioPath(cut)), bytes);
  EXPECT_EQ(model().notice(), std::nullopt);
  EXPECT_TRUE(header().menuButton()->isVisible());
  EXPECT_FALSE(header().findButton()->isVisible());
  EXPECT_FALSE(listOffersFind(cut.id));
  EXPECT_TRUE(player().loaded()) << "the recording linked under the same name opens anew";
  // The memo holds 16000 frames at 16 kHz, so the linked recording lasts one second.
  EXPECT_NEAR(player().duration(), 1.0, 0.01);

  model().setSelectedID(own.id);
  EXPECT_TRUE(header().menuButton()->isVisible());
  EXPECT_FALSE(header().findButton()->isVisible());
}

}  // namespace
}  // namespace veltovoice
