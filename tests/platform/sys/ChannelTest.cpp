/*
 * Tests a channel made as a sender and receiver pair. Values arrive in send order, followed by an
 * end marker (nullopt) after finish() or a rethrown exception after fail(). A receiver that closes
 * or is destroyed makes send() return false. When the last sender goes, the stream ends. The
 * termination callback runs exactly once whichever way the channel ends, runs at once when set
 * after the end, may call into the channel, and a later callback replaces one not yet run.
 */
#include "platform/sys/Channel.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ChannelTest, DeliversEveryValueThenTheEnd) {
  auto [sender, receiver] = Channel<int>::make();
  // The producer owns a copy of the sender while the test's own sender stays alive, so only
  // finish() can end the stream here.
  std::jthread producer([s = sender] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.send(i));
    s.finish();
  });
  std::vector<int> got;
  while (auto v = receiver.receive()) got.push_back(*v);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  // Once the end has been seen, receive() keeps returning nullopt instead of waiting.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ChannelTest, ErrorComesAfterTheValuesSentBeforeIt) {
  auto [sender, receiver] = Channel<int>::make();
  sender.send(1);
  // The error queues behind the value sent before it, and after fail() the sender refuses new
  // values.
  sender.fail(std::make_exception_ptr(std::runtime_error("broken")));
  EXPECT_FALSE(sender.send(2));
  EXPECT_EQ(receiver.receive(), 1);
  // The second receive rethrows the stored exception itself, so its type survives the hand-over.
  EXPECT_THROW(receiver.receive(), std::runtime_error);
}

TEST(ChannelTest, SendReportsAConsumerThatIsGone) {
  auto [sender, receiver] = Channel<int>::make();
  EXPECT_TRUE(sender.send(1));
  // close() alone, with the receiver object still alive, is enough for the sender to see the
  // consumer gone.
  receiver.close();
  EXPECT_TRUE(sender.isConsumerGone());
  EXPECT_FALSE(sender.send(2));

  auto [sender2, receiver2] = Channel<int>::make();
  { auto dropped = std::move(receiver2); }
  // Destroying the receiver counts the same as closing it.
  EXPECT_FALSE(sender2.send(1));
}

TEST(ChannelTest, LastSenderGoneEndsTheStream) {
  auto [sender, receiver] = Channel<std::string>::make();
  {
    auto copy = sender;
    copy.send("a");
    // The moved-from sender no longer counts. When the copy and the moved-to sender leave the
    // scope, no sender is left, so the receiver gets "a" and then the end without any finish().
    auto gone = std::move(sender);
  }
  EXPECT_EQ(receiver.receive(), "a");
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ChannelTest, StoppedWaitThrowsCancellation) {
  auto [sender, receiver] = Channel<int>::make();
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  // Whether the stop comes before or during the wait, receive() must throw CancellationError
  // instead of blocking forever.
  EXPECT_THROW(receiver.receive(stop.get_token()), CancellationError);
  // Cancelling one wait does not close the channel: the sender can still deliver.
  EXPECT_TRUE(sender.send(1));
}


TEST(ChannelTest, TerminationCallbackRunsOnceForEachWayOfEnding) {
  struct Case {
    const char* name;
    std::function<void(Channel<int>::Sender&, std::optional<Channel<int>::Receiver>&)> end;
  };
  const Case cases[] = {
      {"finish", [](auto& s, auto&) { s.finish(); }},
      {"fail", [](auto& s, auto&) { s.fail(std::make_exception_ptr(std::runtime_error("broken"))); }},
      {"consumerCloses", [](auto&, auto& r) { r->close(); }},
      {"consumerDestroyed", [](auto&, auto& r) { r.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = Channel<int>::make();
    // The receiver lives in an optional so that the consumerDestroyed case can destroy it halfway
    // through the test.
    std::optional<Channel<int>::Receiver> consumer(std::move(receiver));
    int runs = 0;
    sender.onTermination([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    c.end(sender, consumer);
    EXPECT_EQ(runs, 1);
    // After the first ending, finishing and destroying the consumer are further endings, and the
    // callback must not run for them.
    sender.finish();
    consumer.reset();
    EXPECT_EQ(runs, 1);
  }
}

TEST(ChannelTest, TerminationCallbackMayUseTheChannel) {
  auto [sender, receiver] = Channel<int>::make();
  bool consumerGone = false;
  // The callback keeps its own sender copy and queries it while running. isConsumerGone() must
  // already be true at that point.
  sender.onTermination([&, s = sender] { consumerGone = s.isConsumerGone(); });
  receiver.close();
  EXPECT_TRUE(consumerGone);
}

TEST(ChannelTest, TerminationCallbackSetLateRunsAtOnce) {
  auto [sender, receiver] = Channel<int>::make();
  sender.finish();
  int runs = 0;
  // The channel has already finished, so onTermination runs the callback before it returns.
  sender.onTermination([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ChannelTest, LastSenderGoneRunsTheTerminationCallback) {
  auto [sender, receiver] = Channel<int>::make();
  int runs = 0;
  sender.onTermination([&] { ++runs; });
  { auto gone = std::move(sender); }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ChannelTest, LaterCallbackReplacesOneNotYetRun) {
  auto [sender, receiver] = Channel<int>::make();
  int first = 0, second = 0;
  sender.onTermination([&] { ++first; });
  // Registering again replaces the first callback, so only the second runs on close.
  sender.onTermination([&] { ++second; });
  receiver.close();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace platform
