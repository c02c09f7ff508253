#include "platform/net/TransportError.h"

#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

// The platform's own words for each failure, as the networking layer of a Japanese desktop says
// them: short, and without the address, which goes to the log.
const char* standardText(TransportError::Code code) {
  using Code = TransportError::Code;
  switch (code) {
    case Code::cancelled: return "キャンセルされました。";
    case Code::badURL: return "URLが正しくありません。";
    case Code::timedOut: return "要求がタイムアウトになりました。";
    case Code::unsupportedURL: return "サポートされていないURLです。";
    case Code::cannotFindHost: return "指定されたホスト名のサーバが見つかりませんでした。";
    case Code::cannotConnectToHost: return "サーバに接続できませんでした。";
    case Code::networkConnectionLost: return "ネットワーク接続が切れました。";
    case Code::dnsLookupFailed: return "ホスト名を解決できませんでした。";
    case Code::httpTooManyRedirects: return "リダイレクトが多すぎます。";
    case Code::resourceUnavailable: return "リソースを利用できません。";
    case Code::notConnectedToInternet: return "インターネット接続がオフラインのようです。";
    case Code::badServerResponse: return "サーバから不正な応答がありました。";
    case Code::dataLengthExceedsMaximum: return "リソースが最大サイズを超えています。";
    case Code::secureConnectionFailed: return "SSLエラーが起きたため、サーバに安全に接続できません。";
    case Code::unknown: break;
  }
  return "不明なエラーが起きました。";
}

}  // namespace

TransportError::TransportError(Code code, std::string url, std::string detail)
    : Error("URLError", kDomain, static_cast<int>(code), standardText(code)),
      LogDetail(detail.empty() ? url : fmt::format("{}: {}", url, detail)),
      url_(std::move(url)) {}

}  // namespace platform
