/*
 * Draws text wrapped to the widget's width, optionally cut to a maximum number of lines, with the
 * last shown line ended by "…". Layouts size it through heightForWidth, which relies on full line
 * counts cached per width in lineCounts_. The cache is cleared whenever the text or the font
 * changes. Painting lays the text out again at the current width.
 */
#include "app/Shell/WrappedText.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

namespace veltovoice {
namespace {

// The widest a text asks to be before a layout gives it a width.
constexpr int kWidestHint = 280;

// Lines of `text` laid out at `width`; the layout keeps them for drawing.
void layOut(QTextLayout& layout, qreal width) {
  QTextOption option;
  // Breaks at word boundaries, or inside a word wider than the width, so no line runs past it.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
}

// A line feed in the text starts a new line, as in any label (QTextLayout wants U+2028).
QString shown(const QString& text) {
  QString one = text;
  one.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return one;
}

}  // namespace

WrappedText::WrappedText(QWidget* parent) : QWidget(parent) {
  // Setting heightForWidth in the policy makes layouts ask heightForWidth for the height at the
  // width they give.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // The cached counts belong to the old text.
  lineCounts_.clear();
  updateGeometry();
  update();
}

void WrappedText::setMaximumLines(int lines) {
  if (lines == maximumLines_) return;
  // Negative values become 0, which means no limit. The cache stays, since it holds full counts
  // that do not depend on the limit.
  maximumLines_ = std::max(0, lines);
  updateGeometry();
  update();
}

void WrappedText::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

int WrappedText::lineCountFor(int width) const {
  if (text_.isEmpty()) return 0;
  // Empty text takes no lines, so its height is 0. A width of zero or less is laid out at 1 px.
  width = std::max(1, width);
  if (const auto found = lineCounts_.constFind(width); found != lineCounts_.cend()) return *found;
  QTextLayout layout(shown(text_), font());
  layOut(layout, width);
  lineCounts_.insert(width, layout.lineCount());
  return layout.lineCount();
}

int WrappedText::shownLinesFor(int width) const {
  const int lines = lineCountFor(width);
  // A text of 5 lines with a maximum of 3 shows 3; with no maximum (0) it shows all 5.
  return maximumLines_ > 0 ? std::min(lines, maximumLines_) : lines;
}

bool WrappedText::isCut() const { return shownLinesFor(width()) < lineCountFor(width()); }

int WrappedText::heightForWidth(int width) const {
  const int lines = shownLinesFor(width);
  // Rounded up: 3 lines at a spacing of 15.2 px need 45.6, so the height is 46.
  return static_cast<int>(std::ceil(lines * QFontMetricsF(font()).lineSpacing()));
}

QSize WrappedText::sizeHint() const {
  const int width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_)));
  // The hint is the text's one-line width, capped at 280, so long text asks to wrap at 280 px.
  const int hinted = std::min(width, kWidestHint);
  return QSize(hinted, heightForWidth(hinted));
}

// A width of 0 lets layouts shrink the widget; the height is what the current width needs.
QSize WrappedText::minimumSizeHint() const { return QSize(0, heightForWidth(width())); }

void WrappedText::paintEvent(QPaintEvent*) {
  if (text_.isEmpty()) return;
  QPainter painter(this);
  painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
  const QString content = shown(text_);
  QTextLayout layout(content, font());
  layOut(layout, width());
  const int lines = shownLinesFor(width());
  for (int i = 0; i < lines; ++i) {
    const QTextLine line = layout.lineAt(i);
    // Only the last shown line of a cut text is drawn differently; all other lines draw as laid
    // out.
    const bool lastShown = i == lines - 1 && lines < layout.lineCount();
    if (!lastShown) {
      line.draw(&painter, QPointF(0, 0));
      continue;
    }
    // The rest of the text, cut to the line with "…".
    const QString rest = content.mid(line.textStart());
    // simplified joins the remaining lines with single spaces, so the rest fits one line before
    // eliding. drawText then places it on the line's baseline.
    const QString elided = QFontMetricsF(font()).elidedText(rest.simplified(), Qt::ElideRight, width());
    painter.drawText(QPointF(0, line.y() + line.ascent()), elided);
  }
}

void WrappedText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    // Line counts depend on the font, so a new font empties the cache and asks the layout for a
    // new size.
    lineCounts_.clear();
    updateGeometry();
  }
  QWidget::changeEvent(event);
}

}  // namespace veltovoice
