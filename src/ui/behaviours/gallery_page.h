#pragma once
// The galleries page at work: the gallery tree and its picture grid, the job progress
// row at the bottom of the page, the two job queues (scans and index rebuilds) and the
// adding of a new gallery. install_gallery_page() puts the page's operations into a
// window's operation table. Everything runs on the GUI thread; the jobs run in child
// processes and report through queued signals.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task_pool.h"
#include "core/text_forms.h"
#include "search/gallery_vectors.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QSplashScreen;

namespace pixorant {

struct AppFunctions;
class CustomFrame;
class DialogSeams;
class ExceptionTableWindow;
class JobFrontsGate;
class ImageTreeWidget;
class ImageWidgetPictureButton;
class WindowContext;
class WindowPictureSeams;
class mainBodyWindow;

// The page's own state, a child object of the window (made on first use).
class GalleryPage : public QObject {
  Q_OBJECT

 public:
  explicit GalleryPage(WindowContext& window);
  ~GalleryPage() override;

  // The window's page, made when it has none yet.
  static GalleryPage& of(WindowContext& window);

  // Hides the progress row after `ms` (scaled by the window's delay factor) unless a
  // later dict shows the row first.
  void schedule_hide(int ms);
  // Forgets the hides still pending: the row belongs to a running job again.
  void cancel_hides() { ++hide_generation_; }

  // ---- the progress row (in the form's progress_frame) ----
  QPointer<QLabel> title_label1;
  QPointer<QPushButton> start_button;
  QPointer<QProgressBar> progressBar;
  QPointer<QLabel> time_label2;

  // ---- the page, built on its first visit ----
  std::unique_ptr<WindowPictureSeams> seams;
  QPointer<ImageWidgetPictureButton> image_widget_picture;
  QPointer<ImageTreeWidget> image_tree_widget;
  QPointer<mainBodyWindow> main_Body_Window;

  // The folder chooser and the dialogs' desktop (tests replace them).
  std::shared_ptr<DialogSeams> dialogs;
  // Keeps the job queues off a gallery while it is deleted (made with the queues).
  std::unique_ptr<JobFrontsGate> job_fronts_gate;

  // ---- the page's actions ----
  // Shows a path selected in the file manager (the platform's; tests record it).
  std::function<void(const QString& absolute_path)> show_in_file_manager;
  // The failed-pictures dialog opened last, and the tips splash.
  QPointer<ExceptionTableWindow> my_table_widget;
  std::unique_ptr<QSplashScreen> tips_splash;
  // The information panel on the form's gallery_image_label, and the gallery whose
  // figures it shows (empty while it shows anything else).
  QPointer<CustomFrame> custom_frame;
  QString panel_gallery;

  // A job's dict changed the figures of `folder`, and its row reads `progress_text`
  // ("" for a dict without counters). What the user sees of them follows a moment
  // later, once for a burst of dicts: the panel's figures when it shows the gallery,
  // the progress text on the bottom bar (seen from every page) and a status line
  // that says the gallery is being scanned.
  void figures_changed(const QString& folder, const QString& progress_text);
  // The job of `folder` is over: its progress text leaves the bottom bar, and the
  // next job of it counts its searchable pictures again.
  void job_over(const QString& folder);
  // The folder whose job the bottom bar's progress text is of ("" while none), and
  // the text last written there.
  QString progress_text_folder;
  QString progress_text_shown;
  // Writes `text` on the bottom bar as the job of `folder`'s ("": nobody's, which no
  // job's end takes away).
  void show_on_bar(const QString& folder, const QString& text);
  // The folder of the job whose text the bottom bar shows ("" while none): its end
  // clears the bar, whatever the job wrote there.
  QString bar_folder;
  // The folder of the job whose figures the progress row shows last.
  QString row_folder;
  // The running job of `folder` failed (its box shows in the same turn): as job_over,
  // and the progress row, with its "暂停", hides at once.
  void job_failed(const QString& folder);
  // "暂停" stopped the scan of `folder`: as job_over, and the bar says that it was
  // paused ("<name> 扫描已暂停"; its tip: what it stored can be searched) until
  // another job writes there.
  void job_paused(const QString& folder);

 private:
  void show_changed_figures();
  // Counts the searchable pictures of `folder` in the database, once a job, when
  // its figures have no such count (a scan's dicts do not carry it).
  void count_searchable(const QString& folder);

  WindowContext& window_;
  int hide_generation_ = 0;
  QStringList changed_folders_;
  QString progress_text_;
  bool figures_shown_soon_ = false;
  QSet<QString> searchable_counted_;
  TaskPool counts_{1};
};

// Where the scan of a gallery stands: running now, begun and not ended (closed,
// paused, killed, or a first scan that never finished), or neither.
enum class GalleryScan { None, Running, Unfinished };
GalleryScan gallery_scan_state(WindowContext& window, const QString& folder);
// What the status line says of a gallery whose scan runs or did not finish:
// "<folder>: 正在扫描 <stored>/<total>" or "<folder>: 扫描未完成 <stored>/<total>" (the
// figures as far as the window knows them); nothing for another gallery.
std::optional<QString> gallery_scan_status(WindowContext& window, const QString& folder);
// The verdict on the stored vectors of `folder` (gallery_vectors.h) as the window
// knows them: its record, the mark of a scan that began and has not ended, and its
// index file. nullopt for a folder without a record, and while the installed models'
// digests are not read yet.
std::optional<GalleryVerdict> gallery_verdict(WindowContext& window, const QString& folder);
// The facts of each gallery that the verdict reads, for stale_vectors_verdict.
GalleryFactsFn gallery_scan_facts(WindowContext& window);
// The status line of a search of `galleries` of which some are being scanned or did
// not finish their scan: those galleries' status, then "，搜索结果不完整"; nothing when
// every gallery is whole.
std::optional<QString> incomplete_search_status(WindowContext& window, const QStringList& galleries);

// Puts the galleries page's operations into `f`: the progress row, the job queues, the
// page's set-up and filling, the stop, and the adding of a gallery.
void install_gallery_page(AppFunctions& f);

// Deletes the page's tree and grid while the window is still whole: the grid has no
// parent, and its thumbnail loader must not deliver into a list the window's frames
// took with them. The window's destructor calls it; a page never built is left alone.
void end_gallery_page(WindowContext& w);

// ---- the page's operations (each takes the window first) ----
// One progress dict of a scan job or index rebuild: status text, figures, the row.
// `job_folder` is the gallery of the job that sent it ("" when not known).
void show_gallery_info(WindowContext& window, const ordered_json& progress_info, const QString& job_folder = {});
// Fills the row; a progress outside 0..100 leaves the bar, 100 hides the row 5 s later.
void updateContent(WindowContext& window, const QString& title, const QString& text, int progress);
void hide_progress_frame(WindowContext& window);
// The row's "暂停": stops the running scan job (the waiting ones go on in order once
// it has ended) and hides the row 10 s later.
void pause_scan_job(WindowContext& window);
// A rescan of one gallery, and a rebuild (or a queued rebuild) of its index.
void scan_one_folder(WindowContext& window, const QString& folder);
void get_faiss_index(WindowContext& window, const QString& category);
// The job dict of the recognition-settings dialog: the tree lists the folder and the
// scan queue takes the job, unless the folder is empty or a gallery already.
void add_folder_category(WindowContext& window, const ordered_json& recognition_param);

// The tree's end of a gallery deletion: the search page's range is rebuilt, the
// gallery's waiting jobs leave both queues, and "删除成功" shows only when its record
// and its picture rows are gone (the page's detail area is then emptied); otherwise
// "删除失败" shows and the tree lists it again.
void del_picture(WindowContext& window, const QString& folder);

// The galleries whose pictures are still to be counted: every stored key but ":" and
// a lone backslash whose figures have no inventory count (missing, null, 0 or "").
QStringList galleries_to_count(const std::vector<std::string>& keys, const ordered_json& gallery_info);
// One count report of `folder`: it replaces the gallery's figures (keeping its
// subject) and is stored. A gallery without a record (deleted meanwhile) or a folder
// that is gone drops the report whole. True when the report was taken.
bool update_gallery_folder_info(WindowContext& window, const QString& folder, const ordered_json& figures);
// After a job or a count of `folder`: the panel shows its figures again when it shows
// the gallery, and a status text naming its missing index goes once the index is there.
void refresh_gallery_views(WindowContext& window, const QString& folder);
// The start-up's resume: a rescan is queued for every gallery whose import did not
// finish (its record's image_storage_complete is not set) or whose last scan began
// and never ended normally. Gives those galleries.
QStringList resume_unfinished_scans(WindowContext& window);

}  // namespace pixorant
