/*
 * Holds two actions that mirror the update service. One starts a check, and the other sets the
 * service's automatic flag. showService rewrites both from the service whenever its configured,
 * available-version or automatic state changes.
 */
#include "app/Shell/UpdateCommands.h"

#include <QAction>
#include <QMenu>
#include <QSignalBlocker>

#include "app/Updates/Updates.h"

namespace veltovoice {

UpdateCommands::UpdateCommands(Updates& updates, QObject* parent)
    : QObject(parent),
      updates_(updates),
      check_(new QAction(this)),
      automatic_(new QAction(QStringLiteral("更新を自動で確認・通知"), this)) {
  automatic_->setCheckable(true);
  connect(check_, &QAction::triggered, this, [this] { updates_.check(); });
  // The comparison keeps the action from writing back the value the service already holds.
  connect(automatic_, &QAction::toggled, this, [this](bool on) {
    if (on != updates_.automatic()) updates_.setAutomatic(on);
  });
  connect(&updates_, &Updates::configuredChanged, this, &UpdateCommands::showService);
  connect(&updates_, &Updates::availableVersionChanged, this, &UpdateCommands::showService);
  connect(&updates_, &Updates::automaticChanged, this, &UpdateCommands::showService);
  showService();
}

void UpdateCommands::addTo(QMenu& menu) const {
  menu.addAction(check_);
  menu.addAction(automatic_);
}

void UpdateCommands::showService() {
  const std::optional<QString>& version = updates_.availableVersion();
  // A known version such as 1.2 turns the text into "アップデート（1.2）…".
  check_->setText(version ? QStringLiteral("アップデート（") + *version + QStringLiteral("）…")
                          : QStringLiteral("アップデートを確認…"));
  check_->setEnabled(updates_.configured());
  // Without a feed nothing is checked automatically, whatever the stored choice says; showing it
  // must not change that choice.
  const QSignalBlocker quiet(automatic_);
  automatic_->setEnabled(updates_.configured());
  automatic_->setChecked(updates_.configured() && updates_.automatic());
}

}  // namespace veltovoice
