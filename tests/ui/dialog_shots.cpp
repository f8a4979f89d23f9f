// Saves pictures of the settings dialog, the gallery recognition dialog with a trial
// preview and the subject popup as a user sees them (run under a real or virtual X
// server to see the fonts):
//   dialog_shots <folder>
// The dialogs work on a settings file of their own in a temporary folder.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPainter>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "pixorant_resources.h"
#include "ui/shot_support.h"
#include "settings/setting_manager.h"
#include "ui/dialogs/dialog_seams.h"
#include "ui/dialogs/main_body_window.h"
#include "ui/dialogs/settings_window.h"
#include "ui/dialogs/window_main_body_select.h"

namespace {

// A picture with one subject: a dark red bag shape on a light ground.
QString make_picture(const QString& folder) {
  QImage img(800, 520, QImage::Format_RGB888);
  img.fill(QColor(226, 222, 214));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(140, 30, 40));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRect(280, 170, 260, 230), 30, 30);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(90, 20, 30), 16));
  p.drawArc(QRect(330, 80, 160, 180), 0, 180 * 16);
  p.end();
  const QString path = folder + "/bag.png";
  img.save(path);
  return path;
}

}  // namespace

using pixorant::uitest::save_shot;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  pixorant::init_resources();
  const auto shots = pixorant::uitest::shot_folder(argc, argv, "dialog_shots");
  if (!shots) return 2;
  const QDir& folder = *shots;
  QTemporaryDir work;
  setenv("XDG_DATA_HOME", qPrintable(work.path()), 1);
  pixorant::Settings::set_key_file((work.path() + "/keys.ini").toStdString());
  const QString ini = work.path() + "/Setting.ini";
  {
    QSettings s(ini, QSettings::IniFormat);
    const QString root = work.path() + "/Pixorant";
    s.setValue("all_data_folder", root);
    s.setValue("thumbnail_folder", root + "/thumbnail_folder");
    s.setValue("data_index_folder", root + "/data_index_folder");
    s.setValue("temp_folder", root + "/temp_folder");
    s.setValue("main_body_select_value", QStringLiteral("箱包"));
  }
  pixorant::SettingsManager::instance(ini);
  auto seams = pixorant::desktop_dialog_seams();
  bool ok = true;

  {
    pixorant::SettingsWindow settings(seams);
    settings.show();
    ok &= save_shot(settings, folder, "settings_dialog");
    settings._onItemClicked(settings.listWidget->item(2));
    settings.listWidget->setCurrentRow(2);
    ok &= save_shot(settings, folder, "settings_dialog_folders");
    settings.hide();
  }
  {
    // Opened the first time, and the notice of a start without a category.
    pixorant::SubjectDetectFn none = [](const cv::Mat&, const std::string&, bool) { return pixorant::QueryCrops{}; };
    pixorant::mainBodyWindow first(none, QStringLiteral("/home/user/图库/新建"), {}, seams, ini);
    first.show();
    ok &= save_shot(first, folder, "add_gallery_opened");
    first.radioButton_no_main_body->click();
    first.radioButton_main_body->click();
    first.add_gallery->click();
    QEventLoop settle;
    QTimer::singleShot(600, &settle, &QEventLoop::quit);
    settle.exec();
    ok &= save_shot(first, folder, "add_gallery_notice");
  }
  {
    const QString picture = make_picture(work.path());
    pixorant::SubjectDetectFn detect = [](const cv::Mat&, const std::string&, bool) {
      pixorant::QueryCrops out;
      out.coord = "270,550,70,410,0.93,3;";
      return out;
    };
    pixorant::mainBodyWindow gallery(detect, QStringLiteral("/home/user/图库/箱包"), {}, seams, ini);
    gallery.show();
    gallery.findChild<QRadioButton*>("radioButton_bag")->click();
    gallery.image_path = picture;
    QEventLoop loop;
    QObject::connect(&gallery, &pixorant::mainBodyWindow::preview_shown, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    gallery.show_image();
    loop.exec();
    ok &= save_shot(gallery, folder, "add_gallery_preview");
  }
  {
    pixorant::WindowMainBodySelect popup(ini);
    popup.move(40, 40);
    popup.show();
    ok &= save_shot(popup, folder, "subject_popup");
  }
  return ok ? 0 : 1;
}
