// A blank-span rescue that fails or is stopped after its chunk was decoded live: the chunk counts
// as consumed, so that neither the next process() nor finish() decodes it again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/SystemLog.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualBlankRescueFixture.h"

namespace tesselaudio::multilingualtest {
namespace {

// Above the log-mel mean of silence, below that of the loud windows.
constexpr float kHeard = -14;
constexpr float kSpeech = 0.2f;

// What a chunk hears as 0 then 1: loud audio, and the first chunk from fresh caches, whose zero
// mel cache lifts its level. The live stream says 0 1 at its start, nothing more until its fifth
// chunk, and from there on nothing whatever it hears, except its ninth, which says 2 (three
// emissions, four model calls after them at most). A rescue from fresh caches hears 0 1 at its
// start and in the loud chunks of its span.
MultilingualStandIn heardOnlyByARescue() {
  MultilingualStandIn standIn;
  standIn.levels = {{kHeard, {0, 1}}};
  standIn.blankFromCacheLen = 5;
  standIn.cacheLenScripts = {{9, {2, -1}}};
  return standIn;
}

// Four quiet chunks, two loud ones, then quiet: the span closes in the seventh chunk.
std::vector<float> stream(int chunks) {
  std::vector<float> rms;
  for (int c = 0; c < chunks; ++c) rms.insert(rms.end(), 2, c == 4 || c == 5 ? kSpeech : kQuiet);
  return windowsOf(rms);
}

// Passes every record on, and requests a stop when a forced prefix is seeded once armed: inside a
// rescue, after its chunk was decoded and before the rescue decodes anything.
class StopAtSeeding : public platform::SystemLog::Sink {
 public:
  explicit StopAtSeeding(std::shared_ptr<platform::SystemLog::Sink> next) : next_(std::move(next)) {}

  bool isEnabled(platform::SystemLog::Level level) const override { return next_->isEnabled(level); }
  void write(const platform::SystemLog::Record& record) override {
    if (armed_ && record.message.starts_with("Forced prefix: seeded")) stop.request_stop();
    next_->write(record);
  }

  std::stop_source stop;
  std::atomic<bool> armed_ = false;

 private:
  std::shared_ptr<platform::SystemLog::Sink> next_;
};

enum class Fault { none, modelFails, stopped };

class MultilingualRescueConsumptionTest : public MultilingualRescueTest {
 protected:
  void TearDown() override {
    if (previous_) platform::SystemLog::replaceSink(previous_);
    MultilingualRescueTest::TearDown();
  }

  // A recogniser whose rescue meets `fault`: the models fail from the fourth emission since a
  // reset on (which the live stream never reaches), or a stop arrives as it seeds its forced
  // prefix.
  std::shared_ptr<Manager> recogniser(Fault fault) {
    MultilingualStandIn standIn = heardOnlyByARescue();
    if (fault == Fault::modelFails) standIn.failFromEmission = 4;
    const auto manager = rescuer(standIn, true);
    if (fault == Fault::stopped) {
      manager->setLanguage("en");
      manager->setForcedPrefix(true);
      sink_ = std::make_shared<StopAtSeeding>(platform::SystemLog::sink());
      previous_ = platform::SystemLog::replaceSink(sink_);
      sink_->armed_ = true;
    }
    return manager;
  }

  std::stop_token stopOf(Fault fault) const { return fault == Fault::stopped ? sink_->stop.get_token() : std::stop_token(); }

  static void expectRescueFault(Fault fault, const std::function<void()>& call) {
    if (fault == Fault::stopped) {
      EXPECT_THROW(call(), platform::CancellationError);
    } else {
      EXPECT_ANY_THROW(call());
    }
  }

  static std::vector<std::int64_t> idsOf(const Manager::FinishedText& finished) {
    std::vector<std::int64_t> ids;
    for (const auto& timing : finished.timings) ids.push_back(timing.tokenId);
    return ids;
  }

  static std::optional<double> timeOf(const Manager::FinishedText& finished, std::int64_t id) {
    for (const auto& timing : finished.timings) {
      if (timing.tokenId == id) return timing.startTime;
    }
    return std::nullopt;
  }

  std::shared_ptr<StopAtSeeding> sink_;
  std::shared_ptr<platform::SystemLog::Sink> previous_;
};

TEST_F(MultilingualRescueConsumptionTest, ProcessGoesOnAfterTheChunkWhoseRescueFailed) {
  // Without a fault the rescue recovers the span, and the live 2 comes at its ninth chunk.
  const auto undisturbed = recogniser(Fault::none);
  undisturbed->process(stream(9));
  const auto expected = undisturbed->finishWithTokenTimings();
  ASSERT_EQ(undisturbed->stateSnapshot().blankRescueCount, 1);
  ASSERT_EQ(timeOf(expected, 2), 1.28);

  for (const Fault fault : {Fault::modelFails, Fault::stopped}) {
    SCOPED_TRACE(fault == Fault::stopped ? "stopped" : "model fails");
    const auto manager = recogniser(fault);
    expectRescueFault(fault, [&] { manager->process(stream(9), stopOf(fault)); });
    auto s = manager->stateSnapshot();
    EXPECT_EQ(s.processedChunks, 7);
    EXPECT_EQ(s.rescueFrameCursor, 14);
    EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);

    manager->process({});
    const auto finished = manager->finishWithTokenTimings();
    s = manager->stateSnapshot();
    EXPECT_EQ(s.processedChunks, 9);
    EXPECT_EQ(s.rescueFrameCursor, 18);
    EXPECT_EQ(s.blankRescueCount, 0);
    // The failing rescue keeps the 0 1 of its first slice at the end of the lists; a stopped one
    // decoded nothing.
    const std::vector<std::int64_t> ids =
        fault == Fault::modelFails ? std::vector<std::int64_t>{0, 1, 0, 1, 2} : std::vector<std::int64_t>{0, 1, 2};
    EXPECT_EQ(idsOf(finished), ids);
    EXPECT_EQ(timeOf(finished, 2), timeOf(expected, 2));
    if (previous_) platform::SystemLog::replaceSink(std::exchange(previous_, nullptr));
  }
}

TEST_F(MultilingualRescueConsumptionTest, FinishDropsTheTailWhoseRescueFailed) {
  for (const Fault fault : {Fault::modelFails, Fault::stopped}) {
    SCOPED_TRACE(fault == Fault::stopped ? "stopped" : "model fails");
    const auto manager = recogniser(fault);
    manager->process(stream(6));
    // Short of a whole chunk: finish pads it, and its two quiet windows close the span.
    auto tail = stream(7);
    tail.erase(tail.begin(), tail.begin() + 6 * kChunk);
    tail.resize(tail.size() - 100);
    manager->process(tail);
    expectRescueFault(fault, [&] { manager->finish(stopOf(fault)); });
    EXPECT_EQ(manager->stateSnapshot().processedChunks, 7);

    manager->finish();
    const auto s = manager->stateSnapshot();
    EXPECT_EQ(s.processedChunks, 7);
    EXPECT_EQ(s.rescueFrameCursor, 14);
    EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
    if (previous_) platform::SystemLog::replaceSink(std::exchange(previous_, nullptr));
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
