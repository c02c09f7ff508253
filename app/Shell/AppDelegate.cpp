/*
 * Builds and holds the application's long-lived objects and runs its single path to an end. The
 * conversation model is made lazily by live(), the commands by makeCommands() and the main window
 * by showMainWindow(); launch() calls these before making the popover, status item and tray icon
 * that use them, and starts updates last. Quit requests from the menu, the popover, signals, the
 * session's end and an installed update all go through requestQuit(), which may ask first and then
 * starts finishAndQuit(); that coroutine settles the model, saves, and emits quitReady(). Most
 * callbacks handed out check a QPointer to the delegate before touching it.
 */
#include "app/Shell/AppDelegate.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <QAction>
#include <QCoroSignal>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSysInfo>

#include "app/Model/AppLog.h"
#include "app/Shell/CompactView.h"
#include "app/Shell/MainView.h"
#include "app/Shell/MainWindow.h"
#include "app/Shell/QtClipboard.h"
#include "app/Shell/QtConsentPrompt.h"
#include "app/Shell/QtDesktopServices.h"
#include "app/Shell/QtFileChooser.h"
#include "app/Shell/RecordingCommands.h"
#include "app/Shell/StatusItem.h"
#include "app/Shell/StatusTrayIcon.h"
#include "app/Shell/TerminationSignals.h"
#include "app/Shell/UpdateCommands.h"
#include "app/Updates/Updates.h"

namespace veltovoice {
namespace {

// An empty factory leaves the player on its own default output.
std::unique_ptr<AudioPlayback> makePlayback(const AudioPlayback::PlayerFactory& makePlayer) {
  if (makePlayer) return std::make_unique<AudioPlayback>(makePlayer);
  return std::make_unique<AudioPlayback>();
}

// A warning before the end, over `window` while it shows, with "キャンセル" (the default, also
// Escape) and `quitTitle`.
std::unique_ptr<QMessageBox> questionBeforeQuitting(QWidget* window, const QString& text, const QString& informative,
                                                    const QString& quitTitle) {
  // The box is parented to the window only while it is shown; with no window or a hidden one it
  // opens as its own top-level window.
  auto question = std::make_unique<QMessageBox>(window && window->isVisible() ? window : nullptr);
  question->setIcon(QMessageBox::Warning);
  question->setText(text);
  question->setInformativeText(informative);
  QPushButton* cancel = question->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
  question->addButton(quitTitle, QMessageBox::AcceptRole);
  question->setDefaultButton(cancel);
  question->setEscapeButton(cancel);
  return question;
}

}  // namespace

// setup_ is declared before player_, so it has already been moved in when makePlayback reads
// setup_.makePlayer.
AppDelegate::AppDelegate(Setup setup, QObject* parent)
    : QObject(parent),
      setup_(std::move(setup)),
      player_(makePlayback(setup_.makePlayer)),
      updates_(std::make_unique<Updates>()) {}

AppDelegate::~AppDelegate() {
  // The views borrow the model, the player and the service: they go first.
  signals_.reset();
  window_.reset();
  // UpdateCommands was made over *updates_, so it is deleted before updates_ is reset; the tray
  // icon is taken back from updates_ before trayIcon_ is destroyed for the same reason.
  delete updateCommands_;
  updates_->setTrayIcon(nullptr);
  trayIcon_.reset();
  statusItem_.reset();
  popover_.reset();
  updates_.reset();
}

LiveModel& AppDelegate::live() {
  // Each null or empty slot in Setup gets a desktop default. The default file chooser and consent
  // prompt look up window_ when called, not when made, so they sit over a main window made after
  // the model, and have no parent once the delegate is gone.
  if (!live_) {
    LiveModelServices services = setup_.services;
    QPointer<AppDelegate> self(this);
    services.desktop = setup_.desktop ? setup_.desktop : std::make_shared<QtDesktopServices>();
    services.clipboard = setup_.clipboard ? setup_.clipboard : std::make_shared<QtClipboard>();
    services.chooseFile = setup_.chooseFile
        ? setup_.chooseFile
        : LiveModelServices::FileChooser([self](const std::string& message,
                                                const std::vector<std::string>& filters) {
            return QtFileChooser(self ? self->window_.get() : nullptr)(message, filters);
          });
    services.askConsent = setup_.askConsent
        ? setup_.askConsent
        : LiveModelServices::ConsentPrompt([self](const LiveModelServices::ConsentQuestion& question) {
            return QtConsentPrompt(self ? self->window_.get() : nullptr)(question);
          });
    live_ = std::make_unique<LiveModel>(setup_.root, std::move(services));
  }
  return *live_;
}

QString AppDelegate::startLine() {
  QString system = QSysInfo::prettyProductName();
  const QString version = QSysInfo::productVersion();
  // Some systems name themselves without their version.
  if (version != QLatin1String("unknown") && !system.contains(version)) system += u' ' + version;
  return QStringLiteral("起動 ") + system;
}

void AppDelegate::launch() {
  if (launched_) return;
  launched_ = true;
  LiveModel& model = live();
  // The commands come first because the popover is handed recording_'s actions and quit_ at
  // construction.
  makeCommands();

  QPointer<AppDelegate> self(this);
  popover_ = std::make_unique<CompactView>(
      model,
      [self] {
        if (!self) return;
        self->statusItem_->closePopover();
        self->showMainWindow();
      },
      [self] {
        if (self) self->requestQuit(QuitRequest::ask);
      });
  // The recording shortcuts reach the model also while the popover has the keyboard.
  popover_->addActions({recording_->start(), recording_->pause(), recording_->stop(), quit_});
  statusItem_ = std::make_unique<StatusItem>(model, *popover_);
  trayIcon_ = std::make_unique<StatusTrayIcon>(*statusItem_);

  signals_ = std::make_unique<TerminationSignals>();
  connect(signals_.get(), &TerminationSignals::terminationRequested, this,
          [this] { requestQuit(QuitRequest::unattended); });
  // The session's end arrives as commitDataRequest only when the application object is a
  // QGuiApplication; otherwise only termination signals lead to an unattended quit.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::commitDataRequest, this,
            [this] { requestQuit(QuitRequest::unattended); });
  }

  AppLog::info(startLine().toStdString());
  const char* demo = std::getenv("VELTOVOICE_DEMO");
  if (demo && std::strcmp(demo, "1") == 0) model.loadDemo();
  showMainWindow();
  startUpdates();
}

// Needs trayIcon_, so it runs only at the end of launch(). Once the delegate is gone, the install
// check no longer blocks and the save before relaunch reports failure. The relaunch hook only
// records the program for relaunchProgram() and asks for an unattended quit.
void AppDelegate::startUpdates() {
  QPointer<AppDelegate> self(this);
  updates_->setCanInstall([self] { return !self || self->canInstall(); });
  updates_->setPrepareUI([self] {
    if (self) self->showMainWindow();
  });
  updates_->setBeforeRelaunch([self] { return self && self->saveBeforeRelaunch(); });
  platform::UpdaterEnvironment environment = setup_.updater;
  // A new program takes over only after this one has ended by the one road, recording saved.
  environment.relaunch = [self](const std::filesystem::path& program) {
    if (!self) return;
    self->relaunch_ = program;
    self->requestQuit(QuitRequest::unattended);
  };
  updates_->setUpdaterEnvironment(std::move(environment));
  updates_->setTrayIcon(trayIcon_->icon());
  updates_->start();
}

void AppDelegate::makeCommands() {
  // recording_ marks the commands as made; launch() and showMainWindow() both call this, and the
  // later call returns here.
  if (recording_) return;
  LiveModel& model = live();
  QPointer<AppDelegate> self(this);
  recording_ = new RecordingCommands(model, [self] {
    if (self) self->showMainWindow();
  }, this);

  import_ = new QAction(QStringLiteral("音声ファイルを取り込む…"), this);
  import_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  connect(import_, &QAction::triggered, this, [this] { live().importAudio(); });

  next_ = new QAction(QStringLiteral("次の会話"), this);
  next_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab));
  connect(next_, &QAction::triggered, this, [this] { live().select(1); });
  previous_ = new QAction(QStringLiteral("前の会話"), this);
  // With Shift held the keyboard reports Backtab; both spellings reach the item.
  previous_->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                           QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab)});
  connect(previous_, &QAction::triggered, this, [this] { live().select(-1); });

  revealLog_ = new QAction(QStringLiteral("ログを開く"), this);
  connect(revealLog_, &QAction::triggered, this, &AppDelegate::revealLog);

  updateCommands_ = new UpdateCommands(*updates_, this);

  quit_ = new QAction(QStringLiteral("VELTO VOICEを終了"), this);
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit_->setMenuRole(QAction::QuitRole);
  connect(quit_, &QAction::triggered, this, [this] { requestQuit(QuitRequest::ask); });
}

void AppDelegate::revealLog() {
  if (AppLog::reveal(*live().services().desktop)) return;
  live().setNotice(LiveModel::Notice{
      "ファイルを表示するアプリが見つからないため、ログを開けませんでした。ログは " + AppLog::file().string() + " にあります。",
      std::nullopt});
}

void AppDelegate::buildMenus() {
  // Called once, right after the window is made, and relies on makeCommands() having made every
  // action it adds.
  QMenuBar* bar = window_->menuBar();
  QMenu* application = bar->addMenu(QStringLiteral("VELTO VOICE"));
  updateCommands_->addTo(*application);
  application->addSeparator();
  application->addAction(quit_);

  QMenu* file = bar->addMenu(QStringLiteral("ファイル"));
  file->addAction(import_);

  QMenu* view = bar->addMenu(QStringLiteral("表示"));
  view->addAction(next_);
  view->addAction(previous_);

  QMenu* recording = bar->addMenu(QStringLiteral("録音"));
  recording_->addTo(*recording);

  QMenu* help = bar->addMenu(QStringLiteral("ヘルプ"));
  help->addAction(revealLog_);
}

void AppDelegate::showMainWindow() {
  if (!window_) {
    LiveModel& model = live();
    makeCommands();
    window_ = std::make_unique<MainWindow>(new MainView(model, player()));
    buildMenus();
  }
  // Only the minimized bit is cleared, so a maximized or full-screen window comes back that way.
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

bool AppDelegate::canInstall() { return live().phase() == LiveModel::Phase::idle; }

bool AppDelegate::saveBeforeRelaunch() {
  // Refused while the application is ending or a question is already open.
  if (quitting_ || question_) return false;
  LiveModel& model = live();
  model.saveAllPending();
  const std::vector<LiveModel::UnsavedSession> unsaved = model.unsavedSessions();
  if (unsaved.empty()) return true;
  QPointer<AppDelegate> self(this);
  const bool go = ask(*unsavedQuestion(unsaved));
  // The question's own event loop may have seen the end come from elsewhere.
  return self && go && !quitting_;
}

std::unique_ptr<QMessageBox> AppDelegate::quitQuestion() const {
  return questionBeforeQuitting(
      window_.get(), QStringLiteral("録音中です"),
      QStringLiteral("終了すると録音と文字起こしが止まります。先に「終了」で録音を保存してください。"),
      QStringLiteral("VELTO VOICEを終了"));
}

std::unique_ptr<QMessageBox> AppDelegate::unsavedQuestion(
    const std::vector<LiveModel::UnsavedSession>& unsaved) const {
  QString text = QStringLiteral("終了すると、次の会話の保存できなかった変更が失われます。\n");
  for (const LiveModel::UnsavedSession& session : unsaved) {
    const QString title = QString::fromStdString(LiveModel::conversationName(session.title));
    // Each conversation adds a line "・title: reason", its title passed through
    // LiveModel::conversationName.
    text += QStringLiteral("\n・") + title + QStringLiteral(": ") + QString::fromStdString(session.reason);
  }
  text += QStringLiteral("\n\n空き容量を増やすなどしてからもう一度終了すると保存されます。"
                         "終了せずに、文字起こしをコピーして残すこともできます。");
  auto question = questionBeforeQuitting(window_.get(), QStringLiteral("保存できていない会話があります"), text,
                                         QStringLiteral("保存せずに終了"));
  // Titles are the user's text: markup in one is shown as typed.
  if (auto* label = question->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
  }
  return question;
}

bool AppDelegate::ask(QMessageBox& question) {
  // question_ is a QPointer, so it clears itself when the caller destroys the box after ask()
  // returns; while exec() runs, requestQuit() can see and reject it. Only a click on the
  // AcceptRole button counts as yes.
  question_ = &question;
  question.exec();
  QAbstractButton* chosen = question.clickedButton();
  return chosen && question.buttonRole(chosen) == QMessageBox::AcceptRole;
}

bool AppDelegate::confirmQuit() { return ask(*quitQuestion()); }

// Worked case: the user quits while recording, so confirmQuit() waits in the box's event loop; a
// signal then arrives, marks the end unattended, rejects the box and, finding question_ set,
// starts finishAndQuit() itself. When exec() returns, the user's call sees quitting_ and starts no
// second finish.
void AppDelegate::requestQuit(QuitRequest request) {
  if (request == QuitRequest::unattended) {
    // Nobody may be there to answer: an open question is dropped, and none is asked from now on.
    unattended_ = true;
    if (question_) question_->reject();
  }
  if (quitting_) return;
  if (question_) {
    // A signal while the question is open ends the application without waiting for the answer.
    if (request == QuitRequest::unattended) {
      quitting_ = true;
      finishAndQuit();
    }
    return;
  }
  // An idle model ends without asking, and an unattended request never asks.
  if (request == QuitRequest::ask && live().phase() != LiveModel::Phase::idle) {
    const bool quit = confirmQuit();
    if (quitting_ || !quit) return;
  }
  quitting_ = true;
  finishAndQuit();
}

QCoro::Task<> AppDelegate::finishAndQuit() {
  // The delegate and the model are watched through QPointers because every co_await yields to the
  // event loop, where either may be destroyed.
  QPointer<AppDelegate> self(this);
  QPointer<LiveModel> model(&live());
  using Phase = LiveModel::Phase;
  // A start is abandoned and settles back to idle, a stop into idle; a running or paused recording
  // is stopped, so that its file gets its index and the conversation its length.
  while (model && model->phase() != Phase::idle) {
    const Phase phase = model->phase();
    if (phase == Phase::recording || phase == Phase::paused) {
      co_await model->stop();
    } else {
      // A start that fetches or loads a model set would hold the quit until it ends.
      model->abandonStart();
      // Waits for any phase change and then looks again, so a start that becomes a recording is
      // stopped on the next pass.
      co_await qCoro(model.data(), &LiveModel::phaseChanged);
    }
  }
  if (!self) co_return;
  if (model) {
    model->saveAllPending();
    if (!endWithUnsaved(*model)) {
      // The user chose to stay: quitting_ is cleared so a later request can start the end again,
      // and quitReady() is not emitted.
      if (self) quitting_ = false;
      co_return;
    }
  }
  if (!self) co_return;
  // Geometry and the log are written before quitReady(), after which the application may end at
  // once.
  if (window_) window_->saveGeometryNow();
  AppLog::flush();
  emit quitReady();
}

bool AppDelegate::endWithUnsaved(const LiveModel& model) {
  const std::vector<LiveModel::UnsavedSession> unsaved = model.unsavedSessions();
  if (unsaved.empty()) return true;
  // An unattended end skips the question and goes straight to logging.
  if (!unattended_) {
    QPointer<AppDelegate> self(this);
    const bool quit = ask(*unsavedQuestion(unsaved));
    // The question's own event loop may have seen the end come from elsewhere.
    if (!self) return false;
    // unattended_ is read again because a signal during the question rejects it: the answer is
    // then false, yet the end goes on and each conversation is logged.
    if (!quit && !unattended_) return false;
  }
  for (const LiveModel::UnsavedSession& session : unsaved) {
    AppLog::error("保存できないまま終了: 会話 " + LiveModel::idText(session.id) + " " + session.reason);
  }
  return true;
}

}  // namespace veltovoice
