/*
 * Draws and edits the heading of one topic. The static headerHeight, titleRect and paint lay out
 * the symbol, the title and the optional start time from the same constants, so a delegate and
 * this widget agree on where the title lies. The widget keeps two copies of the title: title_ is
 * what the field holds and what is painted, and seenTitle_ is the model's title when last read.
 * refresh overwrites title_ only when the model's title really changed and the field lacks the
 * focus. The field is built on the first openEditor and afterwards only shown or hidden; commit
 * writes back through renameTopic.
 */
#include "app/Editor/TopicHeader.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/Clock.h"
#include "app/Model/LiveModel.h"
#include "platform/text/Whitespace.h"

namespace veltovoice {
namespace {

// Vertical layout: the title row sits 14 px below the top and 2 px above the bottom, so
// headerHeight is 16 plus the title font's line height plus 4 for the field margins.
constexpr int kPaddingTop = 14;
constexpr int kPaddingBottom = 2;
constexpr int kPaddingLeading = 4;
constexpr int kSpacing = 8;
constexpr int kSymbolSide = 11;
constexpr int kTitlePixels = 14;
constexpr int kTimePixels = 10;
constexpr int kFieldMargin = 2;  // room for the field's own inner margins

QFont titleFont() { return VeltoToolsDesign::systemFont(kTitlePixels, QFont::Bold); }

QFont timeFont() { return VeltoToolsDesign::monospacedDigitFont(kTimePixels); }

// Tall enough for the field at the title font: a 17 px line height, for example, gives 21 px.
int contentHeight() { return QFontMetrics(titleFont()).height() + 2 * kFieldMargin; }

}  // namespace

TopicHeader::TopicHeader(LiveModel& live, const QUuid& sessionID, const QUuid& topicID, QWidget* parent)
    : QWidget(parent), live_(live), sessionID_(sessionID), topicID_(topicID) {
  setObjectName(QStringLiteral("topicHeader"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Both copies start from the model; a topic that cannot be found starts with an empty title,
  // which paints the placeholder.
  seenTitle_ = modelTitle().value_or(QString());
  title_ = seenTitle_;
  connect(&live_, &LiveModel::sessionChanged, this, [this](const QUuid& id) {
    if (id == sessionID_) refresh();
  });
  // A minutes job is about to start from the topics as they are: what is typed belongs to them,
  // and the field closes, since the topics take no edits while the job runs.
  connect(&live_, &LiveModel::openEditsWanted, this, [this](const QUuid& id) {
    // Only an open field of this session has typing to keep; a closed one was already committed
    // when it closed.
    if (id != sessionID_ || !titleField()) return;
    commit();
    closeEditor();
  });
}

// Once created, the field stays a child and is only hidden, so its visibility, not its existence,
// tells whether editing is under way.
QLineEdit* TopicHeader::titleField() const { return field_ && field_->isVisible() ? field_ : nullptr; }

void TopicHeader::openEditor() {
  // A minutes job under way replaces the topics when it ends.
  if (live_.topicsLocked(sessionID_)) return;
  // Built on the first open only, so the connections below are made once and later opens reuse
  // them.
  if (!field_) {
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("topicTitleField"));
    field_->setFrame(false);
    field_->setFont(titleFont());
    field_->setPlaceholderText(QStringLiteral("話題"));
    field_->setTextMargins(0, 0, 0, 0);
    // A transparent base and accent text make the open field look like the painted title it
    // covers.
    QPalette colours = field_->palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, VeltoToolsDesign::accent());
    field_->setPalette(colours);
    // Focus loss is handled in eventFilter, which commits and closes.
    field_->installEventFilter(this);
    // Only user edits (textEdited, not setText) update title_, so text set by refresh or commit
    // does not feed back into the editing copy.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { title_ = text; });
    // Return commits but leaves the field open; it hides only on focus loss or before a minutes
    // job.
    connect(field_, &QLineEdit::returnPressed, this, &TopicHeader::commit);
  }
  field_->setText(title_);
  // Placed over exactly the rectangle paint uses for the title, so the time stays visible to its
  // right.
  field_->setGeometry(titleRect(rect(), timeText()));
  field_->show();
  field_->setFocus(Qt::MouseFocusReason);
  update();
}

int TopicHeader::headerHeight() { return kPaddingTop + contentHeight() + kPaddingBottom; }

QRect TopicHeader::titleRect(const QRect& rect, const QString& timeText) {
  // Example: in a 400 px rect at x 0 with a 40 px time, the title runs from 4 + 11 + 8 = 23 to 400
  // − 48 = 352, a width of 329. The width is clamped at 0 when the rect is too narrow.
  const int left = rect.left() + kPaddingLeading + kSymbolSide + kSpacing;
  const int timeWidth =
      timeText.isEmpty() ? 0 : QFontMetrics(timeFont()).horizontalAdvance(timeText) + kSpacing;
  const int right = rect.right() + 1 - timeWidth;
  return QRect(left, rect.top() + kPaddingTop, std::max(right - left, 0), contentHeight());
}

void TopicHeader::paint(QPainter& painter, const QRect& rect, const QString& title, const QString& timeText) {
  painter.save();
  const QRect titleArea = titleRect(rect, timeText);
  // The symbol is centred on the title area; 11 / 2 truncates to 5.
  const QRect symbol(rect.left() + kPaddingLeading, titleArea.center().y() - kSymbolSide / 2, kSymbolSide,
                     kSymbolSide);
  Symbols::icon(QStringLiteral("number"), VeltoToolsDesign::accent()).paint(&painter, symbol);

  const QFont font = titleFont();
  painter.setFont(font);
  // Inset by the field's margins, so painted and edited text start at the same x.
  const QRect text = titleArea.adjusted(kFieldMargin, 0, -kFieldMargin, 0);
  if (title.isEmpty()) {
    painter.setPen(VeltoToolsDesign::muted());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("話題"));
  } else {
    painter.setPen(VeltoToolsDesign::accent());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(title, Qt::ElideRight, text.width()));
  }
  if (!timeText.isEmpty()) {
    painter.setFont(timeFont());
    painter.setPen(VeltoToolsDesign::muted());
    // Fills the room titleRect reserved: from 8 px past the title area to the rect's right edge.
    const QRect time(titleArea.right() + 1 + kSpacing, titleArea.top(),
                     rect.right() + 1 - titleArea.right() - 1 - kSpacing, titleArea.height());
    painter.drawText(time, Qt::AlignLeft | Qt::AlignVCenter, timeText);
  }
  painter.restore();
}

QSize TopicHeader::sizeHint() const { return QSize(400, headerHeight()); }

void TopicHeader::paintEvent(QPaintEvent*) {
  // A single space rather than title_ is passed while the field is open: a non-empty title keeps
  // the placeholder from showing under the field.
  QPainter painter(this);
  // With the field open, only its surroundings are painted.
  paint(painter, rect(), titleField() ? QStringLiteral(" ") : title_, timeText());
}

void TopicHeader::mousePressEvent(QMouseEvent* event) {
  // Only a left click inside the title rectangle opens the field; any other press goes to
  // QWidget's default handling.
  if (event->button() == Qt::LeftButton && titleRect(rect(), timeText()).contains(event->position().toPoint())) {
    openEditor();
    return;
  }
  QWidget::mousePressEvent(event);
}

void TopicHeader::contextMenuEvent(QContextMenuEvent* event) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("topicContextMenu"));
  // The menu deletes itself when closed, so a new one is built for each right click.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* remove = menu->addAction(QStringLiteral("この見出しを削除"));
  remove->setProperty("destructive", true);
  // Disabled rather than left out while a minutes job locks the topics.
  remove->setEnabled(!live_.topicsLocked(sessionID_));
  connect(remove, &QAction::triggered, this, [this] { live_.deleteTopic(sessionID_, topicID_); });
  menu->popup(event->globalPos());
}

void TopicHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Keeps an open field over the title area as the width changes.
  if (titleField()) field_->setGeometry(titleRect(rect(), timeText()));
}

bool TopicHeader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::FocusOut) {
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    // A context menu or another window takes the focus only for a while.
    if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
      // Any other focus loss, such as a click elsewhere or Tab, keeps the typing and hides the
      // field.
      commit();
      closeEditor();
    }
  }
  // The event is never consumed, so the field still receives its own focus-out.
  return QWidget::eventFilter(watched, event);
}

// Gives nullopt when the conversation, its topic list or this topic is gone; commit then does
// nothing.
std::optional<QString> TopicHeader::modelTitle() const {
  const VoiceSession* session = live_.session(sessionID_);
  if (!session || !session->topics) return std::nullopt;
  for (const TopicTag& topic : *session->topics) {
    if (topic.id == topicID_) return QString::fromStdString(topic.title);
  }
  return std::nullopt;
}

QString TopicHeader::timeText() const {
  const VoiceSession* session = live_.session(sessionID_);
  if (!session || !session->topics) return QString();
  for (const TopicTag& topic : *session->topics) {
    if (topic.id != topicID_) continue;
    // The start comes from the session; without one no time is shown and titleRect gives the title
    // the full width.
    const std::optional<double> start = session->topicStart(topic);
    return start ? QString::fromStdString(clock(*start)) : QString();
  }
  return QString();
}

void TopicHeader::refresh() {
  const std::optional<QString> current = modelTitle();
  // Only a changed model title counts, so sessionChanged signals for unrelated edits leave the
  // user's copy alone.
  if (current && *current != seenTitle_) {
    seenTitle_ = *current;
    // What the user is typing wins over a rename from elsewhere.
    if (!(field_ && field_->hasFocus())) {
      title_ = *current;
      if (field_) field_->setText(title_);
    }
  }
  // Geometry and repaint follow every refresh, since the start time, and with it the title's
  // width, may have changed.
  if (titleField()) field_->setGeometry(titleRect(rect(), timeText()));
  update();
}

void TopicHeader::commit() {
  const std::optional<QString> current = modelTitle();
  if (!current) return;
  // Example: "  Budget " renames to "Budget"; an all-blank title puts the model's title back into
  // the field and renames nothing.
  const std::string trimmed = platform::text::trimBlanks(title_.toStdString());
  if (trimmed.empty()) {
    title_ = *current;
    if (field_) field_->setText(title_);
    update();
    return;
  }
  // Compared with the model's current title, not seenTitle_, so a title already in place is not
  // renamed again.
  if (trimmed != current->toStdString()) live_.renameTopic(sessionID_, topicID_, trimmed);
}

void TopicHeader::closeEditor() {
  // Does nothing while the field is closed, so a second call after a commit has no effect.
  if (!titleField()) return;
  field_->hide();
  update();
}

}  // namespace veltovoice
