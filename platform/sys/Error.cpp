#include "platform/sys/Error.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

constexpr const char* kUnknownText = "不明なエラーが起きました。";
constexpr const char* kUnreadableDataText = "データの形式が正しくないため、読み込めませんでした。";

// `describe` of the exception `error` holds; `unknown` for one that is no std::exception, empty
// for a null pointer.
template <typename Describe>
std::string textOf(const std::exception_ptr& error, Describe describe, const char* unknown) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return describe(failure);
  } catch (...) {
    return unknown;
  }
}

}  // namespace

Error::Error(std::string typeName, std::string domain, int code, std::string description)
    : typeName_(std::move(typeName)),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)) {}

Error::Error(std::string typeName, std::string domain, int code, std::string description,
             std::optional<std::filesystem::path> filePath, std::exception_ptr underlying)
    : typeName_(std::move(typeName)),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      filePath_(std::move(filePath)),
      underlying_(std::move(underlying)),
      underlyingRecord_(recordOf(underlying_)) {}

const char* Error::what() const noexcept { return description_.c_str(); }

std::shared_ptr<const Error> Error::recordOf(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const Error& record) {
    // rethrow_exception throws the very object `error` owns, so the record lives as long as the
    // exception pointer that the aliasing shared pointer keeps.
    auto owner = std::make_shared<const std::exception_ptr>(error);
    return std::shared_ptr<const Error>(owner, &record);
  } catch (...) {
    return nullptr;
  }
}

std::string Error::messageOf(const std::exception_ptr& error) {
  return textOf(error, [](const std::exception& failure) -> std::string { return failure.what(); }, "unknown error");
}

std::string Error::localizedDescriptionOf(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->localizedDescription();
  // The JSON reader's own errors pass through some readers unchanged: they say the data could
  // not be read.
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return kUnreadableDataText;
  return kUnknownText;
}

std::string Error::localizedDescriptionOf(const std::exception_ptr& error) {
  return textOf(error, [](const std::exception& failure) { return localizedDescriptionOf(failure); }, kUnknownText);
}

}  // namespace platform
