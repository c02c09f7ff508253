/*
 * Shows the reminder panel for an available update, with at most one panel tracked at a time.
 * show() closes any earlier panel, keeps the update callback in update_ and builds a fixed-size,
 * always-on-top tool window centred on the primary screen. close() hides the panel, schedules its
 * deletion and drops update_, so a closed reminder can no longer start the update. "Later" only
 * closes the panel. Install takes the callback out first, then closes, then runs it.
 */
#include "app/Updates/UpdatePromptWindow.h"

#include <utility>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "app/Editor/VeltoToolsDesign.h"

namespace veltovoice {

namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 220;

QLabel* promptLabel(QWidget* parent, const char* objectName, const QString& text, const QFont& font) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  // The version comes from the feed: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  return label;
}

// Neither button is a default button, so neither is picked as the dialog-style default.
QPushButton* button(QWidget* parent, const char* objectName, const QString& text, int minimumWidth) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(objectName);
  button->setAutoDefault(false);
  button->setDefault(false);
  button->setMinimumWidth(minimumWidth);
  return button;
}

}  // namespace

UpdatePromptWindow::UpdatePromptWindow(QObject* parent) : QObject(parent) {}

// The panel has no parent, so it is deleted here directly and no callback runs.
UpdatePromptWindow::~UpdatePromptWindow() { delete window_.data(); }

void UpdatePromptWindow::show(const QString& version, std::function<void()> update) {
  // The previous panel and its callback go before the new ones are set.
  close();
  update_ = std::move(update);

  // A tool window on top, shown without activation: the reminder must not pull the user out of
  // whatever they are doing. Showing it on every workspace has no portable form and is left out.
  auto* panel = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                                         Qt::WindowCloseButtonHint);
  panel->setObjectName("updatePromptWindow");
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setWindowTitle(QStringLiteral("VELTO VOICE のアップデート"));
  // A fixed 460×220: the text wraps inside it rather than growing the panel.
  panel->setFixedSize(kWidth, kHeight);
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, VeltoToolsDesign::background());
  panel->setPalette(palette);
  panel->setAutoFillBackground(true);

  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(0);
  column->addWidget(promptLabel(panel, "updatePromptHeading",
                                  QStringLiteral("新しいバージョン ") + version + QStringLiteral(" が利用できます"),
                                  VeltoToolsDesign::systemFont(15, QFont::DemiBold)));
  column->addSpacing(14);
  column->addWidget(promptLabel(
      panel, "updatePromptBody",
      QStringLiteral("ログインなしで更新できます。「更新する」から内容を確認して、インストールに進めます。"
                     "更新後はVELTO VOICEが再起動します。録音中は更新できません。"),
      VeltoToolsDesign::systemFont(12)));
  column->addStretch(1);
  column->addSpacing(20);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch(1);
  QPushButton* later = button(panel, "updatePromptLaterButton", QStringLiteral("あとで"), 80);
  QPushButton* install = button(panel, "updatePromptInstallButton", QStringLiteral("更新する"), 94);
  buttons->addWidget(later);
  buttons->addWidget(install);
  column->addLayout(buttons);
  // Buttons of a panel already replaced or closed answer nothing.
  connect(later, &QPushButton::clicked, this, [this, panel] {
    if (panel == window_) postpone();
  });
  connect(install, &QPushButton::clicked, this, [this, panel] {
    if (panel == window_) installUpdate();
  });

  // Set before the panel is shown, so the buttons' panel == window_ check holds for this panel.
  window_ = panel;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centring example: an available-area centre of (960,520) minus the rect centre (229,109) of a
    // 460×220 panel moves it to (731,411).
    panel->move(screen->availableGeometry().center() - panel->rect().center());
  }
  panel->show();
  panel->raise();
}

// Does nothing harmful when no panel is open. The title-bar close only hides a panel, and the next
// show() or close() deletes it.
void UpdatePromptWindow::close() {
  if (QWidget* panel = window_.data()) {
    panel->hide();
    panel->deleteLater();
  }
  window_ = nullptr;
  update_ = nullptr;
}

void UpdatePromptWindow::postpone() { close(); }

void UpdatePromptWindow::installUpdate() {
  // Taken before close(), which clears update_. The callback may then show a new panel without
  // having it closed again.
  std::function<void()> update = std::exchange(update_, nullptr);
  close();
  if (update) update();
}

}  // namespace veltovoice
