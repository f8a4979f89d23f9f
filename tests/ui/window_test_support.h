#pragma once
// What tests of the main window and of the start share: a recorder of the window's
// operations and message boxes, and a workplace of the test's own (current folder,
// data home, key file, runtime folder, log file) with the settings store reset.

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/logger.h"
#include "core/settings.h"
#include "settings/setting_manager.h"
#include "support/temp_dir.h"
#include "ui/behaviours/window_context.h"
#include "ui/widgets/results_grid.h"

namespace pixorant::uitest {

// The names of the operations called, in order, with the thread of each call.
class CallLog {
 public:
  void add(const QString& name) {
    QMutexLocker lock(&mutex_);
    calls_ << name;
    if (QThread::currentThread() != gui_thread_) off_gui_ << name;
  }
  QStringList calls() const {
    QMutexLocker lock(&mutex_);
    return calls_;
  }
  // The calls that ran on another thread than the test's.
  QStringList off_gui_thread() const {
    QMutexLocker lock(&mutex_);
    return off_gui_;
  }
  bool has(const QString& name) const { return calls().contains(name); }

 private:
  mutable QMutex mutex_;
  QStringList calls_;
  QStringList off_gui_;
  QThread* gui_thread_ = QThread::currentThread();
};

template <class R, class... A>
std::function<R(A...)> recorded(std::shared_ptr<CallLog> log, const QString& name, std::function<R(A...)> fn) {
  return [log, name, fn](A... args) -> R {
    log->add(name);
    return fn(args...);
  };
}

// `base` with each entry recording its name before it runs.
inline AppFunctions recording(std::shared_ptr<CallLog> log, AppFunctions f = AppFunctions::defaults()) {
#define PIXORANT_RECORD(entry) f.entry = recorded(log, QStringLiteral(#entry), f.entry)
  PIXORANT_RECORD(setThemeHack);
  PIXORANT_RECORD(init_Settings);
  PIXORANT_RECORD(init_bottom_progress_frame);
  PIXORANT_RECORD(init_button_main_body);
  PIXORANT_RECORD(init_combobox_search);
  PIXORANT_RECORD(init_add_category_process);
  PIXORANT_RECORD(init_gallery_info);
  PIXORANT_RECORD(init_image_show);
  PIXORANT_RECORD(multi_thread_init_gallery_info);
  PIXORANT_RECORD(init_load_index);
  PIXORANT_RECORD(check_version);
  PIXORANT_RECORD(update_all_pictures);
  PIXORANT_RECORD(add_images_search);
  PIXORANT_RECORD(add_images_search_from_show);
  PIXORANT_RECORD(like_search_filename);
  PIXORANT_RECORD(open_setting_window);
  PIXORANT_RECORD(open_about);
  PIXORANT_RECORD(clicked_main_body_button);
  PIXORANT_RECORD(open_face_window);
  PIXORANT_RECORD(open_camera_window);
  PIXORANT_RECORD(search_images);
  PIXORANT_RECORD(open_main_body_window);
  PIXORANT_RECORD(init_image_tree_widget);
  PIXORANT_RECORD(add_picture_from_setting);
  PIXORANT_RECORD(stop_threads);
#undef PIXORANT_RECORD
  return f;
}

// Recording services whose deferred start-up steps never come due while a test
// runs.
inline WindowServices idle_services(std::shared_ptr<CallLog> log, std::shared_ptr<MessageSink> sink,
                                    AppFunctions base = AppFunctions::defaults()) {
  WindowServices s;
  s.functions = recording(std::move(log), std::move(base));
  s.messages = std::move(sink);
  s.delay_factor = 1000;
  return s;
}

// One message box that would have been shown.
struct ShownBox {
  MessageSink::Kind kind;
  QString title;
  QString text;
  bool waited;  // shown modally
};

class RecordingSink : public MessageSink {
 public:
  void show_and_wait(QWidget*, Kind kind, const QString& title, const QString& text) override {
    boxes.push_back({kind, title, text, true});
  }
  void show(QWidget*, Kind kind, const QString& title, const QString& text) override {
    boxes.push_back({kind, title, text, false});
  }
  void wait_until_closed() override { ++waits; }

  std::vector<ShownBox> boxes;
  int waits = 0;
};

// A folder of the test's own as the current folder, data home, key file and runtime
// folder, with a log file there; the settings store is reset on both ends.
class Workplace {
 public:
  Workplace() : dir_("window"), old_cwd_(std::filesystem::current_path()) {
    save_env("XDG_DATA_HOME");
    save_env("XDG_RUNTIME_DIR");
    std::filesystem::current_path(dir_.path());
    ::setenv("XDG_DATA_HOME", dir_.file("xdg").c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "run");
    ::chmod(dir_.file("run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.file("run").c_str(), 1);
    Settings::set_key_file(dir_.path() / "keys.ini");
    Logger::set_default_log_file(dir_.file("window.log"));
    SettingsManager::reset_for_testing();
  }
  ~Workplace() {
    SettingsManager::reset_for_testing();
    Logger::set_default_log_file("");
    std::filesystem::current_path(old_cwd_);
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  // Setting.ini with the four data folders under this folder (created by the
  // store); `index_folder` replaces the data index folder when given.
  void write_settings(const std::string& index_folder = {}, const std::string& root = {}) const {
    const std::string data = root.empty() ? path("data") : root;
    std::ofstream(path("Setting.ini")) << "[General]\nall_data_folder=" << data
                                       << "\nthumbnail_folder=" << path("data/thumbnail_folder")
                                       << "\ndata_index_folder="
                                       << (index_folder.empty() ? path("data/data_index_folder") : index_folder)
                                       << "\ntemp_folder=" << path("data/temp_folder") << "\n";
  }
  // A path that can never be made: it lies under a plain file.
  std::string impossible_folder(const std::string& name) const {
    std::ofstream(path("plain_file")) << "x";
    return path("plain_file/" + name);
  }
  std::string log_text() const {
    app_log().flush();
    std::ifstream in(path("window.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void save_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  testsupport::TempDir dir_;
  std::filesystem::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A results grid that records its fills.
class FakeGrid : public ResultsGrid {
 public:
  int results_is_init() const override { return is_init; }
  void init_table(const PictureRecords& list) override {
    calls << "init_table";
    shown = list;
    is_init = 1;
  }
  void update_table(const PictureRecords& list) override {
    calls << "update_table";
    shown = list;
  }
  int is_init = 0;
  QStringList calls;
  PictureRecords shown;
};

}  // namespace pixorant::uitest

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
