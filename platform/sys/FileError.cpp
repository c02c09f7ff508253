/*
 * Turns failed file operations into FileError values. fromErrno joins a Japanese sentence for the
 * operation with an optional sentence for the errno value, and keeps errno as the code along with
 * the path. cocoa keeps a caller's code and description under the Cocoa domain. Operations are
 * matched as English words, so an unknown word falls back to the general sentence at the end.
 */
#include "platform/sys/FileError.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

// What could not be done, in the words of a Japanese desktop's file layer.
std::string_view operationText(std::string_view operation) {
  if (operation == "open") return "ファイルを開けませんでした。";
  if (operation == "create") return "ファイルを作成できませんでした。";
  if (operation == "list") return "フォルダの内容を読み込めませんでした。";
  // Any operation containing "folder" or "directory" gets the folder-creation sentence. It is
  // checked after open, create and list, so "create directory" lands here.
  if (operation.find("folder") != std::string_view::npos ||
      operation.find("directory") != std::string_view::npos) {
    return "フォルダを作成できませんでした。";
  }
  // Read-side operations share the could-not-read sentence.
  if (operation == "read" || operation == "seek" || operation == "seek in" || operation == "inspect" ||
      operation == "read attributes of" || operation == "resolve") {
    return "ファイルを読み込めませんでした。";
  }
  if (operation == "write" || operation == "sync" || operation == "close" || operation == "replace") {
    return "ファイルを書き込めませんでした。";
  }
  if (operation == "remove") return "削除できませんでした。";
  if (operation == "rename" || operation == "move") return "移動できませんでした。";
  if (operation == "copy") return "コピーできませんでした。";
  if (operation == "launch" || operation == "open a pipe for") return "プログラムを起動できませんでした。";
  return "ファイルを扱えませんでした。";
}

// Why, for the errors a user can do something about; nothing for the rest.
std::string_view reasonText(int errnum) {
  // Errno values not listed give an empty reason, so the description is the operation sentence
  // alone.
  switch (errnum) {
    case ENOENT: return "ファイルまたはフォルダが見つかりません。";
    case EACCES:
    case EPERM: return "アクセス権がありません。";
    case ENOSPC:
    case EDQUOT: return "ディスクの空き容量が足りません。";
    case EFBIG: return "ファイルが大きすぎます。";
    case EROFS: return "読み出し専用の場所です。";
    case EEXIST: return "同じ名前の項目がすでにあります。";
    case ENOTDIR: return "パスの途中にフォルダではない項目があります。";
    case EISDIR: return "ファイルではなくフォルダです。";
    case ENOTEMPTY: return "フォルダが空ではありません。";
    case ENAMETOOLONG: return "名前が長すぎます。";
    case EMFILE:
    case ENFILE: return "開いているファイルが多すぎます。";
    case EIO: return "読み書きの途中でエラーが起きました。";
    default: return {};
  }
}

}  // namespace

FileError::FileError(const char* domain, int code, std::string description, std::filesystem::path path)
    : Error("FileError", domain, code, std::move(description), std::move(path), nullptr) {}

FileError FileError::fromErrno(const std::string& operation, const std::filesystem::path& path,
                               int errnum) {
  // For example, "open" with ENOENT gives the open sentence followed by the not-found sentence;
  // with EINTR, only the open sentence.
  return FileError(kPosixDomain, errnum, fmt::format("{}{}", operationText(operation), reasonText(errnum)), path);
}

// Empty for errno values that have no user-facing reason.
std::string FileError::reason(int errnum) { return std::string(reasonText(errnum)); }

FileError FileError::cocoa(int code, const std::filesystem::path& path, std::string description) {
  return FileError(kCocoaDomain, code, std::move(description), path);
}

}  // namespace platform
