/*
 * Builds the error from the requested model name and the server's message.
 */
#include "platform/lm/UnknownModelError.h"

#include <utility>

namespace platform {

// Base classes are initialized before members, so the description reads `model` before `model_`
// moves it away.
UnknownModelError::UnknownModelError(std::string model, std::string serverMessage)
    : Error("UnknownModelError", kDomain, kCode,
            "言語モデルのサーバーにモデル「" + (model.empty() ? std::string("（指定なし）") : model) +
                "」がありません。"),
      LogDetail(std::move(serverMessage)),
      model_(std::move(model)) {}

}  // namespace platform
