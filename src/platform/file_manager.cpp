/*
 * Sends a ShowItems call over the session bus without waiting for the answer, and opens the parent
 * folder instead when there is no bus or the call comes back as an error.
 */
#include "platform/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace pixorant::platform {

namespace {

void open_parent_folder(const QString& absolute_path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(absolute_path).absolutePath()));
}

}  // namespace

void show_in_file_manager(const QString& absolute_path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return open_parent_folder(absolute_path);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(absolute_path).toString()} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  // The watcher has no parent and outlives this function, so it deletes itself here, and the path
  // is captured by value. A call left unanswered for 5000 ms ends as an error too.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [absolute_path](QDBusPendingCallWatcher* w) {
    if (w->isError()) open_parent_folder(absolute_path);
    w->deleteLater();
  });
}

}  // namespace pixorant::platform
