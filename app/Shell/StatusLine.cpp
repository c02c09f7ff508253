/*
 * Shows the live model's status text in muted colour next to an indeterminate busy bar, and hides
 * the whole line while the status is empty. It reads the status again on each statusChanged.
 */
#include "app/Shell/StatusLine.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/LiveModel.h"

namespace veltovoice {
namespace {

constexpr int kStatusSpacing = 8;
constexpr int kBusyWidth = 48;
constexpr int kBusyHeight = 6;

}  // namespace

QProgressBar* makeBusyIndicator() {
  auto* busy = new QProgressBar;
  busy->setObjectName(QStringLiteral("busyIndicator"));
  // A range of 0 to 0 makes the bar an indeterminate busy indicator rather than a percentage.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(kBusyWidth, kBusyHeight);
  return busy;
}

void setMutedText(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, VeltoToolsDesign::overBackground(VeltoToolsDesign::muted()));
  label->setPalette(palette);
}

StatusLine::StatusLine(LiveModel& live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("statusLine"));
  busy_ = makeBusyIndicator();
  text_ = new QLabel;
  text_->setObjectName(QStringLiteral("statusText"));
  setMutedText(text_);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kStatusSpacing);
  row->addWidget(busy_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);

  connect(&live_, &LiveModel::statusChanged, this, &StatusLine::showStatus);
  showStatus();
}

void StatusLine::showStatus() {
  text_->setText(QString::fromStdString(live_.status()));
  // The bar has no state of its own: it shows exactly when a status text does.
  setVisible(!live_.status().empty());
}

}  // namespace veltovoice
