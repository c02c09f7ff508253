/*
 * Runs update sessions: a check fetches the feed on a worker thread, and the user is shown the
 * newer release; the archive is downloaded and verified on the worker, then installed, and the
 * program is re-executed. All session state lives on the GUI thread; the worker hands results back
 * through queued calls on `context`, and each carries its session id, so answers for an ended or
 * replaced session are dropped. Only one worker runs at a time, and each new step stops and joins
 * the previous one first. Nothing is checked until start() has validated the configuration; after
 * that, the timer fires scheduled checks.
 */
#include "platform/update/Updater.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <QObject>
#include <QTimer>
#include <fmt/format.h>

#include "platform/net/Url.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Environment.h"
#include "platform/sys/SystemLog.h"
#include "platform/update/Appcast.h"
#include "platform/update/ArchiveSignature.h"
#include "platform/update/Installation.h"
#include "platform/update/UpdateDownloader.h"
#include "platform/update/UpdateError.h"
#include "platform/update/UpdateVersion.h"
#include "platform/update/UpdaterDelegate.h"
#include "platform/update/UserDriver.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// `error` as an Error record; anything else becomes `fallback` carrying its message.
template <class Fallback>
std::shared_ptr<const Error> errorRecord(std::exception_ptr error, Fallback fallback) {
  // An exception that already carries an Error record is passed on as is; only other exceptions
  // are wrapped by the caller's factory, such as feedUnreadable during a check.
  if (auto record = Error::recordOf(error)) return record;
  return std::make_shared<UpdateError>(fallback(Error::messageOf(error)));
}

fs::path defaultDownloadFolder() {
  const auto cache = Environment::value("XDG_CACHE_HOME");
  // An unset or empty XDG_CACHE_HOME falls back to $HOME/.cache; with HOME unset as well, the path
  // becomes the relative ".cache/VeltoVoice/Updates".
  const fs::path base = cache && !cache->empty() ? fs::path(*cache)
                                                 : fs::path(Environment::value("HOME").value_or("")) / ".cache";
  return base / "VeltoVoice" / "Updates";
}

void execProgram(const fs::path& program) {
  const std::string path = program.string();
  // execv takes a null-terminated array of non-const pointers; argv[0] is the program's own path.
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), arguments);
  // Reached only when execv fails, since a successful execv replaces the process; the old program
  // then keeps running.
  SystemLog::write(SystemLog::Level::error, "VeltoVoice", "Update",
                   fmt::format("cannot start {}: errno {}", path, errno));
}

bool isUpdateError(const Error& error, UpdateError::Code code) {
  const auto* update = dynamic_cast<const UpdateError*>(&error);
  return update != nullptr && update->updateCode() == code;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove(path, ignored);
}

}  // namespace

struct Updater::Impl {
  // A session moves from checking through showingUpdate, downloading, readyToInstall and
  // installing; waitingForUser and showingError are the places where it rests.
  enum class Phase { checking, waitingForUser, showingUpdate, downloading, readyToInstall, installing, showingError };

  // Covers one cycle from a check to its end; `archive` stays empty until a verified archive is
  // known.
  struct Session {
    std::uint64_t id = 0;
    bool userInitiated = false;
    Phase phase = Phase::checking;
    std::optional<UpdateItem> item;
    std::optional<Installation> installation;
    fs::path archive;
  };

  Impl(ApplicationInformation information, UserDriver& driver, UpdaterDelegate& delegate,
       UpdaterEnvironment environment)
      : information(std::move(information)), driver(driver), delegate(delegate),
        environment(std::move(environment)),
        downloader(this->environment.networkIdleTimeout, this->information.caBundlePath) {
    // On Linux, this link names the running executable.
    if (this->environment.programPath.empty()) this->environment.programPath = "/proc/self/exe";
    if (this->environment.homeFolder.empty()) this->environment.homeFolder = Environment::value("HOME").value_or("");
    if (this->environment.downloadFolder.empty()) this->environment.downloadFolder = defaultDownloadFolder();
    // Scheduled checks are never user-initiated; with `context` as the receiver, they run on its
    // thread and stop when it is destroyed.
    QObject::connect(&timer, &QTimer::timeout, &context, [this] { beginCheck(false); });
  }

  ~Impl() {
    // Runs before any member is destroyed, so the worker is stopped and joined while `session`,
    // `context` and the downloader still exist.
    if (worker.joinable()) {
      worker.request_stop();
      worker.join();
    }
  }

  void validateInformation() const {
    const auto feed = Url::parse(information.feedURL);
    if (!feed || feed->scheme() != "https" || feed->host().empty()) {
      throw UpdateError::invalidInformation(fmt::format("feed address \"{}\" is not an https address", information.feedURL));
    }
    if (!ArchiveSignature::isPublicKey(information.publicKey)) {
      throw UpdateError::invalidInformation("the public key is not Base64 of 32 bytes");
    }
    if (!UpdateVersion::isValid(information.buildVersion)) {
      throw UpdateError::invalidInformation(fmt::format("build version \"{}\" is invalid", information.buildVersion));
    }
  }

  void reschedule() {
    if (started && automaticChecks) {
      // Seconds become whole milliseconds, rounded up and clamped to fit the timer's int: 3600 s
      // gives 3,600,000 ms, and 0.0004 s gives 1 ms.
      timer.start(static_cast<int>(std::clamp(std::ceil(checkInterval * 1000.0), 1.0, 2.0e9)));
    } else {
      timer.stop();
    }
  }

  // Posts `work` to the GUI thread; it runs only while session `id` is still the current one.
  void post(std::uint64_t id, std::function<void()> work) {
    QMetaObject::invokeMethod(
        &context, [this, id, work = std::move(work)] {
          // Tested when the call runs on the GUI thread, not when it is posted, so a result that
          // arrives after its session ended or was replaced does nothing.
          if (session && session->id == id) work();
        },
        Qt::QueuedConnection);
  }

  void runInBackground(std::function<void(std::stop_token)> work) {
    // Blocks the GUI thread until the previous work notices its stop token and returns.
    if (worker.joinable()) {
      worker.request_stop();
      worker.join();
    }
    worker = std::jthread(std::move(work));
  }

  bool isCurrent(std::uint64_t id, Phase phase) const {
    return session && session->id == id && session->phase == phase;
  }

  void beginCheck(bool userInitiated) {
    if (!started) return;
    // A session already underway absorbs the new check: a user's request only brings its windows
    // to the front, and a scheduled one is ignored.
    if (session) {
      if (session->phase != Phase::waitingForUser) {
        if (userInitiated) driver.showUpdateInFocus();
        return;
      }
      // An update that a scheduled check left to the user: any later check looks again, so that
      // the application hears of it (or of a newer one) at every scheduled check.
      session.reset();
    }
    // Ids only increase and are never reused, so a stale id can never match a later session.
    session.emplace();
    session->id = nextSessionID++;
    session->userInitiated = userInitiated;
    const std::uint64_t id = session->id;
    if (userInitiated) driver.showUserInitiatedUpdateCheck([this, id] { cancel(id, Phase::checking); });
    runInBackground([this, id](std::stop_token stop) {
      try {
        UpdateItem item = newestUpdate(stop);
        // The item is copied into the posted call, since the worker's stack is gone by the time it
        // runs.
        post(id, [this, item] { foundUpdate(item); });
      } catch (const CancellationError&) {
        // A cancelled check ends quietly, with no error shown.
        post(id, [this] { endSession(); });
      } catch (...) {
        auto error = errorRecord(std::current_exception(),
                                 [](const std::string& message) { return UpdateError::feedUnreadable(message); });
        post(id, [this, error] { checkEnded(*error); });
      }
    });
  }

  // Runs on the worker.
  UpdateItem newestUpdate(std::stop_token stop) const {
    const std::string feed = downloader.fetchFeed(information.feedURL, stop);
    const auto newest = Appcast::newest(Appcast::parse(feed));
    // An equal version counts as no update. The thrown noUpdate then reaches checkEnded through
    // the generic handler below.
    if (!newest || UpdateVersion::compare(newest->versionString, information.buildVersion) <= 0) {
      throw UpdateError::noUpdate(information.shortVersion);
    }
    return *newest;
  }

  void cancel(std::uint64_t id, Phase phase) {
    if (!isCurrent(id, phase)) return;
    // Only signals the stop; the worker notices it through its stop token and posts endSession
    // itself.
    worker.request_stop();
  }

  void checkEnded(const Error& error) {
    // The delegate hears of every outcome, noUpdate included, before anything is shown.
    delegate.didFinishCheckWithError(error);
    // Scheduled checks show nothing on failure; this also covers a session that the delegate call
    // ended.
    if (!session || !session->userInitiated) {
      endSession();
      return;
    }
    const auto* update = dynamic_cast<const UpdateError*>(&error);
    if (update != nullptr && update->updateCode() == UpdateError::Code::noUpdate) {
      session->phase = Phase::showingError;
      delegate.willShowModalAlert();
      driver.showUpdateNotFound(*update, acknowledgement());
    } else {
      showError(error);
    }
  }

  std::function<void()> acknowledgement() {
    const std::uint64_t id = session->id;
    return [this, id] {
      // Ends the session only if the same session is still showing this alert.
      if (isCurrent(id, Phase::showingError)) endSession();
    };
  }

  void showError(const Error& error) {
    session->phase = Phase::showingError;
    // An archive that could not be unpacked for space waits for a retry of the same version.
    if (!isUpdateError(error, UpdateError::Code::diskFull)) removeQuietly(session->archive);
    delegate.willShowModalAlert();
    driver.showUpdaterError(error, acknowledgement());
  }

  void foundUpdate(const UpdateItem& item) {
    session->item = item;
    delegate.didFindValidUpdate(item);
    const UpdateState state{.userInitiated = session->userInitiated};
    bool handle = true;
    // With gentle reminders, the delegate may take over presenting a scheduled update; when it
    // declines, the session rests in waitingForUser until the next check replaces it.
    if (!state.userInitiated && delegate.supportsGentleScheduledUpdateReminders()) {
      handle = delegate.shouldHandleShowingScheduledUpdate(item);
    }
    delegate.willHandleShowingUpdate(handle, item, state);
    // Checked again, because the delegate calls above can end the session.
    if (!session) return;
    if (!handle) {
      session->phase = Phase::waitingForUser;
      return;
    }
    session->phase = Phase::showingUpdate;
    const std::uint64_t id = session->id;
    delegate.willShowModalAlert();
    driver.showUpdateFound(item, state, [this, id](UpdateChoice choice) { chose(id, choice); });
  }

  void chose(std::uint64_t id, UpdateChoice choice) {
    if (!isCurrent(id, Phase::showingUpdate)) return;
    delegate.didReceiveUserAttention(*session->item);
    // Checked again after the delegate call, for the same reason.
    if (!isCurrent(id, Phase::showingUpdate)) return;
    if (choice == UpdateChoice::later) {
      endSession();
      return;
    }
    beginDownload();
  }

  // Asks the delegate; on a refusal shows it and returns false.
  bool mayProceed() {
    // A refusal that is an Error is shown as it is. Other std::exception refusals become
    // installationFailed; anything else propagates to the caller.
    try {
      delegate.mayProceedWithInstalling(*session->item);
      return true;
    } catch (const Error& refusal) {
      showError(refusal);
    } catch (const std::exception& refusal) {
      showError(UpdateError::installationFailed(refusal.what()));
    }
    return false;
  }

  void beginDownload() {
    if (!mayProceed()) return;
    try {
      // Located before any byte is fetched, so an installation that cannot be updated is reported
      // without a download.
      session->installation = Installation::locate(environment.programPath, environment.homeFolder);
    } catch (const Error& error) {
      showError(error);
      return;
    }
    session->phase = Phase::downloading;
    const std::uint64_t id = session->id;
    driver.showDownloadInitiated([this, id] { cancel(id, Phase::downloading); });
    // The item is copied into the worker, which must never read `session`.
    runInBackground([this, id, item = *session->item](std::stop_token stop) {
      try {
        const fs::path archive = keptArchive(item);
        if (archive.empty()) {
          const fs::path fetched = downloader.downloadArchive(
              item, environment.downloadFolder,
              [this, id](std::int64_t received, std::int64_t expected) {
                // The callback runs on the worker, so each report is posted to the GUI thread and
                // dropped if the session has ended.
                post(id, [this, received, expected] { driver.showDownloadProgress(received, expected); });
              },
              stop);
          try {
            ArchiveSignature::verify(fetched, item.contentLength, item.edSignature, information.publicKey);
          } catch (...) {
            // A download that fails verification is deleted so it is not kept; the rethrow keeps
            // the original error.
            removeQuietly(fetched);
            throw;
          }
          post(id, [this, fetched] { downloaded(fetched); });
          return;
        }
        post(id, [this, archive] { downloaded(archive); });
      } catch (const CancellationError&) {
        post(id, [this] { endSession(); });
      } catch (...) {
        auto error = errorRecord(std::current_exception(),
                                 [](const std::string& message) { return UpdateError::downloadFailed(message); });
        post(id, [this, error] { showError(*error); });
      }
    });
  }

  // Runs on the worker. Removes the archives of other versions that an earlier session kept, and
  // returns this version's when one is kept and still verifies; empty when it must be downloaded.
  fs::path keptArchive(const UpdateItem& item) const {
    // A missing folder sets `error`, which skips the loop and makes is_regular_file false, so the
    // archive is downloaded.
    const fs::path wanted = UpdateDownloader::archivePath(item, environment.downloadFolder);
    std::error_code error;
    for (fs::directory_iterator entry(environment.downloadFolder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      // Files whose name ends in ".part" fail the ".tar.gz" test and are left alone.
      if (entry->path() != wanted && name.starts_with("VeltoVoice-") && name.ends_with(".tar.gz")) {
        removeQuietly(entry->path());
      }
    }
    if (!fs::is_regular_file(wanted, error)) return {};
    try {
      ArchiveSignature::verify(wanted, item.contentLength, item.edSignature, information.publicKey);
      return wanted;
    } catch (const std::exception& failure) {
      SystemLog::write(SystemLog::Level::info, "VeltoVoice", "Update",
                       fmt::format("the kept archive {} is downloaded again: {}", wanted.string(), failure.what()));
      // A kept archive that no longer verifies is logged, removed and fetched again.
      removeQuietly(wanted);
      return {};
    }
  }

  void downloaded(const fs::path& archive) {
    session->archive = archive;
    session->phase = Phase::readyToInstall;
    const std::uint64_t id = session->id;
    delegate.willShowModalAlert();
    driver.showReadyToInstallAndRelaunch([this, id](bool install) {
      if (!isCurrent(id, Phase::readyToInstall)) return;
      if (install) {
        beginInstall();
      } else {
        // Declining the install discards the archive.
        removeQuietly(session->archive);
        endSession();
      }
    });
  }

  void beginInstall() {
    const std::uint64_t asked = session->id;
    if (!delegate.shouldInstallAndRelaunch()) {
      // The user stays: the archive is kept for a later install of the same version.
      if (isCurrent(asked, Phase::readyToInstall)) endSession();
      return;
    }
    if (!isCurrent(asked, Phase::readyToInstall)) return;
    if (!mayProceed()) return;
    session->phase = Phase::installing;
    const std::uint64_t id = session->id;
    // The stop token is ignored, so an install, once begun, runs to its end; the destructor still
    // waits for it.
    runInBackground([this, id, installation = *session->installation, archive = session->archive](std::stop_token) {
      try {
        const fs::path program = installation.replace(archive);
        // Removed only after a successful replace; on failure, showError decides whether to keep
        // it.
        removeQuietly(archive);
        post(id, [this, program] { installed(program); });
      } catch (...) {
        auto error = errorRecord(std::current_exception(),
                                 [](const std::string& message) { return UpdateError::installationFailed(message); });
        post(id, [this, error] { showError(*error); });
      }
    });
  }

  void installed(const fs::path& program) {
    // The session ends before relaunching; if execProgram fails, it returns, and the old program
    // runs on with no session.
    endSession();
    if (environment.relaunch) {
      environment.relaunch(program);
    } else {
      execProgram(program);
    }
  }

  void endSession() {
    // Reset first, so the delegate and the driver already see no session in progress.
    session.reset();
    delegate.willFinishUpdateSession();
    driver.dismissUpdateInstallation();
  }

  // Constant after construction.
  ApplicationInformation information;
  UserDriver& driver;
  UpdaterDelegate& delegate;
  UpdaterEnvironment environment;
  UpdateDownloader downloader;

  // GUI thread only.
  bool started = false;
  bool automaticChecks = true;
  bool automaticDownloads = false;
  double checkInterval = kDefaultCheckInterval;
  std::optional<Session> session;
  std::uint64_t nextSessionID = 1;
  // Calls posted from the worker go through this object and are dropped with it.
  QObject context;
  // Parented to `context`, so the timer is destroyed with the object that receives its calls.
  QTimer timer{&context};

  // Last, so that it is joined before anything it uses goes away.
  std::jthread worker;
};

Updater::Updater(ApplicationInformation information, UserDriver& driver, UpdaterDelegate& delegate,
                 UpdaterEnvironment environment)
    : impl_(std::make_unique<Impl>(std::move(information), driver, delegate, std::move(environment))) {}

Updater::~Updater() {
  // The driver may still show this session's windows, whose answers point into this updater.
  if (impl_->session) {
    impl_->session.reset();
    impl_->driver.dismissUpdateInstallation();
  }
}

void Updater::start() {
  if (impl_->started) return;
  // Throws before `started` is set, so an invalid configuration leaves the updater stopped and a
  // later call validates again.
  impl_->validateInformation();
  impl_->started = true;
  impl_->reschedule();
}

bool Updater::automaticallyChecksForUpdates() const { return impl_->automaticChecks; }

void Updater::setAutomaticallyChecksForUpdates(bool on) {
  impl_->automaticChecks = on;
  // Restarting the timer begins a full interval again from now.
  impl_->reschedule();
}

bool Updater::automaticallyDownloadsUpdates() const { return impl_->automaticDownloads; }

void Updater::setAutomaticallyDownloadsUpdates(bool on) { impl_->automaticDownloads = on; }

double Updater::updateCheckInterval() const { return impl_->checkInterval; }

void Updater::setUpdateCheckInterval(double seconds) {
  // Checked only in debug builds; a zero or negative interval otherwise ends up as a 1 ms timer.
  assert(seconds > 0);
  impl_->checkInterval = seconds;
  impl_->reschedule();
}

void Updater::checkForUpdates() { impl_->beginCheck(true); }

void Updater::checkForUpdatesInBackground() { impl_->beginCheck(false); }

// True from a check's start until endSession, including the time a scheduled update rests in
// waitingForUser.
bool Updater::sessionInProgress() const { return impl_->session.has_value(); }

}  // namespace platform
