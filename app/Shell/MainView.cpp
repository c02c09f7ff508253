/*
 * Builds the main window's content from a session list, a detail pane and a footer, separated by
 * one-pixel divider lines. It also keeps the shared AudioPlayback loaded with the selected
 * conversation's recording. It remembers that conversation's audioFile and needsRecording flag as
 * a pair. Inserts, removals and changes to the selected session compare a freshly built pair
 * against that one and reload only when it differs. A new selection, the phase returning to idle
 * and the first show reload without comparing.
 */
#include "app/Shell/MainView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/Editor/AudioPlayback.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Editor/VeltoToolsFooter.h"
#include "app/Model/LiveModel.h"
#include "app/Shell/SessionDetail.h"
#include "app/Shell/SessionList.h"

namespace veltovoice {
namespace {

// A plain frame filled with the divider colour laid over the background; it is fixed at 1 px
// across and stretches along its length with the layout.
QFrame* dividerLine(Qt::Orientation orientation) {
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("divider"));
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, VeltoToolsDesign::overBackground(VeltoToolsDesign::divider()));
  line->setPalette(palette);
  if (orientation == Qt::Vertical) {
    line->setFixedWidth(1);
  } else {
    line->setFixedHeight(1);
  }
  return line;
}

// The selected conversation's audioFile, and whether it still needs its recording: a Voice Memos
// copy cut short that a link replaces keeps its name.
std::pair<std::optional<std::string>, bool> shownRecordingOf(const LiveModel& live) {
  // No selection yields (nullopt, false), which equals the pair stored for an earlier empty
  // selection, so list changes with nothing selected load nothing.
  const VoiceSession* session = live.selected();
  if (!session) return {std::nullopt, false};
  return {session->audioFile, live.needsRecording(*session)};
}

}  // namespace

MainView::MainView(LiveModel& model, AudioPlayback& player, QWidget* parent)
    : QWidget(parent), live_(model), player_(player) {
  setObjectName(QStringLiteral("mainView"));
  setFont(VeltoToolsDesign::systemFont(kBaseFontPixels));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, VeltoToolsDesign::background());
  palette.setColor(QPalette::WindowText, VeltoToolsDesign::primary());
  setPalette(palette);
  setMinimumSize(kMinimumWidth, kMinimumHeight);

  list_ = new SessionList(live_);
  list_->setFixedWidth(kListWidth);
  detail_ = new SessionDetail(live_, player_);
  detail_->setContentsMargins(kDetailMargin, kDetailMargin, kDetailMargin, kDetailMargin);
  footer_ = new VeltoToolsFooter(*live_.services().desktop);
  footer_->setContentsMargins(kFooterMarginX, kFooterMarginY, kFooterMarginX, kFooterMarginY);

  auto* columns = new QHBoxLayout;
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(list_);
  columns->addWidget(dividerLine(Qt::Vertical));
  // Stretch 1 gives the detail pane all the width left after the fixed 280 px list and the 1 px
  // divider.
  columns->addWidget(detail_, 1);

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  rows->addLayout(columns, 1);
  rows->addWidget(dividerLine(Qt::Horizontal));
  rows->addWidget(footer_);

  // Seeded here so the first followAudioFile compares against the state at construction rather
  // than against an empty pair.
  shownRecording_ = shownRecordingOf(live_);
  connect(&live_, &LiveModel::selectedIDChanged, this, [this] {
    shownRecording_ = shownRecordingOf(live_);
    loadSelectedRecording();
  });
  connect(&live_, &LiveModel::sessionChanged, this, [this](const QUuid& id) {
    if (live_.selectedID() == id) followAudioFile();
  });
  connect(&live_, &LiveModel::sessionInserted, this, &MainView::followAudioFile);
  connect(&live_, &LiveModel::sessionRemoved, this, &MainView::followAudioFile);
  connect(&live_, &LiveModel::phaseChanged, this, [this] {
    if (live_.phase() == LiveModel::Phase::idle) loadSelectedRecording();
  });
}

void MainView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show loads; showing again after a hide leaves the player as it is.
  if (appeared_) return;
  appeared_ = true;
  loadSelectedRecording();
}

void MainView::followAudioFile() {
  auto now = shownRecordingOf(live_);
  // The same audioFile with the same needsRecording flag means the loaded recording is still
  // right.
  if (now == shownRecording_) return;
  shownRecording_ = std::move(now);
  loadSelectedRecording();
}

void MainView::loadSelectedRecording() {
  // With nothing selected, nullopt is passed, which leaves the player with no recording.
  const VoiceSession* session = live_.selected();
  // Only a plain name inside the audio folder, as deleting and revealing take it.
  player_.load(session ? live_.store().audioPath(*session) : std::nullopt);
}

}  // namespace veltovoice
