#pragma once
// The window's operations, one table of callables that each take the window first.
// The window calls every operation through the table it was built with; tests put
// recorders in it, and each behaviour group replaces its entries with the real
// operations. An entry is always callable: defaults() fills every one.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace pixorant {

class Search;
class WindowContext;

struct AppFunctions {
  using Step = std::function<void(WindowContext&)>;

  // ---- run by the window's construction, in this order ----
  // Sets the highlight styles of Settings that the side boxes and menus use.
  Step setThemeHack;
  // Sets setting, setting_subject and setting_change_value. True when the data root
  // folder (setting all_data_folder) exists; otherwise shows "警告" /
  // "数据文件夹创建失败，请联系客服寻求帮助" without waiting and gives false, and
  // the window gives up its start.
  std::function<bool(WindowContext&)> init_Settings;
  Step init_bottom_progress_frame;
  Step init_button_main_body;
  // Sets folder_list ("全部文件夹" and the gallery folders) and the range chooser.
  Step init_combobox_search;

  // ---- deferred start-up (see MainWindow) ----
  // Make add_folder_category_threads and index_process (children of the window).
  Step init_add_category_process;
  // Fills gallery_info from the settings store.
  Step init_gallery_info;
  // Builds the results page's views over sql (never called without sql).
  Step init_image_show;
  // Starts the background picture counts over sql (never called without sql).
  Step multi_thread_init_gallery_info;
  std::function<void(WindowContext&, const QStringList& folders)> count_folder_images;
  // Runs on a pool thread, never called without sql, and touches no widget (status
  // texts go through WindowContext::post_status). Gives the search engine it made,
  // or null when the window's search was already set; the window sets search from
  // it on the GUI thread. An engine must keep the window's sql alive for as long as
  // it lives (hold a copy of the shared pointer, for example in its deleter).
  std::function<std::shared_ptr<Search>(WindowContext&)> init_load_index;
  // The version check; start_flag true at start-up (silent unless an update waits).
  std::function<void(WindowContext&, bool start_flag)> check_version;

  // ---- tray menu ----
  Step update_all_pictures;

  // ---- button dispatch and the later pages ----
  Step add_images_search;
  Step add_images_search_from_show;
  Step like_search_filename;
  Step open_setting_window;
  Step open_about;
  std::function<void(WindowContext&, bool is_main)> clicked_main_body_button;
  Step open_face_window;
  // Opens the camera search dialog.
  Step open_camera_window;
  std::function<void(WindowContext&, const QStringList& all_files, int sorted_images_id)> search_images;
  Step open_main_body_window;
  Step init_image_tree_widget;
  Step add_picture_from_setting;
  Step stop_threads;

  // The table as it stands: init_Settings makes the three settings objects and
  // checks the data root; init_load_index gives no engine; every other entry does
  // nothing.
  static AppFunctions defaults();
};

}  // namespace pixorant
