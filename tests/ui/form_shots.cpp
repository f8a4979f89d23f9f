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
#include "ui/forms/main_body_dialog_form.h"
#include "ui/forms/main_body_gallery_form.h"
#include "ui/forms/setting_form.h"

namespace {

bool save(QWidget& widget, const QDir& folder, const QString& name) {
  QApplication::processEvents();
  const QString path = folder.filePath(name + ".png");
  const bool ok = widget.grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  pixorant::init_resources();
  if (argc < 2) {
    std::fprintf(stderr, "usage: form_shots <folder>\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return 1;
  bool ok = true;

  QWidget gallery_top;
  Ui_main_body_gallery gallery;
  gallery.setupUi(&gallery_top);
  gallery.radioButton_main_body->setChecked(true);
  gallery.radioButton_cloth->setChecked(true);
  gallery.lineEdit->setText(QStringLiteral("/home/user/图库/服装"));
  gallery_top.show();
  ok &= save(gallery_top, folder, "gallery");
  gallery.radioButton_no_main_body->setChecked(true);
  gallery.groupBox->setEnabled(false);
  ok &= save(gallery_top, folder, "gallery_whole_picture");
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
    ok &= save(setting_top, folder, QStringLiteral("setting_%1").arg(i + 1));
  }
  setting_top.hide();

  QDialog popup_top;
  Ui_main_body_Dialog popup;
  popup.setupUi(&popup_top);
  popup.radioButton_toy->setChecked(true);
  popup_top.show();
  ok &= save(popup_top, folder, "popup");
  return ok ? 0 : 1;
}
