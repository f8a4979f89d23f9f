#pragma once
// The window context's side of the picture grids' and the gallery tree's window:
// its parent, logger, message sink, timers' delay factor, the form's pages, the file
// manager, the tool bar and the gallery deletion. GUI thread only.

#include <functional>

#include "ui/widgets/picture_grid/picture_window.h"

namespace pixorant {

class WindowContext;

class WindowPictureSeams : public PictureWindow {
 public:
  struct Hooks {
    // Empties the window's results of the last search (`search_image_list`).
    std::function<void()> empty_search_results;
    // The deletion of one gallery's data (the gallery-deletion dialog).
    std::function<GalleryDeletion*(const QString& category)> make_deletion;
    // The folder question; QFileDialog when unset.
    std::function<QString(QWidget* parent, const QString& caption, const QString& start)> ask_folder;
  };

  // The window's form must be set up before the seams are used.
  explicit WindowPictureSeams(WindowContext& window, Hooks hooks = {});

  QWidget* window_widget() override;
  AppLog& window_logger() override;
  void back_to_search() override;
  void notice(const QString& title, const QString& text) override;
  void warning(const QString& title, const QString& text) override;
  void confirm_delayed(const QString& title, const QString& text, int count, std::function<void()> on_yes) override;
  QString ask_export_folder(const QString& caption, const QString& start_folder) override;
  void show_in_file_manager(const QString& absolute_path) override;
  void open_with_default_program(const QString& path) override;
  QObject* make_date_select_frame(QWidget* frame, bool is_search_page) override;
  GalleryDeletion* make_gallery_deletion(const QString& category) override;

 private:
  WindowContext& window_;
  Hooks hooks_;
};

}  // namespace pixorant
