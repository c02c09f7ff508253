#include "platform/sys/LogDetail.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/Error.h"
#include "platform/sys/FileError.h"

namespace platform {

LogDetail::LogDetail(std::string detail) : logDetail_(std::move(detail)) {}
LogDetail::~LogDetail() = default;
LogDetail::LogDetail(const LogDetail&) = default;
LogDetail& LogDetail::operator=(const LogDetail&) = default;

namespace {

// A failed file-system call keeps its path and errno: the system's message is made here, so that
// its description can stay a short text for the user.
std::string detailOf(const Error& error) {
  if (const auto* detailed = dynamic_cast<const LogDetail*>(&error)) return detailed->logDetail();
  if (error.domain() == FileError::kPosixDomain && error.filePath()) {
    return fmt::format("'{}': {}", error.filePath()->string(), std::strerror(error.code()));
  }
  return {};
}

}  // namespace

std::string logDescription(const std::exception& error) {
  const auto* ours = dynamic_cast<const Error*>(&error);
  if (!ours) return error.what();
  std::string text = fmt::format("{} {}#{}: {}", ours->typeName(), ours->domain(), ours->code(), ours->description());
  if (const std::string detail = detailOf(*ours); !detail.empty()) text += " (" + detail + ")";
  return text;
}

std::string logDescriptionOf(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return logDescription(failure);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace platform
