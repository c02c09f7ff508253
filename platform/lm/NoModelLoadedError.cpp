/*
 * Builds the no-model error with a fixed description and keeps the server's message only as log
 * detail.
 */
#include "platform/lm/NoModelLoadedError.h"

#include <utility>

namespace platform {

NoModelLoadedError::NoModelLoadedError(std::string serverMessage)
    : Error("NoModelLoadedError", kDomain, kCode, "言語モデルのサーバーにモデルがありません。"),
      LogDetail(std::move(serverMessage)) {}

}  // namespace platform
