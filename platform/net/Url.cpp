#include "platform/net/Url.h"

#include <memory>

#include <curl/curl.h>

namespace platform {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Returns nullopt when libcurl reports an error or gives no string. Otherwise it copies the
// libcurl-allocated string and frees it with curl_free, so callers never hold curl memory.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Only ASCII letters change, so "HTTPS" becomes "https" and other bytes pass through untouched.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // The handle is released by curl_url_cleanup on every return path.
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  // curl_url_set reads a C string: text with an embedded NUL is no URL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;

  Url url;
  url.text_ = copy;
  // Missing parts get defaults: an empty scheme or host, and "/" for the path.
  url.scheme_ = lowered(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  url.host_ = part(handle.get(), CURLUPART_HOST).value_or("");
  // The port is set only when the URL writes one, so effectivePort can tell a written port from a
  // scheme default.
  if (auto port = part(handle.get(), CURLUPART_PORT)) url.port_ = std::stoi(*port);
  url.path_ = part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  return url;
}

std::string Url::httpIfBareHostPort(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
  // The authority is everything before the first slash: "mirror.local:8080/base" gives
  // "mirror.local:8080".
  const std::string_view authority = text.substr(0, text.find('/'));
  const std::size_t colon = authority.rfind(':');
  // The last colon is taken. A colon at the start (no host) or at the end (no port) leaves the
  // text unchanged, as with ":8080".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return std::string(text);
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::string(text);
  }
  return "http://" + std::string(text);
}

std::optional<int> Url::effectivePort() const {
  if (port_) return port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return std::nullopt;
}

bool Url::sameOrigin(const Url& other) const {
  return scheme_ == other.scheme_ && lowered(host_) == lowered(other.host_) &&
         effectivePort() == other.effectivePort();
}

}  // namespace platform
