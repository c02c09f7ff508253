#pragma once

#include <exception>
#include <string>

namespace platform {

// What a log line adds after an error's description and the user never sees: the address or path
// involved and the underlying library's own words. Errors whose description is a short text for
// the user (the transport's, the language model's) derive from it beside Error. Values.
class LogDetail {
 public:
  const std::string& logDetail() const { return logDetail_; }

 protected:
  explicit LogDetail(std::string detail);
  ~LogDetail();
  LogDetail(const LogDetail&);
  LogDetail& operator=(const LogDetail&);

 private:
  std::string logDetail_;
};

// "<type> <domain>#<code>: <description>" for an Error, followed by " (<detail>)" when it has one:
// its LogDetail, or for a failed file-system call the path and the system's message. The what() of
// any other exception.
std::string logDescription(const std::exception& error);
// The same for a thrown exception; "unknown error" for one that is no std::exception, empty for a
// null pointer.
std::string logDescriptionOf(const std::exception_ptr& error);

}  // namespace platform
