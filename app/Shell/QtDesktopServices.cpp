/*
 * Opens files, folders and addresses on the Linux desktop. showFileSelected asks the file manager
 * over the session D-Bus to select the file, and if no proper reply comes back it opens the file's
 * containing folder instead.
 */
#include "app/Shell/QtDesktopServices.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace veltovoice {

bool QtDesktopServices::showFileSelected(const std::filesystem::path& file) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  // ShowItems takes a list of file URIs and a startup ID, which is left empty here.
  call << QStringList{url.toString()} << QString();
  // Blocks for up to 3000 ms; an error or a timeout yields a non-reply message and falls through
  // to opening the folder.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  return openFolder(file.parent_path());
}

bool QtDesktopServices::openFolder(const std::filesystem::path& folder) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

void QtDesktopServices::openAddress(const std::string& address) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

}  // namespace veltovoice
