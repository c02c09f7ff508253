/*
 * Fetches the update feed and release archives over HTTPS and follows redirects by hand so that
 * each hop can be checked. Both fetches start from a checked https address and accept hops only to
 * that first host, up to kMaxRedirects of them. fetchFeed returns the body of the first 200
 * answer. downloadArchive streams the body through FileSink into a ".part" file beside the target,
 * compares the byte count with the item's declared length, and renames the file into place.
 * Failures become UpdateError kinds, while cancellation passes through unchanged.
 */
#include "platform/update/UpdateDownloader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "platform/update/UpdateError.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Only these codes are followed; any other non-200 status fails the fetch.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Checks `address` and, for a hop, that it stays on `host`; returns the parsed address.
Url vetted(const std::string& address, const std::string* host) {
  // With no host, the first address may name any https host. For a hop the host must match
  // exactly, so a redirect to another host or to plain http is refused.
  const auto url = Url::parse(address);
  if (!url || url->scheme() != "https" || url->host().empty()) throw UpdateError::insecureAddress(address);
  if (host != nullptr && url->host() != *host) throw UpdateError::insecureAddress(address);
  return *url;
}

// The failure of a write to the partial file: a full disk says so, with the archive's length.
UpdateError writeFailure(const fs::path& partial, std::int64_t expected, int errnum) {
  const std::string detail = fmt::format("cannot write {}: {}", partial.string(), std::strerror(errnum));
  // Returned rather than thrown, so each caller throws it.
  if (UpdateError::isDiskFull(errnum)) return UpdateError::diskFull(expected, detail);
  return UpdateError::downloadFailed(detail);
}

// Writes the body of a 200 answer to a file, ignoring the bodies of redirects.
class FileSink : public HttpStreamHandler {
 public:
  FileSink(std::FILE* file, const fs::path& path, std::int64_t expected, const UpdateDownloader::Progress& progress)
      : file_(file), path_(path), expected_(expected), progress_(progress) {}

  bool onResponse(const HttpResponse& head) override {
    status_ = head.statusCode;
    return true;
  }
  bool onData(std::string_view chunk) override {
    // Bodies of non-200 answers are dropped, so a redirect's body never reaches the file and
    // received_ counts only the 200 body.
    if (status_ != 200) return true;
    errno = 0;
    // errno is cleared first so that the value passed on comes from this fwrite. The UpdateError
    // thrown here leaves through stream().
    if (std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size()) throw writeFailure(path_, expected_, errno);
    received_ += static_cast<std::int64_t>(chunk.size());
    if (progress_) progress_(received_, expected_);
    return true;
  }
  std::int64_t received() const { return received_; }

 private:
  std::FILE* file_;
  // References: the sink must not outlive downloadArchive's path and progress; as a loop local, it
  // does not.
  const fs::path& path_;
  std::int64_t expected_;
  const UpdateDownloader::Progress& progress_;
  int status_ = 0;
  std::int64_t received_ = 0;
};

}  // namespace

UpdateDownloader::UpdateDownloader(double idleTimeoutSeconds, std::string caBundlePath)
    : idleTimeoutSeconds_(idleTimeoutSeconds), caBundlePath_(std::move(caBundlePath)) {}

std::string UpdateDownloader::fetchFeed(const std::string& feedURL, std::stop_token stop) const {
  const std::string host = vetted(feedURL, nullptr).host();
  std::string address = feedURL;
  // hop runs from 0 to kMaxRedirects, so there is one first request plus kMaxRedirects redirects.
  // Example: with 5, the sixth redirect leaves the loop and fails.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    HttpRequest request;
    request.url = address;
    request.idleTimeout = idleTimeoutSeconds_;
    request.maxResponseBytes = kMaxFeedBytes;
    // Redirects are left to the loop so that each hop passes vetted().
    request.followRedirects = false;
    request.caBundlePath = caBundlePath_;
    HttpResponse response;
    try {
      response = HttpClient::shared().send(request, stop);
    } catch (const CancellationError&) {
      throw;
    } catch (const std::exception& error) {
      throw UpdateError::feedUnreadable(error.what(), std::current_exception());
    }
    // A redirect status without a URL falls through to the non-200 check and fails.
    if (isRedirect(response.statusCode) && !response.redirectURL.empty()) {
      address = vetted(response.redirectURL, &host).text();
      continue;
    }
    if (response.statusCode != 200) {
      throw UpdateError::feedUnreadable(fmt::format("HTTP {} from {}", response.statusCode, address));
    }
    return std::move(response.body);
  }
  throw UpdateError::feedUnreadable(fmt::format("more than {} redirects from {}", kMaxRedirects, feedURL));
}

fs::path UpdateDownloader::archivePath(const UpdateItem& item, const fs::path& folder) {
  return folder / fmt::format("VeltoVoice-{}.tar.gz", item.versionString);
}

fs::path UpdateDownloader::downloadArchive(const UpdateItem& item, const fs::path& folder,
                                           const Progress& progress, std::stop_token stop) const {
  // The address is checked before any folder is created.
  const std::string host = vetted(item.fileURL, nullptr).host();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw UpdateError::downloadFailed(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  const fs::path target = archivePath(item, folder);
  const fs::path partial = fs::path(target.string() + ".part");

  using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;
  auto removePartial = [&] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  std::string address = item.fileURL;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Reopening with "wb" on each hop truncates whatever an earlier hop left.
    File file(std::fopen(partial.c_str(), "wb"), &std::fclose);
    if (!file) throw FileError::fromErrno("open", partial, errno);
    HttpRequest request;
    request.url = address;
    request.idleTimeout = idleTimeoutSeconds_;
    // Caps the body at the declared length.
    request.maxResponseBytes = item.contentLength;
    request.followRedirects = false;
    request.caBundlePath = caBundlePath_;
    FileSink sink(file.get(), partial, item.contentLength, progress);
    HttpResponse head;
    try {
      head = HttpClient::shared().stream(request, sink, stop);
      errno = 0;
      // The flush brings out buffered write errors, such as a full disk, before the length check
      // and the rename.
      if (std::fflush(file.get()) != 0) throw writeFailure(partial, item.contentLength, errno);
    } catch (const CancellationError&) {
      file.reset();
      removePartial();
      throw;
    } catch (const UpdateError&) {
      file.reset();
      removePartial();
      throw;
    } catch (const std::exception& failure) {
      file.reset();
      removePartial();
      throw UpdateError::downloadFailed(failure.what(), std::current_exception());
    }
    // Closed before the rename so that every byte is in the file.
    file.reset();
    if (isRedirect(head.statusCode) && !head.redirectURL.empty()) {
      try {
        address = vetted(head.redirectURL, &host).text();
      } catch (...) {
        removePartial();
        throw;
      }
      continue;
    }
    if (head.statusCode != 200) {
      removePartial();
      throw UpdateError::downloadFailed(fmt::format("HTTP {} from {}", head.statusCode, address));
    }
    // A short or long body both fail. Example: declared 1000 and received 900 gives
    // lengthMismatch(1000, 900).
    if (sink.received() != item.contentLength) {
      removePartial();
      throw UpdateError::lengthMismatch(item.contentLength, sink.received());
    }
    // On POSIX the rename replaces an existing archive of the same version.
    fs::rename(partial, target, error);
    if (error) {
      removePartial();
      throw UpdateError::downloadFailed(fmt::format("cannot rename {}: {}", partial.string(), error.message()));
    }
    return target;
  }
  removePartial();
  throw UpdateError::downloadFailed(fmt::format("more than {} redirects from {}", kMaxRedirects, item.fileURL));
}

}  // namespace platform
