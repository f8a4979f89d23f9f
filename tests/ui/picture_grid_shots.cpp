// Saves pictures of the galleries page (folder tree, coloured tiles, a tooltip, the
// page bar) and of the large view after a double click, as a user sees them. Run it
// under a real or virtual X server:  picture_grid_shots <folder>
#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QToolTip>

#include <cstdio>
#include <filesystem>

#include "core/thumbnail.h"
#include "imaging/image_read_context.h"
#include "imaging/test_pictures.h"
#include "pixorant_resources.h"
#include "ui/forms/dark_theme.h"
#include "ui/forms/main_form.h"
#include "ui/picture_grid_support.h"
#include "ui/widgets/date_select_frame.h"
#include "ui/widgets/picture_grid/image_tree_widget.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/widgets/qt_image_viewer.h"

using namespace pixorant;

namespace {

// Runs the event loop for 300 ms first so that pending paints reach the display, then grabs the
// whole screen rather than one widget: tooltips and the viewer can be windows of their own. Takes
// the name without its extension and returns whether the PNG was written.
bool save_screen(const QDir& folder, const QString& name) {
  testing::run_events(300);
  const QString path = folder.filePath(name + ".png");
  const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

}  // namespace

// Exit codes: 2 without a folder argument, 1 when the folder can't be made or a picture fails to
// save, 0 otherwise. QApplication comes before the argument check because it removes the options
// Qt itself understands from argv, which leaves the folder at argv[1].
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  init_resources();
  if (argc < 2) {
    std::fprintf(stderr, "usage: picture_grid_shots <folder>\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.exists() && !QDir().mkpath(out.path())) return 1;

  testing::Place place;
  const std::string gallery = place.path("风景图库");
  std::filesystem::create_directories(gallery + "/2024 夏天");
  std::filesystem::create_directories(gallery + "/家庭");
  const QColor colours[] = {QColor(70, 130, 180), QColor(220, 160, 60), QColor(90, 160, 90), QColor(160, 80, 160)};
  // The index picks each picture's look and its state: i % 4 the colour, i % 3 the height (220,
  // 260 or 300), i % 5 what is saved for it. Picture 7, for example, has colour 3, height 260 and
  // a saved read error.
  for (int i = 0; i < 47; ++i) {
    const std::string p = gallery + "/照片_" + std::to_string(i) + ".jpg";
    {
      QImage img(320, 220 + (i % 3) * 40, QImage::Format_RGB888);
      QPainter painter(&img);
      QLinearGradient sky(0, 0, 0, img.height());
      sky.setColorAt(0, colours[i % 4].lighter(150));
      sky.setColorAt(1, colours[i % 4].darker(160));
      painter.fillRect(img.rect(), sky);
      painter.setBrush(QColor(250, 230, 120));
      painter.setPen(Qt::NoPen);
      // The centre's x stays within 60 to 259, so the disc of radius 30 never leaves the 320-wide
      // image; i = 6 gives 60 + 222 % 200 = 82.
      painter.drawEllipse(QPoint(60 + (i * 37) % 200, 70), 30, 30);
      painter.end();
      img.save(QString::fromStdString(p), "JPG");
    }
    if (i < 2) {
      // A phone photograph taken on its side: pixels stored sideways and an EXIF
      // orientation; its tile and the large view show it upright.
      const cv::Mat photo = test::read_rgb("/usr/share/doc/opencv-doc/examples/data/building.jpg");
      // Replaces the painted JPEG just saved at the same path. If the sample photograph can't be
      // read, the painted one stays and the run goes on.
      if (!photo.empty()) test::write_jpeg_with_orientation(p, test::stored_with_orientation(photo, 6), 6);
    }
    if (i % 5 == 1) continue;  // pending
    if (i == 0) {
      const ImageOpenResult read = open_rgb_image(p);
      // Only wraps the pixels owned by read, with their row stride, so copy() below gives the
      // thumbnail a buffer of its own.
      const QImage upright(read.image.data, read.image.cols, read.image.rows, static_cast<qsizetype>(read.image.step),
                           QImage::Format_RGB888);
      save_thumbnail(upright.copy(), p, std::nullopt, std::nullopt);
      continue;
    }
    if (i % 5 == 2) {
      save_thumbnail(QImage(), p, std::string("cannot identify image file"), std::nullopt);
      continue;
    }
    save_thumbnail(QImage(QString::fromStdString(p)), p, std::nullopt, std::nullopt);
    // Has to follow save_thumbnail, so that the file's time changes after its thumbnail was
    // stored.
    if (i % 5 == 3) testing::set_mtime(p, 1800000000);  // changed since the scan
  }

  // The fake window with the program's own tool bar.
  struct ShotWindow : testing::FakeWindow {
    QObject* make_date_select_frame(QWidget* frame, bool is_search_page) override {
      return new DateSelectFrame(frame, is_search_page);
    }
  } window;
  QMainWindow main;
  Ui_MainWindow ui;
  ui.setupUi(&main);
  main.resize(1500, 900);
  main.show();
  main.setStyleSheet(QString::fromUtf8(DARK_CSS));
  ui.stackedWidget->setCurrentWidget(ui.picture_tree);
  ImageWidgetPictureButton grid(window, nullptr, ui.listWidget_frame_picture, ui.datetime_picture,
                                ui.total_page_picture, 170, false);
  ImageTreeWidget tree(window, ui.TreeWidget_frame_picture, &grid);
  tree.add_folder_picture(QString::fromStdString(gallery));
  tree.add_folder_picture(QString::fromStdString(place.path("旧图库")));
  emit tree.itemClicked(tree.topLevelItem(0), 0);
  // One page shows 40 of the 47 pictures, so a full page is the sign that the tiles have arrived;
  // the listing must have ended too before the second click.
  testing::wait_until([&] { return grid.imageList->count() == 40 && !tree.listing(QString::fromStdString(gallery)); });
  emit tree.itemClicked(tree.topLevelItem(0), 0);
  testing::wait_until([&] { return grid.imageList->count() == 40 && !grid.currently_scanning; });
  testing::run_events(300);

  bool ok = true;
  QListWidgetItem* tile = grid.imageList->item(3);
  const QRect r = grid.imageList->visualItemRect(tile);
  // visualItemRect is in viewport coordinates, so the viewport, not the list, maps the point to
  // the screen.
  QToolTip::showText(grid.imageList->viewport()->mapToGlobal(r.center()), tile->toolTip(), grid.imageList);
  ok &= save_screen(out, "galleries_page");
  QToolTip::hideText();

  // The phone photograph opens in the large view when it is on this page.
  QListWidgetItem* shown = grid.imageList->item(0);
  for (int i = 0; i < grid.imageList->count(); ++i)
    if (grid.imageList->item(i)->toolTip().contains(QStringLiteral("照片_0.jpg"))) shown = grid.imageList->item(i);
  emit grid.imageList->itemDoubleClicked(shown);
  testing::wait_until([&] { return grid.imageList->viewer()->isVisible(); });
  grid.imageList->viewer()->resize(900, 600);
  ok &= save_screen(out, "large_view");
  grid.imageList->viewer()->hide();
  return ok ? 0 : 1;
}
