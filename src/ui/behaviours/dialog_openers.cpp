/*
 * Builds the window's dialogs and keeps them alive while they are shown without blocking. An
 * opener fetches the window's one DialogOpeners, makes a dialog and puts it in its slot with
 * replace(); a dialog pushed out while visible moves to the retired list until its Hide event
 * arrives. Camera snapshots take another path: they are listed, searched, and deleted from disk
 * once the window's file list no longer holds them. All of this state lives in the DialogOpeners
 * object, which is a child of the window.
 */
#include "ui/behaviours/dialog_openers.h"

#include <QDialog>
#include <QEvent>
#include <QFile>

#include <algorithm>

#include "core/logger.h"
#include "core/settings.h"
#include "ui/behaviours/window_context.h"
#include "ui/dialogs/dialog_seams.h"

namespace pixorant {

namespace {

QString running_version() { return QString::fromStdString(Settings::instance().SOFT_VERSION()); }

// The last steps of every opener: modality before the dialog is shown, then a show
// that does not wait.
void show_dialog(QDialog& dialog, bool modal) {
  if (modal) dialog.setWindowModality(Qt::ApplicationModal);
  dialog.show();
}

// A file that is already gone counts as removed; only a failed deletion is logged.
void remove_snapshot(const QString& path) {
  if (QFile::exists(path) && !QFile::remove(path)) app_log().error("camera snapshot not removed: " + path.toStdString());
}

}  // namespace

DialogOpeners::DialogOpeners(WindowContext& w) : QObject(&w), window(w) {
  // dialog_openers() finds the object by this name, so the two strings must stay equal or each
  // call would make another one.
  setObjectName(QStringLiteral("dialog_openers"));
}

DialogOpeners::~DialogOpeners() {
  // Destroying a visible dialog hides it first. With the filter still installed, that Hide event
  // would reach eventFilter and alter the list while it is being cleared.
  for (const auto& d : retired) d->removeEventFilter(this);
  retired.clear();
  for (const QString& path : snapshots) remove_snapshot(path);
}

void DialogOpeners::retire(std::unique_ptr<QDialog> old) {
  if (!old->isVisible()) return;  // deleted here
  old->installEventFilter(this);
  retired.push_back(std::move(old));
}

bool DialogOpeners::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Hide) {
    auto it = std::find_if(retired.begin(), retired.end(), [&](const auto& d) { return d.get() == watched; });
    if (it != retired.end()) {
      // Hidden from inside its own handlers: it goes once they have returned.
      it->release()->deleteLater();
      // release() has already emptied this entry, so erasing it deletes nothing.
      retired.erase(it);
    }
  }
  return QObject::eventFilter(watched, event);
}

void DialogOpeners::show_camera_search(const QStringList& file) {
  // Listed before the search, so if the search throws, the paths are still known to a later
  // clean-up or to the destructor.
  snapshots << file;
  window.functions.search_images(window, file, 0);
  remove_dropped_snapshots();
}

void DialogOpeners::remove_dropped_snapshots() {
  QStringList kept;
  // With a.jpg and b.jpg listed and only b.jpg in all_files, a.jpg is deleted and the list shrinks
  // to b.jpg.
  for (const QString& path : snapshots) {
    if (window.all_files.contains(path)) kept << path;
    else remove_snapshot(path);
  }
  snapshots = kept;
}

DialogOpeners& dialog_openers(WindowContext& window, const OpenerSeams* seams) {
  if (auto* found = window.findChild<DialogOpeners*>(QStringLiteral("dialog_openers"), Qt::FindDirectChildrenOnly))
    return *found;
  auto* made = new DialogOpeners(window);
  // Seams are taken only when the object is made; a call that finds an existing one returns above
  // and ignores its argument.
  if (seams) made->seams = *seams;
  return *made;
}

void open_setting_window(WindowContext& window) {
  DialogOpeners& d = dialog_openers(window);
  auto made = std::make_unique<SettingsWindow>(d.seams.dialogs ? d.seams.dialogs : desktop_dialog_seams());
  d.replace(d.settings_window, std::move(made));
  show_dialog(*d.settings_window, true);
}

void open_about(WindowContext& window) {
  DialogOpeners& d = dialog_openers(window);
  d.replace(d.about_window, std::make_unique<AboutWindow>(running_version()));
  show_dialog(*d.about_window, true);
}

void open_latest_update(WindowContext& window) {
  DialogOpeners& d = dialog_openers(window);
  d.replace(d.update_window, std::make_unique<UpdateWindow>(running_version()));
  show_dialog(*d.update_window, true);
}

void open_update_download(WindowContext& window, const ordered_json& update_data) {
  DialogOpeners& d = dialog_openers(window);
  if (UpdateDownloadWindow* shown = d.update_download_window.get()) {
    const auto stage = shown->stage();
    // A hidden dialog that is still checking or downloading counts as busy too: replace() would
    // delete it at once, because retire() keeps only visible dialogs.
    if (shown->isVisible() || stage == UpdateDownloadWindow::Stage::Checking ||
        stage == UpdateDownloadWindow::Stage::Downloading) {
      show_dialog(*shown, true);
      shown->raise();
      shown->activateWindow();
      return;
    }
  }
  auto made = UpdateDownloadWindow::create(update_data, d.seams.update ? d.seams.update() : UpdateServices{});
  // On failure the function leaves before replace(), so the slot still holds the earlier dialog.
  if (!made.dialog) {
    app_log().error("open_update_download: " + made.error.toStdString());
    window.messages().show(&window, MessageSink::Kind::Warning, QStringLiteral("警告"), made.error);
    return;
  }
  d.replace(d.update_download_window, std::move(made.dialog));
  show_dialog(*d.update_download_window, true);
}

void open_camera_window(WindowContext& window) {
  DialogOpeners& d = dialog_openers(window);
  auto made = std::make_unique<CameraWindow>(nullptr, d.seams.camera ? d.seams.camera() : CameraWindow::Seams{});
  // The openers object is the connection's context, so the connection ends with it and the
  // captured reference is not used afterwards.
  QObject::connect(made.get(), &CameraWindow::camera_search_image, &d, [&d](const QStringList& file) {
    d.window.guarded("show_camera_search", [&] { d.show_camera_search(file); });
  });
  d.replace(d.camera_window, std::move(made));
  show_dialog(*d.camera_window, false);
}

void open_face_window(WindowContext& window) {
  DialogOpeners& d = dialog_openers(window);
  d.replace(d.face_detect_window,
            std::make_unique<FaceDetectWindow>(nullptr, d.seams.face ? d.seams.face() : FaceDetectWindow::Seams{}));
  show_dialog(*d.face_detect_window, false);
}

void install_dialog_openers(AppFunctions& f, OpenerSeams seams) {
  // One constant copy is shared by the entries, which outlive this call.
  auto shared = std::make_shared<const OpenerSeams>(std::move(seams));
  // The seams reach the window's openers with the first of these entries that runs.
  auto entry = [shared](void (*opener)(WindowContext&)) {
    return [shared, opener](WindowContext& w) {
      // Makes the object with the seams first; the opener then finds it by name and needs no seams
      // of its own.
      dialog_openers(w, shared.get());
      opener(w);
    };
  };
  f.open_setting_window = entry(open_setting_window);
  f.open_about = entry(open_about);
  f.open_face_window = entry(open_face_window);
  f.open_camera_window = entry(open_camera_window);
  // Written out because its extra start_flag does not fit the signature that entry() wraps.
  f.check_version = [shared](WindowContext& w, bool start_flag) {
    dialog_openers(w, shared.get());
    check_version(w, start_flag);
  };
}

}  // namespace pixorant
