#pragma once
// The search page's filters and the galleries page's file-name search: the theme's
// highlight colours, a plain non-blocking message box, the gallery list offered as search range with the start page's
// range chooser, the two subject choosers (start page and results page) and the
// keyword search over the stored file names. install_search_controls() puts these
// operations into a window's table and registers the subject pop-up.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "core/task_pool.h"
#include "db/db_types.h"
#include "ui/widgets/paged_view/paged_view.h"

namespace pixorant {

struct AppFunctions;
class CategoryButtonMain;
class MainBodySelectButtonMain;
class WindowContext;

// The controls' state, a child object of the window (made on first use, GUI thread).
class SearchControls : public QObject {
  Q_OBJECT

 public:
  explicit SearchControls(WindowContext& window);
  // A running keyword search is not waited for long: it ends on its own, and its
  // answer is dropped.
  ~SearchControls() override;

  static SearchControls& of(WindowContext& window);

  // The start page's range chooser; each gallery change replaces it.
  std::unique_ptr<CategoryButtonMain> category_range;
  QPointer<MainBodySelectButtonMain> main_body_select_button_main;
  QPointer<MainBodySelectButtonMain> main_body_select_button_sub;
  // The records of the last keyword search that succeeded.
  PictureRecords image_list_picture;
  // Keyword searches run here; only the latest request's answer is shown. Each
  // shares only the database with these controls and answers through a QPointer.
  TaskPool pool{2};
  int like_generation = 0;

  // The answer of keyword search `ticket` on the GUI thread.
  void apply_like_search(int ticket, const QueryResult& result);

 private:
  WindowContext& window_;
};

// Puts setThemeHack, init_button_main_body, clicked_main_body_button,
// init_combobox_search and like_search_filename into `f`, and makes the subject
// choosers open the real subject pop-up.
void install_search_controls(AppFunctions& f);

// The search ranges of the stored gallery keys: the folders whose last path name
// (trailing separators ignored) is neither empty nor ":", after "全部文件夹"; empty
// when none is left.
QStringList search_ranges(const std::vector<std::string>& gallery_keys);

// ---- the operations (each takes the window first, GUI thread) ----
void setThemeHack(WindowContext& window);
// A Qt message box over the window with Qt's one OK button, shown without waiting;
// every call makes a box of its own, which goes once closed.
void show_message(WindowContext& window, const QString& title, const QString& message);
void init_button_main_body(WindowContext& window);
void clicked_main_body_button(WindowContext& window, bool is_main);
void init_combobox_search(WindowContext& window);
// Searches the stored file names for the keyword field's text on a pool thread; the
// galleries page's grid shows the rows of the latest request. A failed query is
// logged ("like_search <error>") and changes nothing on screen.
void like_search_filename(WindowContext& window);

}  // namespace pixorant
