#pragma once
// Searching by picture from the window: the engine's start-up behind the splash, the
// results page's views, and search_images, whose detection and queries run on a pool
// thread while the window keeps answering. Install puts these operations into the
// window's table.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/task_pool.h"
#include "ui/behaviours/app_functions.h"
#include "ui/behaviours/search_engine.h"
#include "ui/widgets/paged_view/paged_view.h"

namespace pixorant {

class ImageWidgetPictureButton;
class ImageWidgetShowLeft;
class ResultsGrid;
class WindowContext;
class WindowPictureSeams;

struct SearchSeams {
  // Builds the engine; runs on the start-up task's pool thread. Null with `error`
  // set when it cannot be built. make_window_engine when unset.
  std::function<std::shared_ptr<SearchEngine>(WindowContext&, std::string* error)> make_engine;
  // Shows (true) or closes (false) the splash around a search; a "search" splash of
  // the search's own when unset.
  std::function<void(WindowContext&, bool show)> splash;
  // The multiple-file question (parent, caption, start folder, filter); cancelled gives
  // none. QFileDialog::getOpenFileNames when unset.
  std::function<QStringList(QWidget*, const QString&, const QString&, const QString&)> ask_files;
};

// Puts init_load_index, init_image_show, search_images, add_images_search and
// add_images_search_from_show into `f`.
void install_search_functions(AppFunctions& f, SearchSeams seams = {});

// How one run searches its pictures, fixed on the GUI thread before it starts.
struct QueryPlan {
  std::string index_path;
  bool detect = false;           // cut subject crops; otherwise every picture is searched whole
  std::string detect_cid = "-2";  // "-2": every subject
  bool sub_class = false;
  std::string cid;  // handed to each query
  QString temp_folder;
  std::vector<std::string> left_out;  // galleries whose hits a search of all galleries drops (stale or unfinished)
  std::string left_out_text;          // what the run says of them
  // Galleries whose vectors are of the other kind (faces or not), dropped likewise,
  // and what the run says of its galleries' kinds (see gallery_kinds_verdict).
  std::vector<std::string> other_kind;
  std::optional<QString> kind_note;
};

// What one run found, in the order it was searched.
struct RunOutcome {
  QList<std::pair<QString, PictureRecords>> entries;
  // The key of each query picture's first entry (its main subject, or the picture
  // itself when it has none), in the order of the pictures.
  QStringList picture_first;
  std::optional<QString> abort_message;  // a failed query: the run stopped there
  QStringList picture_errors;            // "图片异常: " lines
  QStringList crops;                     // the crop files written
  bool cancelled = false;
  std::optional<QString> left_out;  // what the run says of the galleries it left out
  // The query pictures of a face search in which no face was found: not searched,
  // each an entry without hits.
  QStringList faceless;
};

// Searches `files` under `plan`; `cancelled` is asked between crops and pictures.
// Any thread; touches no widget.
RunOutcome run_queries(SearchEngine& engine, const QStringList& files, const QueryPlan& plan,
                       const std::function<bool()>& cancelled);

// The window's search state: the engine, the results page's views, the running
// search and the crop files of the shown results. A child of the window, made on
// the GUI thread by search_session().
class SearchSession : public QObject {
  Q_OBJECT

 public:
  explicit SearchSession(WindowContext& window);
  // Stops a running search and waits for it only briefly: a run still inside the
  // engine then ends on its own, and its crops are deleted when it does.
  ~SearchSession() override;

  WindowContext& window;
  SearchSeams seams;
  std::shared_ptr<SearchEngine> engine;
  std::optional<QString> load_error;  // the engine could not be built: why
  // The picture database did not open: the whole text to show.
  std::optional<QString> database_error;
  bool load_error_shown = false;
  std::unique_ptr<WindowPictureSeams> picture_seams;
  QPointer<ImageWidgetPictureButton> grid;
  QPointer<ImageWidgetShowLeft> query_list;
  std::unique_ptr<ResultsGrid> grid_face;  // the window's image_show_right
  // The crop files this session made and has not deleted yet.
  QStringList owned_crops;
  // The last search's first entry of each query picture (RunOutcome::picture_first).
  QStringList picture_first;
  // The latest request, shared with the runs: older runs stop and are dropped.
  std::shared_ptr<std::atomic<int>> generation = std::make_shared<std::atomic<int>>(0);
  bool running = false;
  std::unique_ptr<QObject> own_splash;  // the search splash, made at the first search and reused
  TaskPool pool{2};

  // Deletes the crop files that `keep` does not list.
  void drop_crops(const QStringList& keep = {});
  // Deletes the crop files that nothing can show any more: neither the query list,
  // nor the results of the last search (image_show shows them again), nor the query
  // pictures of the last search (a search again reads them).
  void drop_unused_crops();
  // The picture database did not open (`text` says which and why): no engine will
  // come. Searches and adding a folder answer with it, and it is shown once the
  // window takes input.
  void database_failed(const QString& text);
  // Why no engine will come, as the "错误" box says it; none while one may come.
  std::optional<QString> failure_text() const;
  // Shows the failure, once the window takes input.
  void show_load_error();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The window's session, made on first use (GUI thread only).
SearchSession& search_session(WindowContext& window);

// The results of the last search again, the last query picture's first subject in the grid.
void image_show(WindowContext& window);

// Stops the window's search and removes its views and crop files; the window's
// destructor calls it while the window's state is still whole.
void end_search_session(WindowContext& window);

// The results display: every query crop in the query list, and in the grid the list
// of the first subject (the detector's main subject) of the query picture at
// `position` (0 the first, -1 the last), marked in the query list; the results page
// current. A query picture's crops come in the detector's order, so the first one is
// the subject the user means, whichever picture's position the caller passes. False,
// with "提示" / "搜索结果异常", when there is no query crop.
bool show_search_results(WindowContext& window, int position);

}  // namespace pixorant
