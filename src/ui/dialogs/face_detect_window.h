#pragma once
// The face tool's window: an input folder, an output folder, copy or move, and a
// run that a FaceDetectionThread does while the bar and the status line follow it.
// The folder walk runs on the pool and the model check off the GUI thread, so the
// window keeps painting; the dialog goes idle when the worker's thread ends.

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "models/generated_models.h"
#include "ui/dialogs/body_drag.h"
#include "ui/dialogs/face_detection_thread.h"
#include "ui/forms/face_detect_form.h"

class QTimer;

namespace pixorant {

class DialogSeams;

// The picture walk: a last-in-first-out stack of folders, each listed in the file
// system's order; a file counts when its ending (after the last dot that is neither
// the first nor the last character, lower-cased) is one of
// ALLOWED_IMAGE_FORMATS_END_WITH. A linked folder already walked (same device and
// inode) is skipped. `found` sees the running count; an error ends the walk with
// `error` set and answers what was found so far.
QStringList walk_pictures(const QString& folder, const std::function<void(int)>& found, std::string* error);

class FaceDetectWindow : public QDialog, public Ui_FaceDetect {
  Q_OBJECT

 public:
  struct Seams {
    std::shared_ptr<DialogSeams> dialogs;    // folder choice; the desktop's when null
    FaceFinderMaker finder;                  // the installed detector when empty
    std::function<bool()> model_is_default;  // installed_face_model_is_default when empty
  };

  explicit FaceDetectWindow(QWidget* parent = nullptr, Seams seams = {});
  ~FaceDetectWindow() override;

  void select_input_output_folder(bool is_input_folder);
  void start_rec();
  void update_progress(int value);
  void update_progress_label(const QString& value);

  // The worker of the latest run while it runs; null otherwise.
  FaceDetectionThread* face_detection_thread() const { return face_detection_thread_; }
  // The model check has answered.
  bool model_checked() const { return model_checked_; }

  static QString default_model_text();

 signals:
  void run_ended();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void walk_done(const QStringList& image_paths, const QString& error);
  void show_count();
  void set_busy(bool busy);

  Seams seams_;
  QPointer<FaceDetectionThread> face_detection_thread_;
  BodyDrag drag_;
  bool model_checked_ = false;
  bool model_is_default_ = false;
  bool walking_ = false;
  bool running_ = false;
  bool start_pending_ = false;
  std::shared_ptr<std::atomic<int>> walk_count_;
  QTimer* count_timer_ = nullptr;
  bool move_files_ = false;
  QString output_folder_;
};

}  // namespace pixorant
