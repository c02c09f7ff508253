#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>

#include <QUuid>
#include <gtest/gtest.h>

#include "app/Model/LiveModel.h"
#include "app/Model/SessionStore.h"
#include "platform/sys/FileIO.h"
#include "tests/app/Model/LanguageModelJobsScene.h"
#include "tests/app/Processing/PanelFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice::testing {

// A conversation's two files as they lie in a sessions folder.
struct ConversationFiles {
  std::string json;
  std::string markdown;
  bool operator==(const ConversationFiles&) const = default;
};

inline void PrintTo(const ConversationFiles& files, std::ostream* out) { *out << files.json << "\n" << files.markdown; }

inline ConversationFiles filesOf(const SessionStore& store, const VoiceSession& session) {
  const auto read = [](const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? platform::readFile(path) : std::string();
  };
  return ConversationFiles{read(store.conversationFile(session.id)), read(store.sessionsDirectory / *session.markdownFile)};
}

// The files the store writes for `session`, in a folder of their own.
inline ConversationFiles rendered(const VoiceSession& session) {
  const testsupport::TemporaryFolder folder;
  const SessionStore store = SessionStore::inFolder(folder.path());
  store.save(session);
  return filesOf(store, session);
}

// The meeting of the language-model job tests stored, with the real model and store over it and
// the loopback language model; the test scripts the server.
class LanguageModelJobTest : public PanelTest {
 protected:
  void SetUp() override {
    before_ = earlierMeeting();
    id_ = store(before_);
  }

  // Runs the event loop until the server has seen `count` requests.
  bool arrived(std::size_t count) {
    return testsupport::processEventsUntil([&] { return fake_.requests().size() >= count; });
  }

  bool jobsDone() {
    return !model().taskJobs().contains(id_) && !model().minutesJobs().contains(id_) && model().jobs().empty();
  }

  // Waits until the conversation's jobs have ended and their pending saves are written.
  void waitForTheEnd() {
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return jobsDone(); }));
    clock_->advance(LiveModel::kSaveDebounceSeconds);
    testsupport::settleEvents();
  }

  ConversationFiles onDisk() { return filesOf(SessionStore::inFolder(root_.path()), before_); }

  // Expects on disk what a job that went wrong from its request firstWrong(job, reach) leaves: the
  // meeting before the job with the edits of editMeanwhile(), the added task being `added`. After a
  // recording the chunks before it reached the sentence at 90 s: their find is in too, the scanned
  // point stands at that sentence, and the last sentence is left for the next run. The find comes
  // from the first chunk, which holds context lines only: no time of the run's own stretch is its.
  void expectTheStateBeforePlusTheEdits(LanguageModelJob job, Reach reach, const QUuid& added) {
    VoiceSession expected = withEdits(before_, added);
    if (job == LanguageModelJob::afterRecording && reach == Reach::later) {
      const VoiceSession& now = current(id_);
      ASSERT_EQ(now.tasks->size(), expected.tasks->size() + 1);
      const TaskItem found = now.tasks->back();
      EXPECT_EQ(found.title, "会場を押さえる");
      EXPECT_EQ(found.sourceStart, std::nullopt);
      EXPECT_FALSE(found.manual);
      expected.tasks->push_back(found);
      expected.tasksScannedThrough = 90;
    }
    EXPECT_EQ(onDisk(), rendered(expected));
  }

  VoiceSession before_;
  QUuid id_;
  std::atomic<std::size_t> asked_ = 0;
};

}  // namespace veltovoice::testing
