/*
 * Carries out the gallery page's commands by passing the work on to the window's count, scan,
 * search and dialog services. What must last between calls, namely the exception table opened last
 * and the tips splash, is kept on the window's GalleryPage. Answers from dialogs arrive later, so
 * their callbacks hold the window in a QPointer and run inside guarded(). folder_panel_actions()
 * wraps the per-folder commands in the same guard for the buttons.
 */
#include "ui/behaviours/gallery_actions.h"

#include <QPixmap>
#include <QPointer>
#include <QSplashScreen>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/utils.h"
#include "jobs/folder_scanner.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/picture_details.h"
#include "ui/behaviours/window_context.h"
#include "ui/dialogs/dialog_seams.h"
#include "ui/dialogs/exception_table_window.h"

namespace pixorant {

void openInFolder(WindowContext& w, const QString& imagePath) {
  const QString resolved = QString::fromStdString(resolve_path(imagePath.toStdString()).string());
  // The file manager call is a replaceable function on the page; when it is empty, nothing
  // happens.
  if (auto& show = GalleryPage::of(w).show_in_file_manager) show(resolved);
}

void push_gallery_info(WindowContext& w, const QString& folder_path) {
  w.messages().show(&w, MessageSink::Kind::Information, QStringLiteral("提示"),
                    QStringLiteral("正在后台扫描图库信息，请点击左侧的文件夹刷新查看扫描结果"));
  // Goes through the window's function table, so whichever count is installed there runs, here
  // with a list of one folder.
  w.functions.count_folder_images(w, QStringList{folder_path});
}

void tree_scan_in_folder(WindowContext& w, const QString& folder) { scan_one_folder(w, folder); }

void make_faiss_index_tree(WindowContext& w, const QString& category) { get_faiss_index(w, category); }

void show_exception_image_table(WindowContext& w, const QString& folder) {
  if (!w.sql) {
    // No picture table (the data folder is missing): nothing could be listed.
    if (w.logger) w.logger->error("show_exception_image_table: no picture table for " + folder.toStdString());
    return;
  }
  auto& page = GalleryPage::of(w);
  if (page.my_table_widget) {
    page.my_table_widget->close();
    // Called as well as close(), so a dialog that refuses to close is still deleted. Qt deletes an
    // object once, however often this is requested.
    page.my_table_widget->deleteLater();
  }
  // The dialog borrows the table, which the window keeps for its whole life.
  auto* table = new ExceptionTableWindow(w.sql.get(), folder);
  table->setAttribute(Qt::WA_DeleteOnClose);
  // Set before show(), because a modality change has no effect on a window that is already
  // visible.
  table->setWindowModality(Qt::ApplicationModal);
  page.my_table_widget = table;
  QPointer<WindowContext> window(&w);
  QObject::connect(table, &ExceptionTableWindow::exception_image_re_identify, &w,
                   [window, folder](const QStringList& paths) {
                     if (window) window->guarded("re_identify", [&] { re_identify(*window, folder, paths); });
                   });
  table->show();
}

void re_identify(WindowContext& w, const QString& folder, const QStringList& exception_image_list) {
  // Without a scan queue the request is dropped silently.
  if (!w.add_folder_category_threads) return;
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(exception_image_list.size()));
  for (const QString& p : exception_image_list) paths.push_back(p.toStdString());
  w.add_folder_category_threads->scan_exception_images_in_library(folder.toStdString(), paths);
}

// The second argument is ignored.
void re_search_image(WindowContext& w, int) {
  std::cout << "re_search_image" << std::endl;
  w.functions.search_images(w, QStringList(), 0);
}

void show_tip(WindowContext& w, int msg) {
  auto& page = GalleryPage::of(w);
  if (msg == 1) {
    // A second 1 while a splash is up replaces it; the assignment destroys the earlier one.
    page.tips_splash = std::make_unique<QSplashScreen>();
    // The picture is fitted inside 200 by 200 with its proportions kept: one of 400 by 200 would
    // become 200 by 100.
    page.tips_splash->setPixmap(
        QPixmap(QStringLiteral(":/images/images/images/tips.png")).scaled(QSize(200, 200), Qt::KeepAspectRatio));
    page.tips_splash->show();
  } else if (msg == 2 && page.tips_splash) {
    // Closed at once: finishing against a widget would wait for it in an event loop.
    page.tips_splash->close();
    // release() leaves the slot empty, so another 2 does nothing, and the deletion waits for the
    // event loop.
    page.tips_splash.release()->deleteLater();
  }
}

void update_all_pictures(WindowContext& w) {
  QPointer<WindowContext> window(&w);
  GalleryPage::of(w).dialogs->ask_yes_no(&w, QStringLiteral("扫描"), QStringLiteral("你确定要更新全部图库吗?"),
                                         [window] {
                                           if (!window) return;
                                           window->guarded("update_all_pictures", [&] {
                                             // Looked up when the answer comes, not when the
                                             // question is asked, since the queue may be absent by
                                             // then.
                                             if (window->add_folder_category_threads)
                                               window->add_folder_category_threads->scan_all_folder();
                                           });
                                         });
}

FolderPanelActions folder_panel_actions(WindowContext& w) {
  const auto bound = [&w](const char* name, void (*op)(WindowContext&, const QString&)) -> PathAction {
    // The window is captured by reference, so these actions must not be called after it is gone.
    // The name labels the guarded call.
    return [&w, name, op](const QString& path) { w.guarded(name, [&] { op(w, path); }); };
  };
  // The values share one type and are matched by position, so their order must follow the fields
  // of FolderPanelActions.
  return {
      bound("on_button_clicked", on_button_clicked),
      bound("push_gallery_info", push_gallery_info),
      bound("openInFolder", openInFolder),
      bound("tree_scan_in_folder", tree_scan_in_folder),
      bound("show_exception_image_table", show_exception_image_table),
      bound("make_faiss_index_tree", make_faiss_index_tree),
  };
}

}  // namespace pixorant
