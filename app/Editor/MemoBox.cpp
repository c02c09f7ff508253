/*
 * Shows one session's participants-and-terms memo as a fold-out box: a full-width toggle with a
 * chevron, a title and, while folded, a one-line preview, above a rounded surface that holds a
 * plain text editor. The memo lives in LiveModel. reload() reads it into the editor through
 * storedMemo(), and textEdited() writes each change back through updateMemo(), skipping text equal
 * to what is stored. setSession() switches sessions by reloading, and setOpen() shows or hides the
 * surface. The model's sessionChanged signal refreshes only the toggle's preview, never the
 * editor's text.
 */
#include "app/Editor/MemoBox.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/Editor/Symbols.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/LiveModel.h"

namespace veltovoice {
namespace {

constexpr int kMemoStackSpacing = 6;
constexpr int kLabelSpacing = 6;
constexpr int kChevronSide = 9;
constexpr int kMemoTitlePixels = 12;
constexpr int kEditorPixels = 11;
constexpr int kEditorPadding = 6;
// Sizes in pixels; the surface is the editor plus padding above and below, 76 + 2 × 6 = 88 px
// tall.
constexpr int kEditorHeight = 76;
constexpr qreal kSurfaceRadius = 8;

// The toggle's label: chevron, title and, while folded, the preview elided to what is left.
class MemoToggle : public QAbstractButton {
 public:
  // The accessible name is the fixed title, so the changing preview is never read out as the
  // button's name.
  MemoToggle() {
    setObjectName(QStringLiteral("memoToggle"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("参加者・用語メモ"));
  }

  // MemoBox calls this on every change; preview() is empty while open, so an open toggle paints
  // only the chevron and the title.
  void show(bool open, const QString& preview) {
    open_ = open;
    preview_ = preview;
    update();
  }

  // The width covers the chevron, the gap and the title only; the preview uses whatever extra
  // width the Expanding policy grants. The height is the taller of the two fonts' lines.
  QSize sizeHint() const override {
    const QFontMetrics metrics(titleFont());
    return QSize(kChevronSide + kLabelSpacing + metrics.horizontalAdvance(text()),
                 std::max(metrics.height(), QFontMetrics(previewFont()).height()));
  }

  // The preview as it is painted: elided to the width left of the title.
  QString shownPreview() const {
    if (preview_.isEmpty()) return QString();
    const int left = previewLeft();
    // For example, a title advancing 100 px puts the preview at 9 + 6 + 100 + 6 = 121, leaving 179
    // px on a 300 px toggle; a narrower toggle clamps the width to 0.
    return QFontMetrics(previewFont()).elidedText(preview_, Qt::ElideRight, std::max(width() - left, 0));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Centres the chevron: on a 16 px high toggle, middle is 8 and the 9 px square starts at 8 - 4
    // = 4.
    const int middle = height() / 2;
    const QColor ink = palette().color(QPalette::ButtonText);
    Symbols::icon(open_ ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), ink)
        .paint(&painter, QRect(0, middle - kChevronSide / 2, kChevronSide, kChevronSide));
    painter.setFont(titleFont());
    painter.setPen(ink);
    const int titleLeft = kChevronSide + kLabelSpacing;
    painter.drawText(QRect(titleLeft, 0, width() - titleLeft, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
    if (!preview_.isEmpty()) {
      painter.setFont(previewFont());
      painter.setPen(VeltoToolsDesign::muted());
      const int left = previewLeft();
      painter.drawText(QRect(left, 0, width() - left, height()), Qt::AlignLeft | Qt::AlignVCenter,
                       shownPreview());
    }
  }

 private:
  static QFont titleFont() { return VeltoToolsDesign::systemFont(kMemoTitlePixels, QFont::Medium); }
  // Same pixel size as the title but default weight, so the preview differs from the title only in
  // weight and colour.
  static QFont previewFont() { return VeltoToolsDesign::systemFont(kMemoTitlePixels); }

  // Chevron, gap, the title's measured advance and a second gap; painting and shownPreview() both
  // start the preview here.
  int previewLeft() const {
    return kChevronSide + kLabelSpacing + QFontMetrics(titleFont()).horizontalAdvance(text()) + kLabelSpacing;
  }

  bool open_ = false;
  QString preview_;
};

// The raised, rounded surface under the editor.
class Surface : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Fills the whole widget with kSurfaceRadius corners; the editor laid over it is transparent,
    // so this fill is its visible background.
    shape.addRoundedRect(QRectF(rect()), kSurfaceRadius, kSurfaceRadius);
    painter.fillPath(shape, VeltoToolsDesign::surface());
  }
};

}  // namespace

MemoBox::MemoBox(LiveModel& live, const QUuid& sessionID, QWidget* parent)
    : QWidget(parent), live_(live), sessionID_(sessionID) {
  setObjectName(QStringLiteral("memoBox"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  // MemoToggle exists only in this file; toggle_ is cast back to it wherever show() is needed,
  // which holds because it is built here.
  auto* toggle = new MemoToggle;
  toggle->setText(QStringLiteral("参加者・用語メモ"));
  toggle_ = toggle;
  connect(toggle_, &QAbstractButton::clicked, this, [this] { setOpen(!open_); });

  surface_ = new Surface;
  // A fixed height, so opening the box adds exactly this plus the stack spacing.
  surface_->setFixedHeight(kEditorHeight + 2 * kEditorPadding);
  auto* padding = new QVBoxLayout(surface_);
  padding->setContentsMargins(kEditorPadding, kEditorPadding, kEditorPadding, kEditorPadding);
  editor_ = new QPlainTextEdit;
  editor_->setObjectName(QStringLiteral("memoEditor"));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setFont(VeltoToolsDesign::systemFont(kEditorPixels));
  editor_->setFixedHeight(kEditorHeight);
  editor_->setPlaceholderText(placeholder());
  // A transparent base and no viewport fill let the Surface's rounded fill show through the
  // editor.
  QPalette colours = editor_->palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  editor_->setPalette(colours);
  editor_->viewport()->setAutoFillBackground(false);
  padding->addWidget(editor_);
  // Hidden at first: the box starts folded.
  surface_->hide();

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kMemoStackSpacing);
  // The toggle spans the box, so that the preview has room to be elided into.
  stack->addWidget(toggle_);
  stack->addWidget(surface_);

  connect(editor_, &QPlainTextEdit::textChanged, this, &MemoBox::textEdited);
  // Reacts only to this box's session and refreshes only the toggle, so a model change does not
  // replace the text being typed.
  connect(&live_, &LiveModel::sessionChanged, this, [this](const QUuid& id) {
    if (id == sessionID_) static_cast<MemoToggle*>(toggle_)->show(open_, preview());
  });
  // Fills the editor and the toggle from the model for the initial session.
  reload();
}

void MemoBox::setSession(const QUuid& sessionID) {
  // For the same session nothing is reloaded, so the editor's text and caret stay where they are.
  if (sessionID == sessionID_) return;
  sessionID_ = sessionID;
  reload();
}

void MemoBox::setOpen(bool open) {
  if (open == open_) return;
  open_ = open;
  surface_->setVisible(open_);
  static_cast<MemoToggle*>(toggle_)->show(open_, preview());
  // The box's vertical policy is Fixed, so updateGeometry() makes the layout take the new height
  // with or without the surface.
  updateGeometry();
}

QString MemoBox::preview() const {
  if (open_) return QString();
  QString memo = storedMemo();
  // Newlines become the ideographic space U+3000 so that a memo of several lines previews on one
  // line.
  memo.replace(QLatin1Char('\n'), QChar(0x3000));
  return memo;
}

QString MemoBox::placeholder() {
  return QStringLiteral(
      "参加者：ひかり物産 名古屋支店の森さん、青葉システムの高橋さん・小川さん\n"
      "用語：稟議（リンギ）、月次締め、検収書");
}

QString MemoBox::storedMemo() const {
  const VoiceSession* session = live_.session(sessionID_);
  // A missing session and a session without a memo both read as empty text.
  return session && session->memo ? QString::fromStdString(*session->memo) : QString();
}

void MemoBox::reload() {
  // The new text equals the stored memo, so textEdited() writes nothing.
  editor_->setPlainText(storedMemo());
  static_cast<MemoToggle*>(toggle_)->show(open_, preview());
}

void MemoBox::textEdited() {
  const QString text = editor_->toPlainText();
  // Equal text writes nothing; this covers the textChanged that reload()'s setPlainText() emits.
  if (text == storedMemo()) return;
  live_.updateMemo(sessionID_, text.toStdString());
}

}  // namespace veltovoice
