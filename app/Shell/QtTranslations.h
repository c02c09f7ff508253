#pragma once

class QCoreApplication;

namespace veltovoice {

// Qt's own texts in Japanese (the file dialog's buttons, the context menus of text fields, the
// standard buttons of message boxes), whatever the system's language: the rest of the application
// speaks Japanese. The translations come from Qt's translation folder (Debian's
// qt6-translations-l10n). GUI thread only.
namespace QtTranslations {

// Installs Qt's Japanese translations into `app`, once per application; later calls do nothing.
// Returns whether they are installed (false when the folder lacks them: Qt then speaks English).
bool install(QCoreApplication& app);

}  // namespace QtTranslations
}  // namespace veltovoice
