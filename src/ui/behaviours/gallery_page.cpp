#include "ui/behaviours/gallery_page.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSplashScreen>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/settings.h"
#include "core/utils.h"
#include "jobs/folder_scanner.h"
#include "jobs/index_process.h"
#include "platform/file_manager.h"
#include "search/search.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/app_functions.h"
#include "ui/behaviours/gallery_counts.h"
#include "ui/behaviours/gallery_actions.h"
#include "ui/behaviours/gallery_progress.h"
#include "ui/behaviours/info_panels.h"
#include "ui/behaviours/picture_details.h"
#include "ui/behaviours/picture_window_seams.h"
#include "ui/behaviours/search_images.h"
#include "ui/behaviours/window_context.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "jobs/gallery_gate.h"
#include "ui/dialogs/dialog_seams.h"
#include "ui/dialogs/job_fronts_gate.h"
#include "ui/dialogs/process_window_del.h"
#include "ui/dialogs/main_body_window.h"
#include "ui/forms/main_form.h"
#include "ui/widgets/custom_frame.h"
#include "ui/widgets/picture_grid/image_tree_widget.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"

namespace pixorant {

namespace {

constexpr int kHideAfterCompleteMs = 5000;
constexpr int kHideAfterStopMs = 10000;
// A scan reports every picture: what the user sees of its figures follows at most
// this often, so that a burst of reports lays the window out once.
constexpr int kFiguresShownEveryMs = 250;

const QString kScanningStatus = QStringLiteral("正在扫描");
const QString kUnfinishedStatus = QStringLiteral("扫描未完成");
const QString kIncompleteSuffix = QStringLiteral("，搜索结果不完整");
const QString kProgressWord = QStringLiteral("识别中");

const QString kAlreadyAGallery = QStringLiteral("选择的文件夹已经存在，或者是某个文件夹的子文件夹，请重新选择");

void notice(WindowContext& w, const QString& title, const QString& text) {
  w.messages().show(&w, MessageSink::Kind::Information, title, text);
}

// The galleries a new folder must stay clear of: the tree's and the stored ones.
std::vector<std::filesystem::path> known_galleries(WindowContext& w) {
  std::vector<std::filesystem::path> out;
  auto& page = GalleryPage::of(w);
  if (page.image_tree_widget)
    for (const QString& f : page.image_tree_widget->folder_picture) out.emplace_back(f.toStdString());
  if (w.setting)
    for (const std::string& key : w.setting->get_category_dict_keys()) out.emplace_back(key);
  return out;
}

// True when `folder` is a gallery, lies inside one or contains one: two such galleries
// would share pictures and thumbnails, and deleting one would damage the other.
bool overlaps_a_gallery(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& galleries) {
  if (is_path_or_subpath_in_list(folder, galleries)) return true;
  const std::string resolved = resolve_path(folder).string();
  for (const auto& g : galleries)
    if (is_subpath(resolve_path(g).string(), resolved)) return true;
  return false;
}

// The folder of the scan job that runs now ("" while none).
QString running_scan_folder(WindowContext& w) {
  const FolderScanner* scanner = w.add_folder_category_threads;
  const ScanFolder* runner = scanner ? scanner->add_folder_thread() : nullptr;
  return runner && scanner->currently_scanning() ? QString::fromStdString(runner->folder) : QString();
}

void scanner_message(WindowContext& w, const QString& label_text) {
  if (w.ui && w.ui->progress_frame) w.ui->progress_frame->hide();
  GalleryPage::of(w).show_on_bar(running_scan_folder(w), label_text);
}

void error_message(WindowContext& w, const QString& text) {
  w.messages().show(&w, MessageSink::Kind::Critical, QStringLiteral("错误"), text);
}

// Whether the gallery of `record` has a scan that ended before its end: its import
// never finished (its record's image_storage_complete is not set), or its last scan
// began and never ended normally. A folder without a record has none.
bool scan_left_off(const FolderScanner& scanner, const std::string& key, const ordered_json& record) {
  if (!record.is_object() || record.empty()) return false;
  const auto done = record.find("image_storage_complete");
  const bool imported = done != record.end() && json_truthy(*done);
  return !imported || scanner.scan_unfinished(key);
}

// The tree's deletion of one gallery: the progress dialog over the window's picture
// table, the settings store and the job fronts.
class WindowGalleryDeletion : public GalleryDeletion {
 public:
  WindowGalleryDeletion(std::shared_ptr<DeletionContext> context, const QString& category)
      : dialog_(new ProcessWindowDel(std::move(context), category)) {
    dialog_->setWindowModality(Qt::ApplicationModal);
    connect(dialog_, &ProcessWindowDel::del_finished, this, [this](const QString& c) { emit del_finished(c); });
    connect(dialog_, &ProcessWindowDel::del_failed, this,
            [this](const QString&, const QString& text) { emit failed(text); });
  }
  ~WindowGalleryDeletion() override {
    if (dialog_) dialog_->dispose();
  }
  void show() override { dialog_->show(); }

 private:
  QPointer<ProcessWindowDel> dialog_;
};

// The tree listed a new gallery before its job started; without a record it is none.
void forget_unrecorded_gallery(WindowContext& w, const QString& folder) {
  ImageTreeWidget* tree = GalleryPage::of(w).image_tree_widget;
  if (!tree || !w.setting || !w.setting->get_category_dict(folder.toStdString()).empty()) return;
  delete tree->find_item(folder);
  tree->folder_picture.removeAll(folder);
  w.functions.init_combobox_search(w);
}

void init_bottom_progress_frame(WindowContext& w) {
  if (!w.ui || !w.ui->progress_frame) return;
  auto& page = GalleryPage::of(w);
  if (page.progressBar) return;  // built once
  QFrame* frame = w.ui->progress_frame;
  if (w.ui->version) w.ui->version->setText(QString());
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(10, 0, 10, 0);
  page.title_label1 = new QLabel(QString(), frame);
  layout->addWidget(page.title_label1);
  page.start_button = new QPushButton(QStringLiteral("暂停"), frame);
  page.start_button->setObjectName(QStringLiteral("start_button"));
  page.start_button->setStyleSheet(QStringLiteral("QPushButton { background-color: rgb(161, 10, 255); }"));
  QObject::connect(page.start_button, &QPushButton::clicked, &w,
                   [&w] { w.guarded("start_button", [&w] { pause_scan_job(w); }); });
  layout->addWidget(page.start_button);
  page.progressBar = new QProgressBar(frame);
  page.progressBar->setRange(0, 100);
  page.progressBar->setValue(0);
  layout->addWidget(page.progressBar);
  page.progressBar->setStyleSheet(QStringLiteral(
      "QProgressBar { border: 2px solid grey; background-color: #505053; }\n"
      "QProgressBar::chunk { background-color: #bd93f9; }"));
  page.time_label2 = new QLabel(QString(), frame);
  layout->addWidget(page.time_label2);
  frame->hide();
}

void init_add_category_process(WindowContext& w) {
  if (w.add_folder_category_threads) return;
  auto* scanner = new FolderScanner(std::string("Setting.ini"), &w);
  w.add_folder_category_threads = scanner;
  QObject::connect(scanner, &FolderScanner::add_folder_process, &w, [&w](const ordered_json& info) {
    w.guarded("show_gallery_info", [&] { show_gallery_info(w, info, running_scan_folder(w)); });
  });
  // In the turn of the error's box: the job's texts leave the bar and its row.
  QObject::connect(scanner, &FolderScanner::job_failed, &w, [&w](const QString& folder) {
    w.guarded("scan_job_failed", [&] { GalleryPage::of(w).job_failed(folder); });
  });
  QObject::connect(scanner, &FolderScanner::scan_folder_tips, &w, [&w](const QString& text) {
    w.guarded("show_progress_text", [&] { scanner_message(w, text); });
  });
  const auto on_error = [&w](const QString& text) { w.guarded("show_error_msg", [&] { error_message(w, text); }); };
  QObject::connect(scanner, &FolderScanner::folder_scan_error_msg, &w, on_error);
  QObject::connect(scanner, &FolderScanner::add_folder_finish, &w, [&w](const ordered_json&) {
    w.guarded("add_folder_complete", [&] { w.functions.init_combobox_search(w); });
  });
  QObject::connect(scanner, &FolderScanner::job_ended, &w, [&w](const QString& folder, bool finished) {
    w.guarded("scan_job_ended", [&] {
      GalleryPage::of(w).job_over(folder);
      // A stopped or broken-off job's figures are no report's: they are counted again.
      if (finished) refresh_gallery_views(w, folder);
      else w.functions.count_folder_images(w, {folder});
    });
  });
  QObject::connect(scanner, &FolderScanner::gallery_not_recorded, &w, [&w](const QString& folder) {
    w.guarded("gallery_not_recorded", [&] { forget_unrecorded_gallery(w, folder); });
  });
  auto* rebuilds = new IndexProcess(&w);
  w.index_process = rebuilds;
  QObject::connect(rebuilds, &IndexProcess::progress_updated, &w, [&w, rebuilds](const ordered_json& info) {
    w.guarded("show_gallery_info",
              [&] { show_gallery_info(w, info, QString::fromStdString(rebuilds->current_folder)); });
  });
  QObject::connect(rebuilds, &IndexProcess::error_msg, &w, [&w, rebuilds](const QString& text) {
    w.guarded("show_error_msg", [&] {
      GalleryPage::of(w).job_failed(QString::fromStdString(rebuilds->current_folder));
      error_message(w, text);
    });
  });
  // A rebuild's figures come with its last progress dicts; at its end the views show them.
  QObject::connect(rebuilds, &IndexProcess::finished, &w, [&w](const ordered_json& info) {
    w.guarded("rebuild_ended", [&] {
      const auto it = info.is_object() ? info.find("folder") : info.end();
      if (it == info.end() || !it->is_string()) return;
      const QString folder = QString::fromStdString(it->get<std::string>());
      GalleryPage::of(w).job_over(folder);
      refresh_gallery_views(w, folder);
    });
  });
  GalleryPage::of(w).job_fronts_gate =
      std::make_unique<JobFrontsGate>(std::make_shared<GalleryGate>(), scanner, rebuilds);
}

void stop_threads(WindowContext& w) {
  // The window's close: the running job ends and nothing waiting starts.
  if (w.add_folder_category_threads) w.add_folder_category_threads->stop_scan_folder();
  // Gallery counts: their count processes end and the threads are waited for.
  end_gallery_counts(w);
  GalleryPage::of(w).schedule_hide(kHideAfterStopMs);
}

void init_image_tree_widget(WindowContext& w) {
  auto& page = GalleryPage::of(w);
  if (page.image_tree_widget) return;
  if (!page.seams) {
    WindowPictureSeams::Hooks hooks;
    hooks.make_deletion = [&w](const QString& category) -> GalleryDeletion* {
      if (!w.sql) return nullptr;  // nothing to delete from: the tree keeps the gallery
      auto& p = GalleryPage::of(w);
      auto context = std::make_shared<DeletionContext>(w.sql.get(), &SettingsManager::instance(),
                                                       p.job_fronts_gate.get());
      return new WindowGalleryDeletion(std::move(context), category);
    };
    page.seams = std::make_unique<WindowPictureSeams>(w, std::move(hooks));
  }
  if (!page.custom_frame) page.custom_frame = new CustomFrame(w.ui->gallery_image_label);
  auto* grid = new ImageWidgetPictureButton(*page.seams, w.sql, w.ui->listWidget_frame_picture,
                                            w.ui->datetime_picture, w.ui->total_page_picture, 170, false);
  page.image_widget_picture = grid;
  QObject::connect(grid, &ImageWidgetPictureButton::gallerySearchPath, &w, [&w](const QString& path) {
    w.guarded("gallery_search_image", [&] { gallery_search_image(w, path); });
  });
  QObject::connect(grid, &ImageWidgetPictureButton::itemClickedPath, &w, [&w](const QString& path) {
    w.guarded("item_click_image", [&] {
      GalleryPage::of(w).panel_gallery.clear();
      if (auto* panel = GalleryPage::of(w).custom_frame.data()) item_click_image(w, *panel, picture_panel_actions(w), path);
    });
  });
  QObject::connect(grid, &ImageWidgetPictureButton::ReSearch, &w, [&w](int msg) {
    w.guarded("re_search_image", [&] { re_search_image(w, msg); });
  });
  auto* tree = new ImageTreeWidget(*page.seams, w.ui->TreeWidget_frame_picture, grid);
  page.image_tree_widget = tree;
  QObject::connect(tree, &ImageTreeWidget::del_finished, &w, [&w](const QString& folder) {
    w.guarded("del_picture", [&] { del_picture(w, folder); });
  });
  QObject::connect(tree, &ImageTreeWidget::scan_folder, &w, [&w](const QString& folder) {
    w.guarded("tree_scan_in_folder", [&] { tree_scan_in_folder(w, folder); });
  });
  QObject::connect(tree, &ImageTreeWidget::make_new_index, &w, [&w](const QString& category) {
    w.guarded("make_faiss_index_tree", [&] { make_faiss_index_tree(w, category); });
  });
  QObject::connect(tree, &ImageTreeWidget::show_tips_image, &w, [&w](int msg) {
    w.guarded("show_tip", [&] { show_tip(w, msg); });
  });
  QObject::connect(tree, &ImageTreeWidget::show_folder_info, &w, [&w](int is_picture, const QString& folder) {
    w.guarded("show_folder_info_to_frame", [&] {
      auto& p = GalleryPage::of(w);
      p.panel_gallery = is_picture ? folder : QString();
      if (auto* panel = p.custom_frame.data())
        show_folder_info_to_frame(w, *panel, folder_panel_actions(w), is_picture, folder);
    });
  });
}

void add_picture_from_setting(WindowContext& w) {
  auto& page = GalleryPage::of(w);
  if (!page.image_tree_widget || !w.setting) return;
  for (const std::string& key : w.setting->get_category_dict_keys()) {
    const QString folder = QString::fromStdString(key);
    if (folder == QStringLiteral(":") || folder == QStringLiteral("\\")) continue;
    page.image_tree_widget->add_folder_picture(folder);
  }
}

void open_main_body_window(WindowContext& w) {
  if (!w.search) {
    // An engine that failed to load will not come: say so, as the search does.
    if (const auto failed = search_session(w).failure_text()) error_message(w, *failed);
    else notice(w, QStringLiteral("提示"), QStringLiteral("模型加载中，请等待模型加载完成后再入库"));
    return;
  }
  auto& page = GalleryPage::of(w);
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  const QString chosen = page.dialogs->existing_directory(&w, QStringLiteral("选择文件夹"), desktop);
  if (chosen.isEmpty()) return;
  if (QDir(chosen).isRoot()) {
    notice(w, QStringLiteral("提示"), QStringLiteral("盘符识别困难，请选择文件夹"));
    return;
  }
  const QString folder = QString::fromStdString(resolve_path(chosen.toStdString()).string());
  if (overlaps_a_gallery(folder.toStdString(), known_galleries(w))) {
    notice(w, QStringLiteral("提示"), kAlreadyAGallery);
    return;
  }
  // The dialog's preview runs on a pool thread: it holds the engine for as long.
  SubjectDetectFn detect = [engine = w.search](const cv::Mat& img, const std::string& cid, bool sub_class) {
    return engine->main_body_detect(img, cid, sub_class);
  };
  const QStringList galleries = page.image_tree_widget ? page.image_tree_widget->folder_picture : QStringList();
  if (page.main_Body_Window) page.main_Body_Window->deleteLater();
  auto* dialog = new mainBodyWindow(std::move(detect), folder, galleries, page.dialogs);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  page.main_Body_Window = dialog;
  dialog->setWindowModality(Qt::ApplicationModal);
  QObject::connect(dialog, &mainBodyWindow::add_gallery_info, &w, [&w](const ordered_json& job) {
    w.guarded("get_main_body_info", [&] { add_folder_category(w, job); });
  });
  dialog->show();
}

}  // namespace

GalleryPage::GalleryPage(WindowContext& window) : QObject(&window), window_(window) {
  setObjectName(QStringLiteral("gallery_page"));
  dialogs = desktop_dialog_seams();
  show_in_file_manager = platform::show_in_file_manager;
}

GalleryPage::~GalleryPage() = default;

GalleryPage& GalleryPage::of(WindowContext& window) {
  if (auto* page = window.findChild<GalleryPage*>(QStringLiteral("gallery_page"), Qt::FindDirectChildrenOnly))
    return *page;
  return *new GalleryPage(window);
}

void GalleryPage::schedule_hide(int ms) {
  const int generation = hide_generation_;
  QTimer::singleShot(window_.delay(ms), this, [this, generation] {
    if (generation == hide_generation_) hide_progress_frame(window_);
  });
}

void GalleryPage::figures_changed(const QString& folder, const QString& progress_text) {
  if (!changed_folders_.contains(folder)) changed_folders_ << folder;
  if (!progress_text.isEmpty()) {
    progress_text_ = progress_text;
    progress_text_folder = folder;
  }
  if (figures_shown_soon_) return;
  figures_shown_soon_ = true;
  QTimer::singleShot(window_.delay(kFiguresShownEveryMs), this, [this] {
    window_.guarded("show_changed_figures", [this] { show_changed_figures(); });
  });
}

void GalleryPage::show_changed_figures() {
  figures_shown_soon_ = false;
  const QStringList folders = std::exchange(changed_folders_, {});
  WindowContext& w = window_;
  if (w.ui && w.ui->version && !progress_text_folder.isEmpty()) {
    // A long gallery name gives way in its middle; the counts always show.
    const QFontMetrics metrics(w.ui->version->font());
    const QString counts = progress_text_.section(QLatin1Char(' '), -2);
    const QString title = progress_text_.section(QLatin1Char(' '), 0, -3);
    const int room = w.ui->version->width() - metrics.horizontalAdvance(QLatin1Char(' ') + counts) - 8;
    const QString text = metrics.elidedText(title, Qt::ElideMiddle, std::max(room, 0)) + QLatin1Char(' ') + counts;
    if (w.ui->version->text() != text) w.ui->version->setText(text);
    w.ui->version->setToolTip(progress_text_);
    progress_text_shown = text;
    bar_folder = progress_text_folder;
  }
  for (const QString& folder : folders) {
    const std::string key = folder.toStdString();
    const bool searchable_known = w.gallery_info.is_object() && w.gallery_info.contains(key) &&
                                  w.gallery_info[key].is_object() &&
                                  w.gallery_info[key].value("indexed_image", ordered_json()).is_number_integer();
    if (!searchable_known) count_searchable(folder);
    if (custom_frame && panel_gallery == folder) update_folder_figures(w, *custom_frame, folder);
    // A status line that says the gallery is being scanned follows its figures.
    if (!w.ui || !w.ui->creditsLabel) continue;
    const QString shown = w.ui->creditsLabel->text();
    if (!shown.startsWith(folder + QStringLiteral(": ") + kScanningStatus) &&
        !shown.startsWith(folder + QStringLiteral(": ") + kUnfinishedStatus))
      continue;
    if (auto status = gallery_scan_status(w, folder))
      w.ui->creditsLabel->setText(*status + (shown.endsWith(kIncompleteSuffix) ? kIncompleteSuffix : QString()));
  }
}

void GalleryPage::count_searchable(const QString& folder) {
  if (!window_.sql || searchable_counted_.contains(folder)) return;
  searchable_counted_.insert(folder);
  QPointer<GalleryPage> back(this);
  counts_.start([sql = window_.sql, folder, back] {
    std::optional<int64_t> count;
    try {
      count = sql->count_category_data_feature_is_none(folder.toStdString());
    } catch (const std::exception& e) {
      app_log().error(std::string("count_searchable: ") + e.what());
    }
    if (!count) return;
    post_to(back, [folder, n = *count](GalleryPage* page) {
      WindowContext& w = page->window_;
      w.guarded("count_searchable", [&] {
        const std::string key = folder.toStdString();
        if (!w.gallery_info.is_object() || !w.gallery_info.contains(key) || !w.gallery_info[key].is_object()) return;
        ordered_json& entry = w.gallery_info[key];
        // A count the job reported meanwhile is the later one.
        if (entry.value("indexed_image", ordered_json()).is_number_integer()) return;
        entry["indexed_image"] = n;
        page->figures_changed(folder, QString());
      });
    });
  });
}

namespace {

bool same_gallery(const QString& a, const QString& b) {
  return !a.isEmpty() && !b.isEmpty() && gallery_key(a.toStdString()) == gallery_key(b.toStdString());
}

}  // namespace

void GalleryPage::show_on_bar(const QString& folder, const QString& text) {
  bar_folder = folder;
  if (!window_.ui || !window_.ui->version) return;
  window_.ui->version->setText(text);
  window_.ui->version->setToolTip(QString());
}

void GalleryPage::job_failed(const QString& folder) {
  job_over(folder);
  // The row's figures and its "暂停" are of a job that no longer runs.
  if (same_gallery(row_folder, folder)) {
    cancel_hides();
    hide_progress_frame(window_);
  }
}

void GalleryPage::job_paused(const QString& folder) {
  job_over(folder);
  // Said until another job's text takes the bar: no job's end takes it away.
  const QString title = QString::fromStdString(folder_title(folder.toStdString()));
  const QString said = QStringLiteral(" 扫描已暂停");
  QString text = title + said;
  if (window_.ui && window_.ui->version) {
    // A long gallery name gives way in its middle, as in the progress text.
    const QFontMetrics metrics(window_.ui->version->font());
    const int room = window_.ui->version->width() - metrics.horizontalAdvance(said) - 8;
    text = metrics.elidedText(title, Qt::ElideMiddle, std::max(room, 0)) + said;
  }
  show_on_bar(QString(), text);
  if (window_.ui && window_.ui->version)
    window_.ui->version->setToolTip(title + QStringLiteral(" 扫描已暂停，已识别的图片可以搜索"));
}

void GalleryPage::job_over(const QString& folder) {
  searchable_counted_.remove(folder);
  if (same_gallery(bar_folder, folder)) {
    // Whatever the job put there (its start, a status, its counts) goes with it.
    bar_folder.clear();
    if (window_.ui && window_.ui->version) {
      window_.ui->version->setText(QString());
      window_.ui->version->setToolTip(QString());
    }
  }
  if (!same_gallery(progress_text_folder, folder)) return;
  progress_text_folder.clear();
  progress_text_.clear();
  if (window_.ui && window_.ui->version && window_.ui->version->text() == progress_text_shown) {
    window_.ui->version->setText(QString());
    window_.ui->version->setToolTip(QString());
  }
  progress_text_shown.clear();
}

namespace {

// `record` is the gallery's record, read by the caller (null: read here).
GalleryScan scan_state(WindowContext& w, const QString& folder, const ordered_json* record) {
  FolderScanner* scanner = w.add_folder_category_threads;
  if (!scanner || !w.setting) return GalleryScan::None;
  const std::string key = folder.toStdString();
  // A job whose final report came has stored all it read: its process only ends.
  const ScanFolder* runner = scanner->add_folder_thread();
  if (scanner->currently_scanning() && runner && runner->started() && !runner->finish_delivered() &&
      !runner->stop_requested() && gallery_key(runner->folder) == gallery_key(key))
    return GalleryScan::Running;
  const bool left_off = record ? scan_left_off(*scanner, key, *record)
                               : scan_left_off(*scanner, key, w.setting->get_category_dict(key));
  return left_off ? GalleryScan::Unfinished : GalleryScan::None;
}

std::optional<QString> scan_status(WindowContext& w, const QString& folder, const ordered_json* record) {
  const GalleryScan state = scan_state(w, folder, record);
  if (state == GalleryScan::None) return std::nullopt;
  QString text = folder + QStringLiteral(": ") + (state == GalleryScan::Running ? kScanningStatus : kUnfinishedStatus);
  const std::string key = folder.toStdString();
  if (w.gallery_info.is_object() && w.gallery_info.contains(key) && w.gallery_info[key].is_object()) {
    const ordered_json& figures = w.gallery_info[key];
    const ordered_json stored = figures.value("inventory_image", ordered_json());
    const ordered_json total = figures.value("image_total", ordered_json());
    if (stored.is_number_integer() && total.is_number_integer())
      text += QStringLiteral(" %1/%2").arg(stored.get<long long>()).arg(total.get<long long>());
  }
  return text;
}

}  // namespace

GalleryScan gallery_scan_state(WindowContext& w, const QString& folder) { return scan_state(w, folder, nullptr); }

GalleryFactsFn gallery_scan_facts(WindowContext& w) {
  return [&w](const std::string& key) {
    GalleryScanFacts facts;
    if (w.add_folder_category_threads) facts.scan_cut_off = w.add_folder_category_threads->scan_unfinished(key);
    if (w.setting) {
      const std::string index_path = w.setting->get_category_index_path(key);
      facts.searchable = !index_path.empty() && QFileInfo::exists(QString::fromStdString(index_path));
    }
    return facts;
  };
}

std::optional<GalleryVerdict> gallery_verdict(WindowContext& w, const QString& folder) {
  if (!w.setting) return std::nullopt;
  const std::string key = gallery_key(folder.toStdString());
  const ordered_json record = w.setting->get_category_dict(key);
  if (!record.is_object() || record.empty()) return std::nullopt;
  return pixorant::gallery_verdict(record, gallery_scan_facts(w)(key), true);
}

std::optional<QString> gallery_scan_status(WindowContext& w, const QString& folder) {
  return scan_status(w, folder, nullptr);
}

std::optional<QString> incomplete_search_status(WindowContext& w, const QStringList& galleries) {
  if (!w.setting) return std::nullopt;
  // The records read once for all the galleries.
  const ordered_json records = w.setting->get_database_value("category_dict", ordered_json::object());
  QStringList parts;
  for (const QString& g : galleries) {
    const std::string key = gallery_key(g.toStdString());
    const ordered_json record = records.is_object() && records.contains(key) ? records.at(key) : ordered_json::object();
    if (auto status = scan_status(w, g, &record)) parts << *status;
  }
  if (parts.isEmpty()) return std::nullopt;
  return parts.join(QStringLiteral("；")) + kIncompleteSuffix;
}

void show_gallery_info(WindowContext& w, const ordered_json& progress_info, const QString& job_folder) {
  std::cout << "show_gallery_info " << json_dumps(progress_info) << std::endl;
  auto& page = GalleryPage::of(w);
  if (is_status_dict(progress_info)) {
    page.show_on_bar(job_folder, QString::fromStdString(progress_info.at("label_text").get<std::string>()));
    return;
  }
  if (!progress_info.is_object()) {
    page.show_on_bar(QString(), QString());
    return;
  }
  if (!job_folder.isEmpty()) page.row_folder = job_folder;
  if (w.ui && w.ui->progress_frame && w.ui->progress_frame->isHidden()) w.ui->progress_frame->show();
  // A running job owns the row: a hide asked for by an earlier job or stop is void.
  page.cancel_hides();
  merge_gallery_figures(w.gallery_info, progress_info);
  const auto view = progress_row_view(progress_info);
  if (view) updateContent(w, view->title, view->text, view->percent);
  const auto folder = progress_info.find("folder");
  // The bottom bar's text is short: it has 200 pixels on every page.
  const QString progress_text =
      view ? QStringLiteral("%1 %2 %3/%4")
                 .arg(view->title, kProgressWord)
                 .arg(progress_info.at("processed_items").get<long long>())
                 .arg(progress_info.at("processed_total_items").get<long long>())
           : QString();
  // The text of a status dict or of the job's start goes at once; the job's own
  // progress text follows its counts.
  if (w.ui && w.ui->version && w.ui->version->text() != page.progress_text_shown) w.ui->version->setText(QString());
  if (folder != progress_info.end() && folder->is_string())
    page.figures_changed(QString::fromStdString(folder->get<std::string>()), progress_text);
}

void updateContent(WindowContext& w, const QString& title, const QString& text, int progress) {
  auto& page = GalleryPage::of(w);
  if (page.title_label1) page.title_label1->setText(title);
  if (page.time_label2) page.time_label2->setText(text);
  if (page.progressBar && progress >= 0 && progress <= 100) {
    // QProgressBar repaints at once on a new value, and under the window's shadow
    // effect a repaint renders the whole window: a burst of reports would hold the
    // event loop for as many paints. With updates off the bar paints once, with the
    // next pass's other changes.
    page.progressBar->setUpdatesEnabled(false);
    page.progressBar->setValue(progress);
    page.progressBar->setUpdatesEnabled(true);
  }
  if (progress == 100) page.schedule_hide(kHideAfterCompleteMs);
}

void hide_progress_frame(WindowContext& w) {
  if (w.ui && w.ui->progress_frame) w.ui->progress_frame->hide();
}

void pause_scan_job(WindowContext& w) {
  // Said first: a job waiting behind it starts at once and writes its own text.
  const QString folder = running_scan_folder(w);
  const ScanFolder* runner = w.add_folder_category_threads ? w.add_folder_category_threads->add_folder_thread() : nullptr;
  if (!folder.isEmpty() && runner && !runner->stop_requested()) GalleryPage::of(w).job_paused(folder);
  if (w.add_folder_category_threads) w.add_folder_category_threads->stop_running_job();
  GalleryPage::of(w).schedule_hide(kHideAfterStopMs);
}

void scan_one_folder(WindowContext& w, const QString& folder) {
  if (w.add_folder_category_threads) w.add_folder_category_threads->scan_one_folder(folder.toStdString());
}

void get_faiss_index(WindowContext& w, const QString& category) {
  if (w.index_process) w.index_process->start_or_queue_folder(category.toStdString());
}

void add_folder_category(WindowContext& w, const ordered_json& recognition_param) {
  auto& page = GalleryPage::of(w);
  if (page.image_tree_widget)
    std::cout << "folder_picture " << page.image_tree_widget->folder_picture.join(", ").toStdString() << std::endl;
  const auto it = recognition_param.find("folder");
  const std::string folder = it != recognition_param.end() && it->is_string() ? it->get<std::string>() : "";
  if (folder.empty()) {
    notice(w, QStringLiteral("提示"), QStringLiteral("文件夹为空"));
    return;
  }
  // A second "in" job would give the gallery's record a new index id and orphan its index.
  const std::filesystem::path resolved = resolve_path(folder);
  for (const auto& g : known_galleries(w))
    if (resolve_path(g) == resolved) {
      notice(w, QStringLiteral("提示"), kAlreadyAGallery);
      return;
    }
  if (ImageTreeWidget* tree = page.image_tree_widget.data()) {
    tree->add_folder_picture(QString::fromStdString(folder));
    // The page shows the new gallery, as a click on it does: the grid and the panel
    // of the gallery shown before are no part of its scan.
    if (QTreeWidgetItem* item = tree->find_item(QString::fromStdString(resolved.string()))) {
      tree->setCurrentItem(item);
      tree->treeItemClicked(item, 0);
    }
  }
  if (w.add_folder_category_threads) w.add_folder_category_threads->add_folder_to_library(recognition_param);
  // Searchable from the range menu from now on, whatever its scan does.
  w.functions.init_combobox_search(w);
}

void del_picture(WindowContext& w, const QString& folder) {
  w.functions.init_combobox_search(w);
  const std::string key = folder.toStdString();
  // A queued "in" job would store the record again.
  if (w.add_folder_category_threads) w.add_folder_category_threads->drop_gallery(key);
  if (w.index_process) w.index_process->drop_gallery(key);
  const bool record_gone = !w.setting || w.setting->get_category_dict(key).empty();
  const auto rows = w.sql ? w.sql->count_category_data(key) : std::optional<int64_t>();
  if (record_gone && rows && *rows == 0) {
    // The detail area may show the gallery, a folder or a picture of it, with buttons
    // that would act on it (a rescan would bring it back): it is emptied.
    clear_detail_area(gallery_detail_labels(w), GalleryPage::of(w).custom_frame.data());
    GalleryPage::of(w).panel_gallery.clear();
    notice(w, QStringLiteral("提示"), QStringLiteral("删除成功"));
    return;
  }
  w.messages().show(&w, MessageSink::Kind::Critical, QStringLiteral("错误"), QStringLiteral("删除失败"));
  if (auto* tree = GalleryPage::of(w).image_tree_widget.data()) tree->add_folder_picture(folder);
}

QStringList galleries_to_count(const std::vector<std::string>& keys, const ordered_json& gallery_info) {
  QStringList out;
  for (const std::string& key : keys) {
    if (key == ":" || key == "\\") continue;
    ordered_json inventory;
    if (gallery_info.is_object() && gallery_info.contains(key) && gallery_info[key].is_object())
      inventory = gallery_info[key].value("inventory_image", ordered_json());
    if (inventory.is_null() || inventory == 0 || inventory == "") out << QString::fromStdString(key);
  }
  return out;
}

bool update_gallery_folder_info(WindowContext& w, const QString& folder, const ordered_json& figures) {
  if (folder == QStringLiteral("\\") || !QFileInfo::exists(folder) || !figures.is_object() || !w.setting) return false;
  const std::string key = folder.toStdString();
  // The store refuses a gallery without a record: then the map takes nothing either.
  if (w.setting->get_category_dict(key).empty()) return false;
  ordered_json report = figures;
  const ordered_json old = w.gallery_info.is_object() && w.gallery_info.contains(key) ? w.gallery_info[key]
                                                                                      : ordered_json::object();
  report["main_body"] = old.is_object() ? old.value("main_body", ordered_json("")) : ordered_json("");
  std::cout << "update_gallery_folder_info " << json_dumps(ordered_json{{key, report}}) << std::endl;
  if (!w.setting->save_category_dict_gallery_info(key, report)) return false;
  if (!w.gallery_info.is_object()) w.gallery_info = ordered_json::object();
  w.gallery_info[key] = std::move(report);
  refresh_gallery_views(w, folder);
  return true;
}

void refresh_gallery_views(WindowContext& w, const QString& folder) {
  auto& page = GalleryPage::of(w);
  if (page.custom_frame && !folder.isEmpty() && page.panel_gallery == folder)
    show_folder_info_to_frame(w, *page.custom_frame, folder_panel_actions(w), 1, folder);
  // The start-up's index check named the gallery; its index may be there now.
  if (!w.ui || !w.ui->creditsLabel || !w.setting) return;
  if (!w.ui->creditsLabel->text().startsWith(folder + QStringLiteral(": "))) return;
  const std::string index_path = w.setting->get_category_index_path(folder.toStdString());
  if (!index_path.empty() && QFileInfo::exists(QString::fromStdString(index_path)))
    w.ui->creditsLabel->setText(QString::fromStdString(Settings::CREDITS_LABEL));
}

QStringList resume_unfinished_scans(WindowContext& w) {
  QStringList resumed;
  if (!w.setting || !w.add_folder_category_threads) return resumed;
  for (const std::string& key : w.setting->get_category_dict_keys()) {
    if (!scan_left_off(*w.add_folder_category_threads, key, w.setting->get_category_dict(key))) continue;
    // A folder out of reach (a drive not mounted) waits for the user's own rescan.
    if (!QFileInfo::exists(QString::fromStdString(key))) continue;
    // A scan that ended before its end (the window closed, a pause, a crash): the
    // rescan reads what is not stored yet and builds the index.
    (w.logger ? *w.logger : app_log()).info("The scan of " + key + " did not finish; it goes on.");
    w.add_folder_category_threads->scan_one_folder(key);
    resumed << QString::fromStdString(key);
  }
  return resumed;
}

void end_gallery_page(WindowContext& w) {
  auto* page = w.findChild<GalleryPage*>(QStringLiteral("gallery_page"), Qt::FindDirectChildrenOnly);
  if (!page) return;
  // The tree holds the grid, so it goes first; each waits for its own loaders.
  delete page->image_tree_widget.data();
  delete page->image_widget_picture.data();
}

void install_gallery_page(AppFunctions& f) {
  f.init_gallery_info = [](WindowContext& w) {
    if (w.setting) w.gallery_info = w.setting->get_gallery_info();
  };
  f.init_bottom_progress_frame = init_bottom_progress_frame;
  f.init_add_category_process = init_add_category_process;
  f.stop_threads = stop_threads;
  f.init_image_tree_widget = init_image_tree_widget;
  f.add_picture_from_setting = add_picture_from_setting;
  f.open_main_body_window = open_main_body_window;
  // Gallery counts: the start-up count and counts on request.
  install_gallery_counts(f);
  // The start-up also takes up the imports that did not finish.
  f.multi_thread_init_gallery_info = [](WindowContext& w) {
    const QStringList resumed = resume_unfinished_scans(w);
    // A count running beside a resumed scan could report after the scan's end.
    multi_thread_init_gallery_info(w, resumed);
  };
  f.update_all_pictures = update_all_pictures;
}

}  // namespace pixorant
