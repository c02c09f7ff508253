/*
 * Tests RetryPolicy: how retryWait turns an attempt number, a minimum backoff and a server delay
 * into a wait; how withRetry counts attempts, logs one warning per retried failure, rethrows the
 * last failure and stops on its caller's stop; and which failures isRetryable and isCancellation
 * accept. The helpers wrap failures in exception_ptrs so that case tables and withRetry scripts
 * can hold them. WithRetryTest captures system log records and keeps those of the "DownloadUtils"
 * category, the one its logger writes to, so the warning lines can be checked word for word.
 */
#include "speech/Shared/Download/RetryPolicy.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/HttpStatusError.h"
#include "platform/net/TransportError.h"
#include "platform/sys/CancellationError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "tests/support/SystemLogCapture.h"

namespace tesselaudio {
namespace {

using namespace std::chrono_literals;
using platform::TransportError;

// A bare transport failure with the given code, ready to sit in a case table or a script.
std::exception_ptr transport(TransportError::Code code) {
  return std::make_exception_ptr(TransportError(code, "http://127.0.0.1:9/x"));
}

// The HTTP status sits as the underlying error of a downloadFailed; isRetryable judges it by
// status, so 500 and 599 are retried and 404 is not.
std::exception_ptr failedWithStatus(int status) {
  return std::make_exception_ptr(
      DownloadError::downloadFailed("f.bin", std::make_exception_ptr(platform::HttpStatusError(status))));
}

TEST(RetryPolicyTest, WaitDoublesAndHonoursTheServerUpToThirtySeconds) {
  struct Case {
    const char* name;
    int attempt;
    double minBackoff, serverDelay;
    RetryPolicy::RetryWait expected;
  };
  // The backoff doubles per attempt after the first: attempt 3 with 1.0 waits 1·2² = 4.0. A server
  // delay wins only when it is larger, and never past 30, so 120 gives {30.0, true}. Against
  // attempt 4's 8.0, a hint of 5 loses; a hint equal to the backoff keeps the backoff and the flag
  // stays false.
  const Case cases[] = {
      {"firstAttempt", 1, 1.0, 0, {1.0, false}},
      {"secondAttempt", 2, 1.0, 0, {2.0, false}},
      {"thirdAttempt", 3, 1.0, 0, {4.0, false}},
      {"longHintCappedAtThirty", 1, 1.0, 120, {30.0, true}},
      {"backoffLargerThanHint", 4, 1.0, 5, {8.0, false}},
      {"hintEqualToBackoff", 3, 1.0, 4, {4.0, false}},
      {"zeroBackoffTakesTheHint", 1, 0.0, 0.05, {0.05, true}},
      {"hugeAttemptIsClampedNotOverflowed", 5000, 1.0, 0, {9.2e9, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryPolicy::retryWait(c.attempt, c.minBackoff, c.serverDelay), c.expected);
  }
}

class WithRetryTest : public ::testing::Test {
 protected:
  // Only this category's records count, so lines that other code logs during a test cannot make
  // the counts below wrong.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records()) {
      if (record.category == "DownloadUtils") out.push_back(record.message);
    }
    return out;
  }

  // Runs withRetry over a script of outcomes (null = success) and returns the attempts made.
  int run(std::vector<std::exception_ptr> script, int maxAttempts, std::stop_token stop = {}) {
    int attempts = 0;
    const int value = RetryPolicy::withRetry<int>(
        "model.bin", maxAttempts, 0.0, logger_,
        [&](int attempt) {
          // Attempts must be numbered from 1, with no gaps.
          EXPECT_EQ(attempt, attempts + 1);
          ++attempts;
          if (auto failure = script.at(attempt - 1)) std::rethrow_exception(failure);
          return 42;
        },
        stop);
    EXPECT_EQ(value, 42);
    return attempts;
  }

  testsupport::SystemLogCapture capture_;
  AppLogger logger_{"DownloadUtils"};
};

TEST_F(WithRetryTest, RetriesTransientFailuresWithOneLineEach) {
  // Timeout, then 502, then success: three attempts and two warnings, one for each failure that
  // was retried. The success logs nothing.
  EXPECT_EQ(run({transport(TransportError::Code::timedOut), failedWithStatus(502), nullptr}, 4), 3);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Download attempt 1 for model.bin failed: 要求がタイムアウトになりました。. "
            "Retrying in 0.0s.");
  // rfind with a start of 0 only checks the prefix, so the status error's own wording is left
  // free.
  EXPECT_EQ(lines[1].rfind("Download attempt 2 for model.bin failed: Failed to download f.bin: ", 0), 0u);
}

// Each case must end after the first attempt: the attempt budget is used up, the 404 is not
// retryable, or the failure is a cancellation. With a 1000 s backoff, any wait would hang the
// test, so returning at all shows that none happened.
TEST_F(WithRetryTest, PassesOnWithoutWaitingOrLogging) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    int maxAttempts;
  };
  const Case cases[] = {
      {"singleAttempt", transport(TransportError::Code::timedOut), 1},
      {"notRetryable", failedWithStatus(404), 4},
      {"cancellation", std::make_exception_ptr(platform::CancellationError()), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    EXPECT_THROW(RetryPolicy::withRetry(
                     "x", c.maxAttempts, 1000.0, logger_,
                     [&](int) {
                       ++attempts;
                       std::rethrow_exception(c.failure);
                     },
                     {}),
                 std::exception);
    EXPECT_EQ(attempts, 1);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(WithRetryTest, LastFailureReachesTheCallerUnwrapped) {
  // The 0.01 s hint is larger than the 0.0 backoff, so the wait is marked as the server's. It
  // prints as 0.0s at one decimal.
  const auto hinted = std::make_exception_ptr(RetryPolicy::RetryAfterHint(
      std::make_exception_ptr(DownloadError::rateLimited(429, "slow down")), 0.01));
  try {
    // Two attempts give one warning, since nothing is logged after the last attempt. The caller
    // must catch the inner DownloadError, not the hint that wraps it.
    run({hinted, hinted}, 2);
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::rateLimited);
  }
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Download attempt 1 for model.bin failed: Hugging Face rate limit encountered: slow down. "
            "Retrying in 0.0s (server Retry-After).");
}

// A stalled download is retryable (see the table below), so after attempt 1 the loop waits 30 s.
// The stop must cut that wait short and end with a CancellationError instead of the stalled error.
// The 10 s bound keeps a missed stop from hanging the test.
TEST_F(WithRetryTest, StopDuringTheWaitEndsWithCancellation) {
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    RetryPolicy::withRetry(
        "x", 2, 30.0, logger_,
        [&](int) -> void { throw DownloadError::stalled("x", 1); }, stop.get_token());
  });
  // Give the loop a moment to reach its 30 s wait; a stop before it would end it just the same.
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(pending.get(), platform::CancellationError);
}

TEST(RetryPolicyPredicateTest, IsRetryable) {
  using Code = TransportError::Code;
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  };
  // A timeout is retryable on its own but not once a downloadFailed wraps it. A transport cancel
  // and an oversized body are never retried.
  const Case cases[] = {
      {"timedOut", transport(Code::timedOut), true},
      {"cannotConnect", transport(Code::cannotConnectToHost), true},
      {"cannotFindHost", transport(Code::cannotFindHost), true},
      {"connectionLost", transport(Code::networkConnectionLost), true},
      {"notConnected", transport(Code::notConnectedToInternet), true},
      {"dnsLookupFailed", transport(Code::dnsLookupFailed), true},
      {"secureConnectionFailed", transport(Code::secureConnectionFailed), true},
      {"resourceUnavailable", transport(Code::resourceUnavailable), true},
      {"transportCancelled", transport(Code::cancelled), false},
      {"tooLarge", transport(Code::dataLengthExceedsMaximum), false},
      {"rateLimited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true},
      {"stalled", std::make_exception_ptr(DownloadError::stalled("p", 120)), true},
      {"invalidArtifact", std::make_exception_ptr(DownloadError::invalidArtifact("p", "r")), true},
      {"http500", failedWithStatus(500), true},
      {"http599", failedWithStatus(599), true},
      {"http404", failedWithStatus(404), false},
      {"downloadFailedByTransport",
       std::make_exception_ptr(DownloadError::downloadFailed("p", transport(Code::timedOut))), false},
      {"modelNotFound", std::make_exception_ptr(DownloadError::modelNotFound("p")), false},
      {"html", std::make_exception_ptr(DownloadError::htmlErrorResponse("p", "s")), false},
      {"networkDisabled", std::make_exception_ptr(DownloadError::networkDisabled("o")), false},
      {"modelMissing", std::make_exception_ptr(DownloadError::modelMissing("r", {})), false},
      {"invalidResponse", std::make_exception_ptr(DownloadError::invalidResponse()), false},
      {"cancellation", std::make_exception_ptr(platform::CancellationError()), false},
      {"foreign", std::make_exception_ptr(std::runtime_error("x")), false},
      {"notAnException", std::make_exception_ptr(7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.expected);
  }
}

TEST(RetryPolicyPredicateTest, IsCancellationWalksTheChain) {
  const auto cancelledTransfer = transport(TransportError::Code::cancelled);
  const auto nested = std::make_exception_ptr(platform::Error(
      "Outer", "X", 1, "outer", std::nullopt,
      std::make_exception_ptr(DownloadError::downloadFailed("p", cancelledTransfer))));
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  };
  // The nested case reaches the cancelled transfer two underlying levels down. Cocoa code 3072
  // counts as a cancellation; code 4 in the same domain does not.
  const Case cases[] = {
      {"taskCancellation", std::make_exception_ptr(platform::CancellationError()), true},
      {"cancelledTransfer", cancelledTransfer, true},
      {"nestedTwice", nested, true},
      {"userCancelled", std::make_exception_ptr(platform::Error("E", "NSCocoaErrorDomain", 3072, "c")), true},
      {"otherCocoaError", std::make_exception_ptr(platform::Error("E", "NSCocoaErrorDomain", 4, "c")), false},
      {"timedOut", transport(TransportError::Code::timedOut), false},
      {"foreign", std::make_exception_ptr(std::runtime_error("x")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryPolicy::isCancellation(c.error), c.expected);
  }
}

// isCancellation walks underlying errors. A chain that leads back to itself must end with false
// instead of looping.
TEST(RetryPolicyPredicateTest, LoopingChainEndsWithFalse) {
  // Make an error that names itself as its underlying error: assign into the thrown object.
  const auto looped = std::make_exception_ptr(platform::Error("A", "X", 1, "a"));
  platform::Error* inside = nullptr;
  try {
    std::rethrow_exception(looped);
  } catch (platform::Error& error) {
    inside = &error;
  }
  *inside = platform::Error("A", "X", 1, "a", std::nullopt, looped);
  ASSERT_EQ(inside->underlying(), inside);
  EXPECT_FALSE(RetryPolicy::isCancellation(looped));
  *inside = platform::Error("A", "X", 1, "a");  // break the cycle so that nothing leaks
}

}  // namespace
}  // namespace tesselaudio
