/*
 * Builds an Error with code 1 whose description joins the parameter and reason, while the user
 * sees only a fixed localized text.
 */
#include "platform/sys/InvalidArgumentError.h"

#include <utility>

namespace platform {

InvalidArgumentError::InvalidArgumentError(std::string parameter, const std::string& reason)
    : Error("InvalidArgumentError", "platform.InvalidArgument", 1,
            "Invalid " + parameter + ": " + reason),
      parameter_(std::move(parameter)) {
  setLocalizedDescription("内部のエラーで処理を続けられませんでした。");
}

}  // namespace platform
