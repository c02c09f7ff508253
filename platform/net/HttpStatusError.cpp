#include "platform/net/HttpStatusError.h"

#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

// What a user can act on: a refused key, a wrong address, or a server in trouble. The status
// itself stays in the description, for the log.
const char* statusText(int statusCode) {
  if (statusCode == 401) return "サーバーに認証を拒否されました。";
  if (statusCode == 403) return "サーバーにアクセスを拒否されました。";
  if (statusCode == 404) return "サーバーに要求したものが見つかりませんでした。";
  if (statusCode == 429) return "サーバーが混み合っています。しばらくしてからもう一度試してください。";
  if (statusCode >= 500 && statusCode <= 599) return "サーバーでエラーが起きました。";
  return "サーバーが要求を受け付けませんでした。";
}

}  // namespace

HttpStatusError::HttpStatusError(int statusCode, std::string serverMessage)
    : Error("NSError", kDomain, statusCode,
            fmt::format("The operation couldn\u2019t be completed. (HTTP error {}.)", statusCode)),
      LogDetail(std::move(serverMessage)) {
  setLocalizedDescription(statusText(statusCode));
}

}  // namespace platform
