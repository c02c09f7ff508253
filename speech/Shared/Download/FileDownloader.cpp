/*
 * Fetches hub files with retries, either streamed to disk or, for small bodies, into memory.
 * download() builds a DownloadJob and runs its attempt() under RetryPolicy::withRetry. Each
 * attempt's prepare() reads the partial file and its ".etag" sidecar to choose between a fresh
 * start, a Range/If-Range resume or accepting an already finished file. StreamingDownload then
 * writes the body while a watchdog tick on a shared serial queue cancels transfers that stall.
 * judge() turns the status into a DownloadError and validates the file. The partial file and its
 * sidecar are the only state carried from one attempt to the next. fetchData applies the same
 * status and HTML checks to an in-memory body.
 */
#include "speech/Shared/Download/FileDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/net/HttpStatusError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/RepeatingTimer.h"
#include "platform/sys/SerialQueue.h"
#include "platform/sys/Uuid.h"
#include "platform/net/TransportError.h"
#include "platform/text/Whitespace.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/RetryPolicy.h"

namespace tesselaudio::FileDownloader {

namespace fs = std::filesystem;

namespace {

// Timeout in seconds for fetchData's request, passed to HFClient::authorizedRequest.
constexpr double kFetchTimeoutSeconds = 1800;
// Only this many leading bytes of a downloaded file are read to sniff for HTML.
constexpr std::size_t kSniffBytes = 512;

// Every transfer's stall timer runs here; made once and never destroyed, so that ticks still
// queued at exit find it.
platform::SerialQueue& watchdogQueue() {
  // Allocated on the heap and never deleted, so no static destructor runs at exit.
  static auto* queue = new platform::SerialQueue("tessel-audio.download.stall-watchdog");
  return *queue;
}

// The sidecar holding the resume validator, e.g. "/tmp/x.partial" gets "/tmp/x.partial.etag".
fs::path validatorPathOf(const fs::path& partial) { return fs::path(partial.string() + ".etag"); }

void removeIgnoringErrors(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Removing both files makes the next prepare() start from byte 0 with no stale validator.
void clearPartialDownload(const fs::path& partial) {
  removeIgnoringErrors(partial);
  removeIgnoringErrors(validatorPathOf(partial));
}

// Returns 0 when stat fails, so a missing partial file and an empty one look the same to
// prepare().
std::int64_t fileSize(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

// Lowercases ASCII letters only, without regard to locale, so a Content-Type such as "Text/HTML"
// still matches "text/html".
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse: "12x" and "" both give nullopt.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The first byte of a "bytes N-M/L" Content-Range.
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  const auto dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  return decimal(std::string_view(value).substr(6, dash - 6));
}

std::optional<std::string> resumeValidator(const platform::HttpResponse& response) {
  // A weak ETag ("W/…") cannot serve as an If-Range validator, so Last-Modified is used instead.
  // The result is nullopt when neither header exists.
  if (auto etag = response.headers.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
  return response.headers.value("Last-Modified");
}

// Throws DownloadError::invalidArtifact when the file is no acceptable artifact.
void validateDownloadedArtifact(const fs::path& file, const platform::HttpResponse* response,
                                const std::string& path, std::int64_t expectedSize) {
  // The checks run in this order: HTML Content-Type, a missing or empty file, HTML at the start of
  // the body, and finally a size mismatch. The size check runs only when expectedSize is positive;
  // callers pass -1 when a content id exists, leaving size to checkAsListed.
  if (response != nullptr) {
    if (auto type = response->headers.value("Content-Type")) {
      const std::string value = lowered(*type);
      if (value.find("text/html") != std::string::npos) {
        throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + value);
      }
    }
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || info.st_size == 0) {
    throw DownloadError::invalidArtifact(path, "empty file");
  }
  const auto size = static_cast<std::int64_t>(info.st_size);
  // When the file cannot be opened, the HTML sniff is skipped without error.
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char head[kSniffBytes];
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got > 0 && HFClient::looksLikeHTML(std::string_view(head, static_cast<std::size_t>(got)))) {
      throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
  }
  if (expectedSize > 0 && expectedSize != size) {
    throw DownloadError::invalidArtifact(
        path, fmt::format("size mismatch (expected {} bytes, got {})", expectedSize, size));
  }
}

// Throws DownloadError::notAsListed when the whole file at `file` is not the listed one. Fetching
// it again under the same listing brings the same bytes, so this is not retried.
void checkAsListed(const fs::path& file, const std::string& path, std::int64_t expectedSize,
                   const std::optional<RemoteFile::ContentID>& contentID) {
  // Without a content id there is nothing listed to compare against, so any file passes.
  if (!contentID) return;
  const std::int64_t size = fileSize(file);
  if (expectedSize >= 0 && size != expectedSize) {
    throw DownloadError::notAsListed(path, fmt::format("{} bytes where the listing says {}", size, expectedSize));
  }
  // The content comparison itself is left to ModelCache::hasMatchingContent, after the cheaper
  // size check.
  if (!ModelCache::hasMatchingContent(RemoteFile{path, expectedSize, contentID}, file)) {
    throw DownloadError::notAsListed(path, "its content is not the listed " + contentID->text);
  }
}

// One attempt's transfer state, shared by the transfer (calling thread), the stall timer (the
// watchdog queue) and the caller's cancellation (any thread); all meet under mutex_. Nothing is
// called out with the lock held.
class StreamingDownload : public platform::HttpStreamHandler,
                          public std::enable_shared_from_this<StreamingDownload> {
 public:
  // resumeOffset is the byte the server was asked to start from. A 206 answer must begin exactly
  // there, and it becomes the progress base.
  StreamingDownload(fs::path destination, std::int64_t resumeOffset, std::string path,
                    std::int64_t minStallBytes, double stallWindow, ByteProgressCallback onProgress)
      : destination_(std::move(destination)),
        resumeOffset_(resumeOffset),
        path_(std::move(path)),
        minStallBytes_(minStallBytes),
        stallWindow_(stallWindow),
        onProgress_(std::move(onProgress)) {}

  // Closes the file if complete() never ran, for example when attach() threw.
  ~StreamingDownload() override { closeFile(); }

  // Runs `request` and returns the response once the body is on disk.
  platform::HttpResponse run(const platform::HttpClient& client, const platform::HttpRequest& request,
                             const std::stop_token& callerStop) {
    // A stop from the caller sets cancelled_ and is forwarded to taskStop_, the token
    // client.stream watches. The stall watchdog requests that same token. If callerStop is already
    // stopped, the callback runs at construction, and attach() then throws.
    std::stop_callback onCallerStop(callerStop, [this] {
      {
        std::scoped_lock lock(mutex_);
        cancelled_ = true;
      }
      taskStop_.request_stop();
    });
    attach();
    platform::HttpResponse head;
    std::exception_ptr transportError;
    // The transport exception is held rather than thrown, so complete() can first cancel the
    // watchdog and let a stall, a write error or a bad range take precedence.
    try {
      head = client.stream(request, *this, taskStop_.get_token());
    } catch (...) {
      transportError = std::current_exception();
    }
    return complete(std::move(head), transportError);
  }

  bool onResponse(const platform::HttpResponse& head) override {
    // A head without a positive status writes nothing; complete() later reports it as
    // invalidResponse.
    if (head.statusCode <= 0) return false;
    handleValidatorFile(head);
    // Non-2xx answers return true without opening a file, so their body passes through onData
    // unwritten (fd_ < 0) and judge() maps the status.
    if (head.statusCode < 200 || head.statusCode > 299) return true;  // the status travels with the completion
    if (head.statusCode == 206) {
      const auto start = contentRangeStart(head.headers.value("Content-Range").value_or(""));
      // Example: a resume from byte 1000 answered with "bytes 0-4999/5000" gives start 0. A
      // missing header gives nullopt. Both differ from 1000 and are recorded as a bad range.
      if (start != resumeOffset_) {
        // Appending another range than asked for would corrupt the file.
        std::scoped_lock lock(mutex_);
        badRange_ = head.headers.value("Content-Range").value_or("none");
        return false;
      }
    }
    return openPartialFile(head);
  }

  // Writes under the lock but reports progress after releasing it. `written` includes the resume
  // base, so a resume from 1000 followed by a 500-byte chunk reports 1500.
  bool onData(std::string_view chunk) override {
    std::int64_t written = 0;
    std::int64_t total = 0;
    {
      std::scoped_lock lock(mutex_);
      if (fd_ < 0 || writeError_) return true;  // an error status's body is let through unwritten
      if (!writeAll(chunk)) {
        // errno is read right after the failed write, before anything else can overwrite it.
        writeError_ = std::make_exception_ptr(platform::FileError::fromErrno("write", destination_, errno));
        cancelled_ = true;
        return false;
      }
      bytesWritten_ += static_cast<std::int64_t>(chunk.size());
      written = bytesWritten_;
      total = expectedTotal_;
    }
    if (onProgress_) onProgress_(written, total);
    return true;
  }

  std::optional<std::string> badRange() const {
    std::scoped_lock lock(mutex_);
    return badRange_;
  }

 private:
  // Throws CancellationError if the caller stopped before the transfer began. The timer is created
  // outside the lock, and if complete() has already set finished_ it is cancelled instead of kept.
  // Ticks hold only a weak_ptr, so a tick queued after the transfer is freed does nothing;
  // weak_from_this needs the object to be owned by a shared_ptr, as attempt() does.
  void attach() {
    {
      std::scoped_lock lock(mutex_);
      if (cancelled_) {
        finished_ = true;
        throw platform::CancellationError(std::make_exception_ptr(platform::TransportError(
            platform::TransportError::Code::cancelled, path_, "stopped before the transfer began")));
      }
    }
    // The watchdog is off when minStallBytes is below 1 or the window is not positive (NaN
    // included).
    if (minStallBytes_ < 1 || !(stallWindow_ > 0)) return;
    std::weak_ptr<StreamingDownload> weak = weak_from_this();
    auto timer = std::make_unique<platform::RepeatingTimer>(
        watchdogQueue(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(stallWindow_)),
        [weak] {
          if (auto self = weak.lock()) self->checkStall();
        });
    std::scoped_lock lock(mutex_);
    if (finished_) {
      timer->cancel();
    } else {
      watchdog_ = std::move(timer);
      started_ = true;
    }
  }

  // Each tick measures bytes written since the previous tick. With minStallBytes 1,000,000 and a
  // 30 s window, 400,000 bytes in one window marks the transfer stalled and stops it. Later ticks
  // return at once because stalled_ is set.
  void checkStall() {
    {
      std::scoped_lock lock(mutex_);
      if (finished_ || stalled_ || !started_) return;
      const std::int64_t delta = bytesWritten_ - bytesAtWindowStart_;
      bytesAtWindowStart_ = bytesWritten_;
      if (delta >= minStallBytes_) return;
      stalled_ = true;
    }
    FileDownloader::logger().warning(fmt::format("Download of {} stalled (<{} bytes in {}s); cancelling for retry.",
                                                 path_, minStallBytes_, static_cast<long long>(stallWindow_)));
    taskStop_.request_stop();
  }

  // Precedence is stall, then write error, then bad range, then transport error. A stall or a
  // failed write is checked first because the stop it caused surfaces from stream as a transport
  // error. The timer is cancelled only after the lock is released.
  platform::HttpResponse complete(platform::HttpResponse head, const std::exception_ptr& transportError) {
    std::unique_ptr<platform::RepeatingTimer> watchdog;
    bool stalled = false;
    std::exception_ptr writeError;
    {
      std::scoped_lock lock(mutex_);
      watchdog = std::move(watchdog_);
      finished_ = true;
      closeFile();
      stalled = stalled_;
      writeError = writeError_;
    }
    if (watchdog) watchdog->cancel();
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (writeError) std::rethrow_exception(writeError);
    if (badRange()) throw DownloadError::invalidArtifact(
        path_, fmt::format("server answered a resume from byte {} with Content-Range {}", resumeOffset_, *badRange()));
    if (transportError) std::rethrow_exception(transportError);
    if (head.statusCode <= 0) throw DownloadError::invalidResponse();
    return head;
  }

  void handleValidatorFile(const platform::HttpResponse& head) {
    // Only a full 2xx body replaces the validator; a 206 keeps the one that was used to resume.
    if (head.statusCode == 206 || head.statusCode < 200 || head.statusCode > 299) return;
    const fs::path validatorPath = validatorPathOf(destination_);
    if (auto validator = resumeValidator(head)) {
      try {
        platform::writeFileAtomically(validatorPath, *validator);
      } catch (const std::exception&) {
        // Without the validator the next attempt starts from 0; nothing else is lost.
      }
    } else {
      // A full body without any validator leaves no sidecar, so the next prepare() discards the
      // partial file instead of resuming it.
      removeIgnoringErrors(validatorPath);
    }
  }

  bool openPartialFile(const platform::HttpResponse& head) {
    const bool appending = head.statusCode == 206;
    // A 206 appends at the current end of the file; any other 2xx truncates it to start over.
    const int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const char* failed = fd < 0 ? "open" : nullptr;
    if (fd >= 0 && appending && ::lseek(fd, 0, SEEK_END) < 0) failed = "seek";
    if (fd >= 0 && !appending && ::ftruncate(fd, 0) != 0) failed = "truncate";
    if (failed != nullptr) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      std::scoped_lock lock(mutex_);
      writeError_ = std::make_exception_ptr(platform::FileError::fromErrno(failed, destination_, error));
      cancelled_ = true;
      return false;
    }
    const std::int64_t base = appending ? resumeOffset_ : 0;
    std::int64_t total = -1;
    const auto range = head.headers.value("Content-Range");
    const auto slash = range ? range->rfind('/') : std::string::npos;
    if (auto fromRange = slash != std::string::npos ? decimal(std::string_view(*range).substr(slash + 1)) : std::nullopt) {
      total = *fromRange;
    } else if (head.expectedContentLength >= 0) {
      total = base + head.expectedContentLength;
    }
    std::scoped_lock lock(mutex_);
    fd_ = fd;
    bytesWritten_ = base;
    expectedTotal_ = total;
    return true;
  }

  // REQUIRES: mutex_ held.
  bool writeAll(std::string_view chunk) {
    // Loops over partial writes and retries EINTR; a write of 0 bytes counts as failure.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // REQUIRES: mutex_ held, or no other thread left.
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Constant after construction.
  const fs::path destination_;
  const std::int64_t resumeOffset_;
  const std::string path_;
  const std::int64_t minStallBytes_;
  const double stallWindow_;
  const ByteProgressCallback onProgress_;
  // Requested by the caller's stop or by the stall watchdog; client.stream observes only this
  // token.
  std::stop_source taskStop_;  // thread-safe itself

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  int fd_ = -1;
  std::int64_t bytesWritten_ = 0;
  std::int64_t expectedTotal_ = -1;
  std::exception_ptr writeError_;
  bool finished_ = false;
  // Set once the watchdog is installed; checkStall ignores ticks until then.
  bool started_ = false;
  std::unique_ptr<platform::RepeatingTimer> watchdog_;
  // Byte count at the previous tick, the baseline for the next stall check.
  std::int64_t bytesAtWindowStart_ = 0;
  bool stalled_ = false;
  bool cancelled_ = false;
  std::optional<std::string> badRange_;
};

// Holds references only, valid while download()'s frame runs withRetry; every attempt shares them.
struct DownloadJob {
  const platform::HttpRequest& request;
  const std::string& path;
  std::int64_t expectedSize;
  const std::optional<RemoteFile::ContentID>& contentID;
  const fs::path& partial;
  const ByteProgressCallback& onProgress;
  const DownloadConfig& config;
  const platform::HttpClient& client;
  const std::stop_token& stop;

  // Where an attempt starts: a resume offset, or the finished file when the partial one is whole.
  struct Start {
    std::int64_t resumeOffset = 0;
    std::string validator;
    bool complete = false;
  };

  // With no readable sidecar, a non-empty partial is cleared and the transfer starts from 0. An
  // empty partial also starts from 0, and an empty validator clears both files. A partial shorter
  // than expectedSize, or any partial when the size is unknown (below 1), resumes from its length.
  // Otherwise the file is validated as finished. Example: with expectedSize 5000, a 3000-byte
  // partial resumes from 3000, while a 5000-byte one that passes returns complete with no request.
  Start prepare(int attempt) const {
    const std::int64_t size = fileSize(partial);
    std::optional<std::string> validator;
    try {
      validator = platform::text::trimWhitespaceAndNewlines(platform::readFile(validatorPathOf(partial)));
    } catch (const std::exception&) {
    }
    if (!validator) {
      if (size >= 1) clearPartialDownload(partial);
      return {};
    }
    if (size == 0) return {};
    if (validator->empty()) {
      clearPartialDownload(partial);
      return {};
    }
    if (expectedSize < 1 || size < expectedSize) {
      FileDownloader::logger().info(fmt::format("Resuming {} from byte {} (attempt {})", path, size, attempt));
      return {size, *validator, false};
    }
    try {
      validateDownloadedArtifact(partial, nullptr, path, contentID ? -1 : expectedSize);
      checkAsListed(partial, path, expectedSize, contentID);
      removeIgnoringErrors(validatorPathOf(partial));
      return {0, {}, true};
    } catch (const DownloadError&) {
      // Bytes kept from another export start again.
      clearPartialDownload(partial);
      return {};
    }
  }

  fs::path attempt(int number) const {
    // Offline mode is checked on each attempt, so it also stops retries.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(fmt::format("download({})", path));
    const Start start = prepare(number);
    // A partial already accepted by prepare() is returned without any network request.
    if (start.complete) return partial;
    platform::HttpRequest attemptRequest = request;
    if (start.resumeOffset > 0) {
      attemptRequest.headers.set("Range", fmt::format("bytes={}-", start.resumeOffset));
      // If the validator no longer matches, the server sends the whole file as 200, which
      // openPartialFile truncates and rewrites.
      attemptRequest.headers.set("If-Range", start.validator);
    }
    auto transfer = std::make_shared<StreamingDownload>(partial, start.resumeOffset, path, config.minStallBytes,
                                                        config.stallWindow, onProgress);
    platform::HttpResponse response;
    try {
      response = transfer->run(client, attemptRequest, stop);
    } catch (const DownloadError& error) {
      // From run(), invalidArtifact means a bad Content-Range, so the partial is cleared for the
      // next attempt to start fresh.
      if (error.errorCase() == DownloadError::Case::invalidArtifact) clearPartialDownload(partial);
      throw;
    }
    return judge(response);
  }

  fs::path judge(const platform::HttpResponse& response) const {
    const int status = response.statusCode;
    // 429 and 503 become rateLimited, wrapped in RetryAfterHint when HFClient::retryAfter reads a
    // delay from the response.
    if (status == 429 || status == 503) {
      auto limited = DownloadError::rateLimited(status, fmt::format("Rate limited while downloading {} (HTTP {})", path, status));
      if (auto delay = HFClient::retryAfter(response)) {
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(limited), *delay);
      }
      throw limited;
    }
    if (status == 416) {
      // The server refused the stored resume range, so both files are dropped before reporting.
      clearPartialDownload(partial);
      throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299) {
      throw DownloadError::downloadFailed(path, std::make_exception_ptr(platform::HttpStatusError(status)));
    }
    try {
      // Checked against its listing entry, a file of another size is another export.
      validateDownloadedArtifact(partial, &response, path, contentID ? -1 : expectedSize);
      checkAsListed(partial, path, expectedSize, contentID);
    } catch (const DownloadError&) {
      clearPartialDownload(partial);
      throw;
    }
    // The validator is no longer needed once the file is accepted.
    removeIgnoringErrors(validatorPathOf(partial));
    return partial;
  }
};

}  // namespace

const AppLogger& logger() {
  // Built once on first use and shared by every call.
  static const AppLogger instance("DownloadUtils");
  return instance;
}

fs::path download(const platform::HttpRequest& request, const std::string& path, std::int64_t expectedSize,
                  const std::optional<RemoteFile::ContentID>& contentID, const std::optional<fs::path>& partialFileURL, const ByteProgressCallback& onProgress,
                  int maxAttempts, double minBackoff, const DownloadConfig& config,
                  const platform::HttpClient* client, std::stop_token stop) {
  // Without a caller-given path, each download() call gets a new random name in the temp
  // directory, so only retries within the call can resume it.
  const fs::path partial =
      partialFileURL ? *partialFileURL : fs::temp_directory_path() / (platform::Uuid::random().toString() + ".partial");
  const DownloadJob job{request, path, expectedSize, contentID, partial, onProgress, config,
                        client != nullptr ? *client : HFClient::session(), stop};
  // Every attempt reuses `partial`, which lets a failed attempt's bytes be resumed by the next
  // one.
  return RetryPolicy::withRetry<fs::path>(
      path, maxAttempts, minBackoff, logger(), [&](int attempt) { return job.attempt(attempt); }, stop);
}

std::string fetchData(const platform::Url& url, const std::string& description, int maxAttempts, double minBackoff,
                      const platform::HttpClient* client, std::stop_token stop) {
  // Runs once before the request is built and again on every attempt.
  const auto offlineCheck = [&] {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(fmt::format("fetchFile({})", description));
  };
  offlineCheck();
  const platform::HttpClient& session = client != nullptr ? *client : HFClient::session();
  const platform::HttpRequest request = HFClient::authorizedRequest(url, kFetchTimeoutSeconds);
  return RetryPolicy::withRetry<std::string>(
      description, maxAttempts, minBackoff, logger(),
      [&](int) {
        offlineCheck();
        platform::HttpResponse response = session.send(request, stop);
        const int status = response.statusCode;
        // A non-positive status means no usable HTTP answer arrived.
        if (status <= 0) throw DownloadError::invalidResponse();
        if (status == 429 || status == 503) {
          auto limited = DownloadError::rateLimited(
              status, fmt::format("Rate limited while fetching {} (HTTP {})", description, status));
          if (auto delay = HFClient::retryAfter(response)) {
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(limited), *delay);
          }
          throw limited;
        }
        if (status < 200 || status > 299) {
          throw DownloadError::downloadFailed(description, std::make_exception_ptr(platform::HttpStatusError(status)));
        }
        // Applies the same HTML checks as validateDownloadedArtifact, but to the in-memory body;
        // there is no size check.
        if (auto type = response.headers.value("Content-Type")) {
          const std::string value = lowered(*type);
          if (value.find("text/html") != std::string::npos) {
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + value);
          }
        }
        if (response.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(response.body)) {
          throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        }
        return std::move(response.body);
      },
      stop);
}

}  // namespace tesselaudio::FileDownloader
