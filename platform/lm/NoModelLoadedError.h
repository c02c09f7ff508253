#pragma once

#include <string>

#include "platform/sys/Error.h"
#include "platform/sys/LogDetail.h"

namespace platform {

// A chat request that the server answered 404 while its models list answers with no model in it:
// the server runs, but has no model loaded or pulled to answer with. The log detail keeps the
// server's own message. Values.
class NoModelLoadedError : public Error, public LogDetail {
 public:
  static constexpr const char* kDomain = "platform.LanguageModel";
  static constexpr int kCode = 4;

  explicit NoModelLoadedError(std::string serverMessage);
};

}  // namespace platform
