#include <signal.h>

#include <gtest/gtest.h>

#include "tests/app/Shell/AppEntryFixture.h"

namespace veltovoice {
namespace {

using Phase = LiveModel::Phase;

// A closed terminal sends SIGHUP; the application ends by its one quit road, as for SIGTERM.
class HangUpTest : public testing::AppEntryTest {};

TEST_F(HangUpTest, WritesAPendingEditAndSavesTheRecording) {
  VoiceSession stored;
  stored.title = "最初の題";
  stored.startedAt = 100;
  stored.audioFile = "stored.m4a";
  stored.markdownFile = "stored.md";
  SessionStore::inFolder(root()).save(stored);
  useInput(12, {0.5, 2.4}, 1.0);
  delegate().launch();
  const QUuid live = startRecording();
  playToEnd(1, true);
  model().renameSession(stored.id, "直前に変えた題");

  ::raise(SIGHUP);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return quitReady_ > 0; }));
  EXPECT_TRUE(questionTexts_.empty()) << "asked without a user";
  EXPECT_EQ(model().phase(), Phase::idle);
  // The clock never moved: only the quit road wrote the edit.
  EXPECT_EQ(storedCopy(stored.id)->title, "直前に変えた題");
  const std::optional<VoiceSession> recorded = storedCopy(live);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->duration);
  EXPECT_EQ(recorded->segments.size(), 2u);
}

}  // namespace
}  // namespace veltovoice
