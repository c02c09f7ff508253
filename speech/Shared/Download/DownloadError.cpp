/*
 * Builds the model-delivery error values. Each static factory hands a case, an English log text
 * and an optional underlying failure to the private constructor. The constructor derives a
 * Japanese notice from the case through userText and, for every case but diskFull, appends the
 * underlying error's own localized words. Each factory then fills only the payload fields its case
 * carries. doesNotOpen and diskFull extend the notice further, with retryText or a sizeText
 * figure, after the constructor has set it.
 */
#include "speech/Shared/Download/DownloadError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tesselaudio {

namespace {

// Whole seconds toward zero; the window always comes from a finite configuration value.
long long wholeSeconds(double seconds) {
  // Non-finite input prints as 0. Values at or beyond ±9.2e18 are clamped just inside the long
  // long range, because casting a larger double is undefined. Example: 29.9 gives 29 and -1.5
  // gives -1.
  if (!std::isfinite(seconds)) return 0;
  constexpr double kLimit = 9.2e18;
  if (seconds >= kLimit) return static_cast<long long>(kLimit);
  if (seconds <= -kLimit) return -static_cast<long long>(kLimit);
  return static_cast<long long>(std::trunc(seconds));
}

// Maps each case to its fixed Japanese notice; htmlErrorResponse and invalidResponse share one
// text. The constructor may append the underlying failure's words right after it.
const char* userText(DownloadError::Case errorCase) {
  using Case = DownloadError::Case;
  switch (errorCase) {
    case Case::rateLimited: return "モデルの配布元が混み合っています。しばらくしてからもう一度試してください。";
    case Case::downloadFailed: return "モデルをダウンロードできませんでした。";
    case Case::modelNotFound: return "モデルの配布元にモデルのファイルが見つかりませんでした。";
    case Case::htmlErrorResponse:
    case Case::invalidResponse: return "モデルの配布元から正しい応答がありませんでした。";
    case Case::invalidArtifact: return "ダウンロードしたモデルのファイルが正しくありません。";
    case Case::stalled: return "モデルのダウンロードが進まなくなりました。";
    case Case::networkDisabled: return "オフラインのため、モデルをダウンロードできません。";
    case Case::modelMissing: return "モデルのファイルがそろっていません。";
    case Case::notRunnableHere: return "このモデルは Linux で動く形式（ONNX）で配布されていません。";
    case Case::doesNotOpen: return "配布されているモデルを読み込めませんでした。";
    case Case::diskFull: return "モデルをダウンロードできませんでした。ディスクの空き容量が足りません。";
    case Case::notAsListed:
      return "モデルをダウンロードできませんでした。届いたファイルが配布元の一覧と一致しません。しばらくしてからもう一度試してください。";
  }
  // Reached only for a Case value that no label above names, such as an arbitrary integer cast to
  // Case.
  return "モデルを取得できませんでした。";
}

}  // namespace

// The base error's code is the enum's integer value, which is how errorCase() recovers the case by
// casting code() back.
DownloadError::DownloadError(Case errorCase, std::string description, std::exception_ptr underlying)
    : platform::Error("DownloadError", kDomain, static_cast<int>(errorCase), std::move(description),
                      std::nullopt, std::move(underlying)) {
  // The description is the library's English text for the log; a notice says it in Japanese, with
  // the underlying failure's own words when there is one.
  std::string text = userText(errorCase);
  const platform::Error* cause = this->underlying();
  // diskFull leaves out the cause's words; its factory appends a size sentence instead.
  if (cause && errorCase != Case::diskFull) text += cause->localizedDescription();
  setLocalizedDescription(std::move(text));
}

// The status code is kept only in the payload. The message goes into the log text and also stays
// retrievable through message().
DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  DownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
  error.statusCode_ = statusCode;
  error.message_ = std::move(message);
  return error;
}

// The log text embeds messageOf(underlying), and the same exception_ptr is passed on as the
// underlying error, so the notice can append that error's localized words.
DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
  DownloadError error(Case::downloadFailed,
                      fmt::format("Failed to download {}: {}", path, platform::Error::messageOf(underlying)),
                      underlying);
  error.path_ = std::move(path);
  return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  DownloadError error(Case::modelNotFound, "Model file not found: " + path);
  error.path_ = std::move(path);
  return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  DownloadError error(Case::htmlErrorResponse,
                      fmt::format("HuggingFace returned HTML instead of JSON for {} (rate limit or "
                                  "server issue): {}",
                                  path, snippet));
  error.path_ = std::move(path);
  error.snippet_ = std::move(snippet);
  return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  DownloadError error(Case::invalidArtifact,
                      fmt::format("Downloaded artifact for {} is invalid ({}); refusing to cache it.",
                                  path, reason));
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

DownloadError DownloadError::notAsListed(std::string path, std::string reason) {
  DownloadError error(Case::notAsListed,
                      fmt::format("Downloaded {} is not the file the hub lists ({}); it is not placed.", path, reason));
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

// The window is stored unchanged while the log text shows it through wholeSeconds, so 45.7 prints
// as "45s" but window() returns 45.7.
DownloadError DownloadError::stalled(std::string path, double window) {
  DownloadError error(Case::stalled,
                      fmt::format("Download of {} stalled (no meaningful progress for {}s); "
                                  "cancelled for retry.",
                                  path, wholeSeconds(window)));
  error.path_ = std::move(path);
  error.window_ = window;
  return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  DownloadError error(Case::networkDisabled,
                      fmt::format("TesselAudio offline mode: {} blocked", operation));
  error.operation_ = std::move(operation);
  return error;
}

// The missing names are joined with ", "; an empty vector leaves nothing after the colon.
DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  DownloadError error(Case::modelMissing,
                      fmt::format("TesselAudio offline mode: required models missing for {}: {}",
                                  repo, fmt::join(missing, ", ")));
  error.repo_ = std::move(repo);
  error.missing_ = std::move(missing);
  return error;
}

DownloadError DownloadError::notRunnableHere(std::string repo, std::vector<std::string> bundles) {
  DownloadError error(Case::notRunnableHere,
                      fmt::format("{} is not published in a form this build runs: no model.onnx in {}", repo,
                                  fmt::join(bundles, ", ")));
  error.repo_ = std::move(repo);
  error.missing_ = std::move(bundles);
  return error;
}

DownloadError DownloadError::doesNotOpen(std::string repo, std::string reason, const std::string& note) {
  DownloadError error(Case::doesNotOpen,
                      fmt::format("{} as the hub lists it did not open here: {}; it is fetched again once the hub's "
                                  "listing changes, with another version, or once {} is deleted",
                                  repo, reason, note));
  // The constructor's notice is extended with retryText(note), so the Japanese text names the same
  // file to delete as the log text does.
  error.setLocalizedDescription(error.localizedDescription() + retryText(note));
  error.repo_ = std::move(repo);
  error.reason_ = std::move(reason);
  return error;
}

std::string DownloadError::retryText(const std::string& note) {
  return "配布元のモデルが変わるか、アプリを更新すると、もう一度ダウンロードします。すぐにもう一度試すには " + note +
         " を削除してください。";
}

DownloadError DownloadError::diskFull(std::string repo, std::int64_t neededBytes, std::exception_ptr underlying) {
  DownloadError error(Case::diskFull,
                      fmt::format("Not enough disk space to download {}, which takes {} bytes: {}", repo, neededBytes,
                                  platform::Error::messageOf(underlying)),
                      underlying);
  // The size sentence follows the constructor's notice, which for diskFull holds only the case
  // text. sizeText formats the figure, so 2,500,000,000 bytes reads "2.5 GB".
  error.setLocalizedDescription(error.localizedDescription() +
                                fmt::format("モデルの保存に約 {} の空きが必要です。", sizeText(neededBytes)));
  error.repo_ = std::move(repo);
  error.neededBytes_ = neededBytes;
  return error;
}

// Uses decimal thresholds at 10^9 and 10^6. Examples: 1,234,567,890 gives "1.2 GB", 350,000,000
// gives "350 MB" and 12,000 gives "12 KB". Negative input counts as 0, and anything under 1000
// bytes, 0 included, shows as "1 KB" through the max with 1.0.
std::string DownloadError::sizeText(std::int64_t bytes) {
  constexpr double kUnit = 1000.0;
  const double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
  if (value >= kUnit * kUnit * kUnit) return fmt::format("{:.1f} GB", value / (kUnit * kUnit * kUnit));
  if (value >= kUnit * kUnit) return fmt::format("{:.0f} MB", value / (kUnit * kUnit));
  return fmt::format("{:.0f} KB", std::max(1.0, value / kUnit));
}

// The one case with no payload, so every accessor returns its empty or zero default.
DownloadError DownloadError::invalidResponse() {
  return DownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace tesselaudio
