#include "ui/dialogs/dialog_seams.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include "ui/widgets/message_box.h"

namespace pixorant {

namespace {

class DesktopDialogSeams : public DialogSeams {
 public:
  QString existing_directory(QWidget* parent, const QString& caption, const QString& start) override {
    return QFileDialog::getExistingDirectory(parent, caption, start);
  }
  QString open_file_name(QWidget* parent, const QString& caption, const QString& start,
                         const QString& filter) override {
    return QFileDialog::getOpenFileName(parent, caption, start, filter);
  }
  void notice(QWidget& parent, const QString& title, const QString& text) override {
    new MessageBoxInfo(title, text, parent);  // owned by `parent`, deletes itself once answered
  }
  void message(QWidget* parent, const QString& title, const QString& text) override {
    // Only the start asks this, before the event loop runs and before any window
    // exists: a box that is merely shown would go unseen (or go with a parent that is
    // destroyed meanwhile), so this one waits for its answer.
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  }
  void ask_yes_no(QWidget* parent, const QString& text, std::function<void()> on_yes) override {
    ask_yes_no(parent, QString(), text, std::move(on_yes));
  }
  void ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void()> on_yes) override {
    auto* box = new QMessageBox(parent);
    if (!title.isEmpty()) box->setWindowTitle(title);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [on_yes = std::move(on_yes)](int result) {
      if (result == QMessageBox::Yes && on_yes) on_yes();
    });
    box->show();
  }
  void open_folder(const QString& path) override { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
};

}  // namespace

std::shared_ptr<DialogSeams> desktop_dialog_seams() { return std::make_shared<DesktopDialogSeams>(); }

}  // namespace pixorant
