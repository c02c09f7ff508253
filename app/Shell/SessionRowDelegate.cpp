/*
 * Paints each conversation row as a rounded card: an optional symbol, a one-line title, and a
 * detail line followed by an icon when the recording is missing. All geometry comes from layOut,
 * which paint, missingRecordingRect and helpEvent each call, so the drawn icon, the rectangle
 * given out and the tooltip area always agree. Row data comes from the list model's roles. The
 * pulse opacity set from outside is applied only to rows whose PulsingRole is true.
 */
#include "app/Shell/SessionRowDelegate.h"

#include <algorithm>
#include <cmath>

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Shell/SessionListModel.h"

namespace veltovoice {
namespace {

constexpr int kRowPaddingX = 12;
constexpr int kPaddingY = 10;
constexpr int kLineSpacing = 5;
constexpr int kItemSpacing = 6;
constexpr int kRowTitlePixels = 11;
constexpr int kDetailPixels = 10;
constexpr qreal kRowCornerRadius = 12;
// Alpha, from 0 to 1, of the accent fill behind the selected row.
constexpr double kSelectedFill = 0.12;
// Alpha of the primary colour used for the outline of unselected rows.
constexpr double kOutlineOpacity = 0.055;

QFont titleFont(const QFont& base) {
  QFont font = base;
  font.setPixelSize(kRowTitlePixels);
  font.setWeight(QFont::Medium);
  return font;
}

QFont detailFont(const QFont& base) {
  QFont font = base;
  font.setPixelSize(kDetailPixels);
  return font;
}

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

// A title keeps to one line: line breaks read as spaces.
QString oneLine(QString text) {
  for (QChar breaking : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::LineSeparator),
                         QChar(QChar::ParagraphSeparator)}) {
    text.replace(breaking, QLatin1Char(' '));
  }
  return text;
}

}  // namespace

// Rectangles in view coordinates for one row. The symbol and missing rectangles stay null when the
// row has no symbol or no missing recording, and paint tests for that.
struct SessionRowDelegate::Layout {
  QRect box;
  QRect symbol;
  QRect title;
  QRect detail;
  QString detailText;  // elided to the room of the row
  QRect missing;
};

SessionRowDelegate::SessionRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

SessionRowDelegate::Layout SessionRowDelegate::layOut(const QStyleOptionViewItem& option,
                                                      const QModelIndex& index) const {
  const QFontMetrics title(titleFont(option.font));
  const QFontMetrics detail(detailFont(option.font));
  Layout layout;
  // The card leaves kRowGap pixels free at the bottom of the row, which separate it from the next
  // card.
  layout.box = option.rect.adjusted(0, 0, 0, -kRowGap);
  const QRect content = layout.box.adjusted(kRowPaddingX, kPaddingY, -kRowPaddingX, -kPaddingY);

  int x = content.left();
  const int titleHeight = title.height();
  // The symbol is a square as wide as the title's ascent, centred on the title line: a title 14 px
  // high with an ascent of 11 puts it (14 − 11) / 2 = 1 px down. The title then starts 6 px after
  // it.
  if (!index.data(SessionListModel::SymbolRole).toString().isEmpty()) {
    const int side = title.ascent();
    layout.symbol = QRect(x, content.top() + (titleHeight - side) / 2, side, side);
    x += side + kItemSpacing;
  }
  // QRect's right edge is inclusive, hence the + 1 to reach the content's last column.
  layout.title = QRect(x, content.top(), content.right() - x + 1, titleHeight);

  const int detailTop = content.top() + titleHeight + kLineSpacing;
  const bool missing = index.data(SessionListModel::MissingRecordingRole).toBool();
  const int missingSide = detail.ascent();
  // The room leaves space for the icon and its spacing: content 200 px wide with an icon side of 8
  // gives 200 − 14 = 186. It never goes below 0 in a very narrow row.
  const int room = std::max(0, content.width() - (missing ? missingSide + kItemSpacing : 0));
  // Elided once, here, against the room the row has; the rectangle is then as wide as what is
  // drawn, rounded up, since an integer advance can fall short of the text's real width.
  layout.detailText =
      detail.elidedText(index.data(SessionListModel::DetailRole).toString(), Qt::ElideRight, room);
  const int detailWidth = std::min(
      static_cast<int>(std::ceil(QFontMetricsF(detailFont(option.font)).horizontalAdvance(layout.detailText))),
      room);
  layout.detail = QRect(content.left(), detailTop, detailWidth, detail.height());
  // The icon follows the text 6 px after its last pixel rather than sitting at the row's right
  // edge.
  if (missing) {
    layout.missing = QRect(layout.detail.right() + 1 + kItemSpacing,
                           detailTop + (detail.height() - missingSide) / 2, missingSide, missingSide);
  }
  return layout;
}

// Null when the row has no missing recording.
QRect SessionRowDelegate::missingRecordingRect(const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
  return layOut(option, index).missing;
}

void SessionRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  const Layout layout = layOut(option, index);
  const bool selected = index.data(SessionListModel::SelectedRole).toBool();
  const bool live = index.data(SessionListModel::LiveRole).toBool();

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half-pixel inset puts the 1 px outline on whole pixels inside the card.
  shape.addRoundedRect(QRectF(layout.box).adjusted(0.5, 0.5, -0.5, -0.5), kRowCornerRadius, kRowCornerRadius);
  // A selected row gets an accent fill at 12 % and a full accent outline; any other row gets the
  // surface colour with a faint primary outline.
  painter->fillPath(shape, selected ? withAlpha(VeltoToolsDesign::accent(), kSelectedFill)
                                    : VeltoToolsDesign::surface());
  painter->setPen(QPen(selected ? VeltoToolsDesign::accent()
                                : withAlpha(VeltoToolsDesign::primary(), kOutlineOpacity),
                       1));
  painter->drawPath(shape);

  if (!layout.symbol.isNull()) {
    // The inner save and restore keep the pulse opacity to the symbol alone.
    painter->save();
    if (index.data(SessionListModel::PulsingRole).toBool()) painter->setOpacity(pulseOpacity_);
    Symbols::icon(index.data(SessionListModel::SymbolRole).toString(), VeltoToolsDesign::accent())
        .paint(painter, layout.symbol);
    painter->restore();
  }

  const QFont title = titleFont(option.font);
  painter->setFont(title);
  painter->setPen(VeltoToolsDesign::primary());
  // Unlike the detail, the title is elided here at paint time, against the title rectangle's
  // width.
  const QString titleText = QFontMetrics(title).elidedText(
      oneLine(index.data(Qt::DisplayRole).toString()), Qt::ElideRight, layout.title.width());
  painter->drawText(layout.title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, titleText);

  const QFont detail = detailFont(option.font);
  painter->setFont(detail);
  // The detail line of the live row is drawn in the accent colour.
  painter->setPen(live ? VeltoToolsDesign::accent() : VeltoToolsDesign::muted());
  painter->drawText(layout.detail, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, layout.detailText);
  if (!layout.missing.isNull()) {
    Symbols::icon(QStringLiteral("speaker.slash"), VeltoToolsDesign::muted()).paint(painter, layout.missing);
  }
  painter->restore();
}

// Height is the padding, both lines, the spacing between them and the gap: a 14 px title and a 13
// px detail give 10 + 14 + 5 + 13 + 10 + kRowGap.
QSize SessionRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const int height = kPaddingY + QFontMetrics(titleFont(option.font)).height() + kLineSpacing +
                     QFontMetrics(detailFont(option.font)).height() + kPaddingY + kRowGap;
  // No width of its own: the list gives every row the width of its viewport.
  return QSize(0, height);
}

bool SessionRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
  // Only tooltip events are handled here; every other help event goes to the base class.
  if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QRect missing = layOut(option, index).missing;
  if (!missing.isNull() && missing.contains(event->pos())) {
    // Passing the icon's rectangle keeps the tooltip shown until the pointer leaves the icon.
    QToolTip::showText(event->globalPos(), QStringLiteral("録音を取り込んでいません"), view->viewport(), missing);
  } else {
    QToolTip::hideText();
  }
  // Returning true for every tooltip event keeps the base class from showing a tooltip of its own
  // for the row.
  return true;
}

}  // namespace veltovoice
