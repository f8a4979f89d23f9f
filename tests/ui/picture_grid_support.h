/*
 * Gives each test a controlled place to run in. Building a Place moves process-wide state (current
 * folder, data home, thumbnail folder, default log) into a temporary folder, so it has to exist
 * before the code under test starts. FakeWindow answers requests from preset fields and records
 * them in public ones, which a test reads afterwards. Gate stops worker threads at a known point,
 * and the waiting helpers run the Qt event loop so that queued results arrive while a test waits.
 */
#pragma once
// Shared pieces of the picture grid and gallery tree tests: a folder of the test's
// own (current folder, settings, thumbnails, log), a fake window, a fake tool bar and
// deletion, picture files with set times, and waiting on the event loop.

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/thumbnail.h"
#include "settings/setting_manager.h"
#include "ui/widgets/picture_grid/picture_window.h"

namespace pixorant::testing {

// A gate that holds the threads calling pass() while it is closed.
class Gate {
 public:
  ~Gate() { open(); }
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    // Counted before the wait, so waiting() == 1 tells a test that a thread has arrived. With the
    // gate open the count rises and falls under one lock, so nobody sees it change.
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = false;
  }
  void open() {
    {
      // The flag changes under the mutex, so a thread between its check and its sleep cannot miss
      // the notify that follows.
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Runs events until `done` holds or `ms` pass; true when it holds.
inline bool wait_until(const std::function<bool()>& done, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    // The condition is tested before the clock, so one that already holds returns true without
    // running events, even with `ms` at 0.
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  return true;
}

// Runs events for `ms`.
inline void run_events(int ms) {
  wait_until([] { return false; }, ms);
}

inline void write_picture(const std::string& path, int w = 64, int h = 48, QColor colour = QColor(200, 40, 40),
                          const char* format = "JPG") {
  QImage img(w, h, QImage::Format_RGB888);
  img.fill(colour);
  img.save(QString::fromStdString(path), format);
}

inline void set_mtime(const std::string& path, std::time_t t) {
  // utimes takes the access time first and the modification time second; both become the same
  // whole second.
  const struct timeval times[2] = {{t, 0}, {t, 0}};
  ::utimes(path.c_str(), times);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's own folder as current folder with the settings store, the thumbnail
// folder and the log file inside it.
class Place {
 public:
  Place() : old_cwd_(std::filesystem::current_path()) {
    root_ = dir_.path().toStdString();
    // The settings store makes its data folders under the data home: keep them here.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", (root_ + "/xdg").c_str(), 1);
    std::filesystem::current_path(root_);
    std::filesystem::create_directories(root_ + "/thumbs");
    // The lambda holds its own copy of the path, so it does not depend on this object.
    set_thumbnail_folder_provider([t = root_ + "/thumbs"] { return t; });
    Logger::set_default_log_file(root_ + "/test.log");
    SettingsManager::reset_for_testing();
    logger_ = std::make_unique<Logger>("logs/mylog.log", false, true);
  }
  // The current folder is put back here, before the members go and QTemporaryDir removes the
  // folder.
  ~Place() {
    set_thumbnail_folder_provider({});
    SettingsManager::reset_for_testing();
    std::filesystem::current_path(old_cwd_);
    if (old_data_home_) ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string log_text() const {
    app_log().flush();
    return read_file(root_ + "/test.log");
  }
  // Lines of the log that contain `needle`.
  int log_lines_with(const std::string& needle) const {
    const std::string text = log_text();
    int n = 0;
    // The search resumes one character after each hit and counts occurrences, so a line holding
    // the needle twice adds 2.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  // Members are destroyed in reverse order: the logger goes first and the folder it may write to
  // last.
  QTemporaryDir dir_;
  std::string root_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_data_home_;
  std::unique_ptr<Logger> logger_;
};

class FakeToolbar : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void select_day(const QString& start, const QString& end);
  void select_folder(const QString& folder);
  void search_param(int value);
  void back(int value);
  void select(int value);
  void single(int value);
  void all(int value);
};

class FakeDeletion : public GalleryDeletion {
  Q_OBJECT
 public:
  explicit FakeDeletion(QString category) : category(std::move(category)) {}
  void show() override { ++shown; }
  QString category;
  int shown = 0;
};

struct Box {
  QString kind, title, text;
};

class FakeWindow : public PictureWindow {
 public:
  QWidget* window_widget() override { return &widget; }
  AppLog& window_logger() override { return app_log(); }
  void back_to_search() override { events << "back_to_search"; }
  void notice(const QString& title, const QString& text) override { boxes.push_back({"notice", title, text}); }
  void warning(const QString& title, const QString& text) override {
    boxes.push_back({"warning", title, text});
    // Also kept in `events`, where its order relative to back_to_search can be seen.
    events << "warning:" + text;
  }
  void confirm_delayed(const QString& title, const QString& text, int count, std::function<void()> on_yes) override {
    // The count joins the text: "Delete" with 3 is stored as "Delete 3".
    boxes.push_back({"confirm", title, text + QString(" %1").arg(count)});
    // A yes runs before this call returns; with answer_yes false the callback is dropped.
    if (answer_yes && on_yes) on_yes();
  }
  QString ask_export_folder(const QString& caption, const QString& start) override {
    ++folder_questions;
    last_caption = caption;
    last_start = start;
    // Empty unless a test sets it, which stands for a cancelled folder dialog.
    return export_folder;
  }
  void show_in_file_manager(const QString& p) override { shown_in_folder << p; }
  void open_with_default_program(const QString& p) override { opened << p; }
  QObject* make_date_select_frame(QWidget* frame, bool is_search_page) override {
    // The frame owns the tool bar, so this pointer is good only as long as the frame lives.
    toolbar = new FakeToolbar(frame);
    toolbar_is_search_page = is_search_page;
    return toolbar;
  }
  GalleryDeletion* make_gallery_deletion(const QString& category) override {
    deletion = new FakeDeletion(category);
    return deletion;
  }

  QWidget widget;
  std::vector<Box> boxes;
  QStringList events;
  bool answer_yes = false;
  int folder_questions = 0;
  QString last_caption, last_start, export_folder;
  QStringList shown_in_folder, opened;
  FakeToolbar* toolbar = nullptr;
  bool toolbar_is_search_page = false;
  FakeDeletion* deletion = nullptr;
};

}  // namespace pixorant::testing
