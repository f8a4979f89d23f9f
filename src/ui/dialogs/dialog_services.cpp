/*
 * Gives the dialogs their real warning box and program start; neither waits for the user or for
 * the started program.
 */
#include "ui/dialogs/dialog_services.h"

#include <QMessageBox>
#include <QProcess>

namespace pixorant {

WarningSink qt_warning_sink() {
  return [](QWidget* parent, const QString& title, const QString& text) {
    // Allocated on the heap because the box stays open after this function has returned.
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
  };
}

bool QtProcessLauncher::start_detached(const QString& program, const QStringList& arguments,
                                       const QString& working_folder) {
  return QProcess::startDetached(program, arguments, working_folder);
}

}  // namespace pixorant
