#pragma once
// One window per user session: a lock file in the user's runtime folder, held from
// start-up until the process ends.

#include <QLockFile>
#include <QString>

namespace pixorant::platform {

class SingleInstanceLock {
 public:
  enum class Outcome {
    Acquired,         // this process is the one instance
    AnotherInstance,  // a running process holds the lock
    Failed,           // the lock could not be made (no folder, no permission)
  };

  // "MyUniqueAppMutexPixor.lock" in QStandardPaths::RuntimeLocation.
  static QString default_path();

  explicit SingleInstanceLock(const QString& path = default_path());
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Tries once, without waiting. A lock is never taken over for its age, only when
  // its holder's process has gone (the default 30 s stale time would hand the
  // lock of a window running for a minute to a second start).
  Outcome acquire();
  // QLockFile::LockError of the last acquire, as a number (0 when acquired).
  int error_code() const { return static_cast<int>(lock_.error()); }
  QString path() const { return path_; }

 private:
  QString path_;
  QLockFile lock_;
};

}  // namespace pixorant::platform
