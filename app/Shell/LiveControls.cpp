/*
 * Shows the recording controls for a LiveModel as a stack of three pages, and the model's phase
 * picks which one is shown. When idle there is a single start button; while starting or stopping
 * there is a busy bar with a line of text; while recording or paused there are pause, stop and
 * next buttons. The constructor builds all three pages once. showPhase then runs at construction
 * and on every phaseChanged, updating the pause button and the progress text before switching
 * page. Every button forwards its click straight to the model. In compact form the controls keep
 * their own width; otherwise they stretch across the stack.
 */
#include "app/Shell/LiveControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Model/LiveModel.h"
#include "app/Shell/ControlStyle.h"
#include "app/Shell/RecordingCommands.h"

namespace veltovoice {
namespace {

constexpr int kProgressSpacing = 8;
constexpr int kControlsColumnSpacing = 8;

// A horizontal layout installed on owner with zero margins, so each page's controls sit flush with
// the stack's edges.
QHBoxLayout* bareRow(QWidget* owner) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  return row;
}

}  // namespace

LiveControls::LiveControls(LiveModel& live, bool compact, QWidget* parent)
    : QStackedWidget(parent), live_(live), compact_(compact) {
  setObjectName(QStringLiteral("liveControls"));
  // The pages must exist before showPhase runs, since it writes to pause_ and progressText_ and
  // switches among these three pointers.
  idlePage_ = makeIdlePage();
  progressPage_ = makeProgressPage();
  recordingPage_ = makeRecordingPage();
  addWidget(idlePage_);
  addWidget(progressPage_);
  addWidget(recordingPage_);
  // Compact keeps the stack at its content width, for use inside a row; otherwise it fills the
  // width it is given. Height is fixed either way.
  setSizePolicy(compact ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);

  connect(&live_, &LiveModel::phaseChanged, this, &LiveControls::showPhase);
  // Picks the first page from the model's current phase, because phaseChanged reports only later
  // changes.
  showPhase();
}

QWidget* LiveControls::makeIdlePage() {
  auto* page = new QWidget;
  start_ = ControlStyle::button(QStringLiteral("新規録音を開始"), QStringLiteral("record.circle"), true,
                                ControlStyle::Size::large);
  start_->setObjectName(QStringLiteral("startButton"));
  QFont semibold = start_->font();
  semibold.setWeight(QFont::DemiBold);
  start_->setFont(semibold);
  auto* row = bareRow(page);
  // Compact leaves the start button at its own width, centred vertically; the full form lets it
  // stretch across the row.
  if (compact_) {
    row->addWidget(start_, 0, Qt::AlignVCenter);
  } else {
    start_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(start_);
  }
  // The next button on the recording page makes this same startNext call.
  connect(start_, &QPushButton::clicked, this, [this] { live_.startNext(); });
  return page;
}

QWidget* LiveControls::makeProgressPage() {
  auto* page = new QWidget;
  auto* busy = new QProgressBar;
  busy->setObjectName(QStringLiteral("busyIndicator"));
  // A range of 0 to 0 makes the bar animate as busy without a value, since nothing here measures
  // how far starting or stopping has gone.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(48, 6);
  progressText_ = new QLabel;
  progressText_->setObjectName(QStringLiteral("progressText"));
  auto* row = bareRow(page);
  row->setSpacing(kProgressSpacing);
  row->addWidget(busy, 0, Qt::AlignVCenter);
  row->addWidget(progressText_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  return page;
}

QWidget* LiveControls::makeRecordingPage() {
  auto* page = new QWidget;
  // Compact pages use the regular 24 px height and full pages the large 32 px height, through
  // ControlStyle::button.
  const auto size = compact_ ? ControlStyle::Size::regular : ControlStyle::Size::large;
  pause_ = ControlStyle::button(QStringLiteral("一時停止"), QStringLiteral("pause.fill"), false, size);
  pause_->setObjectName(QStringLiteral("pauseButton"));
  // Stop is the prominent button, drawn with the accent face, and its symbol is tinted in the
  // background colour to match.
  stop_ = ControlStyle::button(QStringLiteral("終了"), QStringLiteral("stop.fill"), true, size);
  stop_->setObjectName(QStringLiteral("stopButton"));
  next_ = ControlStyle::button(QStringLiteral("新規録音を開始"), QStringLiteral("plus.circle"), false, size);
  next_->setObjectName(QStringLiteral("nextButton"));
  next_->setToolTip(QStringLiteral("今の録音を保存して、次の録音を始めます（%1）").arg(RecordingCommands::startShortcutText()));

  connect(pause_, &QPushButton::clicked, this, [this] { live_.togglePause(); });
  connect(stop_, &QPushButton::clicked, this, [this] { live_.stop(); });
  connect(next_, &QPushButton::clicked, this, [this] { live_.startNext(); });

  if (compact_) {
    auto* row = bareRow(page);
    for (QPushButton* button : {pause_, stop_, next_}) row->addWidget(button, 0, Qt::AlignVCenter);
  } else {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    // Full layout: pause and stop share one row as equal halves, and the next button spans the
    // whole width below them.
    column->setSpacing(kControlsColumnSpacing);
    auto* pair = new QHBoxLayout;
    for (QPushButton* button : {pause_, stop_, next_}) {
      button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    pair->addWidget(pause_);
    pair->addWidget(stop_);
    column->addLayout(pair);
    column->addWidget(next_);
  }
  return page;
}

void LiveControls::showPhase() {
  switch (live_.phase()) {
    case LiveModel::Phase::idle:
      setCurrentWidget(idlePage_);
      break;
    case LiveModel::Phase::starting:
    case LiveModel::Phase::stopping:
      // Starting and stopping share the progress page; only the text differs.
      progressText_->setText(live_.phase() == LiveModel::Phase::starting
                                 ? QStringLiteral("準備しています…")
                                 : QStringLiteral("終了しています…"));
      setCurrentWidget(progressPage_);
      break;
    case LiveModel::Phase::recording:
    case LiveModel::Phase::paused: {
      const bool paused = live_.phase() == LiveModel::Phase::paused;
      // The single pause button works in both directions, so its label and symbol follow the
      // phase; a paused recording shows the play symbol.
      pause_->setText(paused ? QStringLiteral("再開") : QStringLiteral("一時停止"));
      ControlStyle::setSymbol(pause_, paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"));
      setCurrentWidget(recordingPage_);
      break;
    }
  }
  // A stack takes the size of its largest page; the shown page alone should count.
  for (QWidget* page : {idlePage_, progressPage_, recordingPage_}) {
    // Ignored pages add nothing to the stack's size hint; only the current page, set to Preferred,
    // decides it.
    page->setSizePolicy(page == currentWidget() ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                        page == currentWidget() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
  }
  // Switching page changes the size hint, and this tells the parent layout to ask for it again.
  updateGeometry();
}

}  // namespace veltovoice
