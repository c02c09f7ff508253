/*
 * Shows one task of a session's outline as an editable row: an indent by depth, a chevron that
 * flips the task's collapsed flag, a done toggle, a wrapping title field, and a meta line with
 * assignee, due and a time link that seeks. The row never changes its own task_; every edit goes
 * to LiveModel, and the new state comes back through setTask(), which redraws with showTask(). Key
 * presses in the title field reach titleKey() before the editor, and losing focus commits the
 * title. The context menu and drag and drop also act only through LiveModel, using copied ids.
 * Once retire() or the destructor has set retired_, commit() and keepTyped() do nothing.
 */
#include "app/Processing/TaskRow.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/Clock.h"
#include "app/Model/LiveModel.h"
#include "app/Processing/TaskDrag.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"

namespace veltovoice {
namespace {

constexpr int kTaskRowSpacing = 6;
constexpr int kTaskRowPadding = 4;
constexpr int kStackSpacing = 3;
constexpr int kChevronWidth = 12;
constexpr int kChevronHeight = 16;
constexpr int kChevronPixels = 9;
constexpr int kToggleSide = 16;
constexpr int kMetaPixels = 10;
constexpr int kTaskRowCornerRadius = 6;
constexpr int kBarHeight = 2;
// Opacity of the accent tint over the whole row while a drop would go into the task.
constexpr double kIntoTint = 0.14;
constexpr double kLinkOpacity = 0.8;
// Entries of the parent menu show at most this many graphemes of a title.
constexpr int kParentTitleGraphemes = 30;
// The conversation submenu lists at most this many other sessions.
constexpr int kOtherConversations = 15;

QString menuText(const std::string& text) {
  // A menu reads "&" as the mark of a shortcut letter.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The title field: a borderless plain-text editor as high as its wrapped text. Keys and the loss
// of focus go to the row first.
class TitleField : public QPlainTextEdit {
 public:
  // Called from event() for each key press before QPlainTextEdit handles it; returning true
  // swallows the key.
  std::function<bool(QKeyEvent*)> onKey;
  // Called after the base focus-out handling, so the row can commit the title.
  std::function<void()> onFocusOut;

  TitleField() {
    setObjectName(QStringLiteral("taskTitle"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Breaks at word boundaries where it can, else anywhere, so a run of text without spaces still
    // wraps within the field's width.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab stays a key of the field, so onKey sees it and the row turns it into indenting.
    setTabChangesFocus(false);
    setPlaceholderText(QStringLiteral("やること"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Drops and the context menu belong to the row.
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // textHeight() adds twice this margin to the text's height.
    document()->setDocumentMargin(1);
    QPalette colours = palette();
    // A transparent base lets the row's background and its drop tint show through the field.
    colours.setColor(QPalette::Base, Qt::transparent);
    setPalette(colours);
    viewport()->setAutoFillBackground(false);
    // Refit on every edit, so the row grows and shrinks with the wrapped lines.
    connect(this, &QPlainTextEdit::textChanged, this, [this] { fitHeight(); });
    fitHeight();
  }

  // The height of every wrapped line at the current width, plus the margins.
  int textHeight() const {
    // Each block's bounding rect covers all of its wrapped lines at the current width, so the sum
    // is the whole text's height.
    qreal lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      lines += blockBoundingRect(block).height();
    }
    const int margin = static_cast<int>(2 * document()->documentMargin());
    // Never less than one line's spacing, so an empty field keeps one line. Example: blocks of
    // 17.2 and 34.4 px sum to 51.6, rounded up to 52, plus a margin of 2 gives 54.
    return std::max(static_cast<int>(std::ceil(lines)), fontMetrics().lineSpacing()) + margin;
  }

  void fitHeight() {
    const int height = textHeight();
    // setFixedHeight pins both minimum and maximum, so the call is made when either differs and
    // skipped when nothing changed.
    if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
  }

 protected:
  bool event(QEvent* event) override {
    // Before the base class: Tab would otherwise move the focus or be typed.
    if (event->type() == QEvent::KeyPress && onKey && onKey(static_cast<QKeyEvent*>(event))) return true;
    return QPlainTextEdit::event(event);
  }

  void focusOutEvent(QFocusEvent* event) override {
    QPlainTextEdit::focusOutEvent(event);
    if (onFocusOut) onFocusOut();
  }

  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    // A new width rewraps the text, so the height is refit.
    fitHeight();
  }
};

// A flat tool button that never takes the keyboard focus, so clicking it leaves the focus where it
// was.
QToolButton* plainButton(const QString& objectName) {
  auto* button = new QToolButton;
  button->setObjectName(objectName);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// How the desktop writes Ctrl with `key`, the keys that move a task in the list.
QString keyText(Qt::Key key) { return QKeySequence(Qt::CTRL | key).toString(QKeySequence::NativeText); }

}  // namespace

TaskRow::TaskRow(LiveModel& live, const QUuid& sessionID, const TaskItem& task, int depth,
                 bool hasChildren, bool autoFocus, Action onSeek, Action onAddBelow, QWidget* parent)
    : QWidget(parent),
      live_(live),
      sessionID_(sessionID),
      task_(task),
      depth_(depth),
      hasChildren_(hasChildren),
      autoFocus_(autoFocus),
      onSeek_(std::move(onSeek)),
      onAddBelow_(std::move(onAddBelow)) {
  setObjectName(QStringLiteral("taskRow"));
  setAcceptDrops(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  indent_ = new QWidget;
  // Only the width matters; showTask() resets it from the depth on every update.
  indent_->setFixedSize(depth_ * kIndentPerLevel, 1);

  auto* chevron = plainButton(QStringLiteral("taskChevron"));
  chevron->setFixedSize(kChevronWidth, kChevronHeight);
  chevron->setIconSize(QSize(kChevronPixels, kChevronPixels));
  chevron_ = chevron;
  connect(chevron_, &QAbstractButton::clicked, this, [this] {
    // A missing collapsed flag counts as false. The icon changes only when the model sends the
    // updated task back through setTask().
    live_.updateTask(sessionID_, task_.id, [](TaskItem& item) { item.collapsed = !item.collapsed.value_or(false); });
  });

  auto* toggle = plainButton(QStringLiteral("taskDone"));
  toggle->setFixedSize(kToggleSide, kToggleSide);
  toggle->setIconSize(QSize(kToggleSide - 2, kToggleSide - 2));
  doneToggle_ = toggle;
  // The model flips the done state; the row redraws when setTask() brings the change.
  connect(doneToggle_, &QAbstractButton::clicked, this, [this] { live_.toggleTaskDone(sessionID_, task_.id); });

  auto* field = new TitleField;
  field->onKey = [this](QKeyEvent* event) { return titleKey(event); };
  // Leaving the field commits, which deletes a childless task whose title was cleared.
  field->onFocusOut = [this] { commit(); };
  field->setPlainText(QString::fromStdString(task_.title));
  field_ = field;

  metaText_ = new QLabel;
  metaText_->setObjectName(QStringLiteral("taskMeta"));
  metaText_->setFont(VeltoToolsDesign::systemFont(kMetaPixels));
  auto* link = plainButton(QStringLiteral("taskTime"));
  link->setFont(VeltoToolsDesign::monospacedDigitFont(kMetaPixels));
  link->setToolTip(QStringLiteral("この発言から再生"));
  link->setToolButtonStyle(Qt::ToolButtonTextOnly);
  timeLink_ = link;
  connect(timeLink_, &QAbstractButton::clicked, this, [this] {
    // The link is disabled without a seek action, but the check still guards the call.
    if (onSeek_) onSeek_();
  });
  metaLine_ = new QWidget;
  auto* meta = new QHBoxLayout(metaLine_);
  meta->setContentsMargins(0, 0, 0, 0);
  meta->setSpacing(kTaskRowSpacing);
  meta->addWidget(metaText_);
  meta->addWidget(timeLink_);
  // The stretch keeps the meta text and the time link at the left.
  meta->addStretch(1);

  auto* stack = new QVBoxLayout;
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kStackSpacing);
  stack->addWidget(field_);
  stack->addWidget(metaLine_);

  auto* togglePlace = new QVBoxLayout;
  togglePlace->setContentsMargins(0, 1, 0, 0);
  togglePlace->addWidget(doneToggle_);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kTaskRowPadding, kTaskRowPadding, kTaskRowPadding, kTaskRowPadding);
  row->setSpacing(kTaskRowSpacing);
  row->addWidget(indent_, 0, Qt::AlignTop);
  row->addWidget(chevron_, 0, Qt::AlignTop);
  row->addLayout(togglePlace);
  row->addLayout(stack, 1);
  row->setAlignment(togglePlace, Qt::AlignTop);

  // Fills the icons, the title's font and colour, and the meta line from task_.
  showTask();
}

TaskRow::~TaskRow() {
  // Any commit reached while the children are torn down returns early.
  retired_ = true;
  // The field outlives this object's members while QWidget deletes its children.
  auto* field = static_cast<TitleField*>(field_);
  // Without this, the field's focus-out during its own deletion would call back into this
  // destroyed row.
  field->onKey = nullptr;
  field->onFocusOut = nullptr;
}

void TaskRow::setTask(const TaskItem& task, int depth, bool hasChildren, Action onSeek) {
  // Only whether a seek action exists changes what is shown, so only a change in its presence
  // forces a redraw; the new action is stored either way.
  const bool seekChanged = static_cast<bool>(onSeek) != static_cast<bool>(onSeek_);
  onSeek_ = std::move(onSeek);
  if (task == task_ && depth == depth_ && hasChildren == hasChildren_ && !seekChanged) return;
  const bool titleChanged = task.title != task_.title;
  task_ = task;
  depth_ = depth;
  hasChildren_ = hasChildren;
  // A focused field keeps what the user is typing; until the commit, its text may differ from
  // task_.title.
  if (titleChanged && !field_->hasFocus()) field_->setPlainText(QString::fromStdString(task_.title));
  showTask();
}

void TaskRow::showTask() {
  indent_->setFixedWidth(depth_ * kIndentPerLevel);

  // A task without children gets a disabled chevron with no icon.
  chevron_->setEnabled(hasChildren_);
  chevron_->setIcon(hasChildren_ ? Symbols::icon(task_.collapsed.value_or(false) ? QStringLiteral("chevron.right")
                                                                                  : QStringLiteral("chevron.down"),
                                                  VeltoToolsDesign::muted())
                                 : QIcon());

  doneToggle_->setIcon(task_.done ? Symbols::icon(QStringLiteral("checkmark.circle.fill"), VeltoToolsDesign::accent())
                                  : Symbols::icon(QStringLiteral("circle"), VeltoToolsDesign::muted()));
  doneToggle_->setToolTip(task_.done ? QStringLiteral("未完了に戻す") : QStringLiteral("完了にする"));

  QFont font = field_->font();
  // Parent tasks are shown in demibold; done tasks are struck out and shown in the muted colour.
  font.setWeight(hasChildren_ ? QFont::DemiBold : QFont::Normal);
  font.setStrikeOut(task_.done);
  if (font != field_->font()) field_->setFont(font);
  QPalette colours = field_->palette();
  colours.setColor(QPalette::Text, task_.done ? VeltoToolsDesign::muted() : VeltoToolsDesign::primary());
  field_->setPalette(colours);

  showMeta();
}

void TaskRow::showMeta() {
  const QString text = metaTextFor(task_);
  metaText_->setText(text);
  metaText_->setVisible(!text.isEmpty());
  QPalette textColours = metaText_->palette();
  textColours.setColor(QPalette::WindowText, VeltoToolsDesign::muted());
  metaText_->setPalette(textColours);

  // The time link shows only for a task with a source start, as a clock text of that start.
  timeLink_->setVisible(task_.sourceStart.has_value());
  if (task_.sourceStart) timeLink_->setText(QString::fromStdString(clock(*task_.sourceStart)));
  timeLink_->setEnabled(static_cast<bool>(onSeek_));
  QPalette linkColours = timeLink_->palette();
  const QColor linkColour =
      onSeek_ ? VeltoToolsDesign::withOpacity(VeltoToolsDesign::accent(), kLinkOpacity) : VeltoToolsDesign::muted();
  // Setting ButtonText in every colour group keeps a disabled link muted rather than greyed by the
  // style.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    linkColours.setColor(group, QPalette::ButtonText, linkColour);
  }
  timeLink_->setPalette(linkColours);

  // The whole meta line is hidden when there is neither meta text nor a time.
  metaLine_->setVisible(!text.isEmpty() || task_.sourceStart.has_value());
}

// Joins the non-empty assignee and due with " · ": assignee "A" and due "明日" give "A · 明日"; either
// alone gives just itself; both empty give an empty text, which hides the label.
QString TaskRow::metaTextFor(const TaskItem& task) {
  QStringList parts;
  if (!task.assignee.empty()) parts << QString::fromStdString(task.assignee);
  if (!task.due.empty()) parts << QString::fromStdString(task.due);
  return parts.join(QStringLiteral(" · "));
}

void TaskRow::takeFocus() {
  // Before the first show, or while hidden, the request is kept in autoFocus_ and carried out by
  // showEvent().
  if (shown_ && isVisible()) {
    field_->setFocus(Qt::OtherFocusReason);
  } else {
    autoFocus_ = true;
  }
}

void TaskRow::retire() {
  if (retired_) return;
  // From here on, commit() and keepTyped() do nothing, so the row's leaving cannot delete its
  // task.
  retired_ = true;
  // A title being typed when the row leaves the outline is kept; leaving never deletes the task.
  const std::string text = platform::text::trimWhitespaceAndNewlines(title().toStdString());
  // Only a focused field can hold text that was not committed, since losing focus commits it.
  if (!field_->hasFocus() || text.empty() || text == task_.title) return;
  const QPointer<LiveModel> live(&live_);
  // The write is queued on the model's event loop with copied ids and text, and dropped if the
  // model is gone by then.
  QTimer::singleShot(0, &live_, [live, sessionID = sessionID_, taskID = task_.id, text] {
    if (!live) return;
    live->updateTask(sessionID, taskID, [text](TaskItem& item) {
      item.title = text;
      item.manual = true;
    });
  });
}

QPlainTextEdit* TaskRow::titleField() const { return field_; }

QString TaskRow::title() const {
  // A line break typed in the field comes back as U+2028; turning it into '\n' lets the trimming
  // and the stored title see an ordinary newline.
  return field_->toPlainText().replace(QChar::LineSeparator, QLatin1Char('\n'));
}

bool TaskRow::focused() const { return field_->hasFocus(); }

void TaskRow::commit() {
  if (retired_) return;
  const std::string text = platform::text::trimWhitespaceAndNewlines(title().toStdString());
  // A cleared title deletes a childless task; a parent gets its stored title back instead, so
  // clearing a title never deletes children.
  if (!text.empty()) {
    keepTyped();
  } else if (hasChildren_) {
    field_->setPlainText(QString::fromStdString(task_.title));
  } else {
    live_.deleteTask(sessionID_, task_.id);
  }
}

void TaskRow::keepTyped() {
  if (retired_) return;
  const std::string text = platform::text::trimWhitespaceAndNewlines(title().toStdString());
  // Writes only a non-empty trimmed title that differs from the stored one, and marks the task as
  // edited by hand.
  if (text.empty() || text == task_.title) return;
  live_.updateTask(sessionID_, task_.id, [text](TaskItem& item) {
    item.title = text;
    item.manual = true;
  });
}

void TaskRow::refocus() {
  // Queued so the focus is set after the model change has been handled; the timer is bound to this
  // row and does nothing once the row is deleted.
  QTimer::singleShot(0, this, [this] { field_->setFocus(Qt::OtherFocusReason); });
}

// Returns true for a key the row has handled, which keeps the editor from seeing it.
bool TaskRow::titleKey(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      // The typed title is stored before the task's place changes.
      commit();
      // Shift+Tab may arrive as Backtab or as Tab with Shift held; both outdent.
      if (event->key() == Qt::Key_Backtab || modifiers.testFlag(Qt::ShiftModifier)) {
        live_.outdentTask(sessionID_, task_.id);
      } else {
        live_.indentTask(sessionID_, task_.id);
      }
      refocus();
      return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
      // Up and Down without Ctrl are left to the editor to move the cursor.
      if (!modifiers.testFlag(Qt::ControlModifier)) return false;
      commit();
      if (event->key() == Qt::Key_Up) {
        live_.moveTaskUp(sessionID_, task_.id);
      } else {
        live_.moveTaskDown(sessionID_, task_.id);
      }
      refocus();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // Return with Shift or Alt is left to the field, so a line break can be typed in the title.
      if (modifiers & (Qt::ShiftModifier | Qt::AltModifier)) return false;
      commit();
      // The commit may have deleted this row's task; adding below it then adds nothing.
      const Action addBelow = onAddBelow_;
      if (addBelow) addBelow();
      return true;
    }
    default:
      return false;
  }
}

QMenu* TaskRow::menu() {
  // A new menu without a parent; the caller owns it. Actions capture copied ids and the model
  // pointer, and use this row only as their context object.
  auto* menu = new QMenu;
  menu->setObjectName(QStringLiteral("taskMenu"));
  const QUuid sessionID = sessionID_;
  const QUuid taskID = task_.id;
  LiveModel* live = &live_;

  menu->addAction(QStringLiteral("下にタスクを追加"), this, [this] {
    const Action addBelow = onAddBelow_;
    if (addBelow) addBelow();
  });
  menu->addSeparator();
  menu->addAction(QStringLiteral("上へ移動（%1）").arg(keyText(Qt::Key_Up)), this, [live, sessionID, taskID] { live->moveTaskUp(sessionID, taskID); });
  menu->addAction(QStringLiteral("下へ移動（%1）").arg(keyText(Qt::Key_Down)), this, [live, sessionID, taskID] { live->moveTaskDown(sessionID, taskID); });
  menu->addAction(QStringLiteral("一段下げる（Tab）"), this, [live, sessionID, taskID] { live->indentTask(sessionID, taskID); });
  QAction* outdent = menu->addAction(QStringLiteral("一段上げる（Shift+Tab）"), this,
                                     [live, sessionID, taskID] { live->outdentTask(sessionID, taskID); });
  // Only a child can be moved up a level.
  outdent->setEnabled(task_.parentID.has_value());

  const VoiceSession* session = live_.session(sessionID_);
  // A copy of the session's tasks, or none when the session or its task list is missing.
  const std::vector<TaskItem> tasks = session && session->tasks ? *session->tasks : std::vector<TaskItem>{};

  QMenu* parents = menu->addMenu(QStringLiteral("親を選んで移動"));
  parents->setObjectName(QStringLiteral("parentMenu"));
  // Moving to the top level appends: the index is the count of roots other than this task.
  // Example: with roots A, B and this one, the index is 2.
  int otherRoots = 0;
  for (const TaskItem& item : tasks) {
    if (!item.parentID && item.id != taskID) ++otherRoots;
  }
  QAction* top = parents->addAction(QStringLiteral("一番上の階層"), this, [live, sessionID, taskID, otherRoots] {
    live->moveTask(sessionID, taskID, std::nullopt, otherRoots);
  });
  top->setEnabled(task_.parentID.has_value());
  parents->addSeparator();
  for (const TaskItem& candidate : tasks) {
    // Skipped: the task itself, its current parent (a move that changes nothing), and any task
    // that LiveModel::isDescendant reports under it, which would make a cycle.
    if (candidate.id == taskID || (task_.parentID && candidate.id == *task_.parentID) ||
        LiveModel::isDescendant(candidate.id, taskID, tasks)) {
      continue;
    }
    // The candidate's child count as the index appends the task as the last child; the task is
    // never among them, since its own parent is skipped.
    int children = 0;
    for (const TaskItem& item : tasks) {
      if (item.parentID && *item.parentID == candidate.id) ++children;
    }
    const QUuid parentID = candidate.id;
    // Titles are cut to kParentTitleGraphemes graphemes, and menuText() doubles any "&".
    parents->addAction(menuText(platform::text::graphemePrefix(candidate.title, kParentTitleGraphemes)), this,
                       [live, sessionID, taskID, parentID, children] {
                         live->moveTask(sessionID, taskID, parentID, children);
                       });
  }

  QMenu* others = menu->addMenu(QStringLiteral("別の会話へ移動"));
  others->setObjectName(QStringLiteral("conversationMenu"));
  int listed = 0;
  for (const VoiceSession& other : live_.sessions()) {
    // Lists at most kOtherConversations sessions, in the order sessions() gives, skipping this
    // one.
    if (listed == kOtherConversations) break;
    if (other.id == sessionID) continue;
    ++listed;
    const QUuid target = other.id;
    others->addAction(menuText(other.title), this,
                      [live, sessionID, taskID, target] { live->moveTaskToSession(sessionID, taskID, target); });
  }

  menu->addSeparator();
  // The label names the children when there are any; the same deleteTask() call is made either
  // way.
  menu->addAction(hasChildren_ ? QStringLiteral("このタスクと子タスクを削除") : QStringLiteral("このタスクを削除"), this,
                  [live, sessionID, taskID] { live->deleteTask(sessionID, taskID); });
  return menu;
}

TaskRow::DropMode TaskRow::modeAt(int y) const {
  // The upper kBeforeShare of the row's cached height drops before the task; the rest drops into
  // it.
  return y < kBeforeShare * height_ ? DropMode::before : DropMode::into;
}

void TaskRow::setDropMode(DropMode mode) {
  // Drag moves arrive often; the row repaints only when the mode changes.
  if (mode == dropMode_) return;
  dropMode_ = mode;
  update();
}

void TaskRow::paintEvent(QPaintEvent*) {
  // Outside a drag hover the row paints nothing of its own.
  if (dropMode_ == DropMode::none) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (dropMode_ == DropMode::into) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kTaskRowCornerRadius, kTaskRowCornerRadius);
    painter.fillPath(shape, VeltoToolsDesign::withOpacity(VeltoToolsDesign::accent(), kIntoTint));
  } else {
    // The bar starts at the indent, so it lines up with the task's level: at depth 2 it starts 2 ×
    // kIndentPerLevel from the left.
    const int inset = depth_ * kIndentPerLevel;
    painter.fillRect(QRect(inset, 0, width() - inset, kBarHeight), VeltoToolsDesign::accent());
  }
}

void TaskRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Cached for modeAt().
  height_ = height();
}

void TaskRow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show can take the focus requested by the constructor or by takeFocus().
  if (shown_) return;
  shown_ = true;
  if (autoFocus_) field_->setFocus(Qt::OtherFocusReason);
}

void TaskRow::contextMenuEvent(QContextMenuEvent* event) {
  // The unique_ptr deletes the menu once exec() returns.
  const std::unique_ptr<QMenu> shown(menu());
  // An action may retire this row; nothing of the row is used once the menu has run.
  shown->exec(event->globalPos());
}

void TaskRow::mousePressEvent(QMouseEvent* event) {
  // Only a left press arms a drag; the press point is the origin of the distance check.
  pressed_ = event->button() == Qt::LeftButton;
  pressedAt_ = event->position().toPoint();
  QWidget::mousePressEvent(event);
}

void TaskRow::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_ || !(event->buttons() & Qt::LeftButton) ||
      (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance()) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  // Disarmed first, so the same press cannot start a second drag; exec() runs until the drop ends.
  pressed_ = false;
  auto* drag = new QDrag(this);
  drag->setMimeData(TaskDrag::mimeData(task_.id));
  drag->exec(Qt::MoveAction);
}

void TaskRow::dragEnterEvent(QDragEnterEvent* event) {
  // Only data that TaskDrag accepts can be dropped here.
  if (!TaskDrag::accepts(event->mimeData())) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void TaskRow::dragMoveEvent(QDragMoveEvent* event) {
  if (!TaskDrag::accepts(event->mimeData())) {
    event->ignore();
    return;
  }
  // The before or into mark follows the pointer while the drag moves.
  setDropMode(modeAt(event->position().toPoint().y()));
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void TaskRow::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropMode(DropMode::none);
  QWidget::dragLeaveEvent(event);
}

void TaskRow::dropEvent(QDropEvent* event) {
  // Where the drop lands decides the mode, not the last mark painted.
  const DropMode mode = modeAt(event->position().toPoint().y());
  setDropMode(DropMode::none);
  // The row may be gone when the id arrives: the drop works from copies.
  const QPointer<LiveModel> live(&live_);
  const QUuid sessionID = sessionID_;
  const TaskItem target = task_;
  const bool loaded = TaskDrag::load(event->mimeData(), [live, sessionID, target, mode](const QUuid& dragged) {
    if (!live || dragged == target.id) return;
    const VoiceSession* session = live->session(sessionID);
    const std::vector<TaskItem> tasks = session && session->tasks ? *session->tasks : std::vector<TaskItem>{};
    if (mode == DropMode::before) {
      // This task's place among its siblings without the dragged one; their count when it is gone.
      int index = 0;
      for (const TaskItem& item : tasks) {
        if (item.id == target.id) break;
        // Example: siblings A, the dragged D and then this task T give index 1, the place T had
        // once D is out of the list. Root tasks compare equal because both parent ids are empty.
        if (item.id != dragged && item.parentID == target.parentID) ++index;
      }
      live->moveTask(sessionID, dragged, target.parentID, index);
    } else {
      int children = 0;
      for (const TaskItem& item : tasks) {
        // The dragged task is left out, so moving a child into its own parent still appends it
        // last: T with children X and D gives 1.
        if (item.id != dragged && item.parentID == target.id) ++children;
      }
      live->moveTask(sessionID, dragged, target.id, children);
    }
  });
  // When TaskDrag::load() reports false, the drop is refused.
  if (!loaded) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

}  // namespace veltovoice
