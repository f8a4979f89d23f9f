/*
 * Takes a lock file without waiting and tells a lock held by another process apart from one that
 * could not be made, by the error QLockFile leaves after the failed try.
 */
#include "platform/single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace pixorant::platform {

QString SingleInstanceLock::default_path() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
      .filePath(QStringLiteral("MyUniqueAppMutexPixor.lock"));
}

SingleInstanceLock::SingleInstanceLock(const QString& path) : path_(path), lock_(path) {}

SingleInstanceLock::Outcome SingleInstanceLock::acquire() {
  lock_.setStaleLockTime(0);
  if (lock_.tryLock(0)) return Outcome::Acquired;
  return lock_.error() == QLockFile::LockFailedError ? Outcome::AnotherInstance : Outcome::Failed;
}

}  // namespace pixorant::platform
