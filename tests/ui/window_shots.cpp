// Saves pictures of the main window as the screen shows it: normal, maximised, and
// restored with the right box open (run it under a real or virtual X server):
//   window_shots <folder>
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <memory>

#include "core/settings.h"
#include "pixorant_resources.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/window_test_support.h"

namespace {

bool save_screen(const QDir& folder, const QString& name, const pixorant::MainWindow& w) {
  QTest::qWait(800);
  const QString path = folder.filePath(name + ".png");
  const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
  std::printf("%s %s: window %dx%d at %d,%d, maximised %d\n", ok ? "saved" : "FAILED", qPrintable(path), w.width(),
              w.height(), w.x(), w.y(), int(w.isMaximized()));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  pixorant::init_resources();
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_shots <folder>\n");
    return 2;
  }
  const QDir folder(QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1])));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return 1;
  using namespace pixorant;
  // The open mark as the window's theme sets it.
  Settings::BTN_RIGHT_BOX_COLOR = "background-color: #495474;";
  uitest::Workplace place;
  place.write_settings();
  auto w = std::make_unique<MainWindow>(
      nullptr, uitest::idle_services(std::make_shared<uitest::CallLog>(), std::make_shared<uitest::RecordingSink>()));
  w->setEnabled(true);
  w->move(120, 80);
  bool ok = save_screen(folder, "window_normal", *w);
  // Xvfb has no window manager to give a maximised window the screen: the window
  // takes it first, and the state follows from the button.
  const QRect normal = w->geometry();
  w->setGeometry(w->screen()->availableGeometry());
  w->ui->maximizeRestoreAppBtn->click();
  ok &= save_screen(folder, "window_maximised", *w);
  w->ui->maximizeRestoreAppBtn->click();
  w->setGeometry(normal);
  w->ui->settingsTopBtn->click();
  ok &= save_screen(folder, "window_right_box", *w);
  w.reset();
  return ok ? 0 : 1;
}
