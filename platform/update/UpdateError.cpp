/*
 * Builds every UpdateError case: each factory pairs a code with a fixed Japanese description for
 * the user, an optional second line (failureReason) and a detail that goes to the log only. The
 * two network cases share one retry hint, and lengthMismatch, diskFull and noUpdate format numbers
 * or the version into that second line. isDiskFull decides whether a failed file-system call, or
 * any error wrapped beneath it, means the disk or quota ran out.
 */
#include "platform/update/UpdateError.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/FileError.h"

namespace platform {

namespace {

// The failure reason shared by feedUnreadable and downloadFailed, the two cases a retry after the
// network recovers can cure.
const char* const kTryAgain = "ネットワークの接続を確かめてから、もう一度「アップデートを確認」を選んでください。";

// A size for the user in decimal units, one decimal place from a megabyte on.
std::string readableSize(std::int64_t bytes) {
  // Rounds up to whole kilobytes and never shows 0: 0 bytes gives "1 KB", 1500 gives (1500 + 999)
  // / 1000 = "2 KB".
  if (bytes < 1000 * 1000) return fmt::format("{} KB", std::max<std::int64_t>(1, (bytes + 999) / 1000));
  // From one million bytes on, one decimal place: 2,500,000 bytes gives "2.5 MB"; the 1000LL keeps
  // the bound from overflowing int.
  if (bytes < 1000LL * 1000 * 1000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

}  // namespace

// The code goes into the Error base as a plain int in domain kDomain, the detail goes to
// LogDetail, and the failure reason is kept apart so the user sees it as a separate line.
UpdateError::UpdateError(Code code, std::string description, std::string failureReason, std::string detail,
                         std::exception_ptr underlying)
    : Error("UpdateError", kDomain, static_cast<int>(code), std::move(description), std::nullopt,
            std::move(underlying)),
      LogDetail(std::move(detail)),
      failureReason_(std::move(failureReason)) {}

UpdateError UpdateError::invalidInformation(const std::string& detail) {
  return {Code::invalidInformation, "更新先の設定が正しくありません。", "", detail};
}

UpdateError UpdateError::insecureAddress(const std::string& address) {
  return {Code::insecureAddress, "安全でない更新先には接続しません。", "", address};
}

UpdateError UpdateError::feedUnreadable(const std::string& detail, std::exception_ptr underlying) {
  return {Code::feedUnreadable, "更新情報を取得できませんでした。", kTryAgain, detail, std::move(underlying)};
}

UpdateError UpdateError::feedInvalid(const std::string& detail) {
  return {Code::feedInvalid, "更新情報を読み取れませんでした。", "", detail};
}

UpdateError UpdateError::downloadFailed(const std::string& detail, std::exception_ptr underlying) {
  return {Code::downloadFailed, "更新ファイルをダウンロードできませんでした。", kTryAgain, detail,
          std::move(underlying)};
}

// Both byte counts go into the user-facing reason and the log detail is left empty.
UpdateError UpdateError::lengthMismatch(long long expected, long long actual) {
  return {Code::lengthMismatch, "更新ファイルの大きさが正しくありません。",
          fmt::format("{} バイトのはずが {} バイトでした。", expected, actual), ""};
}

UpdateError UpdateError::signatureInvalid(const std::string& detail) {
  return {Code::signatureInvalid, "更新ファイルの署名を確認できませんでした。", "", detail};
}

UpdateError UpdateError::archiveInvalid(const std::string& detail) {
  return {Code::archiveInvalid, "更新ファイルの中身が正しくありません。", "", detail};
}

UpdateError UpdateError::archiveUnsafe(const std::string& entry) {
  return {Code::archiveUnsafe, "更新ファイルに安全でない項目があります。", "", entry};
}

UpdateError UpdateError::notUserLocal(const std::string& detail) {
  return {Code::notUserLocal, "このインストールは自動では更新できません。",
          "ホームフォルダにインストールした VELTO VOICE だけが自分で更新できます。", detail};
}

UpdateError UpdateError::installationFailed(const std::string& detail, std::exception_ptr underlying) {
  return {Code::installationFailed, "更新をインストールできませんでした。今のバージョンはそのまま使えます。", "",
          detail, std::move(underlying)};
}

// `neededBytes` is shown through readableSize, so 3,000,000,000 reads "3.0 GB".
UpdateError UpdateError::diskFull(std::int64_t neededBytes, const std::string& detail, std::exception_ptr underlying) {
  return {Code::diskFull, "ディスクの空き容量が足りないため、更新を続けられませんでした。",
          fmt::format("更新には約 {} の空き容量が必要です。空きを増やしてから、もう一度「アップデートを確認」を選んでください。",
                      readableSize(neededBytes)),
          detail, std::move(underlying)};
}

UpdateError UpdateError::installationInterrupted(const std::string& detail, std::exception_ptr underlying) {
  return {Code::installationInterrupted, "更新のインストールを最後まで終えられませんでした。",
          "VELTO VOICE を次に起動したときに、残りを終えます。", detail, std::move(underlying)};
}

// Code 1001 marks an up-to-date program, so callers can tell it from a failed check.
UpdateError UpdateError::noUpdate(const std::string& displayVersion) {
  return {Code::noUpdate, "最新版を使用しています。",
          fmt::format("VELTO VOICE {} が最新のバージョンです。", displayVersion), ""};
}

// EDQUOT counts too, so a full user quota is reported like a full disk.
bool UpdateError::isDiskFull(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

bool UpdateError::isDiskFull(const Error& error) {
  // Walks the chain of wrapped errors; only errors in the POSIX domain are tested, so a code of 28
  // from another domain is never taken for ENOSPC.
  for (const Error* at = &error; at != nullptr; at = at->underlying()) {
    if (at->domain() == FileError::kPosixDomain && isDiskFull(at->code())) return true;
  }
  return false;
}

}  // namespace platform
