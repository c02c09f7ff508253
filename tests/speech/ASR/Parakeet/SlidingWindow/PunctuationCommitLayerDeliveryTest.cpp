// Delivery of the punctuation commit layer's updates while its debounce timer commits on a thread
// of its own: each call's update reaches the callback set when it was made before the call
// returns, the callback sees the updates in the order they were made and none is lost, what the
// callback throws reaches the caller that made the update, and a timer commit's failure is logged.

#include "speech/ASR/Parakeet/SlidingWindow/PunctuationCommitLayer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AppLogger.h"
#include "tests/support/SystemLogCapture.h"

namespace tesselaudio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCategory = "PunctuationCommitLayer";
// The longest a test waits for the timer; reached only when something is broken.
constexpr auto kPatience = 10s;

// What a callback throws for an update whose ghost text begins with "boom".
class CallbackFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool isTimerCommit(const CommitLayerUpdate& update) {
  return update.lastCommitReason == CommitReason::debounceTimeout();
}

// Every update the callbacks received, in the order of the calls, with the callback's name.
class DeliveryLog {
 public:
  struct Entry {
    char callback;
    CommitLayerUpdate update;
  };

  // A callback named `name` that records each update, then throws for a "boom" ghost text and,
  // when `failsOnTimer`, for a timer commit.
  PunctuationCommitLayer::UpdateCallback callback(char name, bool failsOnTimer) {
    return [this, name, failsOnTimer](const CommitLayerUpdate& update) {
      {
        std::scoped_lock lock(mutex_);
        entries_.push_back({name, update});
      }
      changed_.notify_all();
      if (update.ghostText.starts_with("boom")) throw CallbackFailure(update.ghostText);
      if (failsOnTimer && isTimerCommit(update)) throw CallbackFailure("timer " + update.committedText);
    };
  }

  bool has(char callback, const CommitLayerUpdate& update) const {
    std::scoped_lock lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.callback == callback && e.update == update; });
  }

  bool hasAny(const CommitLayerUpdate& update) const { return has('A', update) || has('B', update); }

  std::vector<Entry> entries() const {
    std::scoped_lock lock(mutex_);
    return entries_;
  }

  // Waits until `count` updates arrived; false when the patience ran out.
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return entries_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

std::string joined(const std::string& committed, const std::string& text) {
  if (committed.empty() || committed.back() == ' ') return committed + text;
  return committed + " " + text;
}

// Checks that `entries` is one unbroken history: committed text only grows, a timer commit
// commits exactly the ghost text of the update before it, callback A never follows B, and it ends
// with `last`.
void expectOneHistory(const std::vector<DeliveryLog::Entry>& entries, const CommitLayerUpdate& last) {
  ASSERT_FALSE(entries.empty());
  for (size_t k = 1; k < entries.size(); ++k) {
    SCOPED_TRACE(k);
    const CommitLayerUpdate& before = entries[k - 1].update;
    const CommitLayerUpdate& now = entries[k].update;
    EXPECT_TRUE(now.committedText.starts_with(before.committedText)) << before.committedText << " | " << now.committedText;
    if (isTimerCommit(now)) {
      EXPECT_FALSE(before.ghostText.empty());
      EXPECT_EQ(now.committedText, joined(before.committedText, before.ghostText));
    }
    EXPECT_FALSE(entries[k - 1].callback == 'B' && entries[k].callback == 'A');
  }
  EXPECT_EQ(entries.back().update, last);
}

// Two threads commit by mark, by hand and at the end of an utterance while the timer, which fires
// at once, commits every ghost text left without a mark. Midway the first thread replaces the
// callback; the second makes one update that its callback throws for.
TEST(PunctuationCommitLayerDeliveryTest, RacingTimerCommitsEachUpdateArrivesBeforeItsCallReturns) {
  constexpr int kRepetitions = 200;
  constexpr int kSteps = 24;
  constexpr int kSwitchAt = kSteps / 2;
  constexpr int kBoomAt = 9;
  AppLogger::setMirrorsToConsole(false);
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    SCOPED_TRACE(repetition);
    testsupport::SystemLogCapture log;
    DeliveryLog delivered;
    auto layer = std::make_shared<PunctuationCommitLayer>(0, std::set<std::string>{"."}, true);
    layer->setUpdateCallback(delivered.callback('A', false));

    struct Outcome {
      int returned = 0;
      int unseenOnReturn = 0;
      int seenByAnotherCallback = 0;
      int failuresPassedOn = 0;
    };
    Outcome outcomes[2];
    const auto run = [&](int thread) {
      Outcome& outcome = outcomes[thread];
      const std::string name = "t" + std::to_string(thread);
      char expected = thread == 0 ? 'A' : 0;
      for (int i = 0; i < kSteps; ++i) {
        if (thread == 0 && i == kSwitchAt) {
          layer->setUpdateCallback(delivered.callback('B', true));
          expected = 'B';
        }
        const std::string step = name + "x" + std::to_string(i);
        if (thread == 1 && i == kBoomAt) {
          try {
            layer->processPartialText("boom" + step);
          } catch (const CallbackFailure& failure) {
            outcome.failuresPassedOn += failure.what() == "boom" + step;
          }
          continue;
        }
        CommitLayerUpdate update;
        switch (i % 4) {
          case 0: update = layer->processPartialText(step); break;
          case 1: update = layer->processPartialText(step + ". " + step + "g"); break;
          case 2: update = layer->manualCommit(); break;
          default: update = layer->processEOU(); break;
        }
        ++outcome.returned;
        if (!delivered.hasAny(update)) ++outcome.unseenOnReturn;
        if (expected != 0 && !delivered.has(expected, update)) ++outcome.seenByAnotherCallback;
      }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    // No timer commit can follow this one: the ghost text is gone and the timer stale.
    const CommitLayerUpdate last = layer->manualCommit();

    for (const Outcome& outcome : outcomes) {
      EXPECT_EQ(outcome.unseenOnReturn, 0);
      EXPECT_EQ(outcome.seenByAnotherCallback, 0);
    }
    EXPECT_EQ(outcomes[1].failuresPassedOn, 1);
    const auto entries = delivered.entries();
    expectOneHistory(entries, last);
    const auto timerCommits = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return isTimerCommit(e.update); });
    const auto failingTimerCommits = std::count_if(entries.begin(), entries.end(), [](const auto& e) {
      return e.callback == 'B' && isTimerCommit(e.update);
    });
    // Every call's update, the failing one, the timer's and the last: none lost, none twice.
    EXPECT_EQ(entries.size(), static_cast<size_t>(outcomes[0].returned + outcomes[1].returned + 1 + timerCommits + 1));
    EXPECT_EQ(log.messages(kCategory).size(), static_cast<size_t>(failingTimerCommits));
    if (HasFailure()) break;
  }
  AppLogger::setMirrorsToConsole(true);
}

TEST(PunctuationCommitLayerDeliveryTest, ACallbackThatThrowsOnATimerCommitIsLoggedAndTheLayerGoesOn) {
  AppLogger::setMirrorsToConsole(false);
  testsupport::SystemLogCapture log;
  DeliveryLog delivered;
  auto layer = std::make_shared<PunctuationCommitLayer>(0.01, std::set<std::string>{"."}, true);
  layer->setUpdateCallback(delivered.callback('B', true));

  layer->processPartialText("first words");
  ASSERT_TRUE(delivered.waitFor(2));
  // Takes its turn after the timer's delivery, its log line included.
  layer->manualCommit();
  layer->processPartialText("more");
  ASSERT_TRUE(delivered.waitFor(5));
  layer->manualCommit();

  EXPECT_EQ(log.messages(kCategory),
            (std::vector<std::string>{"Update callback failed on a debounce commit: timer first words",
                                      "Update callback failed on a debounce commit: timer first words more"}));
  EXPECT_EQ(layer->committedText(), "first words more");
  AppLogger::setMirrorsToConsole(true);
}

// A call into the layer from inside the callback delivers its own update there and then, to the
// callback set at that moment, after the update the callback is running for.
TEST(PunctuationCommitLayerDeliveryTest, ACallFromInsideTheCallbackDeliversItsUpdateThere) {
  struct Row {
    const char* name;
    const char* text;
    bool byTimer;
  };
  const Row rows[] = {{"from a caller's commit", "outer.", false}, {"from a timer commit", "outer", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeliveryLog delivered;
    auto layer = std::make_shared<PunctuationCommitLayer>(row.byTimer ? 0.01 : 1e6, std::set<std::string>{"."}, true);
    std::weak_ptr<PunctuationCommitLayer> weak = layer;
    std::vector<CommitLayerUpdate> innerReturned;
    bool innerSeenOnReturn = false;
    const auto first = delivered.callback('A', false);
    const auto second = delivered.callback('B', false);
    layer->setUpdateCallback([&, weak, first, second](const CommitLayerUpdate& update) {
      first(update);
      if (!update.lastCommitReason) return;
      auto self = weak.lock();
      self->setUpdateCallback(second);
      innerReturned.push_back(self->manualCommit());
      innerSeenOnReturn = delivered.has('B', innerReturned.back());
    });
    const CommitLayerUpdate outerReturned = layer->processPartialText(row.text);
    ASSERT_TRUE(delivered.waitFor(row.byTimer ? 3 : 2));
    layer->setUpdateCallback({});

    const auto entries = delivered.entries();
    ASSERT_EQ(innerReturned.size(), 1u);
    EXPECT_TRUE(innerSeenOnReturn);
    ASSERT_EQ(entries.size(), row.byTimer ? 3u : 2u);
    EXPECT_EQ(entries.front().update, outerReturned);
    EXPECT_EQ(entries[entries.size() - 2].callback, 'A');
    EXPECT_EQ(entries[entries.size() - 2].update.lastCommitReason,
              row.byTimer ? CommitReason::debounceTimeout() : CommitReason::punctuation("."));
    EXPECT_EQ(entries.back().callback, 'B');
    EXPECT_EQ(entries.back().update, innerReturned.front());
    EXPECT_EQ(entries.back().update.committedText, row.byTimer ? "outer" : "outer. ");
  }
}

}  // namespace
}  // namespace tesselaudio
