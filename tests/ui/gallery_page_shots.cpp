// Saves the galleries page with a generated gallery listed, its folder panel and the
// job progress row showing, before and after "暂停" (the next waiting gallery under way). The row is fed
// the dicts a scan sends. Usage: gallery_page_shots <folder> (run under xvfb-run).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStackedWidget>
#include <QTest>

#include <filesystem>
#include <memory>

#include "db/conn_pool.h"
#include "pixorant_resources.h"
#include "db/sqlite_sqlal.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/forms/main_form.h"
#include "ui/widgets/picture_grid/image_tree_widget.h"
#include "shot_support.h"
#include "window_test_support.h"

using namespace pixorant;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  init_resources();
  const auto folder = uitest::shot_folder(argc, argv, "gallery_page_shots");
  if (!folder) return 2;
  const QString out = folder->absolutePath();
  uitest::Workplace place;
  place.write_settings();
  const std::string gallery = place.path("货品图库"), next = place.path("新款");
  for (const auto& g : {gallery, next}) std::filesystem::create_directories(g);
  for (int i = 0; i < 12; ++i) {
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(i * 30, 160, 220));
    QPainter(&img).drawText(img.rect(), Qt::AlignCenter, QString::number(i));
    img.save(QString::fromStdString(gallery + "/pic" + std::to_string(i) + ".jpg"));
  }
  for (const auto& g : {gallery, next}) {
    ordered_json rec{{"folder", g}, {"scan_or_in", "in"}, {"old_folder_time", ""}, {"image_storage_complete", 0}};
    SettingsManager::instance().save_category_dict(rec);
  }

  WindowServices services;
  install_gallery_page(services.functions);
  services.messages = std::make_shared<uitest::RecordingSink>();
  WindowContext window(std::move(services));
  Ui_MainWindow form;
  form.setupUi(&window);
  window.ui = &form;
  window.setting = &SettingsManager::instance();
  window.sql = SQLiteSQLAL::create(std::make_shared<ConnPool>(place.path("img.db"), 2));
  window.functions.init_bottom_progress_frame(window);
  window.resize(1440, 900);  // room for the folder panel's six buttons
  form.stackedWidget->setCurrentWidget(form.picture_tree);
  window.show();
  window.functions.init_image_tree_widget(window);
  window.functions.add_picture_from_setting(window);
  ordered_json dict{{"title", "货品图库"}, {"folder", gallery}, {"sqlite", true}, {"main_body", "0"},
                    {"processed_items", 120}, {"processed_total_items", 500},
                    {"estimated_time_remaining", "0:03:20"}, {"image_total", 500}, {"pending_image", 380},
                    {"inventory_image", 120}, {"indexed_image", 0}, {"exception_image", 2}};
  show_gallery_info(window, dict);
  // The folder panel shows the figures the running scan has reported so far.
  auto* tree = GalleryPage::of(window).image_tree_widget.data();
  tree->treeItemClicked(tree->topLevelItem(0), 0);
  QTest::qWait(1500);
  bool ok = uitest::save_shot(window, QDir(out), "gallery_scan");
  GalleryPage::of(window).start_button->click();
  show_gallery_info(window, ordered_json{{"label_text", "开始扫描 新款"}});
  ordered_json second{{"title", "新款"}, {"folder", next}, {"sqlite", true}, {"processed_items", 3},
                      {"processed_total_items", 200}, {"estimated_time_remaining", "0:05:10"}};
  show_gallery_info(window, second);
  ok = uitest::save_shot(window, QDir(out), "gallery_after_pause") && ok;
  return ok ? 0 : 1;
}
