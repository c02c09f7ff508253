/*
 * Shows the minutes of one conversation. Every model signal leads to refresh(), which reads a Look
 * snapshot for the current session id and returns at once when it equals the last one shown.
 * Otherwise it updates the header controls, the topic blocks and the empty-state text from it. The
 * blocks are torn down and rebuilt only when the topics, their start times or the job flag
 * changed. The session follows the model's selection until setSessionID() pins one, and every
 * button or menu action calls LiveModel with the session id current at the click.
 */
#include "app/Processing/MinutesPanel.h"

#include <utility>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Editor/AudioPlayback.h"
#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/Clock.h"
#include "app/Model/LiveModel.h"
#include "app/Processing/TaskExtractor.h"
#include "app/Shell/WrappedText.h"

namespace veltovoice {
namespace {

// Sizes in pixels for margins, spacings, font sizes, corner radii and the icon side; the two
// opacities tint the time label's accent colour and the points' primary colour.
constexpr int kPadding = 14;
constexpr int kSpacing = 10;
constexpr int kHeaderSpacing = 8;
constexpr int kTitlePixels = 12;
constexpr int kSmallPixels = 10;
constexpr int kListSpacing = 14;
constexpr int kBlockSpacing = 5;
constexpr int kHeadingSpacing = 6;
constexpr int kDecisionSpacing = 4;
constexpr int kCornerRadius = 12;
constexpr int kBadgeRadius = 4;
constexpr int kBadgeHorizontal = 5;
constexpr int kBadgeVertical = 1;
constexpr int kIconSide = 16;
constexpr double kTimeOpacity = 0.8;
constexpr double kPointOpacity = 0.85;

// Sets both the WindowText and the Text role, so the colour holds whichever of the two the widget
// paints its text with.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette colours = widget->palette();
  colours.setColor(QPalette::WindowText, color);
  colours.setColor(QPalette::Text, color);
  widget->setPalette(colours);
}

// A text of a topic block: wraps anywhere it must and can be selected and copied.
QLabel* blockText(const QString& objectName, const QString& text, const QColor& color) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  // Plain text, so a point or decision written by the model is shown literally even when it looks
  // like rich-text markup.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextColor(label, color);
  return label;
}

// The "決定" badge: bold background-coloured text on a small accent plate.
class DecisionBadge : public QLabel {
 public:
  DecisionBadge() : QLabel(QStringLiteral("決定")) {
    setObjectName(QStringLiteral("decisionBadge"));
    setFont(VeltoToolsDesign::systemFont(kSmallPixels, QFont::Bold));
    setContentsMargins(kBadgeHorizontal, kBadgeVertical, kBadgeHorizontal, kBadgeVertical);
    // The fixed policy keeps the badge at the size of its text and margins instead of letting the
    // decision row stretch it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setTextColor(this, VeltoToolsDesign::background());
  }

 protected:
  // Fills the rounded accent plate first, then lets QLabel draw the text on top; the painter sits
  // in its own scope so it has ended before QLabel::paintEvent opens another painter on the same
  // widget.
  void paintEvent(QPaintEvent* event) override {
    {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath plate;
      plate.addRoundedRect(QRectF(rect()), kBadgeRadius, kBadgeRadius);
      painter.fillPath(plate, VeltoToolsDesign::accent());
    }
    QLabel::paintEvent(event);
  }
};

// A topic's heading: its title and, when known, its start time; a click scrolls the transcript.
class TopicHeading : public QAbstractButton {
 public:
  TopicHeading(const QString& title, const QString& time) {
    setObjectName(QStringLiteral("topicHeading"));
    setToolTip(QStringLiteral("文字起こしのこの位置へ"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // The button keeps the title as its own text, but paintEvent below draws nothing, so what
    // shows is the child label.
    setText(title);
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("topicTitle"));
    titleLabel->setWordWrap(true);
    titleLabel->setTextFormat(Qt::PlainText);
    // Transparent to the mouse, so presses on the labels fall through to the heading button, which
    // then emits clicked.
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = titleLabel->font();
    font.setWeight(QFont::DemiBold);
    titleLabel->setFont(font);
    setTextColor(titleLabel, VeltoToolsDesign::primary());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kHeadingSpacing);
    row->addWidget(titleLabel, 1, Qt::AlignTop);
    if (!time.isEmpty()) {
      auto* timeLabel = new QLabel(time);
      timeLabel->setObjectName(QStringLiteral("topicTime"));
      timeLabel->setFont(VeltoToolsDesign::monospacedDigitFont(kSmallPixels));
      timeLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
      setTextColor(timeLabel, VeltoToolsDesign::withOpacity(VeltoToolsDesign::accent(), kTimeOpacity));
      row->addWidget(timeLabel, 0, Qt::AlignTop);
    }
  }

  // The heading's size is its row layout's; heightForWidth passes on the wrapping title's extra
  // height in the fixed-width column, e.g. a long title on two lines.
  QSize sizeHint() const override { return layout()->sizeHint(); }
  bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

 protected:
  // Draws nothing: no button frame or text appears, only the child labels.
  void paintEvent(QPaintEvent*) override {}
};

QToolButton* iconButton(const QString& objectName, const QString& symbol, const QString& toolTip) {
  auto* button = new QToolButton;
  button->setObjectName(objectName);
  // Auto-raise gives a flat button that shows its frame only while the pointer is over it.
  button->setAutoRaise(true);
  button->setIcon(Symbols::icon(symbol));
  button->setIconSize(QSize(kIconSide, kIconSide));
  button->setToolTip(toolTip);
  return button;
}

}  // namespace

// Builds the fixed-width column: a header, then a scroll area whose content list holds the topic
// blocks followed by the empty state and a stretch. It connects the model's signals before the
// first refresh.
MinutesPanel::MinutesPanel(LiveModel& model, AudioPlayback&, QWidget* parent) : QWidget(parent), live_(model) {
  setObjectName(QStringLiteral("minutesPanel"));
  setFixedWidth(kWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("topicList"));
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(kListSpacing);

  emptyState_ = new QWidget;
  auto* empty = new QVBoxLayout(emptyState_);
  empty->setContentsMargins(0, 0, 0, 0);
  emptyText_ = new WrappedText;
  emptyText_->setObjectName(QStringLiteral("minutesEmptyText"));
  emptyText_->setColor(VeltoToolsDesign::muted());
  auto* make = new QPushButton(Symbols::icon(QStringLiteral("doc.text")), QStringLiteral("議事録を作る"));
  make->setObjectName(QStringLiteral("makeMinutes"));
  makeButton_ = make;
  // The lambda reads sessionID_ at click time, so it acts on whichever conversation is shown then;
  // the header's redo button and menu actions do the same.
  connect(makeButton_, &QAbstractButton::clicked, this, [this] { live_.makeMinutes(sessionID_); });
  empty->addWidget(emptyText_);
  empty->addWidget(makeButton_, 0, Qt::AlignLeft);
  // The empty state and the stretch stay at the end of the list. showBlocks() inserts topic blocks
  // at indices 0 to n-1 ahead of them, so a notice in the empty state reads below the topics and
  // the stretch keeps a short list at the top.
  list_->addWidget(emptyState_);
  list_->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("minutesScroll"));
  // A resizable content widget follows the viewport's width, so labels wrap to the column instead
  // of widening it; with the horizontal bar off, nothing scrolls sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  // Both backgrounds stay unpainted, so the rounded surface from paintEvent shows through the
  // scroll area.
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(kSpacing);
  column->addWidget(makeHeader());
  column->addWidget(scroll, 1);

  // The initial session is set directly rather than through showSession(), so refresh() at the end
  // is the only initial read; no selection becomes the null QUuid.
  sessionID_ = live_.selectedID().value_or(QUuid());
  // Acts only while no session was pinned; showSession() ignores an unchanged id.
  connect(&live_, &LiveModel::selectedIDChanged, this, [this] {
    if (followsSelection_) showSession(live_.selectedID().value_or(QUuid()));
  });
  // Only changes of the shown session matter here. The other signals refresh unconditionally,
  // since refresh() returns early when the resulting Look is unchanged.
  connect(&live_, &LiveModel::sessionChanged, this, [this](const QUuid& id) {
    if (id == sessionID_) refresh();
  });
  connect(&live_, &LiveModel::sessionInserted, this, &MinutesPanel::refresh);
  connect(&live_, &LiveModel::sessionRemoved, this, &MinutesPanel::refresh);
  connect(&live_, &LiveModel::jobsChanged, this, &MinutesPanel::jobsChanged);
  connect(&live_, &LiveModel::liveIDChanged, this, &MinutesPanel::refresh);
  connect(&live_, &LiveModel::languageModelAvailabilityChanged, this, &MinutesPanel::refresh);
  // shown_ is still empty here, so this first refresh sets the header, blocks and empty state in
  // full.
  refresh();
}

MinutesPanel::~MinutesPanel() = default;

QWidget* MinutesPanel::makeHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kHeaderSpacing);

  auto* title = new QLabel(QStringLiteral("議事録"));
  title->setFont(VeltoToolsDesign::systemFont(kTitlePixels, QFont::Bold));

  auto* busy = new QProgressBar;
  busy->setObjectName(QStringLiteral("minutesJobIndicator"));
  // A range of 0 to 0 turns the progress bar into an indeterminate busy indicator.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(24, 6);
  busy_ = busy;

  redo_ = iconButton(QStringLiteral("redoMinutes"), QStringLiteral("arrow.clockwise"), QStringLiteral("議事録を取り直す"));
  connect(redo_, &QAbstractButton::clicked, this, [this] { live_.makeMinutes(sessionID_); });

  menuButton_ = iconButton(QStringLiteral("minutesActions"), QStringLiteral("ellipsis.circle"), QString());
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  // InstantPopup would draw a drop-down arrow next to the icon; the style sheet removes it.
  menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  // Parented to the button, so the menu is destroyed with it.
  auto* menu = new QMenu(menuButton_);
  // make_ and copy_ are kept so showHeader() can retitle and enable them.
  make_ = menu->addAction(QStringLiteral("議事録を作る"), this, [this] { live_.makeMinutes(sessionID_); });
  copy_ = menu->addAction(QStringLiteral("議事録とタスクをコピー"), this, [this] { live_.copyMinutes(sessionID_); });
  menuButton_->setMenu(menu);

  row->addWidget(title);
  row->addWidget(busy_);
  row->addStretch(1);
  row->addWidget(redo_);
  row->addWidget(menuButton_);
  return header;
}

// Once this is called, selection changes no longer move the panel; nothing here turns following
// back on.
void MinutesPanel::setSessionID(const QUuid& id) {
  followsSelection_ = false;
  showSession(id);
}

void MinutesPanel::showSession(const QUuid& id) {
  // An unchanged id costs no refresh, e.g. when the selection signal repeats the shown session.
  if (id == sessionID_) return;
  sessionID_ = id;
  refresh();
}

// Builds the snapshot that refresh() compares. An id the model does not know leaves topics, starts
// and the sentence and task flags at their defaults, while the job, recording and availability
// fields are still read by id.
MinutesPanel::Look MinutesPanel::read() const {
  Look look;
  if (const VoiceSession* session = live_.session(sessionID_)) {
    // A session whose minutes were never made (no topics value) reads as having no topics. starts
    // is filled index by index alongside topics, so the two always have the same length.
    look.topics = session->topics.value_or(std::vector<TopicTag>{});
    look.starts.reserve(look.topics.size());
    for (const TopicTag& topic : look.topics) look.starts.push_back(session->topicStart(topic));
    look.hasSentences = !session->segments.empty();
    look.hasTasks = session->tasks && !session->tasks->empty();
  }
  look.jobRunning = live_.minutesJobs().contains(sessionID_);
  // The job text counts only while a minutes job runs for this session; a job-table entry alone
  // leaves progress empty.
  if (const auto text = live_.jobs().find(sessionID_); look.jobRunning && text != live_.jobs().end()) {
    look.progress = text->second;
  }
  look.recording = live_.liveID() == sessionID_;
  const auto& model = live_.services().languageModel;
  // Without a language model service, the panel reads as unavailable with deviceNotEligible, whose
  // text is availabilityText()'s general one.
  look.availability = model ? model->availability()
                            : platform::SystemLanguageModel::Availability::unavailable(
                                  platform::SystemLanguageModel::UnavailableReason::deviceNotEligible);
  return look;
}

void MinutesPanel::jobsChanged() {
  refresh();
  // A job records its handle in the same turn as its text, possibly after it: look again once
  // the turn is over.
  if (refreshQueued_) return;
  // refreshQueued_ folds several jobsChanged signals in one turn into a single deferred refresh:
  // three signals give three immediate refreshes but only one queued. The timer's context object
  // drops the call if the panel is gone first.
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

void MinutesPanel::refresh() {
  Look look = read();
  // Equal looks end here. Otherwise the header and empty state are set again, while the blocks are
  // rebuilt only when topics, start times or the job flag differ; a change of only the job text or
  // the availability keeps the existing blocks.
  if (shown_ && *shown_ == look) return;
  showHeader(look);
  if (!shown_ || shown_->topics != look.topics || shown_->starts != look.starts ||
      shown_->jobRunning != look.jobRunning) {
    showBlocks(look);
  }
  showEmptyState(look);
  shown_ = std::move(look);
}

void MinutesPanel::showHeader(const Look& look) {
  // Redo appears only with topics. Both redo and make are disabled while a job runs or the session
  // is recording, make also needs at least one sentence, and copy needs topics or tasks, so tasks
  // without topics still allow copying.
  const bool hasTopics = !look.topics.empty();
  busy_->setVisible(look.jobRunning);
  redo_->setVisible(hasTopics);
  redo_->setEnabled(!look.jobRunning && !look.recording);
  make_->setText(hasTopics ? QStringLiteral("議事録を作り直す") : QStringLiteral("議事録を作る"));
  make_->setEnabled(!look.jobRunning && !look.recording && look.hasSentences);
  copy_->setEnabled(hasTopics || look.hasTasks);
}

void MinutesPanel::showBlocks(const Look& look) {
  // Old blocks leave the layout and the view at once but are deleted later, so a block stays alive
  // when this rebuild was reached from a signal of a widget inside it, such as a heading's click.
  for (QWidget* block : blocks_) {
    list_->removeWidget(block);
    block->hide();
    block->deleteLater();
  }
  blocks_.clear();
  for (std::size_t i = 0; i < look.topics.size(); ++i) {
    QWidget* block = makeBlock(look.topics[i], look.starts[i], look.jobRunning);
    // Inserted by index, so the blocks keep the order of look.topics and stay ahead of the empty
    // state.
    list_->insertWidget(static_cast<int>(i), block);
    blocks_.push_back(block);
  }
}

// Builds one topic's block: the clickable heading, with the start time formatted by clock() when
// known, then a bullet line per point, a badge row per decision, and a pending note while the
// topic waits for its summary.
QWidget* MinutesPanel::makeBlock(const TopicTag& topic, const std::optional<double>& start, bool jobRunning) {
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("topicBlock"));
  auto* stack = new QVBoxLayout(block);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kBlockSpacing);

  auto* heading = new TopicHeading(QString::fromStdString(topic.title),
                                   start ? QString::fromStdString(clock(*start)) : QString());
  // Copied out so the click handler does not depend on the TopicTag reference, which belongs to a
  // Look that is later moved into shown_.
  const QUuid startSegmentID = topic.startSegmentID;
  connect(heading, &QAbstractButton::clicked, this, [this, startSegmentID] { live_.setScrollRequest(startSegmentID); });
  stack->addWidget(heading);

  for (const std::string& point : topic.points) {
    stack->addWidget(blockText(QStringLiteral("topicPoint"), QStringLiteral("・") + QString::fromStdString(point),
                               VeltoToolsDesign::withOpacity(VeltoToolsDesign::primary(), kPointOpacity)));
  }
  for (const std::string& decision : topic.decisions) {
    auto* row = new QHBoxLayout;
    row->setSpacing(kDecisionSpacing);
    row->addWidget(new DecisionBadge, 0, Qt::AlignTop);
    row->addWidget(blockText(QStringLiteral("decisionText"), QString::fromStdString(decision), VeltoToolsDesign::primary()),
                   1);
    stack->addLayout(row);
  }
  // Only topics with neither points nor decisions get the pending note, and only while a job runs;
  // after the job, an empty topic shows just its heading.
  if (topic.points.empty() && topic.decisions.empty() && jobRunning) {
    auto* pending = new QLabel(QStringLiteral("まとめています…"));
    pending->setObjectName(QStringLiteral("topicPending"));
    pending->setFont(VeltoToolsDesign::systemFont(kSmallPixels));
    setTextColor(pending, VeltoToolsDesign::muted());
    stack->addWidget(pending);
  }
  return block;
}

void MinutesPanel::showEmptyState(const Look& look) {
  // The branches are tried in order. Unavailability wins over everything, then a rebuild over
  // existing topics, then plain topics hide the state; without topics come recording, a running
  // job, and sentences ready for the button. With topics, no job and an available model, text and
  // button are both off, so the whole state is hidden.
  bool text = true;
  bool button = false;
  if (!look.availability.isAvailable()) {
    // Below the topics too: a run that the server's going away ended kept them and says why here.
    emptyText_->setText(QString::fromStdString(TaskExtractor::availabilityText(*look.availability.unavailableReason)));
  } else if (!look.topics.empty() && look.jobRunning) {
    // The new minutes replace these topics when the job ends, so the transcript's headings wait.
    emptyText_->setText(QStringLiteral("議事録を作り直しています… 終わるまで、話題の見出しは追加・変更・削除できません。"));
  } else if (!look.topics.empty()) {
    text = false;
  } else if (look.recording) {
    emptyText_->setText(QStringLiteral("録音を終えると、話題ごとに区切って議事録を作ります。"));
  } else if (look.jobRunning) {
    // The topics arrive with their summaries at the end; until then the job's own text.
    emptyText_->setText(look.progress.empty() ? QStringLiteral("話題を区切っています…")
                                              : QString::fromStdString(look.progress));
  } else if (look.hasSentences) {
    text = false;
    button = true;
  } else {
    text = false;
  }
  emptyText_->setVisible(text);
  makeButton_->setVisible(button);
  // Hiding the container as well keeps its layout spacing from adding a gap below the blocks.
  emptyState_->setVisible(text || button);
}

void MinutesPanel::paintEvent(QPaintEvent*) {
  // Paints the rounded surface behind the whole panel; the corners outside the rounded rectangle
  // stay unpainted.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  painter.fillPath(shape, VeltoToolsDesign::surface());
}

}  // namespace veltovoice
