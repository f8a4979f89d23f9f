#pragma once
// What the picture grids and the gallery tree need of the main window. The window
// context implements it; tests hand in a fake. GUI thread only.

#include <functional>
#include <QObject>
#include <QString>

class QWidget;

namespace pixorant {

class AppLog;

// The removal of one gallery's data, made by the window and shown by the tree. It
// reports its end once, with the gallery's path, or its failure with the reason.
class GalleryDeletion : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Starts the removal and returns at once.
  virtual void show() = 0;

 signals:
  void del_finished(const QString& path);
  void failed(const QString& reason);
};

class PictureWindow {
 public:
  virtual ~PictureWindow() = default;

  // Parent of the window's dialogs and boxes.
  virtual QWidget* window_widget() = 0;
  virtual AppLog& window_logger() = 0;

  // Leaves a result grid: `btn_search_show` 1, `search_image_list` emptied, the
  // stacked pages on `search`.
  virtual void back_to_search() = 0;

  // A notice that shows without waiting (several may be open together).
  virtual void notice(const QString& title, const QString& text) = 0;
  // The warning box that waits for the user.
  virtual void warning(const QString& title, const QString& text) = 0;
  // A modal question whose Yes unlocks after `count` steps of one second (scaled by
  // the window's delay factor). It returns at once; `on_yes` runs once the user chose
  // Yes, and nothing runs on No or a close.
  virtual void confirm_delayed(const QString& title, const QString& text, int count,
                               std::function<void()> on_yes) = 0;
  // The folder the export goes to, "" when the user cancelled.
  virtual QString ask_export_folder(const QString& caption, const QString& start_folder) = 0;

  virtual void show_in_file_manager(const QString& absolute_path) = 0;
  virtual void open_with_default_program(const QString& path) = 0;

  // The tool bar of a grid, built into `frame` (it sets the frame's layout); its
  // signals are select_day(QString,QString), select_folder(QString), search_param(int),
  // back(int), select(int), single(int) and all(int).
  virtual QObject* make_date_select_frame(QWidget* frame, bool is_search_page) = 0;
  // The deletion of the gallery `category`, not yet started; the caller owns it.
  virtual GalleryDeletion* make_gallery_deletion(const QString& category) = 0;
};

// The production forms of the questions, for the window context to use.
// A DelayedMessageBox with Yes and No over `parent`, Yes locked for count x step_ms,
// shown without a nested event loop; `answered` gets true for Yes once it closes.
void ask_delayed(QWidget* parent, const QString& title, const QString& text, int count, int step_ms,
                 std::function<void(bool)> answered);
// QFileDialog::getExistingDirectory with that caption and start folder.
QString ask_folder(QWidget* parent, const QString& caption, const QString& start_folder);
// The folder the export's question starts in: the desktop folder, else home.
QString export_start_folder();

}  // namespace pixorant
