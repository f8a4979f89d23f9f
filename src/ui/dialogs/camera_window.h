#pragma once
// The camera search window: the first camera's live picture, and a snapshot of it,
// written as a JPEG into the temporary folder, handed on through camera_search_image
// (the receiver owns the file from then on). The camera comes through a FrameSource
// and is read off the GUI thread, so a slow camera never freezes the window.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "platform/frame_source.h"
#include "ui/dialogs/body_drag.h"
#include "ui/forms/camera_window_form.h"

class QShortcut;
class QTimer;

namespace pixorant {

// The snapshot path for a folder: folder + "/" + 32 hex digits of a new time-based
// UUID + ".jpg".
QString snapshot_path(const QString& temp_folder);

class CameraWindow : public QDialog, public Ui_CameraWindow {
  Q_OBJECT

 public:
  struct Seams {
    std::function<std::unique_ptr<FrameSource>()> source;  // the system's cameras when empty
    QString temp_folder;                                    // "temp_folder" of the settings when empty
  };

  explicit CameraWindow(QWidget* parent = nullptr, Seams seams = {});
  ~CameraWindow() override;

  void open_camera();
  void update_frame();
  void take_snapshot();

  bool camera_running() const { return source_ != nullptr; }
  const QString& temp_folder() const { return temp_folder_; }

 signals:
  void camera_search_image(const QStringList& paths);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void stop_camera();

  Seams seams_;
  QString temp_folder_;
  std::unique_ptr<FrameSource> source_;
  QTimer* timer_ = nullptr;
  QShortcut* space_shortcut_ = nullptr;
  bool opened_ = false;
  BodyDrag drag_;
};

}  // namespace pixorant
