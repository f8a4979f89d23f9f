// Saves pictures of the settings, gallery recognition and subject popup forms as a
// user sees them (run it under a real or virtual X server to see the fonts):
//   form_shots <folder>
// The settings form is taken once per section, scrolled to bring it to the top.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QScrollBar>
#include <QWidget>

#include <cstdio>

#include "pixorant_resources.h"
#include "ui/shot_support.h"
#include "ui/forms/main_body_dialog_form.h"
#include "ui/forms/main_body_gallery_form.h"
#include "ui/forms/setting_form.h"

using pixorant::uitest::save_shot;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  pixorant::init_resources();
  const auto shots = pixorant::uitest::shot_folder(argc, argv, "form_shots");
  if (!shots) return 2;
  const QDir& folder = *shots;
  bool ok = true;

  QWidget gallery_top;
  Ui_main_body_gallery gallery;
  gallery.setupUi(&gallery_top);
  gallery.radioButton_main_body->setChecked(true);
  gallery.radioButton_cloth->setChecked(true);
  gallery.lineEdit->setText(QStringLiteral("/home/user/图库/服装"));
  gallery_top.show();
  ok &= save_shot(gallery_top, folder, "gallery");
  gallery.radioButton_no_main_body->setChecked(true);
  gallery.groupBox->setEnabled(false);
  ok &= save_shot(gallery_top, folder, "gallery_whole_picture");
  gallery_top.hide();

  QDialog setting_top;
  Ui_Setting setting;
  setting.setupUi(&setting_top);
  setting_top.show();
  QWidget* hosts[] = {setting.widget_main, setting.widget_auto, setting.widget_folder_manager, setting.widget_file_format,
                      setting.widget_plan};
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    setting.listWidget->setCurrentRow(i);
    setting.scrollArea->verticalScrollBar()->setValue(hosts[i]->y());
    ok &= save_shot(setting_top, folder, QStringLiteral("setting_%1").arg(i + 1));
  }
  setting_top.hide();

  QDialog popup_top;
  Ui_main_body_Dialog popup;
  popup.setupUi(&popup_top);
  popup.radioButton_toy->setChecked(true);
  popup_top.show();
  ok &= save_shot(popup_top, folder, "popup");
  return ok ? 0 : 1;
}
