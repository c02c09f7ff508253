#include "speech/ASR/Parakeet/SlidingWindow/PunctuationCommitLayer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

using namespace std::chrono_literals;

// A timer commit whose delivery is still running when another thread commits: the callback must
// see the two in the order they were made. The timer's callback waits a while for the other
// thread's update to arrive; it may arrive only after that callback has returned.
TEST(PunctuationCommitLayerOrderTest, ACommitRacingTheTimersDeliveryArrivesAfterIt) {
  struct Row {
    const char* name;
    std::function<void(PunctuationCommitLayer&)> commit;
    std::optional<CommitReason> reason;
  };
  const Row rows[] = {
      {"punctuation", [](PunctuationCommitLayer& l) { l.processPartialText("hello there."); },
       CommitReason::punctuation(".")},
      {"end of utterance", [](PunctuationCommitLayer& l) { l.processEOU(); }, CommitReason::endOfUtterance()},
      {"manual", [](PunctuationCommitLayer& l) { l.manualCommit(); }, CommitReason::manualCommit()},
      {"reset", [](PunctuationCommitLayer& l) { l.reset(); }, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommitLayerUpdate> delivered;
    bool timerDelivering = false;
    auto layer = std::make_shared<PunctuationCommitLayer>(0.01, std::set<std::string>{"."}, true);
    layer->setUpdateCallback([&](const CommitLayerUpdate& update) {
      std::unique_lock lock(mutex);
      if (update.lastCommitReason == CommitReason::debounceTimeout()) {
        timerDelivering = true;
        changed.notify_all();
        changed.wait_for(lock, 300ms, [&] { return delivered.size() >= 2; });
      }
      delivered.push_back(update);
      changed.notify_all();
    });

    layer->processPartialText("hello");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return timerDelivering; }));
    }
    row.commit(*layer);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return delivered.size() >= 3; }));
      EXPECT_EQ(delivered[0].lastCommitReason, std::nullopt);
      EXPECT_EQ(delivered[1].lastCommitReason, CommitReason::debounceTimeout());
      EXPECT_EQ(delivered[1].committedText, "hello");
      EXPECT_EQ(delivered[2].lastCommitReason, row.reason);
    }
    layer->setUpdateCallback({});
  }
}

}  // namespace
}  // namespace tesselaudio
