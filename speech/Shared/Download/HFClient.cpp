/*
 * Gives the hub's requests what they share: a process-wide offline switch, the shared HTTP client,
 * and the access token, taken from the first of three environment variables that is set and sent
 * as a bearer header by authorizedRequest. The rest reads responses. nextPageURL finds a Link
 * header's rel="next" target for paging, and retryAfter reads Retry-After as seconds or as an HTTP
 * date. looksLikeHTML and validateJSONResponse look at no more than the first 512 bytes of a body,
 * so an HTML or XML error page served in place of data is rejected.
 */
#include "speech/Shared/Download/HFClient.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <charconv>
#include <mutex>
#include <vector>

#include "platform/net/HttpDate.h"
#include "platform/sys/Environment.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelRegistry.h"

namespace tesselaudio::HFClient {

namespace {

// Only the head of a body is sniffed, so checking a large body costs no more than checking a small
// one.
constexpr std::size_t kSniffBytes = 512;
constexpr std::size_t kSnippetCharacters = 100;

// Every caller shares one flag, made on first use; it is atomic so a store on one thread and a
// load on another do not race.
std::atomic<bool>& offlineFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// ASCII only and without the locale: bytes of 0x80 and above pass unchanged, so multi-byte UTF-8
// sequences stay intact.
std::string asciiLowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossyUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. A continuation byte or 0xF8 and above gives 0, which forces a replacement. For example
    // 0xC3 >> 5 is 6, so the length is 2.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                         : (lead >> 3) == 0x1E ? 4 : 0;
    if (length > 0 && i + length <= bytes.size() &&
        platform::text::isValidUtf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only one byte is consumed on failure. Each bad byte therefore becomes its own U+FFFD and
      // decoding picks up again at the next byte, so a sequence cut off at the end yields one
      // replacement per byte left.
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

std::string trimmedAsciiSpace(std::string_view text) {
  return platform::text::trimWhitespaceAndNewlines(text);
}

// "rel" values of one Link element's parameters, or nullopt when it names none.
std::optional<std::vector<std::string>> relValues(std::string_view parameters) {
  // Lowering makes "REL=" and "Next" match, and the values come back in lower case.
  const std::string lowered = asciiLowered(std::string(parameters));
  const auto at = lowered.find("rel=");
  if (at == std::string::npos) return std::nullopt;
  std::string value = lowered.substr(at + 4);
  // The value ends at the next ';' and is then trimmed and unquoted. For example ` rel="next
  // last"; title=x` becomes `next last`, which yields the pieces next and last.
  value = value.substr(0, value.find(';'));
  value = trimmedAsciiSpace(value);
  const auto first = value.find_first_not_of('"');
  const auto last = value.find_last_not_of('"');
  value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The split is on single spaces, and empty pieces from repeated spaces are dropped. The last
  // piece is the text after the final space.
  while (start <= value.size()) {
    const auto space = value.find(' ', start);
    const auto piece = value.substr(start, space == std::string::npos ? std::string::npos : space - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return pieces;
}

// A whole-text decimal floating-point number (no blanks around it), read without the locale.
std::optional<double> plainNumber(std::string_view text) {
  // from_chars takes no leading '+', so one is stripped here. It does accept forms such as "1e3",
  // "inf" and "nan", which is why retryAfter checks for NaN.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Input that only partly parses, such as "12abc" or " 12", is rejected.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// call_once configures the proxy settings exactly once per process, before the first client is
// handed out, even when threads race for it.
platform::HttpClient& session() {
  static std::once_flag logged;
  std::call_once(logged, [] { ModelRegistry::configureProxySettings(); });
  return platform::HttpClient::shared();
}

bool offlineMode() { return offlineFlag().load(); }

void setOfflineMode(bool offline) { offlineFlag().store(offline); }

std::optional<std::string> huggingFaceToken() {
  // The names are checked in this order, and the first that Environment::value returns a value for
  // wins.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (auto token = platform::Environment::value(name)) return token;
  }
  return std::nullopt;
}

platform::HttpRequest authorizedRequest(const platform::Url& url, double timeout) {
  platform::HttpRequest request;
  request.url = url.text();
  request.idleTimeout = timeout;
  // Without a token the request goes out unauthenticated.
  if (auto token = huggingFaceToken()) request.headers.set("Authorization", "Bearer " + *token);
  return request;
}

// Walks the comma-separated `<target>; parameters` elements and returns the parsed target of the
// first one whose rel list holds "next". A missing '<' or '>' ends the walk with none.
std::optional<platform::Url> nextPageURL(const platform::HttpResponse& response) {
  const auto header = response.headers.value("Link");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    const auto open = rest.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = rest.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = rest.substr(open + 1, close - open - 1);
    // The comma search starts after '>', so a comma inside a target does not split the element.
    const auto comma = rest.find(',', close + 1);
    const std::string_view parameters =
        rest.substr(close + 1, comma == std::string_view::npos ? std::string_view::npos : comma - close - 1);
    if (const auto rels = relValues(parameters)) {
      for (const auto& rel : *rels) {
        if (rel == "next") return platform::Url::parse(target);
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest = rest.substr(comma + 1);
  }
}

// Matches by prefix, ignoring case, on the first 512 bytes after lossy decoding, lowering and
// trimming. Lossy decoding lets a head that is cut inside a character still be inspected.
bool looksLikeHTML(std::string_view body) {
  const std::string text =
      trimmedAsciiSpace(asciiLowered(lossyUtf8(body.substr(0, std::min(body.size(), kSniffBytes)))));
  return text.rfind("<!doctype html", 0) == 0 || text.rfind("<html", 0) == 0 ||
         text.rfind("<?xml", 0) == 0;
}

// When the head is valid UTF-8, any body that starts with '<' after blanks counts as an error
// page, and up to 100 graphemes of it go into the error. When the 512-byte cut is not valid UTF-8,
// only looksLikeHTML's prefixes count and no snippet is given. The body is not checked to be JSON.
void validateJSONResponse(std::string_view body, const std::string& path) {
  const std::string_view head = body.substr(0, std::min(body.size(), kSniffBytes));
  if (platform::text::isValidUtf8(head)) {
    const std::string trimmed = trimmedAsciiSpace(head);
    if (!trimmed.empty() && trimmed.front() == '<') {
      throw DownloadError::htmlErrorResponse(
          path, platform::text::graphemePrefix(trimmed, kSnippetCharacters));
    }
    return;
  }
  if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

// For example "120" gives 120.0, and "-5" or "nan" give 0. A date in the past gives 0, a future
// date gives the seconds until it, and anything else gives none.
std::optional<double> retryAfter(const platform::HttpResponse& response) {
  const auto header = response.headers.value("Retry-After");
  if (!header) return std::nullopt;
  if (const auto seconds = plainNumber(*header)) {
    // Negative values and NaN become 0; infinity passes through unchanged.
    return std::isnan(*seconds) || *seconds < 0 ? 0.0 : *seconds;
  }
  if (const auto date = platform::parseHttpDate(*header)) {
    // Compared first: the difference of a date at the clock's far end and now would overflow.
    const auto now = std::chrono::system_clock::now();
    if (*date <= now) return 0.0;
    return std::chrono::duration<double>(*date - now).count();
  }
  return std::nullopt;
}

}  // namespace tesselaudio::HFClient
