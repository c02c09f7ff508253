/*
 * Exercises FileDownloader::download and FileDownloader::fetchData against an in-process hub fake.
 * Each test checks some of the following: the bytes left in the partial file, its validator side
 * file, the requests the hub recorded, progress reports and logged warnings. The fixture serves
 * one 1000-byte file and points the registry at the hub. Tests script failures with
 * failNextRequest, or seed partial and validator files on disk, before calling the downloader.
 * Failures are judged by DownloadError's case, reason, message or underlying error, and
 * cancellation through a stop token and RetryPolicy::isCancellation. The last test runs without
 * the fixture and routes a fetch through a loopback proxy.
 */
#include "speech/Shared/Download/FileDownloader.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/TransportError.h"
#include "platform/sys/FileIO.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HubFake;
using Fault = HubFake::Fault;

constexpr const char* kRepo = "org/model";
// The same path appears inside expected request targets, operation names and warning texts below,
// so changing it means changing those strings too.
constexpr const char* kPath = "Enc.mlmodelc/weights/weight.bin";
// Upper bound on waiting for a background download, so a stop that is never honoured fails the
// test instead of hanging the run.
constexpr auto kHangGuard = 20s;

// A repeating alphabet lets any offset be checked by substring. For example, content(30) is
// "abc…z" followed by "abcd", so a resume that appends at the wrong offset shows up as a mismatch.
std::string content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Quoted tag made from the first 16 hex characters of the content's SHA-256.
// StaleValidatorRewritesFromZero shows the hub's stored validator equals this value, so tests seed
// it as a matching validator.
std::string strongETag(const std::string& bytes) { return "\"" + HubFake::sha256(bytes).substr(0, 16) + "\""; }

// A hub fake serving one 1000-byte file, the registry pointed at it, and a partial file in a
// fresh folder. Stall windows and back-offs are short so that tests run in milliseconds.
class FileDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::setBaseURL(hub_.baseURL());
    hub_.putFile(kRepo, "main", {kPath, bytes_, true});
    config_.minStallBytes = 0;  // watchdog off unless a test turns it on
    // Only takes effect in tests that also raise minStallBytes, since a zero byte threshold keeps
    // the watchdog off.
    config_.stallWindow = 0.2;
  }

  fs::path partial() const { return folder_ / "weight.bin.partial"; }
  // The validator lives beside the partial with an extra ".etag" suffix; tests check its presence
  // to see whether resume state was kept or discarded.
  fs::path validator() const { return folder_ / "weight.bin.partial.etag"; }

  // Downloads into partial(), or into the downloader's own choice when `ownLocation`.
  fs::path download(int maxAttempts = 1, std::int64_t expectedSize = 1000, std::stop_token stop = {},
                    bool ownLocation = false) {
    // Building the request through HFClient attaches any token from the environment, which
    // TokenIsSentOnlyWhenSet relies on.
    const auto request =
        HFClient::authorizedRequest(ModelRegistry::resolveModel(kRepo, kPath, "main"), 5.0);
    // Passing nullopt as the location makes the downloader choose the file itself, as
    // WithoutLocationUsesTheTemporaryFolder checks.
    return FileDownloader::download(
        request, kPath, expectedSize, std::nullopt, ownLocation ? std::nullopt : std::optional<fs::path>(partial()),
        [this](std::int64_t written, std::int64_t total) {
          // The callback can run on the download's thread while
          // StopEndsATransferAndKeepsThePartial polls progress_ from the test thread, so every
          // access takes mutex_.
          std::scoped_lock lock(mutex_);
          progress_.emplace_back(written, total);
        },
        maxAttempts, 0.01, config_, nullptr, stop);
  }

  template <class Check>
  void expectDownloadError(Check&& check, int maxAttempts = 1, std::int64_t expectedSize = 1000) {
    // Fails the test when the call returns normally. Exceptions other than DownloadError are not
    // caught here, so gtest reports them as failures.
    try {
      download(maxAttempts, expectedSize);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      check(error);
    }
  }

  // Seeds resume state on disk. Passing nullopt for etag leaves no validator file, which the
  // downloader treats differently from an empty one.
  void writePartial(const std::string& bytes, const std::optional<std::string>& etag) {
    platform::writeFileAtomically(partial(), bytes);
    if (etag) platform::writeFileAtomically(validator(), *etag);
  }

  std::vector<HubFake::Request> fileRequests() const { return hub_.requests(); }

  // Keeps only records from the DownloadUtils category at any level other than info, so progress
  // chatter does not count toward warning totals.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) {
      if (r.category == "DownloadUtils" && r.level != platform::SystemLog::Level::info) out.push_back(r.message);
    }
    return out;
  }

  const std::string bytes_ = content(1000);
  HubFake hub_;
  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  DownloadConfig config_;
  // Guards progress_ only; it is needed because the progress callback and the polling loop can run
  // on different threads.
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

// A clean first download returns the partial path, deletes the validator once the size checks out,
// and ends with progress (1000, 1000). It sends a single request with no Range header.
TEST_F(FileDownloaderTest, DownloadsIntoThePartialFile) {
  EXPECT_EQ(download(), partial());
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  EXPECT_FALSE(fs::exists(validator()));  // removed once the file validated
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), std::make_pair(std::int64_t{1000}, std::int64_t{1000}));
  ASSERT_EQ(fileRequests().size(), 1u);
  EXPECT_EQ(fileRequests()[0].target, "/org/model/resolve/main/Enc.mlmodelc/weights/weight.bin");
  EXPECT_TRUE(fileRequests()[0].range.empty());
}

// The chosen file sits directly in the system temporary directory with a ".partial" extension. The
// test removes it because TemporaryFolder does not own that location.
TEST_F(FileDownloaderTest, WithoutLocationUsesTheTemporaryFolder) {
  const fs::path file = download(1, 1000, {}, true);
  EXPECT_EQ(file.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(file.extension(), ".partial");
  EXPECT_EQ(testsupport::fileBytes(file), bytes_);
  fs::remove(file);
}

// The validator is seeded with a trailing newline, but If-Range carries the tag without it, so
// stored text is trimmed before use. The first progress report already counts the 600 kept bytes,
// and its total is 1000.
TEST_F(FileDownloaderTest, ResumesAPartialFileWithItsValidator) {
  writePartial(bytes_.substr(0, 600), strongETag(bytes_) + "\n");
  download();
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  ASSERT_EQ(fileRequests().size(), 1u);
  EXPECT_EQ(fileRequests()[0].range, "bytes=600-");
  EXPECT_EQ(fileRequests()[0].ifRange, strongETag(bytes_));
  ASSERT_FALSE(progress_.empty());
  EXPECT_GT(progress_.front().first, 600);
  EXPECT_EQ(progress_.front().second, 1000);
}

// The 600 'X' bytes and "\"old\"" tag do not match the hub. After the drop at 300, the file holds
// exactly the hub's first 300 bytes, so nothing of the old content survived. The validator has
// also been replaced by the hub's current tag.
TEST_F(FileDownloaderTest, StaleValidatorRewritesFromZeroAndStoresTheNewOne) {
  writePartial(std::string(600, 'X'), std::string("\"old\""));
  hub_.failNextRequest(kRepo, kPath, Fault::afterBytes(Fault::Kind::dropAfter, 300));
  // With a single attempt, the dropped connection escapes as the transport's own exception rather
  // than being wrapped in DownloadError.
  EXPECT_THROW(download(), platform::TransportError);
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_.substr(0, 300));
  EXPECT_EQ(testsupport::fileBytes(validator()), strongETag(bytes_));
  download();  // resumes from the rewritten bytes
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  EXPECT_EQ(fileRequests().back().range, "bytes=300-");
}

// Two attempts let the drop at byte 600 be retried once; the retry asks for bytes from 600 on.
// Exactly one warning is logged. The rfind(..., 0) == 0 comparison checks that the warning starts
// with the attempt number, path and the transport's message.
TEST_F(FileDownloaderTest, DroppedConnectionIsRetriedAndResumes) {
  hub_.failNextRequest(kRepo, kPath, Fault::afterBytes(Fault::Kind::dropAfter, 600));
  download(2);
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  const auto requests = fileRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=600-");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("Download attempt 1 for Enc.mlmodelc/weights/weight.bin failed: ネットワーク接続が切れました。", 0), 0u);
}

// A weak ETag on its own, or no validator at all, leaves nothing stored, so the next call starts
// from zero without a Range header. A Last-Modified value alone is stored and allows a resume.
TEST_F(FileDownloaderTest, ValidatorsThatCannotResume) {
  struct Case {
    const char* name;
    HubFake::Validator validator;
    bool stored;
  };
  const Case cases[] = {
      {"weakETagAlone", HubFake::Validator::weakETag, false},
      {"noValidator", HubFake::Validator::none, false},
      {"lastModifiedOnly", HubFake::Validator::lastModifiedOnly, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no resume state; otherwise files left by the previous case would
    // change the first request.
    fs::remove(partial());
    fs::remove(validator());
    hub_.setValidator(c.validator);
    hub_.failNextRequest(kRepo, kPath, Fault::afterBytes(Fault::Kind::dropAfter, 500));
    EXPECT_THROW(download(), platform::TransportError);
    EXPECT_EQ(fs::exists(validator()), c.stored);
    // Clearing here makes fileRequests()[0] the second call's request, the one whose Range shows
    // whether a resume happened.
    hub_.clearRequests();
    download();
    EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
    EXPECT_EQ(fileRequests()[0].range.empty(), !c.stored);
  }
}

// Each case seeds a partial, a validator or both, then checks that the download ends with the full
// content and no validator file. It also checks which Range, if any, was requested.
TEST_F(FileDownloaderTest, ResumeStateOnDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> partialBytes;
    std::optional<std::string> validatorText;
    std::int64_t expectedSize;
    std::string range;     // of the request; "none" when no request is made
    bool validatorKept;    // after the download, for the request-less case
  };
  const std::string etag = strongETag(bytes_);
  // Traced outcomes: a complete partial with known size 1000 needs no request. An oversized
  // partial, a partial without validator, a whitespace-only validator, or a validator without
  // partial all start with no Range. The "junk" validator still asks from 600 but ends with the
  // whole file. Size 0 (unknown) still resumes at 600.
  const Case cases[] = {
      {"completePartialNeedsNoRequest", bytes_, etag, 1000, "none", false},
      {"oversizedPartialStartsOver", bytes_ + "extra", etag, 1000, "", false},
      {"partialWithoutValidatorIsDiscarded", bytes_.substr(0, 600), std::nullopt, 1000, "", false},
      {"emptyValidatorDiscardsBoth", bytes_.substr(0, 600), std::string("  \n"), 1000, "", false},
      {"validatorWithoutPartialStartsAtZero", std::nullopt, etag, 1000, "", false},
      {"garbageValidatorGetsTheWholeFile", std::string(600, 'X'), std::string("junk"), 1000, "bytes=600-", false},
      {"unknownSizeResumes", bytes_.substr(0, 600), etag, 0, "bytes=600-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial());
    fs::remove(validator());
    hub_.clearRequests();
    if (c.partialBytes) platform::writeFileAtomically(partial(), *c.partialBytes);
    if (c.validatorText) platform::writeFileAtomically(validator(), *c.validatorText);
    download(1, c.expectedSize);
    EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
    EXPECT_FALSE(fs::exists(validator()));
    const auto requests = fileRequests();
    // "none" is the sentinel for the case where the downloader finishes from disk without
    // contacting the hub.
    if (c.range == "none") {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].range, c.range);
    }
  }
}

// With an unknown size, a complete 1000-byte partial cannot be recognised as finished, so the
// first request asks for "bytes=1000-". The 416 answer counts as an invalid artifact: both files
// are removed and the second attempt starts with no Range.
TEST_F(FileDownloaderTest, RejectedRangeRemovesBothFilesAndStartsOver) {
  writePartial(bytes_, strongETag(bytes_));
  download(2, 0);  // size unknown: the whole partial is resumed past its end
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  const auto requests = fileRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_TRUE(requests[1].range.empty());
  // The warning carries the 416 reason inside the invalid-artifact message, followed by the retry
  // delay.
  EXPECT_EQ(warnings()[0],
            "Download attempt 1 for Enc.mlmodelc/weights/weight.bin failed: Downloaded artifact for "
            "Enc.mlmodelc/weights/weight.bin is invalid (server rejected resume range (416)); refusing "
            "to cache it.. Retrying in 0.0s.");
}

// Every invalid answer raises invalidArtifact with a specific reason and leaves neither partial
// nor validator behind. "sizeMismatch" uses no fault: the hub serves 1000 bytes while 999 are
// expected. "htmlBody" runs with size 0 (unknown).
TEST_F(FileDownloaderTest, InvalidArtifactsAreRemoved) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::int64_t expectedSize;
    std::string reason;
  };
  const Case cases[] = {
      {"htmlContentType", Fault::of(Fault::Kind::htmlContentType), 1000,
       "server returned Content-Type: text/html; charset=utf-8"},
      {"htmlBody", Fault::of(Fault::Kind::htmlBody), 0, "response body begins with HTML markup"},
      {"emptyBody", Fault::of(Fault::Kind::emptyBody), 1000, "empty file"},
      {"sizeMismatch", std::nullopt, 999, "size mismatch (expected 999 bytes, got 1000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) hub_.failNextRequest(kRepo, kPath, *c.fault);
    expectDownloadError(
        [&](const DownloadError& error) {
          EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
          EXPECT_EQ(error.reason(), c.reason);
        },
        1, c.expectedSize);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(validator()));
  }
}

// A resume from 600 answered with a range starting at 0 is rejected rather than appended, which
// would have produced 1600 bytes. The partial and validator are both deleted.
TEST_F(FileDownloaderTest, WrongContentRangeIsNeverAppended) {
  writePartial(bytes_.substr(0, 600), strongETag(bytes_));
  hub_.failNextRequest(kRepo, kPath, Fault::of(Fault::Kind::wrongContentRange));
  expectDownloadError(
      [](const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        EXPECT_EQ(error.reason(), "server answered a resume from byte 600 with Content-Range bytes 0-999/1000");
      },
      1, 0);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(validator()));
}

// Each case allows two attempts. A 500 is retried, giving two requests; a 404 is not, giving one;
// a 503 is classed as a rate limit and retried.
TEST_F(FileDownloaderTest, StatusFailures) {
  struct Case {
    const char* name;
    int status;
    DownloadError::Case expected;
    std::size_t requests;  // with two attempts allowed
  };
  const Case cases[] = {
      {"serverErrorIsRetried", 500, DownloadError::Case::downloadFailed, 2},
      {"notFoundIsNot", 404, DownloadError::Case::downloadFailed, 1},
      {"serviceUnavailableIsARateLimit", 503, DownloadError::Case::rateLimited, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.clearRequests();
    // One fault is queued per expected request, so every attempt that is made fails and the call
    // must end in an error.
    for (std::size_t i = 0; i < c.requests; ++i) hub_.failNextRequest(kRepo, kPath, Fault::httpStatus(c.status));
    try {
      download(2);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), c.expected);
      // downloadFailed carries the HTTP status as an underlying error with domain "HTTP"; the
      // rate-limit case is checked through its message instead.
      if (c.expected == DownloadError::Case::downloadFailed) {
        ASSERT_NE(error.underlying(), nullptr);
        EXPECT_EQ(error.underlying()->domain(), "HTTP");
        EXPECT_EQ(error.underlying()->code(), c.status);
      } else {
        EXPECT_EQ(error.message(), "Rate limited while downloading Enc.mlmodelc/weights/weight.bin (HTTP 503)");
      }
    }
    EXPECT_EQ(fileRequests().size(), c.requests);
  }
}

// A 429 with Retry-After "0.1" is waited out using the server's value, as the warning states, and
// the second attempt completes the file.
TEST_F(FileDownloaderTest, RateLimitHonoursRetryAfter) {
  hub_.failNextRequest(kRepo, kPath, Fault::httpStatus(429, "0.1"));
  download(2);
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "Download attempt 1 for Enc.mlmodelc/weights/weight.bin failed: Hugging Face rate limit "
            "encountered: Rate limited while downloading Enc.mlmodelc/weights/weight.bin (HTTP 429). "
            "Retrying in 0.1s (server Retry-After).");
}

// The hub redirects to a content-addressed blob URL, and the download follows it; the last
// recorded target is /blobs/ plus the content's SHA-256.
TEST_F(FileDownloaderTest, FollowsARedirectToTheBlob) {
  hub_.failNextRequest(kRepo, kPath, Fault::of(Fault::Kind::redirectToBlob));
  download();
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  EXPECT_EQ(fileRequests().back().target, "/blobs/" + HubFake::sha256(bytes_));
}

// At 10 bytes every 20 ms, about 100 bytes arrive per 0.2 s window, far below the 1000-byte
// minimum. The watchdog ends the transfer as "stalled" with the configured window, which is not
// treated as a cancellation. Received bytes and the validator stay on disk.
TEST_F(FileDownloaderTest, StalledTransferKeepsItsBytesAndResumes) {
  config_.minStallBytes = 1000;
  config_.stallWindow = 0.2;
  hub_.failNextRequest(kRepo, kPath, Fault::trickling(10, 20ms));
  expectDownloadError([](const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::stalled);
    EXPECT_EQ(error.window(), 0.2);
    EXPECT_FALSE(RetryPolicy::isCancellation(error));
  });
  const auto kept = fs::file_size(partial());
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(fs::exists(validator()));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "Download of Enc.mlmodelc/weights/weight.bin stalled (<1000 bytes in 0s); cancelling for retry.");

  // The resumed request stalls halfway through what is left, however much a slow machine kept.
  ASSERT_LT(kept, bytes_.size() - 1);
  hub_.failNextRequest(kRepo, kPath, Fault::afterBytes(Fault::Kind::stallAfter, (bytes_.size() - kept) / 2));
  // The first of the two attempts stalls after its half and the second finishes, giving three
  // requests in all. The first resume asks from exactly the kept size.
  download(2);
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  const auto requests = fileRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
}

// The watchdog stays off when either the byte minimum or the window is zero. The second pair would
// trip at once if a zero window were ignored, yet both transfers complete.
TEST_F(FileDownloaderTest, NoWatchdogWhenTurnedOff) {
  for (auto [bytes, window] : {std::pair<std::int64_t, double>{0, 0.05}, {1'000'000, 0.0}}) {
    SCOPED_TRACE(bytes);
    config_.minStallBytes = bytes;
    config_.stallWindow = window;
    fs::remove(partial());
    fs::remove(validator());
    hub_.failNextRequest(kRepo, kPath, Fault::trickling(100, 10ms));
    download();
    EXPECT_EQ(testsupport::fileBytes(partial()), bytes_);
  }
}

TEST_F(FileDownloaderTest, StopEndsATransferAndKeepsThePartial) {
  hub_.failNextRequest(kRepo, kPath, Fault::afterBytes(Fault::Kind::stallAfter, 400));
  std::stop_source stop;
  // Runs on its own thread so the test can stop it mid-transfer. The four attempts show that a
  // stop is not retried.
  auto pending = std::async(std::launch::async, [&] { download(4, 1000, stop.get_token()); });
  for (auto deadline = std::chrono::steady_clock::now() + kHangGuard;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    std::scoped_lock lock(mutex_);
    if (!progress_.empty() && progress_.back().first == 400) break;
  }
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
  try {
    pending.get();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_TRUE(RetryPolicy::isCancellation(error)) << error.what();
  }
  // The 400 received bytes and the validator survive the stop, and the single request confirms no
  // retry followed.
  EXPECT_EQ(testsupport::fileBytes(partial()), bytes_.substr(0, 400));
  EXPECT_TRUE(fs::exists(validator()));
  EXPECT_EQ(fileRequests().size(), 1u);
}

// A token that is already stopped ends the call before any request reaches the hub.
TEST_F(FileDownloaderTest, StopBeforeStartSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  try {
    download(4, 1000, stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_TRUE(RetryPolicy::isCancellation(error));
  }
  EXPECT_TRUE(fileRequests().empty());
}

// Offline mode is a process-wide switch, so it is turned back off before the final check. Both
// entry points raise DownloadError naming their operation, and nothing reaches the hub.
TEST_F(FileDownloaderTest, OfflineModeSendsNothing) {
  HFClient::setOfflineMode(true);
  expectDownloadError([](const DownloadError& error) {
    EXPECT_EQ(error.operation(), "download(Enc.mlmodelc/weights/weight.bin)");
  });
  try {
    FileDownloader::fetchData(ModelRegistry::resolveModel(kRepo, kPath, "main"), "vocab", 1, 0.01, nullptr, {});
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.operation(), "fetchFile(vocab)");
  }
  HFClient::setOfflineMode(false);
  EXPECT_TRUE(fileRequests().empty());
}

// fetchData returns the body as a string. Failures are judged by the message for rate limits, the
// reason for invalid artifacts, and the description otherwise.
TEST_F(FileDownloaderTest, FetchDataJudgesTheAnswer) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::optional<DownloadError::Case> expected;
    std::string text;
  };
  const Case cases[] = {
      {"body", std::nullopt, std::nullopt, ""},
      {"rateLimited", Fault::httpStatus(429), DownloadError::Case::rateLimited,
       "Rate limited while fetching vocab (HTTP 429)"},
      {"notFound", Fault::httpStatus(404), DownloadError::Case::downloadFailed,
       "Failed to download vocab: The operation couldn\u2019t be completed. (HTTP error 404.)"},
      {"htmlType", Fault::of(Fault::Kind::htmlContentType), DownloadError::Case::invalidArtifact,
       "server returned Content-Type: text/html; charset=utf-8"},
      {"empty", Fault::of(Fault::Kind::emptyBody), DownloadError::Case::invalidArtifact, "empty file"},
      {"htmlBody", Fault::of(Fault::Kind::htmlBody), DownloadError::Case::invalidArtifact,
       "response body begins with HTML markup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) hub_.failNextRequest(kRepo, kPath, *c.fault);
    try {
      const std::string body = FileDownloader::fetchData(ModelRegistry::resolveModel(kRepo, kPath, "main"),
                                                         "vocab", 1, 0.01, nullptr, {});
      EXPECT_FALSE(c.expected);
      EXPECT_EQ(body, bytes_);
    } catch (const DownloadError& error) {
      ASSERT_TRUE(c.expected) << error.what();
      EXPECT_EQ(error.errorCase(), *c.expected);
      const std::string& text = error.errorCase() == DownloadError::Case::rateLimited     ? error.message()
                                : error.errorCase() == DownloadError::Case::invalidArtifact ? error.reason()
                                                                                          : error.description();
      EXPECT_EQ(text, c.text);
    }
  }
}

// The first fetch runs with no token variable and sends no Authorization header. The download
// after setting HUGGING_FACE_HUB_TOKEN sends it as a Bearer token, so the variable is read at
// request time.
TEST_F(FileDownloaderTest, TokenIsSentOnlyWhenSet) {
  FileDownloader::fetchData(ModelRegistry::resolveModel(kRepo, kPath, "main"), "vocab", 1, 0.01, nullptr, {});
  ::setenv("HUGGING_FACE_HUB_TOKEN", "hub-token", 1);
  download();
  ::unsetenv("HUGGING_FACE_HUB_TOKEN");
  const auto requests = fileRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].hasAuthorization);
  EXPECT_EQ(requests[1].authorization, "Bearer hub-token");
}

// The hub's base URL uses an unresolvable .invalid host, so a body can only come back through the
// proxy. The proxy sees the absolute URL as its request target.
TEST(FileDownloaderProxyTest, HubRequestsGoThroughTheProxy) {
  testsupport::LoopbackServer proxy;
  std::mutex mutex;
  std::vector<std::string> targets;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mutex);
    targets.push_back(req.target);
    res.set_content("{\"proxied\":true}", "application/json");
  });
  // Read once, when the shared client is first made.
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ModelRegistry::setBaseURL("http://hub.example.invalid");
  const std::string body = FileDownloader::fetchData(
      ModelRegistry::resolveModel(kRepo, "config.json", "main"), "config", 1, 0.01, nullptr, {});
  ::unsetenv("http_proxy");
  EXPECT_EQ(body, "{\"proxied\":true}");
  std::scoped_lock lock(mutex);
  EXPECT_EQ(targets, (std::vector<std::string>{"http://hub.example.invalid/org/model/resolve/main/config.json"}));
}

}  // namespace
}  // namespace tesselaudio
