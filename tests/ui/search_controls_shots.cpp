// Saves two pictures of the window: the galleries page after a file-name search over
// a small encrypted picture table, and the whole screen with the results page's
// subject pop-up open. Run it under a real X server (the pop-up is a window of its
// own):  search_controls_shots <folder>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "pixorant_resources.h"
#include "settings/setting_subject.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_controls.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/shot_support.h"
#include "ui/window_test_support.h"

// Returns 2 without a usable folder argument, 1 when either picture could not be saved and 0
// otherwise. A failed first picture does not stop the second from being taken.
int main(int argc, char** argv) {
  using namespace pixorant;
  QApplication app(argc, argv);
  init_resources();
  const auto folder = uitest::shot_folder(argc, argv, "search_controls_shots");
  if (!folder) return 2;
  const QDir out(QDir::current().absoluteFilePath(folder->path()));
  uitest::Workplace place;
  place.write_settings();
  const std::string gallery = place.path("photos");
  std::filesystem::create_directories(gallery);

  // The page and search functions are added to the defaults before the window is built, since the
  // window receives this set through its services.
  AppFunctions base = AppFunctions::defaults();
  install_gallery_page(base);
  install_search_controls(base);
  MainWindow window(nullptr, uitest::idle_services(std::make_shared<uitest::CallLog>(),
                                                   std::make_shared<uitest::RecordingSink>(), base));
  window.resize(1600, 900);
  window.setEnabled(true);
  window.sql = SQLiteSQLAL::create(std::make_shared<ConnPool>(place.path("img.db"), 2));

  const QColor colours[] = {Qt::darkCyan, Qt::darkMagenta, Qt::darkYellow, Qt::darkGreen, Qt::darkBlue, Qt::darkRed};
  // Three names begin with "cat", one with "Cat" and two with neither, so the search for "cat"
  // below has something to leave out.
  const char* names[] = {"cat_01.jpg", "cat_02.png", "dog.jpg", "cat_03.jpg", "Cat-big.JPG", "bird.png"};
  for (int i = 0; i < 6; ++i) {
    const std::string path = gallery + "/" + names[i];
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(colours[i]);
    QPainter p(&image);
    p.setBrush(Qt::white);
    p.drawEllipse(100, 60, 120, 120);
    // Ends painting before the image is saved; a painter still active on it may not have finished
    // its drawing.
    p.end();
    image.save(QString::fromStdString(path));
    PictureRecord r;
    r.id = i + 1;
    r.file_name = names[i];
    r.path = path;
    r.folder = gallery;
    r.img_feature = "[]";
    window.sql->add_data(r);
  }

  window.ui->title_picture->click();  // the galleries page, built on the first visit
  window.ui->like_search_lineEdit->setText(QStringLiteral("cat"));
  window.ui->btn_like_search->click();
  // qWait keeps the event loop running, so results can arrive and be painted. A plain sleep would
  // block both.
  QTest::qWait(1500);
  bool ok = uitest::save_shot(window, out, QStringLiteral("file_name_search"));

  window.setting_subject->set_value("switch_state_no", true);
  window.ui->title_search->click();
  // Brings the results page up directly, without running a search to get there.
  window.ui->stackedWidget->setCurrentWidget(window.ui->show);
  QTest::qWait(300);
  window.ui->main_body_button_sub->click();
  QTest::qWait(800);
  const QString path = out.filePath(QStringLiteral("subject_popup.png"));
  // Window 0 stands for the whole screen. Grabbing the main window would leave out the pop-up.
  const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
  std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
  return ok && saved ? 0 : 1;
}
