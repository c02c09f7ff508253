/*
 * Builds the refused-request error: its description names the HTTP status and the server's
 * one-line message, and the full message goes to the log detail.
 */
#include "platform/lm/RequestRefusedError.h"

#include <utility>

#include <fmt/format.h>

namespace platform {
namespace {

std::string refusalText(int statusCode, const std::string& messageLine) {
  // With an empty message line only the status shows, e.g. "HTTP 413".
  if (messageLine.empty()) return fmt::format("言語モデルのサーバーが要求を断りました（HTTP {}）。", statusCode);
  return fmt::format("言語モデルのサーバーが要求を断りました（HTTP {}: {}）。", statusCode, messageLine);
}

}  // namespace

RequestRefusedError::RequestRefusedError(int statusCode, const std::string& messageLine, std::string serverMessage)
    : Error("RequestRefusedError", kDomain, kCode, refusalText(statusCode, messageLine)),
      LogDetail(std::move(serverMessage)),
      statusCode_(statusCode) {}

}  // namespace platform
