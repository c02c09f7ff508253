/*
 * Describes one transcript sentence as a row value. At construction it copies the segment, the
 * names of the session's speakers and the row's display state; from these it measures, paints and
 * hit-tests the row in fixed columns: check, speaker colour bar, time, speaker, text, and a pencil
 * at the right for edited sentences. It holds no widget: the host passes a row rectangle to
 * heightForWidth(), paint(), regionAt() and click(). Changes reach LiveModel by segment ID,
 * through QPointer-guarded lambdas in the menus and in connectEditor(), which also hands the row's
 * callbacks to a SegmentTextEdit.
 */
#include "app/Editor/SegmentRow.h"

#include <algorithm>
#include <utility>

#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>

#include "app/Editor/SpeakerNamesRow.h"
#include "app/Editor/SpeakerPalette.h"
#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/Clock.h"
#include "app/Model/LiveModel.h"
#include "app/Model/VoiceSession.h"

namespace veltovoice {
namespace {

constexpr int kPaddingX = 4;
constexpr int kPaddingY = 2;
constexpr int kSegmentSpacing = 10;
constexpr int kCheckWidth = 18;
constexpr int kCheckHeight = 22;
constexpr int kCheckSymbol = 14;
constexpr int kBarWidth = 3;
constexpr qreal kBarRadius = 1.5;
constexpr int kTimeWidth = 48;
constexpr int kTimeTop = 4;
constexpr int kSpeakerWidth = 76;
constexpr int kSpeakerTop = 3;
constexpr int kEditedSymbol = 10;
constexpr int kEditedTop = 5;
constexpr int kLabelPixels = 10;
constexpr int kRowRadius = 6;
// Slots 0 to 3 are listed in the speaker menu and named in slotNames_.
constexpr int kSlotsOffered = 4;

// Column offsets from the row's left edge: bar 4 + 18 + 10 = 32, time 32 + 3 + 10 = 45, speaker 45
// + 48 + 10 = 103, text 103 + 76 + 10 = 189.
constexpr int kBarLeft = kPaddingX + kCheckWidth + kSegmentSpacing;
constexpr int kTimeLeft = kBarLeft + kBarWidth + kSegmentSpacing;
constexpr int kSpeakerLeft = kTimeLeft + kTimeWidth + kSegmentSpacing;
constexpr int kTextLeft = kSpeakerLeft + kSpeakerWidth + kSegmentSpacing;

const QString kCheckHelp = QStringLiteral("クリックで選択。上下にドラッグでまとめて選択、Shift+クリックで範囲を選択");

QFont timeFont() { return VeltoToolsDesign::monospacedDigitFont(kLabelPixels); }

QFont speakerFont() { return VeltoToolsDesign::systemFont(kLabelPixels, QFont::DemiBold); }

int timeLabelHeight() {
  // Measured on first use and kept for the process; later font changes are not seen.
  static const int height = QFontMetrics(timeFont()).height();
  return height;
}

int speakerLabelHeight() {
  static const int height = QFontMetrics(speakerFont()).height();
  return height;
}

// Symbols are drawn from SVG; rows paint often, so each tint and size is kept in the pixmap cache.
QPixmap symbol(const QString& name, const QColor& color, int side, qreal ratio) {
  // The key holds the name, the colour with alpha, the side and the device ratio, so each
  // combination gets its own pixmap; for example, a 14 px symbol at ratio 2 is rendered at 28 × 28
  // device pixels.
  const QString key =
      QStringLiteral("segmentRow|%1|%2|%3|%4").arg(name).arg(color.rgba()).arg(side).arg(ratio);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = Symbols::icon(name, color).pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// A rounded rectangle on whole pixels: straight bands filled without antialiasing, which is far
// cheaper than filling the whole outline as a path, and only the four corners as antialiased pies.
void fillRoundedRect(QPainter& painter, const QRect& rect, int radius, const QColor& color) {
  const int x = rect.left();
  const int y = rect.top();
  const int w = rect.width();
  const int h = rect.height();
  // Too small for two full corners (with radius 6, under 12 px wide or high): the path fill
  // handles it.
  if (w < 2 * radius || h < 2 * radius) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect), radius, radius);
    painter.fillPath(shape, color);
    return;
  }
  // The centre band spans the full height, and the side bands fill between the corners, leaving
  // four radius-sized squares for the pies.
  painter.fillRect(QRect(x + radius, y, w - 2 * radius, h), color);
  painter.fillRect(QRect(x, y + radius, radius, h - 2 * radius), color);
  painter.fillRect(QRect(x + w - radius, y + radius, radius, h - 2 * radius), color);
  QPainterPath corners;
  const qreal d = 2.0 * radius;
  // Each pie starts at its corner's arc centre and sweeps 90 degrees counter-clockwise from
  // `start`, with Qt's 0 at three o'clock: 90 gives top-left, 0 top-right, 180 bottom-left and 270
  // bottom-right.
  const struct {
    qreal left, top, centreX, centreY, start;
  } pies[] = {{qreal(x), qreal(y), qreal(x + radius), qreal(y + radius), 90},
              {qreal(x + w) - d, qreal(y), qreal(x + w - radius), qreal(y + radius), 0},
              {qreal(x), qreal(y + h) - d, qreal(x + radius), qreal(y + h - radius), 180},
              {qreal(x + w) - d, qreal(y + h) - d, qreal(x + w - radius), qreal(y + h - radius), 270}};
  for (const auto& pie : pies) {
    corners.moveTo(pie.centreX, pie.centreY);
    corners.arcTo(QRectF(pie.left, pie.top, d, d), pie.start, 90);
    corners.closeSubpath();
  }
  painter.fillPath(corners, color);
}

void drawSymbol(QPainter& painter, const QString& name, const QColor& color, const QRect& rect) {
  // The ratio is 1 when the painter has no device; the rect's width serves as the square side.
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  painter.drawPixmap(rect.topLeft(), symbol(name, color, rect.width(), ratio));
}

}  // namespace

SegmentRow::SegmentRow(LiveModel& live, const VoiceSession& session, const LiveSegment& segment,
                       bool selected, std::function<void(bool)> onCheck, bool speakerChanged,
                       bool playing, std::optional<int> focusOffset, std::function<void()> onTime,
                       std::function<void()> onFocus, std::function<void()> onBlur,
                       std::function<void(SegmentTextEdit::Move)> onMove,
                       std::function<void()> onMergeBackward)
    : live_(&live),
      sessionID_(session.id),
      segment_(segment),
      text_(QString::fromStdString(segment.text)),
      selected_(selected),
      onCheck_(std::move(onCheck)),
      speakerChanged_(speakerChanged),
      playing_(playing),
      focusOffset_(focusOffset),
      onTime_(std::move(onTime)),
      onFocus_(std::move(onFocus)),
      onBlur_(std::move(onBlur)),
      onMove_(std::move(onMove)),
      onMergeBackward_(std::move(onMergeBackward)) {
  // With no speaker the label shows a question mark; negative numbers take SpeakerNamesRow's
  // placeholder, and others take the session's name for that slot.
  if (!segment.speaker) {
    speakerLabel_ = QStringLiteral("話者？");
  } else if (*segment.speaker < 0) {
    speakerLabel_ = SpeakerNamesRow::placeholder(*segment.speaker);
  } else {
    speakerLabel_ = QString::fromStdString(session.speakerName(*segment.speaker));
  }
  // Slot names are copied now so that speakerMenu() needs no session lookup.
  for (int slot = 0; slot < kSlotsOffered; ++slot) {
    slotNames_[static_cast<std::size_t>(slot)] = QString::fromStdString(session.speakerName(slot));
  }
}

// Identical to this row but for the text shown; callbacks and state are copied with it.
SegmentRow SegmentRow::showingText(const QString& text) const {
  SegmentRow copy = *this;
  copy.text_ = text;
  return copy;
}

QString SegmentRow::timeText() const {
  // With no start time the row shows an em dash.
  return segment_.start ? QString::fromStdString(clock(*segment_.start)) : QStringLiteral("—");
}

// The time can be clicked only when a callback was given and the segment has a start.
bool SegmentRow::timeEnabled() const { return onTime_ && segment_.start.has_value(); }

QColor SegmentRow::speakerColor() const { return SpeakerPalette::color(segment_.speaker); }

QColor SegmentRow::backgroundColor() const {
  // Selection outranks playing: a selected row that is also playing gets 0.14 accent, not 0.08.
  if (selected_) return VeltoToolsDesign::withOpacity(VeltoToolsDesign::accent(), 0.14);
  if (playing_) return VeltoToolsDesign::withOpacity(VeltoToolsDesign::accent(), 0.08);
  return Qt::transparent;
}

QString SegmentRow::toolTip(Region region) const {
  switch (region) {
    case Region::check:
      return kCheckHelp;
    case Region::time:
      return onTime_ ? QStringLiteral("ここから再生") : QString();
    case Region::speaker:
      return segment_.speakerLocked ? QStringLiteral("手で選んだ話者")
                                    : QStringLiteral("推定した話者（押して直せます）");
    case Region::edited:
      return segment_.edited ? QStringLiteral("手で直した文") : QString();
    case Region::text:
    case Region::none:
      break;
  }
  return QString();
}

int SegmentRow::textWidth(int rowWidth) const {
  // What is left after the 189 px of columns and the trailing space: a 600 px row gives 600 - 189
  // - 4 = 407, or 600 - 189 - 24 = 387 with the pencil.
  const int trailing = kPaddingX + (segment_.edited ? kSegmentSpacing + kEditedSymbol : 0);
  return rowWidth - kTextLeft - trailing;
}

int SegmentRow::contentHeight(int textHeight) const {
  const int edited = segment_.edited ? kEditedTop + kEditedSymbol : 0;
  // The tallest column sets the height: at least the 22 px check, each label with its top offset,
  // the text, and 15 px for the pencil when edited.
  return std::max({kCheckHeight, timeLabelHeight() + kTimeTop, speakerLabelHeight() + kSpeakerTop, textHeight,
                   edited});
}

int SegmentRow::heightForWidth(int width) const {
  const int text = SegmentTextEdit::textHeight(text_, SegmentTextEdit::sentenceFont(), textWidth(width));
  // Adds the gap above the row when the speaker changed, then 2 px of padding above and below.
  return (speakerChanged_ ? kSpeakerGap : 0) + kPaddingY + contentHeight(text) + kPaddingY;
}

QRect SegmentRow::regionRect(Region region, const QRect& rowRect) const {
  const int left = rowRect.left();
  const int top = rowRect.top() + (speakerChanged_ ? kSpeakerGap : 0) + kPaddingY;
  switch (region) {
    case Region::check:
      return QRect(left + kPaddingX, top, kCheckWidth, kCheckHeight);
    case Region::time:
      return QRect(left + kTimeLeft, top, kTimeWidth, timeLabelHeight() + kTimeTop);
    case Region::speaker:
      return QRect(left + kSpeakerLeft, top, kSpeakerWidth, speakerLabelHeight() + kSpeakerTop);
    case Region::text: {
      const int width = textWidth(rowRect.width());
      // The width is clamped at zero for very narrow rows.
      return QRect(left + kTextLeft, top, std::max(width, 0),
                   SegmentTextEdit::textHeight(text_, SegmentTextEdit::sentenceFont(), width));
    }
    case Region::edited:
      if (!segment_.edited) return QRect();
      // Right-aligned: QRect's right() is one short of the edge, hence + 1; a row at x 0 and 600
      // px wide puts the pencil at 600 - 4 - 10 = 586. The height includes the 5 px offset at
      // which paint() draws it.
      return QRect(rowRect.right() + 1 - kPaddingX - kEditedSymbol, top, kEditedSymbol,
                   kEditedTop + kEditedSymbol);
    case Region::none:
      break;
  }
  return QRect();
}

SegmentRow::Region SegmentRow::regionAt(const QPoint& point, const QRect& rowRect) const {
  // The first region whose rect holds the point wins; points in the spacing between columns or
  // below a column's content give none.
  for (Region region : {Region::check, Region::time, Region::speaker, Region::text, Region::edited}) {
    if (regionRect(region, rowRect).contains(point)) return region;
  }
  return Region::none;
}

void SegmentRow::paint(QPainter& painter, const QRect& rowRect, bool withText) const {
  // save() and restore() keep the antialiasing, fonts and pens set here out of the host's painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const int gap = speakerChanged_ ? kSpeakerGap : 0;
  // One layout of the text measures the row and draws the text.
  const int width = textWidth(rowRect.width());
  const SegmentTextEdit::Layout text(text_, SegmentTextEdit::sentenceFont(), width);
  // The body starts below the speaker gap, so the background never fills the gap.
  const QRect body(rowRect.left(), rowRect.top() + gap, rowRect.width(),
                   kPaddingY + contentHeight(text.height()) + kPaddingY);

  // A transparent background (neither selected nor playing) skips the fill altogether.
  if (const QColor background = backgroundColor(); background.alpha() > 0) {
    fillRoundedRect(painter, body, kRowRadius, background);
  }

  const QRect check = regionRect(Region::check, rowRect);
  // Centres the 14 px symbol in the 18 × 22 check area: offsets 2 and 4.
  const QRect symbolRect(check.left() + (check.width() - kCheckSymbol) / 2,
                         check.top() + (check.height() - kCheckSymbol) / 2, kCheckSymbol, kCheckSymbol);
  if (selected_) {
    drawSymbol(painter, QStringLiteral("checkmark.circle.fill"), VeltoToolsDesign::accent(), symbolRect);
  } else {
    drawSymbol(painter, QStringLiteral("circle"), VeltoToolsDesign::withOpacity(VeltoToolsDesign::muted(), 0.5), symbolRect);
  }

  const int contentTop = body.top() + kPaddingY;
  // The bar runs the content's full height, between the top and bottom padding.
  const int barHeight = body.height() - 2 * kPaddingY;
  QPainterPath bar;
  bar.addRoundedRect(QRectF(rowRect.left() + kBarLeft, contentTop, kBarWidth, barHeight), kBarRadius,
                     kBarRadius);
  // A row without a speaker gets a faint bar, 0.3 opacity against 0.9.
  painter.fillPath(bar, VeltoToolsDesign::withOpacity(speakerColor(), segment_.speaker ? 0.9 : 0.3));

  // The text sits kTimeTop below the region's top, which is why the region's height adds kTimeTop.
  const QRect time = regionRect(Region::time, rowRect).adjusted(0, kTimeTop, 0, 0);
  painter.setFont(timeFont());
  painter.setPen(timeEnabled() ? VeltoToolsDesign::withOpacity(VeltoToolsDesign::accent(), 0.8) : VeltoToolsDesign::muted());
  painter.drawText(time, Qt::AlignLeft | Qt::AlignTop, timeText());

  const QRect speaker = regionRect(Region::speaker, rowRect).adjusted(0, kSpeakerTop, 0, 0);
  const QFont labelFont = speakerFont();
  painter.setFont(labelFont);
  painter.setPen(speakerColor());
  // Long names are elided to the 76 px column.
  painter.drawText(speaker, Qt::AlignLeft | Qt::AlignTop,
                   QFontMetrics(labelFont).elidedText(speakerLabel_, Qt::ElideRight, speaker.width()));

  // With withText false the text column stays unpainted; everything else is drawn.
  if (withText) text.draw(painter, QPoint(rowRect.left() + kTextLeft, contentTop), VeltoToolsDesign::primary());

  if (segment_.edited) {
    const QRect edited = regionRect(Region::edited, rowRect);
    drawSymbol(painter, QStringLiteral("pencil"), VeltoToolsDesign::muted(),
               QRect(edited.left(), edited.top() + kEditedTop, kEditedSymbol, kEditedSymbol));
  }
  painter.restore();
}

bool SegmentRow::stillShown() const {
  const VoiceSession* session = live_->session(sessionID_);
  if (!session) return false;
  // False when the session is gone or no longer holds a segment with this ID.
  return std::any_of(session->segments.begin(), session->segments.end(),
                     [this](const LiveSegment& s) { return s.id == segment_.id; });
}

void SegmentRow::click(Region region, Qt::KeyboardModifiers modifiers) const {
  if (region == Region::check) {
    // The check callback learns whether Shift was held; clicks on the text, speaker and edited
    // regions do nothing here.
    if (onCheck_) onCheck_(modifiers.testFlag(Qt::ShiftModifier));
  } else if (region == Region::time) {
    if (timeEnabled()) onTime_();
  }
}

QMenu* SegmentRow::speakerMenu(QWidget* parent) const {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("speakerMenu"));
  // The row is a value that may be gone when an action fires, so each action captures what it
  // needs by value, and the model through a QPointer that becomes null once the model is
  // destroyed.
  const QPointer<LiveModel> live(live_);
  const QUuid id = segment_.id;
  const auto choose = [live, id](std::optional<int> slot) {
    return [live, id, slot] {
      if (live) live->setSpeaker(id, slot);
    };
  };
  for (int slot = 0; slot < kSlotsOffered; ++slot) {
    // Connected with the menu as context, so the connections end with the menu; the menu is
    // parented to `parent` and returned unshown.
    QObject::connect(menu->addAction(slotNames_[static_cast<std::size_t>(slot)]), &QAction::triggered,
                     menu, choose(slot));
  }
  // The last entry clears the speaker by passing no slot.
  QObject::connect(menu->addAction(QStringLiteral("話者なし")), &QAction::triggered, menu,
                   choose(std::nullopt));
  return menu;
}

QMenu* SegmentRow::contextMenu(QWidget* parent) const {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("segmentContextMenu"));
  const QPointer<LiveModel> live(live_);
  const QUuid sessionID = sessionID_;
  const QUuid id = segment_.id;
  QAction* newTopic = menu->addAction(QStringLiteral("ここから新しい話題"));
  // Whether topics are locked is read once, when the menu is built.
  newTopic->setEnabled(!live_->topicsLocked(sessionID));
  QObject::connect(newTopic, &QAction::triggered, menu, [live, sessionID, id] {
    if (live) live->addTopic(sessionID, id);
  });
  menu->addSeparator();
  // Where the caret would go after the join is not used: no row takes the focus from a menu.
  QObject::connect(menu->addAction(QStringLiteral("前の文とつなげる")), &QAction::triggered, menu,
                   [live, id] {
                     if (live) live->mergeWithPrevious(id);
                   });
  QAction* remove = menu->addAction(QStringLiteral("この文を削除"));
  remove->setProperty("destructive", true);
  QObject::connect(remove, &QAction::triggered, menu, [live, id] {
    if (live) live->deleteSegment(id);
  });
  return menu;
}

void SegmentRow::connectEditor(SegmentTextEdit& editor) const {
  const QFont font = SegmentTextEdit::sentenceFont();
  // Sets the font only when it differs from the sentence font, then gives the editor the row's
  // text as its model text.
  if (editor.font() != font) editor.setFont(font);
  editor.setModelText(text_);
  const QPointer<LiveModel> live(live_);
  const QUuid id = segment_.id;
  // Edits go straight to the model by segment ID; the other hooks are copies of the row's own
  // callbacks.
  editor.onChange = [live, id](const QString& text) {
    if (live) live->updateText(id, text.toStdString());
  };
  editor.onMove = onMove_;
  editor.onMergeBackward = onMergeBackward_;
  editor.onFocus = onFocus_;
  editor.onBlur = onBlur_;
}

}  // namespace veltovoice
