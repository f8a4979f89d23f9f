// Saves the detail panels as the window shows them: the results page after a result
// tile was clicked, and the galleries page after a gallery folder was clicked:
//   info_panels_shots <folder>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QStackedWidget>
#include <QTest>

#include <filesystem>

#include "core/thumbnail.h"
#include "pixorant_resources.h"
#include "ui/behaviours/info_panels.h"
#include "ui/behaviours/picture_details.h"
#include "ui/behaviours/search_images.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/custom_frame.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/window_test_support.h"
#include "ui/shot_support.h"

namespace {

// Draws a 320x240 picture in two colours with a white ellipse over the seam and saves it as JPEG.
// The path comes back as a QString, so the caller can create a picture and keep its name in one
// expression. The folder must exist already, because QImage::save creates none.
QString painted(const std::string& path, QColor a, QColor b) {
  QImage image(320, 240, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, 160, 240, a);
  p.fillRect(160, 0, 160, 240, b);
  p.setBrush(Qt::white);
  p.drawEllipse(100, 60, 120, 120);
  p.end();
  image.save(QString::fromStdString(path), "JPG");
  return QString::fromStdString(path);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pixorant;
  QApplication app(argc, argv);
  init_resources();
  const auto folder = uitest::shot_folder(argc, argv, "info_panels_shots");
  if (!folder) return 2;
  // Made absolute before the Workplace is built, so a later change of the current directory cannot
  // move the output.
  const QDir out(QDir::current().absoluteFilePath(folder->path()));
  uitest::Workplace place;
  place.write_settings();
  std::filesystem::create_directories(place.path("thumbs"));
  set_thumbnail_folder_provider([t = place.path("thumbs")] { return t; });
  std::filesystem::create_directories(place.path("货品图库/2024.春季"));

  PictureRecords hits;
  const QColor colours[] = {Qt::darkCyan, Qt::darkMagenta, Qt::darkYellow, Qt::darkGreen, Qt::darkBlue};
  double score = 96.5;
  for (int i = 0; i < 5; ++i) {
    const QString hit = painted(place.path("货品图库/款式." + std::to_string(i) + ".jpg"), colours[i], Qt::gray);
    // No error text is passed, so the picture gets a thumbnail record and the details panel can
    // show it as stored instead of as an exception.
    save_thumbnail(QImage(hit), hit.toStdString(), std::nullopt, std::nullopt);
    // The score is lowered before it is stored: the first hit gets 93.25 and the fifth 80.25, so
    // the list runs from best to worst.
    hits << QVariantMap{{"path", hit}, {"score", score -= 3.25}};
  }

  AppFunctions base = AppFunctions::defaults();
  install_search_functions(base);
  WindowServices services;
  services.functions = base;
  services.messages = std::make_shared<uitest::RecordingSink>();
  services.delay_factor = 1000;
  MainWindow window(nullptr, services);
  window.resize(1600, 900);
  window.setEnabled(true);
  window.show();
  window.functions.init_image_show(window);
  window.search_image_list.insert(hits[0].value("path").toString(), hits);
  show_search_results(window, 0);
  QTest::qWait(800);
  emit search_session(window).grid->itemClickedPath(hits[1].value("path").toString());
  QTest::qWait(800);
  bool ok = uitest::save_shot(window, out, "result_details");

  window.ui->stackedWidget->setCurrentWidget(window.ui->picture_tree);
  auto* panel = new CustomFrame(window.ui->gallery_image_label);
  const QString gallery = QString::fromStdString(place.path("货品图库"));
  // Keyed by the same string that is passed to the panel below. The figures add up: 1250 stored
  // and 30 pending make the total of 1280.
  window.gallery_info[gallery.toStdString()] = {{"main_body", true}, {"main_body_name", "箱包"},
                                                {"image_total", 1280}, {"pending_image", 30},
                                                {"inventory_image", 1250}, {"indexed_image", 1200},
                                                {"exception_image", 4}};
  show_folder_info_to_frame(window, *panel, {}, 1, gallery);
  QTest::qWait(300);
  // save_shot stands on the left of && so the second picture is still taken when the first one
  // failed.
  ok = uitest::save_shot(window, out, "gallery_folder_panel") && ok;
  set_thumbnail_folder_provider({});
  return ok ? 0 : 1;
}
