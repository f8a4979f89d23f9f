/*
 * Builds the default operation table, in which only the settings step does real work and the
 * remaining entries are placeholders that can be called without effect. That step connects the
 * window to the three process-wide settings objects, then decides by the data root folder whether
 * start-up may go on.
 */
#include "ui/behaviours/app_functions.h"

#include <QAbstractButton>
#include <QFileInfo>

#include <iostream>

#include "core/utils.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "ui/behaviours/window_context.h"

namespace pixorant {

namespace {

// All three pointers are set before the folder is checked, so the window has them even when this
// returns false.
bool init_settings(WindowContext& w) {
  w.setting = &SettingsManager::instance();
  w.setting_subject = &SettingSubjectFactory::create_setting_subject();
  w.setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
  const QString root = w.setting->get_value(QStringLiteral("all_data_folder")).toString();
  // Rejects an unset path, a missing one and a plain file alike.
  if (!root.isEmpty() && QFileInfo(root).isDir()) {
    const QString subject = w.setting->get_value(QStringLiteral("main_body_select_value")).toString();
    std::cout << "Settings.main_body_select_value " << subject.toStdString() << std::endl;
    // With no stored subject, or no button of that name in the window, the label stays as it is.
    if (!subject.isEmpty())
      if (auto* button = w.findChild<QAbstractButton*>(QStringLiteral("main_body_button_main")))
        button->setText(QStringLiteral("主体：") + subject);
    return true;
  }
  const QString text = QStringLiteral("数据文件夹创建失败，请联系客服寻求帮助");
  std::cout << text.toStdString() << std::endl;
  w.messages().show(&w, MessageSink::Kind::Warning, QStringLiteral("警告"), text);
  return false;
}

}  // namespace

AppFunctions AppFunctions::defaults() {
  // Fits only entries that take the window alone and return nothing; the others need lambdas with
  // their own parameters or result.
  const Step none = [](WindowContext&) {};
  AppFunctions f;
  f.setThemeHack = none;
  f.init_Settings = time_function("init_Settings", init_settings);
  f.init_bottom_progress_frame = none;
  f.init_button_main_body = none;
  f.init_combobox_search = none;
  f.init_add_category_process = none;
  f.init_gallery_info = none;
  f.init_image_show = none;
  f.multi_thread_init_gallery_info = none;
  f.count_folder_images = [](WindowContext&, const QStringList&) {};
  f.init_load_index = [](WindowContext&) { return std::shared_ptr<Search>(); };
  f.check_version = [](WindowContext&, bool) {};
  f.update_all_pictures = none;
  f.add_images_search = none;
  f.add_images_search_from_show = none;
  f.like_search_filename = none;
  f.open_setting_window = none;
  f.open_about = none;
  f.clicked_main_body_button = [](WindowContext&, bool) {};
  f.open_face_window = none;
  f.open_camera_window = none;
  f.search_images = [](WindowContext&, const QStringList&, int) {};
  f.open_main_body_window = none;
  f.init_image_tree_widget = none;
  f.add_picture_from_setting = none;
  f.stop_threads = none;
  return f;
}

}  // namespace pixorant
