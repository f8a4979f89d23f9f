// The form's buttons and pages: one slot for the dispatched buttons, the three page
// switches, the query-crop results and the tools page's tiles.
#include <QDesktopServices>
#include <QFrame>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>

#include <functional>
#include <iostream>
#include <string_view>

#include "core/settings.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"

namespace pixorant {

namespace {

// The two sheets differ only in the text colour that marks the current page's title; the hover
// background is the same.
const QString kTitleMarked = QStringLiteral(
    "QPushButton{border:none;color:rgb(161, 10, 255);}\nQPushButton:hover{background-color: rgb(189, 147, 249);}");
const QString kTitlePlain =
    QStringLiteral("QPushButton{border:none;}\nQPushButton:hover{background-color: rgb(189, 147, 249);}");

// Marks `marked` and gives the two others the plain style, in the order given.
void mark_title(QPushButton* marked, QPushButton* first_plain, QPushButton* second_plain) {
  marked->setStyleSheet(kTitleMarked);
  first_plain->setStyleSheet(kTitlePlain);
  second_plain->setStyleSheet(kTitlePlain);
}

// The maker's page at `path` under the service host, in the user's browser; whether
// a browser started is not looked at.
void open_service_page(std::string_view path) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(Settings::service_url(path))));
}

// A tools-page tile: every press ends here; a left press runs the tile's action.
class TileFilter : public QObject {
 public:
  // The frame owns the filter as its QObject parent, so both go together. The window is held by
  // reference and must outlive the frame.
  TileFilter(QFrame* frame, MainWindow& window, QString button_text)
      : QObject(frame), window_(window), button_text_(std::move(button_text)) {}

  // Returning true keeps presses of every mouse button from the frame itself. A fast double click
  // arrives as one press and one double-click event, so it runs the action twice.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt hands a double click to the press handling too.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick)
      return QObject::eventFilter(watched, event);
    window_.guarded("on_click", [&] { on_click(static_cast<QMouseEvent*>(event)); });
    return true;
  }

 private:
  void on_click(QMouseEvent* event) {
    // Other buttons do nothing here, yet eventFilter still swallows their press. A text other than
    // the two below also has no action.
    if (event->button() != Qt::LeftButton) return;
    if (button_text_ == QStringLiteral("face")) window_.functions.open_face_window(window_);
    else if (button_text_ == QStringLiteral("camera")) window_.functions.open_camera_window(window_);
  }

  MainWindow& window_;
  QString button_text_;
};

}  // namespace

// Finds the action by the sender's object name, so a button renamed in the form must be renamed in
// the table too. Called directly rather than through a signal, it has no sender: the name is
// empty, no row matches and only the log line is written.
void MainWindow::buttonClick() {
  const QObject* button = sender();
  const QString name = button ? button->objectName() : QString();
  AppFunctions& f = functions;
  const auto toggle_right = [this] { UIFunctions::toggleRightBox(*this, true); };
  struct Row {
    const char* name;
    std::function<void()> actions;
  };
  // The table is built anew on each call because its lambdas capture locals such as f and
  // toggle_right by reference; it must not be made static or kept beyond the call.
  const Row rows[] = {
      {"extraCloseColumnBtn", [this] { UIFunctions::toggleLeftBox(*this, true); }},
      {"title_search", [this] { select_search_page(); }},
      {"title_picture", [this] { title_picture_show(); }},
      {"title_tool",
       [this] {
         ui->stackedWidget->setCurrentWidget(ui->Tool);
         mark_title(ui->title_tool, ui->title_picture, ui->title_search);
       }},
      {"search_file", [&] { f.add_images_search(*this); }},
      {"add_images", [&] { f.add_images_search_from_show(*this); }},
      {"add_picture_main_body", [&] { f.open_main_body_window(*this); }},
      {"scan_picture", [&] { f.update_all_pictures(*this); }},
      {"btn_like_search", [&] { f.like_search_filename(*this); }},
      {"btn_setting", [&] { toggle_right(); f.open_setting_window(*this); }},
      {"btn_about", [&] { toggle_right(); f.open_about(*this); }},
      {"check_update_btn", [&] { toggle_right(); f.check_version(*this, false); }},
      {"btn_tutorial", [&] { open_service_page(""); toggle_right(); }},
      {"feedback", [&] { open_service_page("/feedback/"); toggle_right(); }},
      {"contact_us", [&] { open_service_page("/contact-us/"); toggle_right(); }},
      {"main_body_button_main", [&] { f.clicked_main_body_button(*this, true); }},
      {"main_body_button_sub", [&] { f.clicked_main_body_button(*this, false); }},
  };
  for (const Row& row : rows)
    if (name == QLatin1String(row.name)) {
      // The row's action finishes before the line below is printed, so output written by the
      // action comes ahead of the button's name.
      row.actions();
      break;
    }
  std::cout << "Button \"" << name.toStdString() << "\" pressed!" << std::endl;
}

void MainWindow::select_search_page() {
  btn_search_page = 1;
  mark_title(ui->title_search, ui->title_picture, ui->title_tool);
  // The search title stands for two pages, and btn_search_show picks between them. Coming back
  // from another title therefore returns to the page that flag selects, not always to the same
  // one.
  ui->stackedWidget->setCurrentWidget(btn_search_show ? ui->search : ui->show);
}

void MainWindow::title_picture_show() {
  // Despite its name, tree_init is true while the tree still has to be built. The work is put off
  // until the first visit to the page; later visits only switch to it.
  if (tree_init) {
    // A failing build leaves tree_init set: the next visit builds again.
    functions.init_image_tree_widget(*this);
    // Runs after the tree widget is set up and before the flag is cleared. An exception leaving
    // either call also skips the page switch below, so the former page stays current.
    functions.add_picture_from_setting(*this);
    tree_init = false;
  }
  btn_search_page = 0;
  ui->stackedWidget->setCurrentWidget(ui->picture_tree);
  mark_title(ui->title_picture, ui->title_tool, ui->title_search);
}

// Shows the stored results of one query image in the right-hand panel. An empty path, a path
// without results or a panel not yet created leaves everything as it is.
void MainWindow::get_current_label_path(const QString& select_image_path) {
  if (select_image_path.isEmpty()) return;
  const PictureRecords* results = search_image_list.find(select_image_path);
  if (!results || !image_show_right) return;
  // The table is initialised for the first results and only updated for later ones; the panel
  // itself reports which case applies.
  if (image_show_right->results_is_init()) image_show_right->update_table(*results);
  else image_show_right->init_table(*results);
}

void MainWindow::make_clickable(QFrame* frame, const QString& button_text) {
  frame->setMouseTracking(true);
  // Call this once per frame. Qt runs the filter installed last first, and since it swallows
  // presses, a second call would leave the earlier filter's action unreachable.
  frame->installEventFilter(new TileFilter(frame, *this, button_text));
}

}  // namespace pixorant
