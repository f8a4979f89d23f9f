#pragma once
// The main window's dialogs: settings, About, already-latest, new version, camera and
// face tool. Each opener makes its dialog without a Qt parent, keeps it in the window's
// DialogOpeners (one attribute per dialog, the one made last) and shows it without
// waiting. The camera dialog's snapshots are searched by picture.

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "core/text_forms.h"
#include "ui/behaviours/app_functions.h"
#include "ui/behaviours/version_check.h"
#include "ui/dialogs/about_window.h"
#include "ui/dialogs/camera_window.h"
#include "ui/dialogs/face_detect_window.h"
#include "ui/dialogs/settings_window.h"
#include "ui/dialogs/update_download_window.h"
#include "ui/dialogs/update_window.h"

class QDialog;

namespace pixorant {

class DialogSeams;
class WindowContext;

struct OpenerSeams {
  std::function<CameraWindow::Seams()> camera;     // the system's cameras when empty
  std::function<FaceDetectWindow::Seams()> face;   // the installed detector when empty
  std::shared_ptr<DialogSeams> dialogs;            // the settings dialog's; the desktop's when null
  std::function<UpdateServices()> update;          // the new-version dialog's; Qt's when empty
  VersionCheckSeams version;
};

// Puts open_setting_window, open_about, open_face_window, open_camera_window and
// check_version into `f`.
void install_dialog_openers(AppFunctions& f, OpenerSeams seams = {});

// The window's dialogs; a child of the window, made on the GUI thread by
// dialog_openers().
class DialogOpeners : public QObject {
  Q_OBJECT

 public:
  explicit DialogOpeners(WindowContext& window);
  ~DialogOpeners() override;  // removes the snapshots still kept

  WindowContext& window;
  OpenerSeams seams;
  std::unique_ptr<SettingsWindow> settings_window;
  std::unique_ptr<AboutWindow> about_window;
  std::unique_ptr<UpdateWindow> update_window;
  std::unique_ptr<UpdateDownloadWindow> update_download_window;
  std::unique_ptr<CameraWindow> camera_window;
  std::unique_ptr<FaceDetectWindow> face_detect_window;
  // Dialogs replaced while still shown: each stays until it is hidden, so a running
  // face separation or a camera preview is not cut off.
  std::vector<std::unique_ptr<QDialog>> retired;
  // Camera snapshots handed to a search; each is removed once all_files drops it.
  QStringList snapshots;

  // Puts `made` into `slot`; the dialog held before is retired when shown, else deleted.
  template <class D>
  void replace(std::unique_ptr<D>& slot, std::unique_ptr<D> made) {
    if (slot) retire(std::unique_ptr<QDialog>(slot.release()));
    slot = std::move(made);
  }

  // The slot of a camera snapshot: one search by picture of that one file.
  void show_camera_search(const QStringList& file);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retire(std::unique_ptr<QDialog> old);
  void remove_dropped_snapshots();
};

// The window's openers, made on first use (GUI thread only) with `seams` when given.
DialogOpeners& dialog_openers(WindowContext& window, const OpenerSeams* seams = nullptr);

void open_setting_window(WindowContext& window);
void open_about(WindowContext& window);
void open_face_window(WindowContext& window);
void open_camera_window(WindowContext& window);
// The already-latest dialog with the running version.
void open_latest_update(WindowContext& window);
// The new-version dialog for `update_data` as the version service gave it. A dialog of
// an earlier offer that is still shown or still fetching is raised instead, so two
// downloads never write one package. A dialog that cannot be built shows "警告" with
// the reason.
void open_update_download(WindowContext& window, const ordered_json& update_data);

}  // namespace pixorant
