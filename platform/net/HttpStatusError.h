#pragma once

#include <string>

#include "platform/sys/Error.h"
#include "platform/sys/LogDetail.h"

namespace platform {

// An HTTP status that a caller refuses, carried as domain "HTTP" with the status as code, so that
// retry decisions can read exactly that pair. The description, for the log, names the status, and
// the log detail keeps the server's own message when the caller has one; the localized
// description says in Japanese what the status means.
class HttpStatusError : public Error, public LogDetail {
 public:
  static constexpr const char* kDomain = "HTTP";
  explicit HttpStatusError(int statusCode, std::string serverMessage = {});
};

}  // namespace platform
