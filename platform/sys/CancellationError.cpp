/*
 * Defines the error thrown when a stop is requested: a fixed domain, code 1 and an English
 * description for logs, plus a Japanese notice text. It can also wrap another exception.
 */
#include "platform/sys/CancellationError.h"

#include <utility>

namespace platform {

namespace {
constexpr const char* kDomain = "Swift.CancellationError";
constexpr const char* kDescription = "The operation was cancelled.";

constexpr const char* kUserText = "キャンセルされました。";
}  // namespace

CancellationError::CancellationError() : Error("CancellationError", kDomain, 1, kDescription) {
  setLocalizedDescription(kUserText);
}

// Error records the wrapped exception, and exposes it as a record when it is itself an Error.
CancellationError::CancellationError(std::exception_ptr underlying)
    : Error("CancellationError", kDomain, 1, kDescription, std::nullopt, std::move(underlying)) {
  setLocalizedDescription(kUserText);
}

// Only checks the token at the moment of the call; a stop requested afterwards is not seen here.
void CancellationError::throwIfRequested(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

}  // namespace platform
