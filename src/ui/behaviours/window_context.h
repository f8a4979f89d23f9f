#pragma once
// The main window's state, shared by every behaviour: MainWindow (src/ui/shell)
// derives from this class, and the operations of AppFunctions receive it. An unset
// reference is null. Everything here is read and written on the GUI thread, except
// what init_load_index reads on its pool thread while the window is disabled
// (setting, folder_list, sql, search, the search state's engine).

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/text_forms.h"
#include "ui/behaviours/app_functions.h"
#include "ui/behaviours/message_sink.h"
#include "ui/widgets/results_grid.h"

class QSystemTrayIcon;
class Ui_MainWindow;

namespace pixorant {

class AppLog;
class FolderScanner;
class ImageWidgetShowLeft;
class IndexProcess;
class SQLiteSQLAL;
class Search;
class SearchSession;
class SettingChangeValue;
class SettingSubject;
class SettingsManager;

// What a window is built with: its operations, its message boxes and the scale of
// its timers' delays (tests shorten them).
struct WindowServices {
  AppFunctions functions = AppFunctions::defaults();
  std::shared_ptr<MessageSink> messages;  // null: Qt message boxes
  double delay_factor = 1.0;
};

class WindowContext : public QMainWindow {
  Q_OBJECT

 public:
  explicit WindowContext(WindowServices services = {});
  ~WindowContext() override;

  // The form, owned by MainWindow and built on the window before any operation
  // runs; never replaced.
  Ui_MainWindow* ui = nullptr;

  SettingsManager* setting = nullptr;  // the process's settings store
  SettingSubject* setting_subject = nullptr;
  SettingChangeValue* setting_change_value = nullptr;
  QSystemTrayIcon* tray_icon = nullptr;  // null where the desktop has no tray
  std::shared_ptr<SQLiteSQLAL> sql;      // the picture table, shared with the start-up task
  std::shared_ptr<Search> search;        // the search engine, once loaded
  int btn_search_show = 1;               // 1 the start page, 0 the results page
  int btn_search_page = 1;               // 1 after a search page was selected, 0 after the galleries
  bool tree_init = true;                 // the gallery tree is still to be built
  QStringList all_files;                 // the query pictures of the last search
  AppLog* logger = nullptr;
  ResultsGrid* image_show_right = nullptr;               // the results grid, a child widget
  SearchImageList search_image_list;                     // each query crop of the last search -> its results
  ImageWidgetShowLeft* image_show_left = nullptr;        // the query list, a child widget
  FolderScanner* add_folder_category_threads = nullptr;  // the scan-job queue, a child object
  IndexProcess* index_process = nullptr;                 // the index rebuilds, a child object
  ordered_json gallery_info = ordered_json::object();    // gallery folder -> its figures
  bool init_first = false;                               // Setting.ini was missing at start
  QStringList folder_list;                               // "全部文件夹" and the gallery folders
  // The search state (search_images.h), a child object made on the GUI thread; null
  // until then. Atomic, because the start-up task asks it for an engine built before.
  std::atomic<SearchSession*> search_state{nullptr};

  AppFunctions functions;
  MessageSink& messages() const { return *messages_; }
  // `ms` scaled by the window's delay factor.
  int delay(int ms) const;

  // Shows `text` in the status label creditsLabel; callable from any thread (the
  // text reaches the label through a queued call).
  void post_status(const QString& text);

  // Runs `fn`, the handling of one event; a failure is logged as "<name>: <message>"
  // and ends that handling only. Every slot, timer callback, event handler and tray
  // action of the window goes through it. True when `fn` ran to its end.
  template <class F>
  bool guarded(std::string_view name, F&& fn) noexcept {
    try {
      std::forward<F>(fn)();
      return true;
    } catch (const std::exception& e) {
      log_failure(name, e.what());
    } catch (...) {
      log_failure(name, "unknown error");
    }
    return false;
  }

 signals:
  void status_posted(const QString& text);

 private:
  void log_failure(std::string_view name, std::string_view message) noexcept;

  std::shared_ptr<MessageSink> messages_;
  double delay_factor_ = 1.0;
};

}  // namespace pixorant
