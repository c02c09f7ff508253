#pragma once

#include <string>

#include "platform/sys/Error.h"
#include "platform/sys/LogDetail.h"

namespace platform {

// A chat request that the server refused with a 4xx status of its own (a gateway without a model
// configured, a proxy's size limit): the server runs and the address is right, so what it says is
// what the user needs. The description gives the status and `messageLine`, the server's message
// cut to one line; the log detail keeps `serverMessage`. Values.
class RequestRefusedError : public Error, public LogDetail {
 public:
  static constexpr const char* kDomain = "platform.LanguageModel";
  static constexpr int kCode = 3;

  RequestRefusedError(int statusCode, const std::string& messageLine, std::string serverMessage);

  int statusCode() const { return statusCode_; }

 private:
  int statusCode_;
};

}  // namespace platform
