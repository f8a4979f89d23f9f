// Saves a picture of the screen with the "错误" box that a picture database which
// does not open brings up once the window takes input:
//   database_failure_shots <folder>
// Run it under an X server (xvfb-run): the picture is of the whole screen.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <filesystem>

#include "app/startup.h"
#include "pixorant_resources.h"
#include "ui/behaviours/search_images.h"
#include "ui/shell/main_window.h"
#include "ui/window_test_support.h"

int main(int argc, char** argv) {
  using namespace pixorant;
  QApplication app(argc, argv);
  init_resources();
  install_qt_translations();  // the box's button as the program shows it
  if (argc < 2) {
    std::fprintf(stderr, "usage: database_failure_shots <folder>\n");
    return 2;
  }
  const QDir folder(QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1])));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return 1;
  uitest::Workplace place;
  place.write_settings();
  WindowServices quiet;
  quiet.messages = std::make_shared<uitest::RecordingSink>();
  quiet.delay_factor = 1000;
  std::string index_folder;
  {
    MainWindow first(nullptr, quiet);
    index_folder = first.setting->get_value("data_index_folder").toString().toStdString();
  }
  // Without the key kept beside it, the installation's other key cannot read it.
  std::filesystem::remove(index_folder + "/img.db.key");
  SettingsManager::reset_for_testing();
  Settings::set_key_file(place.path("other_keys.ini"));

  AppFunctions base = AppFunctions::defaults();
  install_search_functions(base);
  WindowServices services;
  services.functions = base;
  services.delay_factor = 0.2;  // Qt's own message boxes
  MainWindow window(nullptr, services);
  window.resize(1280, 800);
  QMessageBox* box = nullptr;
  QElapsedTimer clock;
  clock.start();
  while (!box && clock.elapsed() < 15000) {
    QTest::qWait(50);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
  }
  if (!box) {
    std::fprintf(stderr, "no box came up\n");
    return 1;
  }
  QTest::qWait(800);
  const QString path = folder.filePath("database_failure.png");
  const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
  std::printf("%s %s: %s / %s\n", ok ? "saved" : "FAILED", qPrintable(path), qPrintable(box->windowTitle()),
              qPrintable(box->text()));
  box->close();
  return ok ? 0 : 1;
}
