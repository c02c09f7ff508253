#pragma once

#include <string>

#include "platform/sys/Error.h"
#include "platform/sys/LogDetail.h"

namespace platform {

// A chat request that the server answered 404 while its models list answers: the server runs,
// but has no model of the name the request gave (another model loaded after a restart, a name
// mistyped). The log detail keeps the server's own message. Values.
class UnknownModelError : public Error, public LogDetail {
 public:
  static constexpr const char* kDomain = "platform.LanguageModel";
  static constexpr int kCode = 2;

  // `model` is the name the request gave, empty when it gave none (the description then names it
  // "（指定なし）").
  UnknownModelError(std::string model, std::string serverMessage);

  const std::string& model() const { return model_; }

 private:
  std::string model_;
};

}  // namespace platform
