#pragma once

#include <exception>

#include "platform/sys/Error.h"
#include "platform/sys/LogDetail.h"

namespace platform {

// A request that ended because the language model's server could not be reached or could not
// serve (refused, reset, timed out, a 5xx answer): the model reads as unavailable until its probe
// answers again. Callers end their run as for any failure, leaving what they changed as it was;
// the error that ended the request is the underlying one, and the log detail describes it
// (logDescription()). Values.
class LanguageModelUnavailableError : public Error, public LogDetail {
 public:
  static constexpr const char* kDomain = "platform.LanguageModel";
  static constexpr int kCode = 1;

  explicit LanguageModelUnavailableError(std::exception_ptr cause);
};

}  // namespace platform
