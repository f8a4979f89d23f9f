#pragma once
// The program's one main window. Its construction builds the form, shows the window
// disabled and sets up the settings; the slow start-up steps follow from single-shot
// timers once the event loop runs:
//    100 ms  init_sql_setting: job objects, gallery figures, the picture database;
//            closes the start splash
//    500 ms  init_tray: the tray icon and its menu (where the desktop has a tray)
//   1000 ms  init_combobox: the "tips" splash; the search engine loads on a pool thread
//   1500 ms  init_image_show, then multi_thread_init_gallery_info
// One second after the load has finished, show_complete closes the splash, enables
// the window, opens the galleries on a first run and checks for a new version.
// Every delay is scaled by the window's delay factor.

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>

#include "ui/behaviours/window_context.h"
#include "ui/widgets/range_chooser_window.h"

class QFrame;
class QGraphicsDropShadowEffect;
class QMenu;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QSizeGrip;
class QSplashScreen;
class QThreadPool;

namespace pixorant {

class CustomGrip;
class Worker;

class MainWindow : public WindowContext, public RangeChooserWindow {
  Q_OBJECT

 public:
  // `splash` is the start splash (may be null); the caller keeps it alive, and the
  // window closes it over itself in its first deferred step. An error of any step of
  // the construction passes to the caller. When the settings cannot be set up, the
  // warning is up, the window is closed, no timer is armed and start_failed() is true.
  explicit MainWindow(QSplashScreen* splash, WindowServices services = {});
  // Waits for the start-up task before anything it uses goes.
  ~MainWindow() override;

  bool start_failed() const { return start_failed_; }

  // ---- search range chooser: the start page's range button and the menu's parent ----
  QToolButton* category_range_button() const override;
  QWidget* range_menu_parent() const override;

  // ---- deferred start-up ----
  void init_sql_setting(QSplashScreen* splash);
  void init_combobox();
  void init_tray();
  void icon_activated(QSystemTrayIcon::ActivationReason reason);
  // A new splash of ":/images/images/images/<file_name>.png" scaled into 200 x 200,
  // shown and painted at once; it replaces (and releases) the current one.
  void show_splash(const QString& file_name);
  QSplashScreen* splash() const { return splash_.get(); }
  QMenu* tray_menu() const { return tray_menu_.get(); }

  // ---- buttons and pages ----
  // The slot of the form's page, action and menu buttons, dispatched on the
  // sender's object name; writes `Button "<name>" pressed!` once the row's actions
  // have run.
  void buttonClick();
  // The search start page, or the results page once a search has filled it.
  void select_search_page();
  // The galleries page, built on the first visit. Virtual so that a test can see
  // the first-run call.
  virtual void title_picture_show();
  // Shows the results of the query crop `select_image_path` of the last search.
  void get_current_label_path(const QString& select_image_path);
  // Every press on `frame` ends there; a left press on the "face" tile opens the
  // face tool, on the "camera" tile the camera search.
  void make_clickable(QFrame* frame, const QString& button_text);

  // ---- input ----
  // A clipboard bitmap (saved as a PNG in the temporary folder) or the clipboard's
  // picture files become a search.
  void paste_image();
  // The pictures pasted as bitmaps so far; removed when the window closes.
  const QStringList& pasted_files() const { return pasted_files_; }

  // ---- chrome (set by UIFunctions) ----
  CustomGrip* left_grip = nullptr;
  CustomGrip* right_grip = nullptr;
  CustomGrip* top_grip = nullptr;
  CustomGrip* bottom_grip = nullptr;
  QGraphicsDropShadowEffect* shadow = nullptr;
  QSizeGrip* sizegrip = nullptr;
  // The side boxes' animations, owned by `group`; each toggle replaces all three.
  QPropertyAnimation* left_box = nullptr;
  QPropertyAnimation* right_box = nullptr;
  std::unique_ptr<QParallelAnimationGroup> group;
  std::unique_ptr<QPropertyAnimation> animation;  // the left menu's
  // The global position of the latest press on the window or title drag move.
  QPoint dragPos;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  // Existing picture files of the drop become a search once the drop has returned.
  void dropEvent(QDropEvent* event) override;
  // The Paste keys paste while a search page is selected.
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  // Stops the scan job and closes the database, each on its own; removes the pasted
  // pictures; the close always completes.
  void closeEvent(QCloseEvent* event) override;
  // The chrome follows every change of the window's state, whoever made it.
  void changeEvent(QEvent* event) override;

 private:
  void close_start_splash(QSplashScreen* start_splash);
  void show_complete();
  void index_loaded(const QVariant& engine);
  // Runs `fn` as the timer callback `name` when the window has a database; logs and
  // skips it otherwise.
  template <class F>
  void with_sql(const char* name, F&& fn);

  std::unique_ptr<Ui_MainWindow> form_;
  std::unique_ptr<QSplashScreen> splash_;
  std::unique_ptr<QMenu> tray_menu_;  // a top-level menu, so not a child of the window
  std::unique_ptr<QThreadPool> threadpool;
  std::unique_ptr<Worker> worker_;  // the start-up task, run once
  bool start_failed_ = false;
  QStringList pasted_files_;
};

}  // namespace pixorant
