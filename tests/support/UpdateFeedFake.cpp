/*
 * Sets up, in a temporary folder, a user-local installation holding the old program and an HTTPS
 * loopback server that offers a signed feed and a release archive holding the new program, for
 * tests of the updater. The constructor writes the installation and the archive, then registers
 * two route handlers that run on the server's threads. The request counters, the newest release
 * and the withholding flag are guarded by mutex_, shared between those handlers and the test's
 * setters. feed() signs whatever archive_ holds when the feed is asked for, so a replaced archive
 * is announced with its own length and signature.
 */
#include "tests/support/UpdateFeedFake.h"

#include <stdlib.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/FileIO.h"
#include "platform/update/Installation.h"
#include "tests/support/TarBuilder.h"

namespace testsupport {

namespace fs = std::filesystem;

std::string informationText(const platform::ApplicationInformation& information) {
  // One key=value line per field, each ending in a newline; an empty field gives nothing after its
  // '='.
  return fmt::format("shortVersion={}\nbuildVersion={}\nfeedURL={}\npublicKey={}\ncaBundlePath={}\n",
                     information.shortVersion, information.buildVersion, information.feedURL,
                     information.publicKey, information.caBundlePath);
}

UpdateFeedFake::UpdateFeedFake()
    : identity_(makeSelfSignedCertificate(folder_.path())),
      home_(fs::canonical(folder_.path()) / "home"),
      root_(home_ / ".local/opt/VeltoVoice"),
      downloadFolder_(folder_ / "downloads"),
      server_(identity_) {
  // Creates home_ and each folder down to bin as well.
  fs::create_directories(root_ / "bin");
  platform::writeFileAtomically(root_ / "bin/veltovoice", "old program");
  platform::writeFileAtomically(root_ / platform::Installation::kMarkerFile, "");
  TarBuilder()
      .release({{"bin/veltovoice", "new program"}})
      .write(folder_ / "release.tar.gz");
  // Read back from the written file, so that the bytes served and the bytes signed are exactly the
  // ones in it.
  archive_ = platform::readFile(folder_ / "release.tar.gz");

  server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& response) {
    {
      std::scoped_lock lock(mutex_);
      // Counted under the lock before the answer is built, as handlers run on the server's threads
      // while tests read the counts from their own.
      ++feedRequests_;
    }
    response.set_content(feed(), "application/xml");
  });
  server_.server().Get("/release.tar.gz", [this](const httplib::Request&, httplib::Response& response) {
    {
      std::scoped_lock lock(mutex_);
      ++archiveRequests_;
    }
    // The provider is called with growing offsets, first 0 and then the offset just past what it
    // wrote: with a 1001-byte archive, half is 500, so the first call sends bytes 0 to 499 and the
    // next call, at offset 500, sends the remaining 501.
    response.set_content_provider(
        archive_.size(), "application/gzip", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          const std::size_t half = archive_.size() / 2;
          if (offset == 0) return sink.write(archive_.data(), half);
          std::unique_lock lock(mutex_);
          // Returns once releaseArchive() has cleared withholding_ or 10 seconds have passed;
          // either way the second half is sent afterwards.
          released_.wait_for(lock, std::chrono::seconds(10), [this] { return !withholding_; });
          return sink.write(archive_.data() + half, archive_.size() - half);
        });
  });
}

UpdateFeedFake::~UpdateFeedFake() { releaseArchive(); }

platform::ApplicationInformation UpdateFeedFake::information() const {
  return platform::ApplicationInformation{.shortVersion = "1.0.0",
                                          .buildVersion = "1",
                                          .feedURL = server_.url("/feed.xml"),
                                          .publicKey = keys_.publicKeyBase64(),
                                          .caBundlePath = identity_.certificate.string()};
}

void UpdateFeedFake::useInformationFile(const fs::path& file) const {
  // setenv with overwrite 1 replaces any earlier value, for the whole process.
  platform::writeFileAtomically(file, informationText(information()));
  ::setenv("VELTOVOICE_APPLICATION_INFO", file.c_str(), 1);
}

platform::UpdaterEnvironment UpdateFeedFake::environment(
    std::function<void(const fs::path&)> relaunch) const {
  platform::UpdaterEnvironment environment;
  environment.programPath = root_ / "bin/veltovoice";
  environment.homeFolder = home_;
  environment.downloadFolder = downloadFolder_;
  environment.networkIdleTimeout = 5;
  environment.relaunch = std::move(relaunch);
  return environment;
}

void UpdateFeedFake::setNewestRelease(const std::string& version, const std::string& displayVersion) {
  std::scoped_lock lock(mutex_);
  newestVersion_ = version;
  newestDisplayVersion_ = displayVersion;
}

void UpdateFeedFake::setArchive(std::string archive) {
  std::scoped_lock lock(mutex_);
  archive_ = std::move(archive);
}

void UpdateFeedFake::withholdSecondHalfOfArchive() {
  std::scoped_lock lock(mutex_);
  withholding_ = true;
}

void UpdateFeedFake::releaseArchive() {
  {
    std::scoped_lock lock(mutex_);
    withholding_ = false;
  }
  released_.notify_all();
}

int UpdateFeedFake::archiveRequests() const {
  std::scoped_lock lock(mutex_);
  return archiveRequests_;
}

int UpdateFeedFake::feedRequests() const {
  std::scoped_lock lock(mutex_);
  return feedRequests_;
}

std::string UpdateFeedFake::installedProgram() const { return platform::readFile(root_ / "bin/veltovoice"); }

std::string UpdateFeedFake::feed() const {
  std::scoped_lock lock(mutex_);
  const std::string url = server_.url("/release.tar.gz");
  // Both release entries share this URL, length and signature, so the fixed build-1 entry and the
  // newest release point at the same archive.
  const std::string signature = keys_.signBase64(archive_);
  return fmt::format(
      "<?xml version=\"1.0\"?><updates>"
      "<release version=\"1\" displayVersion=\"1.0.0\" url=\"{0}\" length=\"{1}\" signature=\"{2}\"/>"
      "<release version=\"{3}\" displayVersion=\"{4}\" url=\"{0}\" length=\"{1}\" signature=\"{2}\"/>"
      "</updates>",
      url, archive_.size(), signature, newestVersion_, newestDisplayVersion_);
}

}  // namespace testsupport
