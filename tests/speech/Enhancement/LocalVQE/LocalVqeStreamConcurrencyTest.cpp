#include "speech/Enhancement/LocalVQE/LocalVqeStream.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "tests/speech/Enhancement/LocalVQE/LocalVqeFixture.h"

namespace tesselaudio {
namespace {

using localvqetest::cleaned;
using localvqetest::expectSamples;
using localvqetest::ramp;

// A minute of audio on a slowed-down stand-in: a caller enhancing it holds its stream for far
// longer than a test needs to line others up behind it, and is stopped once they are. A test that
// lets it finish gives it a third of that.
constexpr std::size_t kHolderSamples = 60 * 16000;
constexpr std::size_t kShortHolderSamples = 20 * 16000;
constexpr int kBusyNodes = 2048;

// Waits by spinning (no sleep) until `done` holds; fails after a minute.
template <class Done>
void spinUntil(Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "never happened";
    std::this_thread::yield();
  }
}

template <class T>
bool finished(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class LocalVqeStreamConcurrencyTest : public localvqetest::StandInTest {
 protected:
  void SetUp() override { stream_ = manager(256, {.busyNodes = kBusyNodes}).makeStream(); }

  // Starts a caller enhancing the first `samples` of the minute on the stream; returns once its
  // first prediction has begun, so that it holds the stream.
  void startHolder(std::size_t samples = kHolderSamples) {
    holderMic_.resize(samples);
    holderRef_.resize(samples);
    const auto before = model_->predictionCount();
    holder_ = std::async(std::launch::async, [this, stop = holderStop_.get_token()] {
      return stream_->enhance(holderMic_, holderRef_, stop);
    });
    spinUntil([&] { return model_->predictionCount() > before; });
  }

  // Stops the holder, which gives up between two model calls.
  void stopHolder() {
    ASSERT_FALSE(finished(holder_)) << "the holder ran out before the test was done with it";
    holderStop_.request_stop();
    EXPECT_THROW(holder_.get(), platform::CancellationError);
  }

  // A caller enhancing `samples` that stands in line: returns once it is queued.
  std::future<std::vector<float>> queueCaller(const std::vector<float>& mic, const std::vector<float>& ref,
                                              std::stop_token stop = {}) {
    const auto queued = stream_->waitingCallers();
    auto caller = std::async(std::launch::async, [this, &mic, &ref, stop] { return stream_->enhance(mic, ref, stop); });
    spinUntil([&] { return stream_->waitingCallers() > queued; });
    return caller;
  }

  std::unique_ptr<LocalVqeStream> stream_;
  std::vector<float> holderMic_ = ramp(kHolderSamples, 1.0f);
  std::vector<float> holderRef_ = ramp(kHolderSamples, 2.0f, 1.0f / 512);
  std::stop_source holderStop_;
  std::future<std::vector<float>> holder_;
};

TEST_F(LocalVqeStreamConcurrencyTest, CallersAreServedInOrderOfArrival) {
  const std::vector<std::vector<float>> mics = {ramp(512, 10.0f), ramp(512, 20.0f), ramp(512, 30.0f)};
  const std::vector<std::vector<float>> refs = {ramp(512, -10.0f), ramp(512, -20.0f), ramp(512, -30.0f)};
  startHolder();
  std::vector<std::future<std::vector<float>>> callers;
  for (std::size_t k = 0; k < mics.size(); ++k) callers.push_back(queueCaller(mics[k], refs[k]));
  EXPECT_EQ(stream_->waitingCallers(), 3u);
  stopHolder();

  // The stopped holder dropped its clip; the callers make up a new one in their order.
  std::vector<float> clipMic, clipRef, clipOut;
  for (std::size_t k = 0; k < callers.size(); ++k) {
    clipMic.insert(clipMic.end(), mics[k].begin(), mics[k].end());
    clipRef.insert(clipRef.end(), refs[k].begin(), refs[k].end());
    const auto out = callers[k].get();
    clipOut.insert(clipOut.end(), out.begin(), out.end());
  }
  EXPECT_EQ(clipOut.size(), 3 * 512u - 256u);
  expectSamples(clipOut, cleaned(clipMic, clipRef));
  EXPECT_EQ(stream_->waitingCallers(), 0u);
}

TEST_F(LocalVqeStreamConcurrencyTest, StoppedWaiterLeavesAtOnceAndLeavesTheClipAlone) {
  const auto firstMic = ramp(300, 5.0f), firstRef = ramp(300, 6.0f);
  EXPECT_EQ(stream_->enhance(firstMic, firstRef).size(), 0u);
  startHolder(kShortHolderSamples);

  const auto mic = ramp(512, 50.0f), ref = ramp(512, 60.0f);
  std::stop_source stop;
  auto waiter = queueCaller(mic, ref, stop.get_token());
  stop.request_stop();
  EXPECT_THROW(waiter.get(), platform::CancellationError);
  EXPECT_EQ(stream_->waitingCallers(), 0u);
  EXPECT_FALSE(finished(holder_)) << "the waiter left before the holder was done";

  // The clip holds the first samples and the holder's minute, nothing of the waiter's.
  auto out = holder_.get();
  const auto rest = stream_->flush();
  out.insert(out.end(), rest.begin(), rest.end());
  auto clipMic = firstMic, clipRef = firstRef;
  clipMic.insert(clipMic.end(), holderMic_.begin(), holderMic_.end());
  clipRef.insert(clipRef.end(), holderRef_.begin(), holderRef_.end());
  ASSERT_EQ(out.size(), clipMic.size());
  expectSamples(out, cleaned(clipMic, clipRef));
}

TEST_F(LocalVqeStreamConcurrencyTest, StopDuringTheWorkReturnsToClipStart) {
  stream_->enhance(ramp(300, 5.0f), ramp(300, 6.0f));
  startHolder();
  stopHolder();

  const auto before = model_->predictionCount();
  EXPECT_EQ(stream_->flush(), std::vector<float>{});
  EXPECT_EQ(model_->predictionCount(), before);
  EXPECT_EQ(stream_->enhance(ramp(256, 1.0f), ramp(256, 1.0f)).size(), 0u) << "the lag is dropped again";
}

TEST_F(LocalVqeStreamConcurrencyTest, UnequalLengthsDoNotWaitForTheSlot) {
  startHolder();
  EXPECT_THROW(stream_->enhance(std::vector<float>(10), std::vector<float>(11)), LocalVqeError);
  EXPECT_EQ(stream_->waitingCallers(), 0u);
  stopHolder();
}

// Whole-buffer calls on one manager each run on a stream of their own over the shared model.
TEST_F(LocalVqeStreamConcurrencyTest, ProcessCallsOnOneManagerRunSideBySide) {
  std::stop_source longStop;
  const auto before = model_->predictionCount();
  auto longCall = std::async(std::launch::async, [&, stop = longStop.get_token()] {
    return manager_->process(holderMic_, holderRef_, stop);
  });
  spinUntil([&] { return model_->predictionCount() > before; });

  const auto mic = ramp(1000, 3.0f), ref = ramp(1000, 4.0f);
  const auto out = manager_->process(mic, ref);
  ASSERT_EQ(out.size(), mic.size());
  expectSamples(out, cleaned(mic, ref));

  EXPECT_FALSE(finished(longCall)) << "the long call ran out before the short one was done";
  longStop.request_stop();
  EXPECT_THROW(longCall.get(), platform::CancellationError);
}

}  // namespace
}  // namespace tesselaudio
