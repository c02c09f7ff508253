/*
 * Heads the selected conversation with an editable title, a date line, a job indicator and action
 * buttons, and builds the AI redo menu on demand. refresh copies the selected session into these
 * widgets. It uses the model's jobs, live ID and needsRecording to choose whether the redo menu
 * button or the find-recording button appears. fillMenu rebuilds the menu each time it is about to
 * open. If it is already open when the session or preferences change, scheduleMenuFill rebuilds it
 * again through a queued call. Each action captures the session ID at fill time and forwards to
 * the LiveModel.
 */
#include "app/Shell/SessionHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/Clock.h"
#include "app/Model/LiveModel.h"
#include "app/Model/UserLocale.h"
#include "app/Processing/CLIAssistant.h"
#include "app/Shell/ControlStyle.h"
#include "app/Shell/StatusLine.h"
#include "platform/text/DateFormat.h"

namespace veltovoice {
namespace {

constexpr int kRowSpacing = 12;
constexpr int kTitleSpacing = 4;
constexpr int kTitlePixels = 18;
constexpr int kDatePixels = 10;
constexpr int kJobSpacing = 6;
constexpr int kJobPixels = 11;
constexpr int kIconSize = 14;

// A flat button that shows only a symbol, with its meaning carried in the tooltip.
QToolButton* iconButton(const QString& symbol, const QString& toolTip, const QString& name) {
  auto* button = new QToolButton;
  button->setObjectName(name);
  button->setAutoRaise(true);
  button->setIcon(Symbols::icon(symbol));
  button->setIconSize(QSize(kIconSize, kIconSize));
  button->setToolTip(toolTip);
  return button;
}

// No assistant chosen gives a fixed fallback label instead of a name.
QString displayName(const std::optional<CLIAssistant>& assistant) {
  return assistant ? QString::fromStdString(assistant->displayName()) : QStringLiteral("AI未選択");
}

// A long date with a short time in the user's locale; when the duration is known, clock's text
// follows after " · ".
QString dateText(const VoiceSession& session) {
  QString line = QString::fromStdString(platform::text::formatDateStyle(
      unixSecondsFromRecordTime(session.startedAt), platform::text::DateStyle::long_,
      platform::text::TimeStyle::shortened, userLocaleName()));
  if (session.duration) line += QStringLiteral(" · ") + QString::fromStdString(clock(*session.duration));
  return line;
}

}  // namespace

SessionHeader::SessionHeader(LiveModel& live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("sessionHeader"));

  title_ = new QLineEdit;
  title_->setObjectName(QStringLiteral("titleField"));
  title_->setFrame(false);
  title_->setPlaceholderText(QStringLiteral("タイトル"));
  title_->setFont(VeltoToolsDesign::systemFont(kTitlePixels, QFont::Bold));
  // A transparent base lets the frameless field blend into the pane, so it reads as a heading
  // until it is edited.
  QPalette plain = title_->palette();
  plain.setColor(QPalette::Base, Qt::transparent);
  title_->setPalette(plain);

  date_ = new QLabel;
  date_->setObjectName(QStringLiteral("dateLine"));
  date_->setFont(VeltoToolsDesign::systemFont(kDatePixels));
  setMutedText(date_);

  auto* titleStack = new QVBoxLayout;
  titleStack->setSpacing(kTitleSpacing);
  titleStack->addWidget(title_);
  titleStack->addWidget(date_);

  jobRow_ = new QWidget;
  jobRow_->setObjectName(QStringLiteral("jobRow"));
  jobText_ = new QLabel;
  jobText_->setObjectName(QStringLiteral("jobText"));
  jobText_->setFont(VeltoToolsDesign::monospacedDigitFont(kJobPixels));
  setMutedText(jobText_);
  auto* jobLayout = new QHBoxLayout(jobRow_);
  jobLayout->setContentsMargins(0, 0, 0, 0);
  jobLayout->setSpacing(kJobSpacing);
  jobLayout->addWidget(makeBusyIndicator(), 0, Qt::AlignVCenter);
  jobLayout->addWidget(jobText_, 0, Qt::AlignVCenter);

  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("redoMenu"));
  menuButton_ = new QToolButton;
  menuButton_->setObjectName(QStringLiteral("redoMenuButton"));
  menuButton_->setText(QStringLiteral("AIでやり直す"));
  menuButton_->setIcon(Symbols::icon(QStringLiteral("wand.and.stars")));
  menuButton_->setIconSize(QSize(kIconSize, kIconSize));
  menuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // InstantPopup opens the menu on any click, as the button has no action of its own.
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setToolTip(QStringLiteral("このコンピューターの中の AI で、文字起こし・議事録・タスクをやり直します"));
  menuButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  menuButton_->setMenu(menu_);

  find_ = ControlStyle::button(QStringLiteral("録音を探す"), QStringLiteral("waveform.badge.magnifyingglass"),
                               false, ControlStyle::Size::regular);
  find_->setObjectName(QStringLiteral("findRecording"));

  copy_ = iconButton(QStringLiteral("doc.on.doc"), QStringLiteral("文字起こしをコピー"),
                     QStringLiteral("copyTranscript"));
  folder_ = iconButton(QStringLiteral("folder"), QStringLiteral("フォルダで表示"), QStringLiteral("reveal"));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kRowSpacing);
  row->addLayout(titleStack, 1);
  row->addWidget(jobRow_, 0, Qt::AlignVCenter);
  row->addWidget(menuButton_, 0, Qt::AlignVCenter);
  row->addWidget(find_, 0, Qt::AlignVCenter);
  row->addWidget(copy_, 0, Qt::AlignVCenter);
  row->addWidget(folder_, 0, Qt::AlignVCenter);

  // Return only: leaving the field keeps the edit in it and changes nothing in the model.
  connect(title_, &QLineEdit::returnPressed, this, [this] {
    // sessionID_ is empty with nothing selected, so this and the other button handlers then do
    // nothing.
    if (sessionID_) live_.renameSession(*sessionID_, title_->text().toStdString());
  });
  connect(find_, &QPushButton::clicked, this, [this] {
    if (sessionID_) live_.linkAudio(*sessionID_, false, false);
  });
  connect(copy_, &QToolButton::clicked, this, [this] {
    if (sessionID_) live_.copyTranscript(*sessionID_);
  });
  connect(folder_, &QToolButton::clicked, this, [this] {
    if (sessionID_) live_.reveal(*sessionID_);
  });
  // Filling on aboutToShow means a closed menu is always rebuilt fresh when it opens.
  connect(menu_, &QMenu::aboutToShow, this, &SessionHeader::fillMenu);
  // A change of assistant or other preferences refills the menu only if it is open at that moment.
  connect(&live_, &LiveModel::preferencesChanged, this, &SessionHeader::scheduleMenuFill);

  refresh();
}

void SessionHeader::refresh() {
  const VoiceSession* session = live_.selected();
  // Only the ID is cleared; the widgets keep their last text, since SessionDetail hides the
  // content holding this header when nothing is selected.
  if (!session) {
    sessionID_.reset();
    return;
  }
  // The title is rewritten only when the session or its stored title changed, so refreshes caused
  // by job or phase updates do not overwrite an edit being typed.
  if (sessionID_ != session->id || shownTitle_ != session->title) {
    sessionID_ = session->id;
    shownTitle_ = session->title;
    title_->setText(QString::fromStdString(session->title));
  }
  date_->setText(dateText(*session));
  showActions(*session);
  scheduleMenuFill();
}

// Refilling deletes the menu's actions, so it never runs inside one of their own signals: it waits
// for the event loop, and only an open menu needs it (a closed one is filled when it opens).
void SessionHeader::scheduleMenuFill() {
  // A refill already queued covers this request too, so several signals in one pass collapse into
  // a single refill.
  if (menuFillPending_ || !menu_->isVisible()) return;
  menuFillPending_ = true;
  QMetaObject::invokeMethod(this, [this] {
    menuFillPending_ = false;
    // Checked again because the menu may have closed before the queued call runs.
    if (menu_->isVisible()) fillMenu();
  }, Qt::QueuedConnection);
}

void SessionHeader::showActions(const VoiceSession& session) {
  // jobs() maps a session ID to the text of its running job, which the job row shows.
  const auto job = live_.jobs().find(session.id);
  const bool hasJob = job != live_.jobs().end();
  const bool isLive = live_.liveID() == session.id;
  if (hasJob) jobText_->setText(QString::fromStdString(job->second));
  jobRow_->setVisible(hasJob);
  // A Voice Memos copy cut short counts as no recording: nothing in the menu could use it.
  const bool needsRecording = live_.needsRecording(session);
  // While a job runs or the session is live, both buttons hide; otherwise exactly one shows, the
  // redo menu when the recording is present and the find button when it is needed.
  menuButton_->setVisible(!hasJob && !isLive && !needsRecording);
  find_->setVisible(!hasJob && !isLive && needsRecording);
}

void SessionHeader::fillMenu() {
  menu_->clear();
  // The previous submenu is released with deleteLater rather than at once, so it is not destroyed
  // while a signal it sent may still be running.
  if (assistantMenu_) assistantMenu_->deleteLater();
  assistantMenu_ = nullptr;
  // Looked up by the header's stored ID rather than the current selection, so the menu matches the
  // shown session; a missing session leaves the menu empty.
  const VoiceSession* session = sessionID_ ? live_.session(*sessionID_) : nullptr;
  if (!session) return;
  // Each action captures this ID by value, so it acts on this session even if the selection
  // changes before it is triggered.
  const QUuid id = session->id;

  const std::optional<CLIAssistant> chosen = CLIAssistant::selected();
  QAction* clean = menu_->addAction(QStringLiteral("AI清書（") + displayName(chosen) + QStringLiteral("）"));
  clean->setObjectName(QStringLiteral("cleanTranscript"));
  // Clean-up needs an assistant that is both chosen and installed.
  clean->setEnabled(chosen && chosen->installed());
  connect(clean, &QAction::triggered, this, [this, id] { live_.cleanTranscript(id); });

  addAssistantMenu();
  menu_->addSeparator();

  QAction* redo = menu_->addAction(QStringLiteral("録音から文字起こしをやり直して統合"));
  redo->setObjectName(QStringLiteral("redoTranscript"));
  connect(redo, &QAction::triggered, this, [this, id] { live_.redoTranscript(id); });
  QAction* fill = menu_->addAction(QStringLiteral("文字起こしがない部分だけ追加"));
  fill->setObjectName(QStringLiteral("fillTranscript"));
  connect(fill, &QAction::triggered, this, [this, id] { live_.fillTranscript(id); });
  menu_->addSeparator();

  QAction* minutes = menu_->addAction(QStringLiteral("議事録を取り直す"));
  minutes->setObjectName(QStringLiteral("makeMinutes"));
  // Disabled while a minutes job for this session is already running; the tasks entry below
  // follows the same rule with taskJobs.
  minutes->setEnabled(!live_.minutesJobs().contains(id));
  connect(minutes, &QAction::triggered, this, [this, id] { live_.makeMinutes(id); });
  QAction* tasks = menu_->addAction(QStringLiteral("タスクを抜き出し直す"));
  tasks->setObjectName(QStringLiteral("reextractTasks"));
  tasks->setEnabled(!live_.taskJobs().contains(id));
  connect(tasks, &QAction::triggered, this, [this, id] { live_.reextractTasks(id); });

  // The restore entry appears only when the session holds a segments backup to go back to.
  if (session->segmentsBackup) {
    menu_->addSeparator();
    QAction* restore = menu_->addAction(QStringLiteral("文字起こしをやり直す前（清書・統合の前）に戻す"));
    restore->setObjectName(QStringLiteral("restoreBackup"));
    connect(restore, &QAction::triggered, this, [this, id] { live_.restoreTranscriptBackup(id); });
  }
}

void SessionHeader::addAssistantMenu() {
  QMenu* assistants = menu_->addMenu(QStringLiteral("清書に使うAI"));
  assistantMenu_ = assistants;
  assistants->setObjectName(QStringLiteral("assistantMenu"));
  const std::optional<CLIAssistant> chosen = CLIAssistant::selected();
  // Each known assistant gets an entry: a check mark prefix on the chosen one, and a suffix plus a
  // disabled state when it is not installed.
  for (const CLIAssistant& assistant : CLIAssistant::allCases()) {
    const bool installed = assistant.installed();
    QString text = QString::fromStdString(assistant.displayName());
    if (chosen == assistant) text.prepend(QStringLiteral("✓ "));
    if (!installed) text += QStringLiteral("（未インストール）");
    QAction* item = assistants->addAction(text);
    item->setObjectName(QString::fromStdString(assistant.rawValue()));
    item->setEnabled(installed);
    // Storing the choice and announcing it reaches scheduleMenuFill, which refills the open menu
    // after this signal returns, so the check mark and the clean-up label follow the new choice.
    connect(item, &QAction::triggered, this, [this, assistant] {
      CLIAssistant::setSelected(assistant);
      live_.announcePreferencesChanged();
    });
  }
}

}  // namespace veltovoice
