// Shows the eight small forms side by side on one 1920 x 1080 screen and saves a
// screenshot of the whole screen, to look at them under a real X server:
//
//   xvfb-run -s "-screen 0 1920x1080x24" build/tests/ui_small_forms_showcase shot.png
#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include "pixorant_resources.h"
#include "ui/forms/about_form.h"
#include "ui/forms/camera_window_form.h"
#include "ui/forms/exception_table_form.h"
#include "ui/forms/face_detect_form.h"
#include "ui/forms/notify_form.h"
#include "ui/forms/progress_form.h"
#include "ui/forms/update_download_form.h"
#include "ui/forms/update_form.h"

namespace {

std::vector<std::shared_ptr<void>> g_forms;
std::vector<std::unique_ptr<QWidget>> g_windows;

template <class Ui, class Top = QDialog>
Ui& place(int x, int y) {
  auto top = std::make_unique<Top>();
  auto ui = std::make_shared<Ui>();
  ui->setupUi(top.get());
  top->setWindowFlags(Qt::FramelessWindowHint);
  top->move(x, y);
  top->show();
  g_windows.push_back(std::move(top));
  g_forms.push_back(ui);
  return *ui;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <screenshot.png>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  pixorant::init_resources();

  auto& failed = place<Ui_ExceptionTable>(0, 0);
  failed.lineEdit->setFocus();
  place<Ui_About>(960, 0);
  place<Ui_Update>(1410, 0);
  place<Ui_Update_download>(960, 330);
  place<Ui_CameraWindow>(1390, 330);
  auto& toast = place<pixorant::NotifyForm, QWidget>(0, 660);
  toast.labelTitle->setText("扫描完成");
  toast.labelContent->setText("图库“产品图片”扫描完成：新入库 120 张，异常 2 张。");
  place<Ui_FaceDetect>(320, 660);
  place<Ui_Progress>(1390, 720);

  const QString out = QString::fromLocal8Bit(argv[1]);
  QTimer::singleShot(800, [&] {
    const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(out);
    std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(out));
    app.exit(saved ? 0 : 1);
  });
  const int rc = app.exec();
  g_windows.clear();  // before the application goes
  g_forms.clear();
  return rc;
}
