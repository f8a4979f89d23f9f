#pragma once
// What the dialogs reach outside themselves: warning boxes and starting programs. The
// window hands in its own; tests hand in recorders.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace pixorant {

// Shows a warning titled `title` over `parent` and returns at once.
using WarningSink = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

// Qt's warning box, application-modal, deleting itself once closed.
WarningSink qt_warning_sink();

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` (an absolute path) with `arguments`, without a shell, in
  // `working_folder`, and does not wait for it. False when it could not be started.
  virtual bool start_detached(const QString& program, const QStringList& arguments, const QString& working_folder) = 0;
};

// QProcess::startDetached.
class QtProcessLauncher : public ProcessLauncher {
 public:
  bool start_detached(const QString& program, const QStringList& arguments, const QString& working_folder) override;
};

}  // namespace pixorant
