/*
 * Runs an operation again after transient failures, waiting for the longer of an exponential
 * backoff and a server-requested delay. withRetry passes a 1-based attempt number to the
 * operation. A failure is unwrapped from RetryAfterHint and classified by isRetryable. It is then
 * either rethrown as its underlying cause or followed by a logged, stoppable sleep. Classification
 * looks at transport codes, DownloadError cases and HTTP 5xx causes. isCancellation follows a
 * chain of underlying errors and guards against cycles.
 */
#include "speech/Shared/Download/RetryPolicy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/net/TransportError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Sleep.h"
#include "speech/Shared/Download/DownloadError.h"

namespace tesselaudio::RetryPolicy {

namespace {

// Caps a server's Retry-After so one large header cannot stall a download for long; the own
// backoff is bounded only by kMaxWaitSeconds.
constexpr double kMaxServerDelaySeconds = 30.0;
// About 292 years: the largest wait whose nanoseconds fit a signed 64-bit count.
constexpr double kMaxWaitSeconds = 9.2e9;

// The cause of a failed attempt and the server's delay, with the hint wrapper taken off.
struct Failure {
  std::exception_ptr cause;
  double serverDelay = 0;
};

// Rethrowing is the portable way to inspect the dynamic type behind an exception_ptr. A hint
// yields its wrapped cause and delay; anything else passes through with no server delay.
Failure unwrap(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryAfterHint& hint) {
    return {hint.underlyingException(), hint.retryAfter()};
  } catch (...) {
    return {error, 0};
  }
}

// The raw int is cast to the enum, so any code outside the eight listed falls to default and
// counts as permanent.
bool isTransientTransportCode(int code) {
  using Code = platform::TransportError::Code;
  switch (static_cast<Code>(code)) {
    case Code::timedOut:
    case Code::cannotConnectToHost:
    case Code::cannotFindHost:
    case Code::networkConnectionLost:
    case Code::notConnectedToInternet:
    case Code::dnsLookupFailed:
    case Code::secureConnectionFailed:
    case Code::resourceUnavailable: return true;
    default: return false;
  }
}

}  // namespace

// A negative retryAfter is stored as 0, while the message shows the value as given, to one
// decimal.
RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : platform::Error("RetryPolicy.RetryAfterHint", "TesselAudio.RetryPolicy.RetryAfterHint", 0,
                      fmt::format("{} (retry after {:.1f}s)", platform::Error::messageOf(underlying), retryAfter),
                      std::nullopt, underlying),
      retryAfter_(std::max(retryAfter, 0.0)) {
  // A hint only times the next attempt; a notice says what the failure itself says.
  if (const platform::Error* cause = this->underlying()) setLocalizedDescription(cause->localizedDescription());
}

// Example: attempt 3, minBackoff 0.5, serverDelay 5 give backoff 0.5·2² = 2 and hint 5; since 2 <=
// 5, the wait is 5 s, marked fromServer. With serverDelay 1 the backoff of 2 wins. When both are
// equal, the hint is used but fromServer is false.
RetryWait retryWait(int attempt, double minBackoff, double serverDelay) {
  // An attempt below 1 counts as 1, so the first retry waits exactly minBackoff.
  const double exponent = std::max(attempt - 1, 0);
  // A zero, negative or NaN minBackoff gives no backoff, leaving only the server's delay.
  const double base = minBackoff > 0 ? minBackoff : 0.0;
  // Clamped before it becomes a nanosecond count: 2^(attempt−1) overflows for large attempts.
  const double backoff = std::min(base * std::exp2(exponent), kMaxWaitSeconds);
  const double hint = serverDelay > 0 ? std::min(serverDelay, kMaxServerDelaySeconds) : 0.0;
  if (backoff <= hint) return RetryWait{hint, backoff < hint};
  return RetryWait{backoff, false};
}

void withRetry(const std::string& label, int maxAttempts, double minBackoff,
               const AppLogger& logger, const std::function<void(int attempt)>& operation,
               std::stop_token stop) {
  // Has no bound of its own: it ends only by a successful return or a rethrow. A maxAttempts of 1
  // or less rethrows the first failure.
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr error;
    try {
      operation(attempt);
      return;
    } catch (...) {
      error = std::current_exception();
    }
    const Failure failure = unwrap(error);
    // The check uses the unwrapped cause, so a hint around a permanent error still stops retrying.
    // The caller never receives the RetryAfterHint wrapper, only its cause.
    if (attempt >= maxAttempts || !isRetryable(failure.cause)) std::rethrow_exception(failure.cause);

    const RetryWait wait = retryWait(attempt, minBackoff, failure.serverDelay);
    logger.warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s{}.",
                               attempt, label, platform::Error::messageOf(failure.cause), wait.seconds,
                               wait.fromServer ? " (server Retry-After)" : ""));
    // wait.seconds is at most about 9.2e9, so the nanosecond conversion stays within a signed
    // 64-bit count.
    platform::sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::duration<double>(wait.seconds)),
                       stop);
  }
}

// Three DownloadError cases retry unconditionally. downloadFailed retries only when its underlying
// error is an HTTP status from 500 to 599: 503 retries, 404 does not. Any other exception type
// never retries.
bool isRetryable(const std::exception& error) {
  if (const auto* transport = dynamic_cast<const platform::TransportError*>(&error)) {
    return isTransientTransportCode(transport->code());
  }
  const auto* download = dynamic_cast<const DownloadError*>(&error);
  if (download == nullptr) return false;
  switch (download->errorCase()) {
    case DownloadError::Case::rateLimited:
    case DownloadError::Case::stalled:
    case DownloadError::Case::invalidArtifact: return true;
    case DownloadError::Case::downloadFailed: {
      const platform::Error* status = download->underlying();
      return status != nullptr && status->domain() == "HTTP" && status->code() >= 500 &&
             status->code() <= 599;
    }
    default: return false;
  }
}

// A null pointer, or a thrown value that is not a std::exception, is never retryable.
bool isRetryable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isRetryable(e);
  } catch (...) {
    return false;
  }
}

// A CancellationError counts directly. Otherwise the underlying records are followed, and two
// fixed domain/code pairs count as cancellation. A record seen twice ends the walk with false
// instead of looping.
bool isCancellation(const std::exception& error) {
  if (dynamic_cast<const platform::CancellationError*>(&error) != nullptr) return true;
  std::set<const platform::Error*> seen;
  for (const auto* record = dynamic_cast<const platform::Error*>(&error); record != nullptr;
       record = record->underlying()) {
    if (!seen.insert(record).second) return false;
    if (record->domain() == platform::TransportError::kDomain && record->code() == -999) return true;
    if (record->domain() == "NSCocoaErrorDomain" && record->code() == 3072) return true;
  }
  return false;
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCancellation(e);
  } catch (...) {
    return false;
  }
}

}  // namespace tesselaudio::RetryPolicy
