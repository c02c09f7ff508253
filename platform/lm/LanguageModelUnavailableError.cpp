/*
 * Builds the unavailable error from the exception that ended the request, keeping it as the cause.
 */
#include "platform/lm/LanguageModelUnavailableError.h"

#include <optional>

namespace platform {

// The log detail is derived from that cause, so logs describe the underlying failure.
LanguageModelUnavailableError::LanguageModelUnavailableError(std::exception_ptr cause)
    : Error("LanguageModelUnavailableError", kDomain, kCode, "言語モデルのサーバーを使えなくなりました。",
            std::nullopt, cause),
      LogDetail(logDescriptionOf(cause)) {}

}  // namespace platform
