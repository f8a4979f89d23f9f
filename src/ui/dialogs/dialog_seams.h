#pragma once
// What the dialogs ask of the desktop: folder and file choices, the notices and
// questions, and showing a folder in the file manager. The window hands its own
// seams in; tests hand fakes that answer at once and record what was shown.

#include <functional>
#include <QString>

#include <memory>
#include <utility>

class QWidget;

namespace pixorant {

class DialogSeams {
 public:
  virtual ~DialogSeams() = default;
  // QFileDialog::getExistingDirectory; empty when cancelled.
  virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& start) = 0;
  // QFileDialog::getOpenFileName; empty when cancelled.
  virtual QString open_file_name(QWidget* parent, const QString& caption, const QString& start,
                                 const QString& filter) = 0;
  // A non-blocking notice over `parent` (MessageBoxInfo): shows itself and returns.
  virtual void notice(QWidget& parent, const QString& title, const QString& text) = 0;
  // A box that waits for its answer (a modal loop of its own): only for the start,
  // before the event loop runs and no window is up yet.
  virtual void message(QWidget* parent, const QString& title, const QString& text) = 0;
  // A Yes/No question with No as the default. It returns at once; `on_yes` runs once
  // the user chose Yes, nothing on No or a close.
  virtual void ask_yes_no(QWidget* parent, const QString& text, std::function<void()> on_yes) = 0;
  // The same question under a window title; seams that show no title may keep this.
  virtual void ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void()> on_yes) {
    ask_yes_no(parent, text, std::move(on_yes));
  }
  // Shows the folder in the system's file browser.
  virtual void open_folder(const QString& path) = 0;
};

// The real desktop: Qt's file dialogs and message boxes, QDesktopServices.
std::shared_ptr<DialogSeams> desktop_dialog_seams();

}  // namespace pixorant
