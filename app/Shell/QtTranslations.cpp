/*
 * Loads Qt's Japanese catalogue into the application once, naming the translator so a later call
 * finds it and returns true without loading again.
 */
#include "app/Shell/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace veltovoice::QtTranslations {

bool install(QCoreApplication& app) {
  if (app.findChild<QTranslator*>(QStringLiteral("qtJapanese"))) return true;
  auto* translator = new QTranslator(&app);
  translator->setObjectName(QStringLiteral("qtJapanese"));
  // "qt" pulls in qtbase and qtmultimedia, each where it is installed.
  if (!translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // A failed load deletes the translator at once, so no named child is left on app and a later
    // call tries again.
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace veltovoice::QtTranslations
