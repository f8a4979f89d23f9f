/*
 * Starts the main window in steps and takes it down again. The constructor wires the form, shows
 * the window disabled and arms timers; init_sql_setting fills the shared database pointer sql,
 * which the later database steps test before they work. init_combobox loads the search engine on a
 * pool thread, and queued signals bring the result to index_loaded and then call show_complete on
 * the GUI thread, which enables the window. The destructor waits for that load before it releases
 * what the task uses.
 */
#include "ui/shell/main_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPixmap>
#include <QShortcut>
#include <QSplashScreen>
#include <QThreadPool>
#include <QTimer>

#include <iostream>

#include "core/logger.h"
#include "core/settings.h"
#include "core/utils.h"
#include "core/worker.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_images.h"
#include "ui/forms/main_form.h"
#include "ui/shell/window_chrome.h"

// Lets the engine pointer travel inside a QVariant from the pool task to index_loaded. The macro
// belongs at global scope, outside the namespace.
Q_DECLARE_METATYPE(std::shared_ptr<pixorant::Search>)

namespace pixorant {

namespace {

const QString kDataFolderFailed = QStringLiteral("数据文件夹创建失败，请联系客服寻求帮助");

}  // namespace

MainWindow::MainWindow(QSplashScreen* splash, WindowServices services)
    : WindowContext(std::move(services)), form_(std::make_unique<Ui_MainWindow>()) {
  // form_ owns the form; ui is the plain pointer through which the code reaches the widgets.
  ui = form_.get();
  ui->setupUi(this);
  setAcceptDrops(true);
  logger = &Logger().get_logger();

  auto* paste = new QShortcut(QKeySequence(QStringLiteral("Ctrl+V")), this);
  connect(paste, &QShortcut::activated, this, [this] { guarded("paste_image", [this] { paste_image(); }); });

  make_clickable(ui->face_frame, QStringLiteral("face"));
  make_clickable(ui->camera_frame, QStringLiteral("camera"));

  Settings::ENABLE_CUSTOM_TITLE_BAR = true;
  setWindowTitle(QStringLiteral("Pixorant"));
  ui->titleRightInfo->setText(QString::fromStdString(Settings::description));
  ui->creditsLabel->setText(QString::fromStdString(Settings::CREDITS_LABEL));
  connect(this, &WindowContext::status_posted, ui->creditsLabel, &QLabel::setText);

  UIFunctions::uiDefinitions(*this);

  // buttonClick tells the buttons apart by the sender's object name.
  const auto dispatch = [this] { guarded("buttonClick", [this] { buttonClick(); }); };
  // The initializer list needs a single element type, hence the casts. A further button needs both
  // an entry here and handling of its object name in buttonClick.
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(ui->title_search), static_cast<QAbstractButton*>(ui->title_picture),
        static_cast<QAbstractButton*>(ui->title_tool), static_cast<QAbstractButton*>(ui->add_images),
        static_cast<QAbstractButton*>(ui->search_file), static_cast<QAbstractButton*>(ui->add_picture_main_body),
        static_cast<QAbstractButton*>(ui->scan_picture), static_cast<QAbstractButton*>(ui->btn_like_search),
        static_cast<QAbstractButton*>(ui->btn_setting), static_cast<QAbstractButton*>(ui->btn_about),
        static_cast<QAbstractButton*>(ui->check_update_btn), static_cast<QAbstractButton*>(ui->btn_tutorial),
        static_cast<QAbstractButton*>(ui->feedback), static_cast<QAbstractButton*>(ui->contact_us),
        static_cast<QAbstractButton*>(ui->main_body_button_main),
        static_cast<QAbstractButton*>(ui->main_body_button_sub)})
    connect(button, &QAbstractButton::clicked, this, dispatch);
  connect(ui->settingsTopBtn, &QAbstractButton::clicked, this,
          [this] { guarded("openCloseRightBox", [this] { UIFunctions::toggleRightBox(*this, true); }); });
  connect(ui->extraCloseColumnBtn, &QAbstractButton::clicked, this, dispatch);

  show();
  UIFunctions::theme(*this, true);
  functions.setThemeHack(*this);

  // Before the settings store opens (and so creates) the same file.
  init_first = !QFileInfo::exists(QStringLiteral("Setting.ini"));
  // Input stays off until show_complete turns it on again, so any path that should leave a usable
  // window has to reach that method.
  setEnabled(false);
  if (!functions.init_Settings(*this)) {
    close();
    start_failed_ = true;
    return;
  }
  functions.init_bottom_progress_frame(*this);
  functions.init_button_main_body(*this);
  functions.init_combobox_search(*this);

  // The splash belongs to the caller and may be gone when the timer fires. The QPointer then reads
  // null, which close_start_splash accepts.
  QPointer<QSplashScreen> start_splash(splash);
  QTimer::singleShot(delay(100), this, [this, start_splash] {
    guarded("init_sql_setting", [&] {
      time_function("init_sql_setting", [this](QSplashScreen* s) { init_sql_setting(s); })(start_splash.data());
    });
  });
  // Not run through with_sql: a skipped step would never reach show_complete, and the window would
  // stay disabled.
  QTimer::singleShot(delay(1000), this, [this] { guarded("init_combobox", [this] { init_combobox(); }); });
  QTimer::singleShot(delay(1500), this,
                     [this] { with_sql("init_image_show", [this] { functions.init_image_show(*this); }); });
  QTimer::singleShot(delay(1500), this, [this] {
    with_sql("multi_thread_init_gallery_info", [this] { functions.multi_thread_init_gallery_info(*this); });
  });
  QTimer::singleShot(delay(500), this, [this] { guarded("init_tray", [this] { init_tray(); }); });
}

// The order matters. The pool task works on this object, so it has to end before any member goes,
// and worker_ may be released only once the pool no longer runs it. threadpool is null when
// init_combobox never got as far as making one.
MainWindow::~MainWindow() {
  // The task reads the window; it holds the database itself.
  if (threadpool) threadpool->waitForDone();
  end_search_session(*this);
  end_gallery_page(*this);
  worker_.reset();
  splash_.reset();
  // The icon goes before the menu, because it still points to the menu as its context menu.
  delete tray_icon;
  tray_icon = nullptr;
  tray_menu_.reset();
}

template <class F>
void MainWindow::with_sql(const char* name, F&& fn) {
  guarded(name, [&] {
    // Tested when the timer fires, not when it is armed, so it sees what init_sql_setting has left
    // in sql.
    if (!sql) {
      logger->error(std::string(name) + ": skipped, the picture database is not open");
      return;
    }
    fn();
  });
}

// Both return paths close the start splash. With a missing folder or a database that does not
// open, sql is not assigned, and later steps take an empty sql as the sign to skip their work.
void MainWindow::init_sql_setting(QSplashScreen* start_splash) {
  functions.init_add_category_process(*this);
  const QString folder = setting->get_value(QStringLiteral("data_index_folder")).toString();
  if (folder.isEmpty() || !QFileInfo::exists(folder)) {
    std::cout << kDataFolderFailed.toStdString() << std::endl;
    // Nothing would tell the user otherwise, and the window must not wait behind
    // the start splash.
    messages().show(this, MessageSink::Kind::Warning, QStringLiteral("警告"), kDataFolderFailed);
    close_start_splash(start_splash);
    return;
  }
  functions.init_gallery_info(*this);
  const std::string db_name = folder.toStdString() + "/img.db";
  auto pool = std::make_shared<ConnPool>(db_name, 20);
  std::string error;
  std::unique_ptr<SQLiteSQLAL> opened = SQLiteSQLAL::create(pool, &error);
  if (opened) {
    sql = std::move(opened);
  } else {
    logger->error("init_sql_setting: the picture database " + db_name + " did not open: " + error);
    // No engine can be built without it: searches and adding a folder say so, and
    // the box comes up once the window takes input.
    search_session(*this).database_failed(QStringLiteral("图片数据库打开失败: ") + QString::fromStdString(db_name) +
                                          QStringLiteral(": ") + QString::fromStdString(error));
  }
  close_start_splash(start_splash);
}

void MainWindow::close_start_splash(QSplashScreen* start_splash) {
  // The window is shown already, so QSplashScreen::finish would only close it, after
  // waiting in an event loop of its own that runs the later steps out of turn.
  if (start_splash) start_splash->close();
}

// Shows the tips splash and hands the engine load to a pool thread, so the GUI thread keeps
// handling events meanwhile. The method returns before the engine exists; search is filled later
// by index_loaded.
void MainWindow::init_combobox() {
  show_splash(QStringLiteral("tips"));
  if (!sql) {
    logger->error("init_combobox: the search engine is not loaded, the picture database is not open");
    // Start-up still runs to its end without a database, so the user gets an enabled window that
    // has no newly loaded engine.
    show_complete();
    return;
  }
  threadpool = std::make_unique<QThreadPool>();
  // The task keeps its own share of the database, so a close during start-up
  // cannot pull it away.
  worker_ = std::make_unique<Worker>([this, db = sql, load = functions.init_load_index]() -> QVariant {
    (void)db;
    // Runs on the pool thread, so load must leave the widgets alone: Qt allows them to be used on
    // the GUI thread only.
    return QVariant::fromValue(load(*this));
  });
  // worker_ owns the task. With automatic deletion on, the pool would delete it after the run and
  // the unique_ptr would delete it a second time.
  worker_->setAutoDelete(false);
  // Both queued: the engine is set on the GUI thread, before show_complete runs.
  connect(worker_->worker_signals, &WorkerSignals::result, this, &MainWindow::index_loaded, Qt::QueuedConnection);
  connect(worker_->worker_signals, &WorkerSignals::finished, this,
          [this] { guarded("show_complete", [this] { show_complete(); }); }, Qt::QueuedConnection);
  // Started only after both connections are made, so even a very quick load cannot emit before
  // anything listens.
  threadpool->start(worker_.get());
}

// An empty QVariant, or one holding another type, yields a null pointer; search then keeps its old
// value instead of being cleared.
void MainWindow::index_loaded(const QVariant& engine) {
  guarded("init_load_index", [&] {
    if (auto made = engine.value<std::shared_ptr<Search>>()) search = std::move(made);
  });
}

// Both outcomes of init_combobox meet here: it calls this directly without a database and through
// the finished signal after a load. The call itself only arms a timer and returns.
void MainWindow::show_complete() {
  // The tips splash stays up one more second.
  QTimer::singleShot(delay(1000), this, [this] {
    guarded("show_complete", [this] {
      // Closing only hides the splash; the object lives until the next show_splash or the
      // destructor.
      if (splash_) splash_->close();
      setEnabled(true);
      logger->info("start-up complete: the window takes input");
      if (init_first) title_picture_show();
      functions.check_version(*this, true);
    });
  });
}

// On a desktop without a tray no icon, action or menu is made, so tray_menu() gives null.
void MainWindow::init_tray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logger->info("init_tray: no system tray on this desktop");
    return;
  }
  tray_icon = new QSystemTrayIcon(QIcon(QStringLiteral(":/images/images/images/logo.png")), this);
  // The window is the parent of the actions, and QMenu::addAction(QAction*) takes no ownership, so
  // releasing the menu does not delete them.
  auto* show_action = new QAction(QStringLiteral("打开主界面"), this);
  auto* update_picture_action = new QAction(QStringLiteral("更新全部图库"), this);
  auto* soft_update_action = new QAction(QStringLiteral("检查更新"), this);
  auto* quit_action = new QAction(QStringLiteral("退出Pixorant"), this);
  connect(show_action, &QAction::triggered, this, [this] { guarded("show_action", [this] { show(); }); });
  connect(update_picture_action, &QAction::triggered, this,
          [this] { guarded("update_all_pictures", [this] { functions.update_all_pictures(*this); }); });
  connect(soft_update_action, &QAction::triggered, this,
          [this] { guarded("check_version", [this] { functions.check_version(*this, false); }); });
  connect(quit_action, &QAction::triggered, this, [this] { guarded("quit_action", [this] { close(); }); });
  tray_menu_ = std::make_unique<QMenu>();
  tray_menu_->addAction(show_action);
  tray_menu_->addAction(update_picture_action);
  tray_menu_->addAction(soft_update_action);
  tray_menu_->addAction(quit_action);
  // setContextMenu does not take the menu over, which is why tray_menu_ holds it and has to
  // outlive the icon.
  tray_icon->setContextMenu(tray_menu_.get());
  connect(tray_icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { guarded("icon_activated", [&] { icon_activated(reason); }); });
  tray_icon->show();
}

// Other activations, such as a single click, are ignored. showNormal brings back a minimised
// window, and also takes a maximised one back to its normal size.
void MainWindow::icon_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  showNormal();
  show();
}

void MainWindow::show_splash(const QString& file_name) {
  splash_.reset();
  splash_ = std::make_unique<QSplashScreen>();
  // The picture is fitted inside the square without distortion: one of 400 by 200 becomes 200 by
  // 100.
  const QPixmap pixmap = QPixmap(QStringLiteral(":/images/images/images/%1.png").arg(file_name))
                             .scaled(QSize(200, 200), Qt::KeepAspectRatio);
  splash_->setPixmap(pixmap);
  splash_->show();
  // Paints at once, so the picture is up even when the GUI thread stays busy. Not
  // through QSplashScreen's own repaint (nor showMessage, which calls it): that one
  // also runs pending events, and with them later start-up steps out of turn.
  splash_->QWidget::repaint();
}

}  // namespace pixorant
