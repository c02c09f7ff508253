#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/sys/Error.h"

namespace tesselaudio {

// The error of model delivery, thrown on the road from the model hub to the local cache and let
// through by every model loader. One factory per case; code() is the case's position (rateLimited
// 0 ... invalidResponse 8), and the description is the case's fixed English text (for the log); the
// localized description is a short Japanese text. Values.
class DownloadError : public platform::Error {
 public:
  static constexpr const char* kDomain = "TesselAudio.DownloadError";

  enum class Case {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse,
    notRunnableHere,
    doesNotOpen,
    diskFull,
    notAsListed,
  };

  // "Hugging Face rate limit encountered: <message>" (the status is not printed).
  static DownloadError rateLimited(int statusCode, std::string message);
  // "Failed to download <path>: <underlying's description>"; `underlying` is kept unchanged.
  static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  static DownloadError modelNotFound(std::string path);
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  static DownloadError invalidArtifact(std::string path, std::string reason);
  // The window is printed in whole seconds, truncated toward zero.
  static DownloadError stalled(std::string path, double window);
  static DownloadError networkDisabled(std::string operation);
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  static DownloadError invalidResponse();
  // The hub's listing of `repo` holds no model.onnx in `bundles`: this build could not run the set,
  // so none of it is fetched. "<repo> is not published in a form this build runs: no model.onnx in
  // <bundles, joined with ", ">".
  static DownloadError notRunnableHere(std::string repo, std::vector<std::string> bundles);
  // The set the hub lists for `repo` was fetched before and this version's runtime refused its
  // content, and the listing has not changed since: it is not fetched again. "<repo> as the hub
  // lists it did not open here: <reason>; it is fetched again once the hub's listing changes, with
  // another version, or once <note> is deleted". `reason` is kept; the localized description says
  // the same three ways to try again.
  static DownloadError doesNotOpen(std::string repo, std::string reason, const std::string& note);

  // Fetching the set `repo` filled the disk (`underlying` says where); the whole set takes
  // `neededBytes`. "Not enough disk space to download <repo>, which takes <neededBytes> bytes: <underlying>".
  // The localized description says the disk is full and how much the set takes.
  static DownloadError diskFull(std::string repo, std::int64_t neededBytes, std::exception_ptr underlying);

  // The bytes fetched for `path` are not the file the hub's listing named (`reason`: another size
  // or content id): the hub published another export meanwhile, or something on the way changed
  // them. "Downloaded <path> is not the file the hub lists (<reason>); it is not placed." Not
  // retried under the same listing.
  static DownloadError notAsListed(std::string path, std::string reason);

  // How a set remembered as refused is tried again, `note` being its does-not-open note (Japanese).
  static std::string retryText(const std::string& note);

  // A size for a person: "1.2 GB", "350 MB", "12 KB" (decimal units, at least "1 KB").
  static std::string sizeText(std::int64_t bytes);

  Case errorCase() const { return static_cast<Case>(code()); }

  // The payload; each is empty (or 0) for the cases that do not carry it.
  int statusCode() const { return statusCode_; }
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  const std::string& snippet() const { return snippet_; }
  const std::string& reason() const { return reason_; }
  double window() const { return window_; }
  const std::string& operation() const { return operation_; }
  const std::string& repo() const { return repo_; }
  // modelMissing's names, notRunnableHere's bundles.
  const std::vector<std::string>& missing() const { return missing_; }
  // diskFull's size of the whole set.
  std::int64_t neededBytes() const { return neededBytes_; }

 private:
  DownloadError(Case errorCase, std::string description, std::exception_ptr underlying = nullptr);

  int statusCode_ = 0;
  std::string message_;
  std::string path_;
  std::string snippet_;
  std::string reason_;
  double window_ = 0;
  std::string operation_;
  std::string repo_;
  std::vector<std::string> missing_;
  std::int64_t neededBytes_ = 0;
};

}  // namespace tesselaudio
