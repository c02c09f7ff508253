#pragma once

#include "platform/sys/Error.h"

namespace platform {

// An HTTP status that a caller refuses, carried as domain "HTTP" with the status as code (and no
// further information), so that retry decisions can read exactly that pair. The description, for
// the log, names the status; the localized description says in Japanese what it means.
class HttpStatusError : public Error {
 public:
  static constexpr const char* kDomain = "HTTP";
  explicit HttpStatusError(int statusCode);
};

}  // namespace platform
