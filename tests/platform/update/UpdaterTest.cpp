/*
 * Tests Updater end to end against a loopback HTTPS server that serves a signed feed and a release
 * archive beside a user-local installation of build "1". A recording delegate and driver write
 * every hook into one EventLog, and the driver answers dialogs through queued calls, as a person
 * would answer later. Each test starts a check and pumps the Qt event loop until the session ends.
 * It then compares the order of events, the error codes, the request counts and the installed
 * files. The feed handler can be held on a condition variable, which simulates a stalled or
 * still-running check.
 */
#include "platform/update/Updater.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sys/Error.h"
#include "platform/sys/FileIO.h"
#include "platform/update/Installation.h"
#include "platform/update/UpdateDownloader.h"
#include "platform/update/UpdateError.h"
#include "platform/update/UpdaterDelegate.h"
#include "platform/update/UserDriver.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SelfSignedCertificate.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TarBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TarBuilder;

// Created once on the heap and never deleted, so a single QCoreApplication outlives every test.
// argc and argv are static because Qt requires them to stay valid for the application's lifetime.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "update_engine_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or a generous limit passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done) {
  // Polls in 10 ms slices for at most 15000 ms. done() is evaluated once more at the end, so a
  // condition that turned true during the last slice still counts.
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Queues a call on the GUI thread, the way a dialog answers later.
void later(std::function<void()> call) {
  // The queued connection posts the call to the application's thread, so it runs during a later
  // processEvents and not inside the updater's call to the driver.
  QMetaObject::invokeMethod(&application(), std::move(call), Qt::QueuedConnection);
}

// Gives "domain#code", as in the VeltoUpdate#1001 entries the tests expect.
std::string describe(const Error& error) { return fmt::format("{}#{}", error.domain(), error.code()); }

// Hooks and driver calls in one log, so that their order across both shows.
struct EventLog {
  std::vector<std::string> events;
  void add(std::string event) {
    // Progress arrives in as many steps as the transfer has chunks; one entry is enough.
    if (!events.empty() && events.back() == event && event == "showDownloadProgress") return;
    events.push_back(std::move(event));
  }
  bool contains(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// Logs every delegate hook and keeps the last error it saw. Its answers come from public fields
// that a test sets before starting a check.
class RecordingDelegate : public UpdaterDelegate {
 public:
  explicit RecordingDelegate(EventLog& log) : log_(log) {}

  void mayProceedWithInstalling(const UpdateItem& item) override {
    log_.add("mayProceedWithInstalling " + item.versionString);
    // Throwing here is how the delegate vetoes installation; the updater is expected to show this
    // error through the driver.
    if (refusal) throw *refusal;
  }
  void didFindValidUpdate(const UpdateItem& item) override { log_.add("didFindValidUpdate " + item.versionString); }
  void didFinishCheckWithError(const Error& error) override {
    log_.add("didFinishCheckWithError " + describe(error));
    // lastError is built from the error as an Error value. The update code is read through the
    // original reference instead, and only when its dynamic type is UpdateError, so errors of
    // other domains leave lastErrorCode unset.
    lastError = Error::recordOf(std::make_exception_ptr(error));
    if (const auto* update = dynamic_cast<const UpdateError*>(&error)) lastErrorCode = update->updateCode();
  }
  bool supportsGentleScheduledUpdateReminders() override {
    log_.add("supportsGentleScheduledUpdateReminders");
    return gentle;
  }
  bool shouldHandleShowingScheduledUpdate(const UpdateItem&) override {
    log_.add("shouldHandleShowingScheduledUpdate");
    // Declines to handle the scheduled update itself. With gentle reminders on, the tests expect
    // the updater to stop there with handle=false.
    return false;
  }
  void willHandleShowingUpdate(bool handle, const UpdateItem& item, const UpdateState& state) override {
    log_.add(fmt::format("willHandleShowingUpdate handle={} userInitiated={} {}", handle, state.userInitiated,
                         item.displayVersionString));
  }
  void didReceiveUserAttention(const UpdateItem&) override { log_.add("didReceiveUserAttention"); }
  void willFinishUpdateSession() override { log_.add("willFinishUpdateSession"); }
  void willShowModalAlert() override { log_.add("willShowModalAlert"); }

  bool gentle = false;
  std::optional<Error> refusal;
  std::shared_ptr<const Error> lastError;
  std::optional<UpdateError::Code> lastErrorCode;

 private:
  EventLog& log_;
};

// Answers every question as told, a moment later, as a person at the dialogs would.
class RecordingDriver : public UserDriver {
 public:
  explicit RecordingDriver(EventLog& log) : log_(log) {}

  void showUserInitiatedUpdateCheck(std::function<void()> cancel) override {
    log_.add("showUserInitiatedUpdateCheck");
    // Kept so that a test can cancel the running check as the user would.
    cancelCheck = std::move(cancel);
  }
  void showUpdateFound(const UpdateItem& item, const UpdateState&, std::function<void(UpdateChoice)> reply) override {
    log_.add("showUpdateFound " + item.displayVersionString);
    // choice is copied when the dialog opens, so a later change to the field does not alter this
    // reply.
    later([reply, choice = choice] { reply(choice); });
  }
  void showDownloadInitiated(std::function<void()>) override { log_.add("showDownloadInitiated"); }
  void showDownloadProgress(std::int64_t received, std::int64_t expected) override {
    log_.add("showDownloadProgress");
    lastReceived = received;
    lastExpected = expected;
  }
  void showReadyToInstallAndRelaunch(std::function<void(bool)> reply) override {
    log_.add("showReadyToInstallAndRelaunch");
    // Always agrees to install and relaunch.
    later([reply] { reply(true); });
  }
  void showUpdateNotFound(const UpdateError& error, std::function<void()> acknowledgement) override {
    log_.add("showUpdateNotFound " + describe(error));
    later(std::move(acknowledgement));
  }
  void showUpdaterError(const Error& error, std::function<void()> acknowledgement) override {
    log_.add("showUpdaterError " + describe(error));
    // Keeps the description shown, so tests can check that an error message actually reached the
    // user.
    shownError = error.description();
    later(std::move(acknowledgement));
  }
  void dismissUpdateInstallation() override { log_.add("dismissUpdateInstallation"); }
  void showUpdateInFocus() override { log_.add("showUpdateInFocus"); }

  UpdateChoice choice = UpdateChoice::install;
  std::function<void()> cancelCheck;
  std::string shownError;
  std::int64_t lastReceived = 0;
  std::int64_t lastExpected = 0;

 private:
  EventLog& log_;
};

// A release "2" (1.1.0) served over loopback https beside a user-local installation of build "1".
class UpdaterTest : public ::testing::Test {
 protected:
  // application() comes first so Qt exists before any Updater. The installation matches the one in
  // InstallationTest. archive_ is read back from disk so that the served bytes, the announced
  // length and the signature all describe the same file.
  void SetUp() override {
    application();
    fs::create_directories(root_ / "bin");
    writeFileAtomically(root_ / "bin/veltovoice", "old program");
    writeFileAtomically(root_ / Installation::kMarkerFile, "");
    TarBuilder()
        .release({{"bin/veltovoice", "new program"}})
        .write(folder_ / "release.tar.gz");
    archive_ = readFile(folder_ / "release.tar.gz");
    setFeed(feedFor("2", "1.1.0", archive_.size(), keys_.signBase64(archive_)));

    // Runs on a server thread. It counts the request, may block in holdIfAsked, and then reads
    // feed_ under the mutex because setFeed can change it from the test thread.
    server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& response) {
      ++feedRequests_;
      holdIfAsked();
      std::scoped_lock lock(mutex_);
      response.set_content(feed_, "application/xml");
    });
    // archive_ is set in SetUp before this handler is registered and is not changed afterwards, so
    // it is read without the lock.
    server_.server().Get("/release.tar.gz", [this](const httplib::Request&, httplib::Response& response) {
      ++archiveRequests_;
      response.set_content(archive_, "application/gzip");
    });
  }

  // Frees any handler still held, so the server can stop without waiting out the 10 second hold.
  void TearDown() override { release(); }

  // The feed offers two releases that share the same url, length and signature. The first is
  // version "1", which matches the running build; the second carries the given version and display
  // text, so feedFor("1", ...) yields a feed with nothing newer.
  std::string feedFor(const std::string& version, const std::string& display, std::size_t length,
                      const std::string& signature) const {
    return fmt::format(
        "<?xml version=\"1.0\"?><updates><release version=\"1\" displayVersion=\"1.0.0\" url=\"{0}\" "
        "length=\"{1}\" signature=\"{2}\"/><release version=\"{3}\" displayVersion=\"{4}\" url=\"{0}\" "
        "length=\"{1}\" signature=\"{2}\"/></updates>",
        server_.url("/release.tar.gz"), length, signature, version, display);
  }

  void setFeed(std::string feed) {
    std::scoped_lock lock(mutex_);
    feed_ = std::move(feed);
  }

  // Makes the feed handler wait until release().
  void hold() {
    std::scoped_lock lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::scoped_lock lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  // heldRequests_ counts requests that actually blocked, so tests can wait until the check is
  // really stuck in the network. The wait ends on release() or after 10 seconds.
  void holdIfAsked() {
    std::unique_lock lock(mutex_);
    if (!holding_) return;
    ++heldRequests_;
    released_.wait_for(lock, std::chrono::seconds(10), [this] { return !holding_; });
  }
  int heldRequests() {
    std::scoped_lock lock(mutex_);
    return heldRequests_;
  }

  // The CA bundle is the self-signed certificate, which lets TLS verification accept the loopback
  // server.
  ApplicationInformation information() const {
    return ApplicationInformation{.shortVersion = "1.0.0",
                                  .buildVersion = "1",
                                  .feedURL = server_.url("/feed.xml"),
                                  .publicKey = keys_.publicKeyBase64(),
                                  .caBundlePath = identity_.certificate.string()};
  }

  // relaunch only logs, so a completed installation is observed as a "relaunch <path>" event and
  // starts no process.
  UpdaterEnvironment environment() {
    UpdaterEnvironment environment;
    environment.programPath = root_ / "bin/veltovoice";
    environment.homeFolder = home_;
    environment.downloadFolder = folder_ / "cache";
    environment.networkIdleTimeout = 5;
    environment.relaunch = [this](const fs::path& program) { log_.add("relaunch " + program.string()); };
    return environment;
  }

  // Automatic checks are off by default so a scheduled check cannot add events or requests to a
  // test.
  std::unique_ptr<Updater> makeUpdater(bool automatic = false) {
    auto updater = std::make_unique<Updater>(information(), driver_, delegate_, environment());
    updater->setAutomaticallyChecksForUpdates(automatic);
    updater->start();
    return updater;
  }

  // Both conditions are required, because the driver's dismissal and the end of the session are
  // separate steps.
  bool waitForSessionEnd(Updater& updater) {
    return waitUntil([&] { return log_.contains("dismissUpdateInstallation") && !updater.sessionInProgress(); });
  }

  testsupport::TemporaryFolder folder_;
  testsupport::TlsIdentity identity_ = testsupport::makeSelfSignedCertificate(folder_.path());
  testsupport::SigningKeys keys_;
  fs::path home_ = fs::canonical(folder_.path()) / "home";
  fs::path root_ = home_ / ".local/opt/VeltoVoice";
  std::string archive_;
  EventLog log_;
  RecordingDelegate delegate_{log_};
  RecordingDriver driver_{log_};
  // Atomic because the server's threads increment them while the test thread reads them.
  std::atomic<int> feedRequests_ = 0;
  std::atomic<int> archiveRequests_ = 0;

  std::mutex mutex_;
  std::condition_variable released_;
  std::string feed_;
  bool holding_ = false;
  int heldRequests_ = 0;

  // Last: its handlers use the members above, so it stops before they go.
  testsupport::LoopbackServer server_{identity_};
};

using Events = std::vector<std::string>;

TEST_F(UpdaterTest, UserInitiatedCheckShowsTheNewestReleaseAndLaterEndsTheSession) {
  driver_.choice = UpdateChoice::later;
  auto updater = makeUpdater();
  updater->checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  EXPECT_EQ(log_.events, (Events{"showUserInitiatedUpdateCheck", "didFindValidUpdate 2",
                                 "willHandleShowingUpdate handle=true userInitiated=true 1.1.0", "willShowModalAlert",
                                 "showUpdateFound 1.1.0", "didReceiveUserAttention", "willFinishUpdateSession",
                                 "dismissUpdateInstallation"}));
  // Choosing "later" must not fetch the archive.
  EXPECT_EQ(archiveRequests_, 0);
}

TEST_F(UpdaterTest, ScheduledUpdateIsLeftToTheApplicationWhenItRemindsGently) {
  delegate_.gentle = true;
  auto updater = makeUpdater();
  updater->checkForUpdatesInBackground();
  // Four events are the whole scheduled path. The session stays open because the application was
  // left to show the update.
  ASSERT_TRUE(waitUntil([&] { return log_.events.size() >= 4; }));
  EXPECT_EQ(log_.events, (Events{"didFindValidUpdate 2", "supportsGentleScheduledUpdateReminders",
                                 "shouldHandleShowingScheduledUpdate",
                                 "willHandleShowingUpdate handle=false userInitiated=false 1.1.0"}));
  EXPECT_TRUE(updater->sessionInProgress());

  // The next scheduled check looks again instead of waiting for the user.
  const Events leftToTheApplication = log_.events;
  log_.events.clear();
  updater->checkForUpdatesInBackground();
  ASSERT_TRUE(waitUntil([&] { return log_.events.size() >= 4; }));
  EXPECT_EQ(log_.events, leftToTheApplication);
  // Two feed requests show that the second scheduled check fetched the feed again and did not
  // reuse the pending result.
  EXPECT_EQ(feedRequests_, 2);

  // The user's own check later finds it again and shows it.
  log_.events.clear();
  driver_.choice = UpdateChoice::later;
  updater->checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  EXPECT_EQ(log_.events[0], "showUserInitiatedUpdateCheck");
  EXPECT_TRUE(log_.contains("willHandleShowingUpdate handle=true userInitiated=true 1.1.0"));
  EXPECT_TRUE(log_.contains("showUpdateFound 1.1.0"));
}

TEST_F(UpdaterTest, ScheduledUpdateIsShownByTheDriverWithoutGentleReminders) {
  driver_.choice = UpdateChoice::later;
  auto updater = makeUpdater();
  updater->checkForUpdatesInBackground();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  EXPECT_EQ(log_.events, (Events{"didFindValidUpdate 2", "supportsGentleScheduledUpdateReminders",
                                 "willHandleShowingUpdate handle=true userInitiated=false 1.1.0", "willShowModalAlert",
                                 "showUpdateFound 1.1.0", "didReceiveUserAttention", "willFinishUpdateSession",
                                 "dismissUpdateInstallation"}));
}

TEST_F(UpdaterTest, NoNewerReleaseEndsWithTheNoUpdateCase) {
  // The feed's newest release equals the running build, which the tests expect to end in code
  // 1001.
  setFeed(feedFor("1", "1.0.0", archive_.size(), keys_.signBase64(archive_)));
  auto updater = makeUpdater();
  updater->checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  EXPECT_EQ(log_.events,
            (Events{"showUserInitiatedUpdateCheck", "didFinishCheckWithError VeltoUpdate#1001", "willShowModalAlert",
                    "showUpdateNotFound VeltoUpdate#1001", "willFinishUpdateSession", "dismissUpdateInstallation"}));

  log_.events.clear();
  updater->checkForUpdatesInBackground();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  // A background check reports the same outcome to the delegate but shows nothing through the
  // driver.
  EXPECT_EQ(log_.events, (Events{"didFinishCheckWithError VeltoUpdate#1001", "willFinishUpdateSession",
                                 "dismissUpdateInstallation"}));
}

TEST_F(UpdaterTest, FailingOrMalformedFeedsEndWithAClearError) {
  // One byte over the downloader's limit, so the oversized case fails as unreadable without being
  // parsed.
  const std::string oversized = "<updates>" + std::string(UpdateDownloader::kMaxFeedBytes + 1, ' ') + "</updates>";
  server_.server().Get("/status/404", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  server_.server().Get("/status/500", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  server_.server().Get("/malformed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<updates><release version=", "application/xml");
  });
  server_.server().Get("/entities", [](const httplib::Request&, httplib::Response& response) {
    // Entity declarations in the feed; the expected result is feedInvalid.
    response.set_content("<!DOCTYPE updates [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                         "<updates><release version=\"&b;\"/></updates>",
                         "application/xml");
  });
  server_.server().Get("/oversized", [oversized](const httplib::Request&, httplib::Response& response) {
    response.set_content(oversized, "application/xml");
  });
  // The same server under another host name; the expected insecureAddress shows that a redirect
  // leaving the feed's host is refused.
  const std::string elsewhere = fmt::format("https://localhost:{}/feed.xml", server_.port());
  server_.server().Get("/elsewhere", [elsewhere](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(elsewhere);
  });

  struct Case {
    const char* path;
    UpdateError::Code expected;
  };
  const Case cases[] = {
      {"/status/404", UpdateError::Code::feedUnreadable},  {"/status/500", UpdateError::Code::feedUnreadable},
      {"/malformed", UpdateError::Code::feedInvalid},      {"/entities", UpdateError::Code::feedInvalid},
      {"/oversized", UpdateError::Code::feedUnreadable},   {"/elsewhere", UpdateError::Code::insecureAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_.events.clear();
    delegate_.lastErrorCode.reset();
    ApplicationInformation info = information();
    info.feedURL = server_.url(c.path);
    // A fresh Updater for each case, so each check starts a new session against that case's feed
    // address.
    Updater updater(info, driver_, delegate_, environment());
    updater.setAutomaticallyChecksForUpdates(false);
    updater.start();
    updater.checkForUpdates();
    ASSERT_TRUE(waitForSessionEnd(updater));
    EXPECT_EQ(delegate_.lastErrorCode, c.expected);
    EXPECT_TRUE(log_.contains(fmt::format("showUpdaterError VeltoUpdate#{}", static_cast<int>(c.expected))));
    EXPECT_FALSE(driver_.shownError.empty());
  }
  EXPECT_EQ(archiveRequests_, 0);
}

TEST_F(UpdaterTest, FailedCheckReachesTheDriverOnlyWhenTheUserAsked) {
  server_.server().Get("/status/500", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  ApplicationInformation info = information();
  info.feedURL = server_.url("/status/500");
  Updater updater(info, driver_, delegate_, environment());
  updater.setAutomaticallyChecksForUpdates(false);
  updater.start();

  updater.checkForUpdatesInBackground();
  ASSERT_TRUE(waitForSessionEnd(updater));
  // #3 is the numeric form of feedUnreadable, which a 500 status produces in the test above.
  EXPECT_EQ(log_.events, (Events{"didFinishCheckWithError VeltoUpdate#3", "willFinishUpdateSession",
                                 "dismissUpdateInstallation"}));

  log_.events.clear();
  updater.checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(updater));
  EXPECT_EQ(log_.events, (Events{"showUserInitiatedUpdateCheck", "didFinishCheckWithError VeltoUpdate#3",
                                 "willShowModalAlert", "showUpdaterError VeltoUpdate#3", "willFinishUpdateSession",
                                 "dismissUpdateInstallation"}));
}

TEST_F(UpdaterTest, RedirectWithinTheFeedsHostIsFollowed) {
  server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
    // A relative redirect stays on the feed's host and must lead to the normal update found.
    response.set_redirect("/feed.xml");
  });
  ApplicationInformation info = information();
  info.feedURL = server_.url("/moved");
  driver_.choice = UpdateChoice::later;
  Updater updater(info, driver_, delegate_, environment());
  updater.setAutomaticallyChecksForUpdates(false);
  updater.start();
  updater.checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(updater));
  EXPECT_TRUE(log_.contains("showUpdateFound 1.1.0"));
}

TEST_F(UpdaterTest, StalledFeedEndsAtTheTimeoutWhileTheEventLoopRuns) {
  hold();
  UpdaterEnvironment shortWait = environment();
  // Half a second, so the held request times out long before the 10 second hold ends.
  shortWait.networkIdleTimeout = 0.5;
  Updater updater(information(), driver_, delegate_, shortWait);
  updater.setAutomaticallyChecksForUpdates(false);
  updater.start();
  updater.checkForUpdates();

  // Waits until the feed request is blocked inside the server.
  ASSERT_TRUE(waitUntil([&] { return heldRequests() == 1; }));
  bool delivered = false;
  // A queued call that still runs while the request hangs shows that the network wait does not
  // block the event loop.
  later([&] { delivered = true; });
  EXPECT_TRUE(waitUntil([&] { return delivered; }));
  EXPECT_TRUE(updater.sessionInProgress());

  ASSERT_TRUE(waitForSessionEnd(updater));
  // Released only after the session ended, so the failure must come from the timeout and not from
  // a late answer.
  release();
  ASSERT_TRUE(delegate_.lastError);
  EXPECT_EQ(delegate_.lastErrorCode, UpdateError::Code::feedUnreadable);
  ASSERT_TRUE(delegate_.lastError->underlying());
  EXPECT_EQ(delegate_.lastError->underlying()->code(), -1001);
}

TEST_F(UpdaterTest, StartRefusesUnusableInformation) {
  struct Case {
    const char* name;
    std::function<void(ApplicationInformation&)> spoil;
  };
  const Case cases[] = {
      {"plain http feed", [](ApplicationInformation& info) { info.feedURL = "http://127.0.0.1/feed.xml"; }},
      {"empty feed", [](ApplicationInformation& info) { info.feedURL.clear(); }},
      {"key of 31 bytes", [](ApplicationInformation& info) { info.publicKey = testsupport::base64(std::string(31, 'k')); }},
      {"key not Base64", [](ApplicationInformation& info) { info.publicKey = "***"; }},
      {"build without version", [](ApplicationInformation& info) { info.buildVersion.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationInformation info = information();
    c.spoil(info);
    Updater updater(info, driver_, delegate_, environment());
    try {
      updater.start();
      ADD_FAILURE() << "started";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.updateCode(), UpdateError::Code::invalidInformation);
    }
    // After a failed start, a check must not open a session; feedRequests_ stays at 0 across all
    // cases.
    updater.checkForUpdates();
    EXPECT_FALSE(updater.sessionInProgress());
  }
  EXPECT_EQ(feedRequests_, 0);
}

TEST_F(UpdaterTest, RefusedInstallationIsShownAndNothingIsDownloaded) {
  delegate_.refusal = Error("NSError", "VeltoVoiceUpdates", 2, "録音中は更新できません。");
  auto updater = makeUpdater();
  updater->checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  // The last six events cover the veto: the driver shows the delegate's own error, with its domain
  // and code, and the session ends.
  const Events tail(log_.events.end() - 6, log_.events.end());
  EXPECT_EQ(tail, (Events{"didReceiveUserAttention", "mayProceedWithInstalling 2", "willShowModalAlert",
                          "showUpdaterError VeltoVoiceUpdates#2", "willFinishUpdateSession",
                          "dismissUpdateInstallation"}));
  // The delegate's message reaches the driver unchanged.
  EXPECT_EQ(driver_.shownError, "録音中は更新できません。");
  EXPECT_EQ(archiveRequests_, 0);
  EXPECT_EQ(readFile(root_ / "bin/veltovoice"), "old program");
}

TEST_F(UpdaterTest, CompletedInstallationReplacesTheFolderAndRelaunches) {
  auto updater = makeUpdater();
  updater->checkForUpdates();
  ASSERT_TRUE(waitUntil([&] { return !updater->sessionInProgress() && log_.contains("dismissUpdateInstallation"); }));
  // The first five events are the check and the dialog, already covered above.
  // mayProceedWithInstalling is asked twice, before downloading and again before installing.
  // Relaunch comes only after the session has been dismissed.
  const Events tail(log_.events.begin() + 5, log_.events.end());
  EXPECT_EQ(tail, (Events{"didReceiveUserAttention", "mayProceedWithInstalling 2", "showDownloadInitiated",
                          "showDownloadProgress", "willShowModalAlert", "showReadyToInstallAndRelaunch",
                          "mayProceedWithInstalling 2", "willFinishUpdateSession", "dismissUpdateInstallation",
                          "relaunch " + (root_ / "bin/veltovoice").string()}));
  // The last progress report equals the full archive size in both values.
  EXPECT_EQ(driver_.lastReceived, static_cast<std::int64_t>(archive_.size()));
  EXPECT_EQ(driver_.lastExpected, static_cast<std::int64_t>(archive_.size()));
  EXPECT_EQ(readFile(root_ / "bin/veltovoice"), "new program");
  // The downloaded archive is removed from the cache after installing, and no extra folder is left
  // beside the root.
  EXPECT_TRUE(fs::is_empty(folder_ / "cache"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, ArchivesThatFailTheirChecksAreShownAndNothingChanges) {
  struct Case {
    const char* name;
    std::size_t length;
    std::string signature;
    UpdateError::Code expected;
  };
  const testsupport::SigningKeys otherKeys;
  // Announcing more bytes than are served is expected to give lengthMismatch, and announcing fewer
  // gives downloadFailed; a signature that fails to decode counts as an invalid signature.
  const Case cases[] = {
      {"signed with another key", archive_.size(), otherKeys.signBase64(archive_), UpdateError::Code::signatureInvalid},
      {"feed announces more bytes", archive_.size() + 10, keys_.signBase64(archive_), UpdateError::Code::lengthMismatch},
      {"feed announces fewer bytes", archive_.size() - 10, keys_.signBase64(archive_), UpdateError::Code::downloadFailed},
      {"signature not Base64", archive_.size(), "%%%", UpdateError::Code::signatureInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.events.clear();
    setFeed(feedFor("2", "1.1.0", c.length, c.signature));
    auto updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE(waitForSessionEnd(*updater));
    EXPECT_TRUE(log_.contains(fmt::format("showUpdaterError VeltoUpdate#{}", static_cast<int>(c.expected))));
    EXPECT_FALSE(log_.contains("showReadyToInstallAndRelaunch"));
    EXPECT_EQ(readFile(root_ / "bin/veltovoice"), "old program");
    // The cache folder may not exist at all if the check failed before anything was downloaded.
    EXPECT_TRUE(!fs::exists(folder_ / "cache") || fs::is_empty(folder_ / "cache"));
  }
}

TEST_F(UpdaterTest, InstallationWithoutMarkerIsRefusedBeforeDownloading) {
  // Without the marker, the installation no longer counts as user-local, and the check must fail
  // before any archive request.
  fs::remove(root_ / Installation::kMarkerFile);
  auto updater = makeUpdater();
  updater->checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  EXPECT_TRUE(log_.contains(fmt::format("showUpdaterError VeltoUpdate#{}", static_cast<int>(UpdateError::Code::notUserLocal))));
  EXPECT_EQ(archiveRequests_, 0);
  EXPECT_EQ(readFile(root_ / "bin/veltovoice"), "old program");
}

TEST_F(UpdaterTest, ScheduledChecksRepeatOnlyWhileAutomatic) {
  setFeed(feedFor("1", "1.0.0", archive_.size(), keys_.signBase64(archive_)));
  {
    Updater updater(information(), driver_, delegate_, environment());
    updater.setUpdateCheckInterval(0.02);
    updater.start();
    EXPECT_TRUE(waitUntil([&] { return feedRequests_ >= 3; }));
  }

  feedRequests_ = 0;
  Updater updater(information(), driver_, delegate_, environment());
  updater.setUpdateCheckInterval(0.02);
  updater.setAutomaticallyChecksForUpdates(false);
  updater.start();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(feedRequests_, 0);

  log_.events.clear();
  updater.checkForUpdates();
  ASSERT_TRUE(waitForSessionEnd(updater));
  // A manual check still works, and it makes exactly one request.
  EXPECT_EQ(feedRequests_, 1);
  EXPECT_TRUE(log_.contains("showUpdateNotFound VeltoUpdate#1001"));
}

TEST_F(UpdaterTest, CheckWhileASessionRunsBringsItForward) {
  hold();
  auto updater = makeUpdater();
  updater->checkForUpdates();
  ASSERT_TRUE(waitUntil([&] { return heldRequests() == 1; }));
  // Both calls arrive while the first check is held, and neither starts a session of its own:
  // feedRequests_ stays at 1.
  updater->checkForUpdates();
  updater->checkForUpdatesInBackground();
  EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "showUpdateInFocus"), 1);

  // Cancelling the check ends the session without an error.
  driver_.cancelCheck();
  ASSERT_TRUE(waitForSessionEnd(*updater));
  // Released after the session has ended, so the held handler can finish its response.
  release();
  EXPECT_FALSE(delegate_.lastError);
  EXPECT_EQ(feedRequests_, 1);
}

}  // namespace
}  // namespace platform
