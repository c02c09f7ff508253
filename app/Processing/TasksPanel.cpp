/*
 * Shows one conversation's task tree as a column of reused TaskRow widgets inside a scroll area,
 * under a header and above an empty-state block and a top-level drop strip. Nearly every model and
 * player signal ends in refresh(), which reads the session once and passes the same task list to
 * showHeader, showRows and showEmptyState. visibleRows flattens the parent links into
 * depth-ordered rows. showRows then matches those rows to the existing widgets by task id, so a
 * row keeps its focus and typed text across refreshes, and only rows no longer listed are retired
 * and deleted later. User actions call LiveModel's task operations and come back as signals; they
 * never edit the widgets directly.
 */
#include "app/Processing/TasksPanel.h"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Editor/AudioPlayback.h"
#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/LiveModel.h"
#include "app/Processing/TaskDrag.h"
#include "app/Processing/TaskExtractor.h"
#include "app/Processing/TaskRow.h"
#include "app/Shell/WrappedText.h"
#include "platform/lm/SystemLanguageModel.h"

namespace veltovoice {
namespace {

// Sizes are in device-independent pixels; kZoneTint is the alpha given to the accent colour that
// fills the drop zone while a drag hovers over it.
constexpr int kTasksPadding = 14;
constexpr int kTasksSpacing = 10;
constexpr int kTasksHeaderSpacing = 8;
constexpr int kTasksTitlePixels = 12;
constexpr int kRowSpacing = 2;
constexpr int kEmptyTop = 4;
constexpr int kTasksCornerRadius = 12;
constexpr int kZoneHeight = 28;
constexpr int kZoneRadius = 6;
constexpr int kZonePixels = 10;
constexpr double kZoneTint = 0.1;
constexpr int kTasksIconSide = 16;

const QString kRootDropText = QStringLiteral("一番上の階層へ移動");

// Lets QUuid key the std unordered containers below through Qt's own qHash.
struct UuidHash {
  std::size_t operator()(const QUuid& id) const noexcept { return qHash(id); }
};

// The strip under the rows that takes a dragged task to the end of the top level.
class RootDropZone : public QWidget {
 public:
  // onHover gets true once a drag with a task payload is accepted, and false on leave and at the
  // start of every drop; onDrop reports whether the payload was taken.
  std::function<void(bool)> onHover;
  std::function<bool(const QMimeData*)> onDrop;

  // The fixed vertical policy together with the minimum height keeps the strip at kZoneHeight
  // whatever space the list layout has left.
  RootDropZone() {
    setObjectName(QStringLiteral("rootDropZone"));
    setAcceptDrops(true);
    setMinimumHeight(kZoneHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  void setTargeted(bool targeted) {
    targeted_ = targeted;
    update();
  }

  // When no drag hovers, the zone draws a single space, so the strip keeps its place but shows
  // nothing.
  QString text() const { return targeted_ ? kRootDropText : QStringLiteral(" "); }

  QSize sizeHint() const override { return QSize(0, kZoneHeight); }

 protected:
  // The tint is drawn only while targeted; the text is always drawn in the accent colour and is
  // the blank text otherwise.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (targeted_) {
      QColor tint = VeltoToolsDesign::accent();
      tint.setAlphaF(kZoneTint);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), kZoneRadius, kZoneRadius);
      painter.fillPath(shape, tint);
    }
    painter.setFont(VeltoToolsDesign::systemFont(kZonePixels));
    painter.setPen(VeltoToolsDesign::accent());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }

  // Only TaskDrag payloads are accepted, always as a move; the highlight turns on only after
  // acceptance, so an unrelated drag never lights the strip.
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!TaskDrag::accepts(event->mimeData())) {
      event->ignore();
      return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    if (onHover) onHover(true);
  }

  // The payload is checked again on each move; hover state is left to enter and leave.
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (!TaskDrag::accepts(event->mimeData())) {
      event->ignore();
      return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
  }

  void dragLeaveEvent(QDragLeaveEvent*) override {
    if (onHover) onHover(false);
  }

  // The highlight is cleared before the payload is judged, so a refused drop also leaves the strip
  // unlit. Ignoring the event when there is no handler or it returns false tells the drag source
  // that nothing moved.
  void dropEvent(QDropEvent* event) override {
    if (onHover) onHover(false);
    if (!onDrop || !onDrop(event->mimeData())) {
      event->ignore();
      return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
  }

 private:
  bool targeted_ = false;
};

// A flat auto-raise tool button with a square icon of kTasksIconSide; it has no parent until a
// layout takes it.
QToolButton* tasksIconButton(const QString& objectName, const QString& symbol, const QString& toolTip) {
  auto* button = new QToolButton;
  button->setObjectName(objectName);
  button->setAutoRaise(true);
  button->setIcon(Symbols::icon(symbol));
  button->setIconSize(QSize(kTasksIconSide, kTasksIconSide));
  button->setToolTip(toolTip);
  return button;
}

// The ids that some task of `tasks` names as its parent.
std::unordered_set<QUuid, UuidHash> parentIDs(const std::vector<TaskItem>& tasks) {
  std::unordered_set<QUuid, UuidHash> parents;
  for (const TaskItem& task : tasks) {
    if (task.parentID) parents.insert(*task.parentID);
  }
  return parents;
}

// Yields a shared static empty list for a null session or one without a task list, so callers can
// loop without checks.
const std::vector<TaskItem>& tasksOf(const VoiceSession* session) {
  static const std::vector<TaskItem> none;
  return session && session->tasks ? *session->tasks : none;
}

}  // namespace

// Same hash as UuidHash; it is declared in the class because the rows_ map in the header names it.
std::size_t TasksPanel::IdHash::operator()(const QUuid& id) const noexcept { return qHash(id); }

TasksPanel::TasksPanel(LiveModel& model, AudioPlayback& player, QWidget* parent)
    : QWidget(parent), live_(model), player_(player) {
  setObjectName(QStringLiteral("tasksPanel"));
  setFixedWidth(kWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

  // Rows are later inserted at indices 0..n-1 of list_, which places them ahead of the empty
  // state, the drop zone and the stretch added below.
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("taskList"));
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(kRowSpacing);

  emptyState_ = new QWidget;
  auto* empty = new QVBoxLayout(emptyState_);
  empty->setContentsMargins(0, kEmptyTop, 0, 0);
  emptyText_ = new WrappedText;
  emptyText_->setObjectName(QStringLiteral("tasksEmptyText"));
  emptyText_->setColor(VeltoToolsDesign::muted());
  auto* extract = new QPushButton(Symbols::icon(QStringLiteral("checklist")), QStringLiteral("タスクを抜き出す"));
  extract->setObjectName(QStringLiteral("extractTasks"));
  extract_ = extract;
  connect(extract_, &QAbstractButton::clicked, this, [this] { live_.reextractTasks(sessionID_); });
  empty->addWidget(emptyText_);
  empty->addWidget(extract_, 0, Qt::AlignLeft);

  auto* zone = new RootDropZone;
  zone->onHover = [this](bool targeted) { setRootDropTargeted(targeted); };
  // The QPointer makes the callback do nothing if the panel is gone by the time it runs; load's
  // return value decides whether the zone accepts the drop.
  zone->onDrop = [this](const QMimeData* mime) {
    const QPointer<TasksPanel> self(this);
    return TaskDrag::load(mime, [self](const QUuid& dragged) {
      if (self) self->dropOnRoot(dragged);
    });
  };
  dropZone_ = zone;

  list_->addWidget(emptyState_);
  list_->addWidget(dropZone_);
  // The stretch keeps the rows packed at the top when they are fewer than the scroll area's
  // height.
  list_->addStretch(1);

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("taskScroll"));
  // The content follows the viewport's width with horizontal scrolling off; neither fills its
  // background, so the panel's rounded surface shows through.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(content);
  scroll_->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kTasksPadding, kTasksPadding, kTasksPadding, kTasksPadding);
  column->setSpacing(kTasksSpacing);
  column->addWidget(makeHeader());
  column->addWidget(scroll_, 1);

  // With nothing selected this is the null id, whose session lookup yields no tasks.
  sessionID_ = live_.selectedID().value_or(QUuid());
  // The selection is followed only until setSessionID() clears followsSelection_.
  connect(&live_, &LiveModel::selectedIDChanged, this, [this] {
    if (followsSelection_) showSession(live_.selectedID().value_or(QUuid()));
  });
  // Changes to other conversations are ignored. The remaining signals refresh unconditionally
  // because they can change whether the session exists, whether rows may seek, or what the empty
  // state says.
  connect(&live_, &LiveModel::sessionChanged, this, [this](const QUuid& id) {
    if (id == sessionID_) refresh();
  });
  connect(&live_, &LiveModel::sessionInserted, this, &TasksPanel::refresh);
  connect(&live_, &LiveModel::sessionRemoved, this, &TasksPanel::refresh);
  connect(&live_, &LiveModel::jobsChanged, this, &TasksPanel::jobsChanged);
  connect(&live_, &LiveModel::liveIDChanged, this, &TasksPanel::refresh);
  connect(&live_, &LiveModel::languageModelAvailabilityChanged, this, &TasksPanel::refresh);
  connect(&live_, &LiveModel::openEditsWanted, this, [this](const QUuid& id) {
    if (id != sessionID_) return;
    // Each title taken changes the conversation, which may rebuild the rows.
    std::vector<QPointer<TaskRow>> rows(order_.begin(), order_.end());
    for (const QPointer<TaskRow>& row : rows) {
      if (row) row->keepTyped();
    }
  });
  connect(&player_, &AudioPlayback::loadedChanged, this, &TasksPanel::refresh);
  refresh();
}

// Rows are child widgets destroyed after this body; retiring them first means none commits
// anything itself while the panel is torn down.
TasksPanel::~TasksPanel() {
  for (TaskRow* row : order_) row->retire();
}

// Creates and stores the header widgets and menu actions that showHeader updates; the constructor
// calls it before its first refresh().
QWidget* TasksPanel::makeHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kTasksHeaderSpacing);

  auto* title = new QLabel(QStringLiteral("タスク"));
  title->setFont(VeltoToolsDesign::systemFont(kTasksTitlePixels, QFont::Bold));
  count_ = new QLabel;
  count_->setObjectName(QStringLiteral("openTaskCount"));
  QPalette muted = count_->palette();
  muted.setColor(QPalette::WindowText, VeltoToolsDesign::muted());
  count_->setPalette(muted);

  auto* busy = new QProgressBar;
  busy->setObjectName(QStringLiteral("taskJobIndicator"));
  // A range of 0 to 0 makes the bar run as an indeterminate busy indicator.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(24, 6);
  busy_ = busy;

  add_ = tasksIconButton(QStringLiteral("addTask"), QStringLiteral("plus"), QStringLiteral("タスクを追加"));
  // If addTask has already refreshed the rows, focusOn focuses the new row at once; otherwise the
  // stored focusTask_ makes the row autofocus when showRows creates it.
  connect(add_, &QAbstractButton::clicked, this, [this] { focusOn(live_.addTask(sessionID_)); });

  menuButton_ = tasksIconButton(QStringLiteral("taskActions"), QStringLiteral("ellipsis.circle"), QString());
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  menu_ = new QMenu(menuButton_);
  // Each action reads sessionID_ when it is triggered; showHeader sets whether it is enabled.
  regroup_ = menu_->addAction(QStringLiteral("ツリーにまとめ直す"), this, [this] { live_.regroupTasks(sessionID_); });
  reextract_ = menu_->addAction(QStringLiteral("タスクを抜き出し直す"), this, [this] { live_.reextractTasks(sessionID_); });
  menu_->addSeparator();
  expandAll_ = menu_->addAction(QStringLiteral("すべて開く"), this, [this] { setCollapsed(false); });
  collapseAll_ = menu_->addAction(QStringLiteral("すべて閉じる"), this, [this] { setCollapsed(true); });
  menu_->addSeparator();
  copy_ = menu_->addAction(QStringLiteral("タスクをコピー"), this, [this] { live_.copyTasks(sessionID_); });
  menuButton_->setMenu(menu_);

  row->addWidget(title);
  row->addWidget(count_);
  row->addWidget(busy_);
  row->addStretch(1);
  row->addWidget(add_);
  row->addWidget(menuButton_);
  return header;
}

// Once a conversation is named, the panel no longer follows the selection for the rest of its
// life.
void TasksPanel::setSessionID(const QUuid& id) {
  followsSelection_ = false;
  showSession(id);
}

// Naming the shown conversation again does nothing, so its rows and any typed text stay.
void TasksPanel::showSession(const QUuid& id) {
  if (id == sessionID_) return;
  sessionID_ = id;
  // Rows belong to one conversation: another conversation starts with fresh ones.
  showRows({});
  refresh();
}

// A map from parent id to child indices in list order drives the walk. Roots, and later each
// parent's children, are pushed in reverse, so the stack pops them in list order. For example, [A,
// B(parent A), C, D(parent X unknown)] gives A at depth 0, B at 1, C at 0, then D at 0. If A is
// collapsed, it gives A, C, D, and A still reports children.
std::vector<TasksPanel::Row> TasksPanel::visibleRows(const std::vector<TaskItem>& tasks) {
  std::unordered_map<QUuid, std::vector<std::size_t>, UuidHash> children;
  std::unordered_set<QUuid, UuidHash> ids;
  ids.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ids.insert(tasks[i].id);
    if (tasks[i].parentID) children[*tasks[i].parentID].push_back(i);
  }
  std::vector<Row> rows;
  std::unordered_set<QUuid, UuidHash> listed;
  std::vector<char> visited(tasks.size(), 0);

  // Depth first without recursion: a chain of any depth from a file must not run out of stack.
  struct Pending {
    std::size_t index;
    int depth;
  };
  std::vector<Pending> pending;
  for (std::size_t i = tasks.size(); i-- > 0;) {
    if (!tasks[i].parentID) pending.push_back({i, 0});
  }
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    // Marks each index when popped, so no task is expanded twice.
    if (visited[next.index]) continue;
    visited[next.index] = 1;
    const TaskItem& task = tasks[next.index];
    // For a repeated id only the first copy the walk meets is listed; later copies and their
    // subtrees are skipped.
    if (!listed.insert(task.id).second) continue;
    const auto found = children.find(task.id);
    const bool hasChildren = found != children.end();
    rows.push_back({task, next.depth, hasChildren});
    if (!hasChildren || task.collapsed.value_or(false)) continue;
    for (auto child = found->second.rbegin(); child != found->second.rend(); ++child) {
      if (!visited[*child]) pending.push_back({*child, next.depth + 1});
    }
  }
  // Tasks whose parent id is unknown are appended in list order at depth 0 and always without
  // children, so their own descendants stay unlisted. Tasks in a parent cycle are never roots and
  // are never reached.
  for (const TaskItem& task : tasks) {
    if (task.parentID && !ids.count(*task.parentID) && listed.insert(task.id).second) {
      rows.push_back({task, 0, false});
    }
  }
  return rows;
}

std::vector<TasksPanel::Row> TasksPanel::visible() const {
  return visibleRows(tasksOf(live_.session(sessionID_)));
}

// While this conversation is the one being recorded, rows never seek; otherwise they may seek only
// when the player has a recording loaded.
bool TasksPanel::canSeek() const {
  if (live_.liveID() == sessionID_) return false;
  return player_.loaded();
}

// Only tasks that are present and named as a parent are touched. The ids are gathered before the
// first update because each updateTask may change the task list that `tasks` refers to.
void TasksPanel::setCollapsed(bool collapsed) {
  std::vector<QUuid> parents;
  const std::vector<TaskItem>& tasks = tasksOf(live_.session(sessionID_));
  const auto named = parentIDs(tasks);
  for (const TaskItem& task : tasks) {
    if (named.count(task.id)) parents.push_back(task.id);
  }
  for (const QUuid& id : parents) {
    live_.updateTask(sessionID_, id, [collapsed](TaskItem& task) { task.collapsed = collapsed; });
  }
}

TaskRow* TasksPanel::row(const QUuid& id) const {
  const auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : found->second;
}

// The cast holds because dropZone_ is always the RootDropZone the constructor created.
QString TasksPanel::rootDropText() const { return static_cast<RootDropZone*>(dropZone_)->text(); }

void TasksPanel::jobsChanged() {
  refresh();
  // A job records its handle in the same turn as its text, possibly after it: look again once
  // the turn is over.
  if (refreshQueued_) return;
  // The flag keeps at most one deferred refresh pending, however many job changes arrive in one
  // turn; each change still refreshes at once as well.
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

void TasksPanel::refresh() {
  const VoiceSession* session = live_.session(sessionID_);
  const std::vector<TaskItem>& tasks = tasksOf(session);
  // Recording means this conversation is the model's live one; extraction and seeking both depend
  // on that.
  const bool recording = live_.liveID() == sessionID_;
  const bool jobRunning = live_.taskJobs().contains(sessionID_);
  showHeader(tasks, recording, jobRunning);
  showRows(visibleRows(tasks));
  showEmptyState(tasks.empty(), session && !session->segments.empty(),
                 session && session->tasksScannedThrough.has_value(), recording, jobRunning);
}

void TasksPanel::showHeader(const std::vector<TaskItem>& tasks, bool recording, bool jobRunning) {
  const auto named = parentIDs(tasks);
  // Counts open leaves: tasks that are not done and not named as any task's parent. A parent P
  // with a done child Q and an open child R counts 1.
  const auto open = std::count_if(tasks.begin(), tasks.end(),
                                   [&named](const TaskItem& task) { return !task.done && !named.count(task.id); });
  count_->setText(QString::number(open));
  count_->setVisible(!tasks.empty());
  busy_->setVisible(jobRunning);
  // Regrouping needs at least two tasks and no running job; extracting again is blocked only while
  // this conversation records.
  regroup_->setEnabled(tasks.size() >= 2 && !jobRunning);
  reextract_->setEnabled(!recording);
  copy_->setEnabled(!tasks.empty());
}

void TasksPanel::showRows(const std::vector<Row>& rows) {
  const bool seekable = canSeek();
  std::unordered_map<QUuid, TaskRow*, IdHash> kept;
  kept.reserve(rows.size());
  std::vector<TaskRow*> order;
  order.reserve(rows.size());
  for (const Row& row : rows) {
    TaskRow::Action onSeek;
    // A row gets a seek action only when seeking is allowed and its task has a source time;
    // otherwise the action is empty and the row disables its time link.
    if (seekable && row.task.sourceStart) {
      onSeek = [player = &player_, time = *row.task.sourceStart] { player->seek(time, true); };
    }
    TaskRow* shown = nullptr;
    if (const auto found = rows_.find(row.task.id); found != rows_.end()) {
      shown = found->second;
      // Each reused row is taken out of rows_, so after the loop rows_ holds exactly the rows no
      // longer listed.
      rows_.erase(found);
      shown->setTask(row.task, row.depth, row.hasChildren, std::move(onSeek));
    } else {
      const QUuid id = row.task.id;
      // A new row autofocuses when it belongs to the task just added; its add-below action inserts
      // after this task and focuses the result.
      shown = new TaskRow(live_, sessionID_, row.task, row.depth, row.hasChildren, focusTask_ == id,
                          std::move(onSeek), [this, id] { focusOn(live_.addTask(sessionID_, id)); });
    }
    kept.emplace(row.task.id, shown);
    order.push_back(shown);
  }
  // Rows of tasks no longer listed go once the event that led here has finished with them.
  for (auto& [id, gone] : rows_) {
    // Retiring comes first, so the row commits nothing itself during the hide and removal that
    // follow.
    gone->retire();
    gone->hide();
    list_->removeWidget(gone);
    gone->deleteLater();
  }
  rows_ = std::move(kept);
  // The layout is touched only when the sequence changed. Kept rows are removed, and all rows are
  // reinserted from index 0; for example, [A,B] becoming [B,A] puts B at 0 and A at 1. Removed
  // rows have already left the layout.
  if (order != order_) {
    for (TaskRow* row : order_) {
      if (rows_.count(row->task().id) && rows_.at(row->task().id) == row) list_->removeWidget(row);
    }
    for (std::size_t i = 0; i < order.size(); ++i) list_->insertWidget(static_cast<int>(i), order[i]);
    order_ = std::move(order);
  }
}

void TasksPanel::showEmptyState(bool empty, bool hasSentences, bool scanned, bool recording, bool jobRunning) {
  // With no language model service, extraction counts as unavailable, using the
  // device-not-eligible reason.
  const auto& model = live_.services().languageModel;
  const auto availability = model ? model->availability()
                                   : platform::SystemLanguageModel::Availability::unavailable(
                                         platform::SystemLanguageModel::UnavailableReason::deviceNotEligible);
  dropZone_->setVisible(!empty);
  // Below the tasks too: a run that the server's going away ended kept them and says why here.
  emptyState_->setVisible(empty || !availability.isAvailable());
  bool button = false;
  if (!availability.isAvailable()) {
    emptyText_->setText(QString::fromStdString(TaskExtractor::availabilityText(*availability.unavailableReason)));
  } else if (!empty) {
    return;
  } else if (recording) {
    emptyText_->setText(QStringLiteral("会話からやることが見つかると、ここに出ます。"));
  } else if (!scanned && hasSentences) {
    button = true;
  } else {
    emptyText_->setText(QStringLiteral("タスクは見つかりませんでした。"));
  }
  emptyText_->setVisible(!button);
  extract_->setVisible(button);
  // The button is disabled while a task job runs for this conversation, even if it is shown.
  extract_->setEnabled(!jobRunning);
}

// A null id clears the pending focus. Otherwise an existing row takes the focus now, and a row not
// yet built takes it when showRows creates it.
void TasksPanel::focusOn(const std::optional<QUuid>& id) {
  focusTask_ = id;
  if (!id) return;
  if (TaskRow* shown = row(*id)) shown->takeFocus();
}

void TasksPanel::dropOnRoot(const QUuid& dragged) {
  const std::vector<TaskItem>& tasks = tasksOf(live_.session(sessionID_));
  // The target index is the number of top-level tasks other than the dragged one, which is the end
  // of the top level. With roots A, B, C, dragging B gives 2 and dragging a child gives 3.
  const auto roots = std::count_if(tasks.begin(), tasks.end(), [&dragged](const TaskItem& task) {
    return !task.parentID && task.id != dragged;
  });
  live_.moveTask(sessionID_, dragged, std::nullopt, static_cast<int>(roots));
}

// Stores the flag that rootDropTargeted() reports and repaints the zone to match.
void TasksPanel::setRootDropTargeted(bool targeted) {
  rootDropTargeted_ = targeted;
  static_cast<RootDropZone*>(dropZone_)->setTargeted(targeted);
}

// Draws the panel's rounded surface; the scroll area and content do not fill their backgrounds, so
// this shows behind the rows.
void TasksPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kTasksCornerRadius, kTasksCornerRadius);
  painter.fillPath(shape, VeltoToolsDesign::surface());
}

}  // namespace veltovoice
