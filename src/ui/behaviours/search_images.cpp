#include "ui/behaviours/search_images.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QMetaObject>
#include <QPixmap>
#include <QSplashScreen>
#include <QStackedWidget>

#include <algorithm>
#include <exception>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/logger.h"
#include "core/settings.h"
#include "core/time_uuid.h"
#include "core/utils.h"
#include "imaging/image_read_context.h"
#include "pipeline/image_feature_detector.h"
#include "pipeline/vector_identity.h"
#include "search/gallery_kinds.h"
#include "search/gallery_vectors.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "search/index_files.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/picture_details.h"
#include "ui/behaviours/picture_window_seams.h"
#include "ui/behaviours/window_context.h"
#include "ui/forms/main_form.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/widgets/results_grid.h"

Q_DECLARE_METATYPE(std::shared_ptr<pixorant::Search>)

namespace pixorant {

namespace {

const QString kAllFolders = QStringLiteral("全部文件夹");
const QString kWholePicture = QStringLiteral("无主体(整体识别)");
const QString kIncompleteNote = QStringLiteral("(搜索结果不完整，图库扫描完成后请重新搜索)");
const QString kNoFaceText = QStringLiteral("未检测到人脸");
// A search of what no scan has made searchable yet, while the scan runs.
const QString kScanRunningText = QStringLiteral("添加文件夹进行图像识别未完成，请完成后再搜索");

PictureRecords to_records(const RList& hits) {
  PictureRecords out;
  out.reserve(static_cast<qsizetype>(hits.size()));
  for (const SearchHit& hit : hits)
    out << QVariantMap{{QStringLiteral("path"), QString::fromStdString(hit.path)},
                       {QStringLiteral("score"), hit.score},
                       {QStringLiteral("main_body"), 0}};
  return out;
}

class GridFace : public ResultsGrid {
 public:
  explicit GridFace(ImageWidgetPictureButton* grid) : grid_(grid) {}
  int results_is_init() const override { return grid_ ? grid_->is_init : 0; }
  void init_table(const PictureRecords& list) override {
    if (grid_) grid_->init_table(list);
  }
  void update_table(const PictureRecords& list) override {
    if (grid_) grid_->update_table(list);
  }

 private:
  QPointer<ImageWidgetPictureButton> grid_;
};

// The grid's first fill builds its bars; later ones go back to page 1.
void fill_grid(WindowContext& w, const PictureRecords& list) {
  if (!w.image_show_right) return;
  if (w.image_show_right->results_is_init()) w.image_show_right->update_table(list);
  else w.image_show_right->init_table(list);
}

void show_box(WindowContext& w, MessageSink::Kind kind, const QString& title, const QString& text) {
  w.messages().show(&w, kind, title, text);
}

void default_splash(SearchSession& session, bool show) {
  // Made once and then only shown and hidden: loading and scaling its picture for
  // every search held the window's thread.
  auto* splash = static_cast<QSplashScreen*>(session.own_splash.get());
  if (!show) {
    if (splash) splash->hide();
    return;
  }
  if (!splash) {
    auto made = std::make_unique<QSplashScreen>();
    made->setPixmap(
        QPixmap(QStringLiteral(":/images/images/images/search.png")).scaled(QSize(200, 200), Qt::KeepAspectRatio));
    splash = made.get();
    session.own_splash = std::move(made);
  }
  splash->show();
}

void set_splash(SearchSession& session, bool show) {
  if (session.seams.splash) session.seams.splash(session.window, show);
  else default_splash(session, show);
}

void init_image_show(WindowContext& w) {
  SearchSession& s = search_session(w);
  if (s.grid) return;  // built once
  std::cout << "开始" << std::endl;
  w.search_image_list.clear();
  WindowPictureSeams::Hooks hooks;
  hooks.empty_search_results = [&w] {
    search_session(w).drop_crops();
    w.search_image_list.clear();
  };
  s.picture_seams = std::make_unique<WindowPictureSeams>(w, std::move(hooks));
  auto* grid = new ImageWidgetPictureButton(*s.picture_seams, w.sql, w.ui->search_result_show_frame,
                                            w.ui->datetime_show_frame, w.ui->frame_page_show_frame, 170, true);
  s.grid = grid;
  s.grid_face = std::make_unique<GridFace>(grid);
  w.image_show_right = s.grid_face.get();
  // Result details: a clicked tile fills the details column (custom_frame_2).
  init_result_details(w, *grid);
  QObject::connect(grid, &ImageWidgetPictureButton::gallerySearchPath, &w, [&w](const QString& path) {
    w.guarded("gallery_search_image", [&] { w.functions.search_images(w, {path}, 0); });
  });
  QObject::connect(grid, &ImageWidgetPictureButton::ReSearch, &w, [&w](int) {
    w.guarded("re_search_image", [&] {
      std::cout << "re_search_image" << std::endl;
      w.functions.search_images(w, {}, 0);
    });
  });
  auto* list = new ImageWidgetShowLeft(*s.picture_seams, w.sql, w.ui->image_search_srt_frame);
  s.query_list = list;
  w.image_show_left = list;
  // The window's own handler shows the clicked crop's list.
  QObject::connect(list, &ImageWidgetShowLeft::itemClickedPath, &w, [&w, list](const QString& path) {
    w.guarded("get_current_label_path", [&] {
      if (const PictureRecords* results = w.search_image_list.find(path)) {
        fill_grid(w, *results);
        if (list->imageList) list->imageList->set_marked_path(path);
      }
    });
  });
}

// Reads every gallery's index file once; an unreadable one is named on the status
// label (the all-galleries index only in the log).
void check_indexes(WindowContext& w, SearchEngine& engine, const QStringList& folders) {
  for (const QString& folder : folders) {
    const bool all = folder == kAllFolders;
    const std::string index_path = all ? w.setting->get_category_index_path()
                                       : w.setting->get_category_index_path(folder.toStdString());
    if (index_path.empty()) continue;
    const auto [ok, message] = engine.check_index(index_path);
    if (ok || all) continue;
    const QString text = folder + QStringLiteral(": ") + QString::fromStdString(message);
    const bool missing = message == kIndexMissingMessage;
    // On the window's thread, which knows the scans: a gallery whose scan runs or did
    // not finish is said to be scanned, not to lack its index.
    QMetaObject::invokeMethod(
        &w,
        [&w, folder, text, missing] {
          w.guarded("check_indexes", [&] {
            const auto scanning = missing ? gallery_scan_status(w, folder) : std::nullopt;
            if (w.ui && w.ui->creditsLabel) w.ui->creditsLabel->setText(scanning.value_or(text));
          });
        },
        Qt::QueuedConnection);
  }
}

std::shared_ptr<Search> init_load_index(WindowContext& w, const SearchSeams& seams) {
  // Pool thread: the window is disabled, so folder_list, the settings and the
  // session's engine hold still.
  const QStringList folders = w.folder_list;
  std::cout << "folder_list " << folders.join(QStringLiteral(" ")).toStdString() << std::endl;
  // What the galleries' vectors are compared with, read here so that the window's
  // thread only ever looks it up.
  read_model_digests();
  const SearchSession* state = w.search_state.load();
  std::shared_ptr<SearchEngine> engine = state ? state->engine : nullptr;
  if (engine) {
    // The engine already built stays; only the index checks run.
    check_indexes(w, *engine, folders);
    return nullptr;
  }
  std::string error;
  w.logger->info("self.search is None");
  w.logger->info("init_search_setting search初始化开始...");
  try {
    engine = seams.make_engine ? seams.make_engine(w, &error) : make_window_engine(w.sql, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!engine && error.empty()) error = "unknown error";
  // Queued before the task's finished signal, so the engine is there before the
  // window takes input.
  QMetaObject::invokeMethod(
      &w,
      [&w, engine, error] {
        SearchSession& s = search_session(w);
        if (engine) {
          if (!s.engine) s.engine = engine;
        } else {
          s.load_error = QString::fromStdString(error);
          w.logger->error("init_search_setting: " + error);
          s.show_load_error();
        }
      },
      Qt::QueuedConnection);
  if (!engine) return nullptr;
  check_indexes(w, *engine, folders);
  return engine->search();
}

// A gallery whose vectors came from other models, or whose unfinished scan left
// nothing searchable, is not scored: searched alone it is refused, and a search of all
// galleries leaves it out and says so. False when refused.
bool refuse_stale_vectors(WindowContext& w, const QString& range, QueryPlan& plan) {
  const ordered_json records = w.setting->get_database_value("category_dict", ordered_json::object());
  const auto verdict = stale_vectors_verdict(
      records, range == kAllFolders ? std::nullopt : std::optional<std::string>(range.toStdString()), true,
      gallery_scan_facts(w));
  if (!verdict) {
    w.logger->warning("the installed models are not read yet; the galleries' vectors are not checked");
    return true;
  }
  if (verdict->refusal) {
    QString text = QString::fromStdString(*verdict->refusal);
    // A scan that runs now is not to be started again: the user waits for it.
    if (text == QString::fromUtf8(kGalleryScanUnfinishedMessage) && gallery_scan_state(w, range) == GalleryScan::Running)
      text = kScanRunningText;
    show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), text);
  }
  plan.left_out = verdict->left_out;
  plan.left_out_text = verdict->text;
  return !verdict->refusal;
}

// Face vectors and the others never compare: a face gallery is searched as faces,
// a face search of another gallery is refused, and a search of all galleries drops
// the galleries of the other kind (see gallery_kinds.h). False when refused.
bool fit_gallery_kinds(WindowContext& w, const QString& range, QueryPlan& plan) {
  const ordered_json records = w.setting->get_database_value("category_dict", ordered_json::object());
  const GalleryKindsVerdict verdict = gallery_kinds_verdict(
      records, range == kAllFolders ? std::nullopt : std::optional<std::string>(range.toStdString()),
      plan.cid == kFaceCid, plan.left_out);
  if (verdict.refusal) {
    show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), QString::fromStdString(*verdict.refusal));
    return false;
  }
  if (verdict.as_faces) {
    // As the category "人脸" plans it.
    plan.detect = true;
    plan.sub_class = true;
    plan.cid = kFaceCid;
    plan.detect_cid = kFaceCid;
  }
  plan.other_kind = verdict.other_kind;
  if (verdict.note) plan.kind_note = QString::fromStdString(*verdict.note);
  return true;
}

// Fixes the run's range, subject and index, or says why none can start.
std::optional<QueryPlan> plan_search(WindowContext& w, SearchSession& s) {
  if (!s.engine) {
    if (const auto failed = s.failure_text()) show_box(w, MessageSink::Kind::Critical, QStringLiteral("错误"), *failed);
    else show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"),
                  QStringLiteral("模型加载中，请等待模型加载完成后再搜索"));
    return std::nullopt;
  }
  const QString range = w.setting_subject->get_value(QStringLiteral("selected_search_folder")).toString();
  std::cout << "selected_search_folder " << range.toStdString() << std::endl;
  if (range.isEmpty()) {
    show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), QStringLiteral("请选择搜索范围"));
    return std::nullopt;
  }
  QueryPlan plan;
  if (w.setting_subject->get_value(QStringLiteral("switch_state_no")).toBool()) {
    const QString label = w.setting_subject->get_value(QStringLiteral("main_body_select_value")).toString();
    if (label.isEmpty()) {
      show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), QStringLiteral("请选择搜索主体"));
      return std::nullopt;
    }
    const auto code = Settings::main_body_code(label.toStdString());
    plan.sub_class = label != QStringLiteral("服装");
    if (label == kWholePicture) {
      plan.detect = false;  // whole-picture recognition
    } else {
      plan.detect = true;
      if (code && *code && !(*code)->empty()) {
        plan.cid = **code;
        plan.detect_cid = **code;
      } else {
        plan.sub_class = false;  // every subject
      }
    }
    std::cout << "main_body_select_value, cid, sub_class " << label.toStdString() << " " << plan.cid << " "
              << plan.sub_class << std::endl;
  }
  std::string read_error;
  plan.index_path = range == kAllFolders ? w.setting->get_category_index_path(std::nullopt, &read_error)
                                         : w.setting->get_category_index_path(range.toStdString(), &read_error);
  std::cout << "index_path " << plan.index_path << std::endl;
  if (!read_error.empty()) {
    // A record that cannot be read is damage, not a gallery still being scanned.
    show_box(w, MessageSink::Kind::Critical, QStringLiteral("错误"), QString::fromStdString("查询失败: " + read_error));
    return std::nullopt;
  }
  // Before the index file is looked for: a gallery whose scan stopped is said to be unfinished.
  if (!refuse_stale_vectors(w, range, plan)) return std::nullopt;
  if (plan.index_path.empty() || !QFileInfo::exists(QString::fromStdString(plan.index_path))) {
    show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), kScanRunningText);
    return std::nullopt;
  }
  if (!fit_gallery_kinds(w, range, plan)) return std::nullopt;
  plan.temp_folder = w.setting_change_value->get_value(QStringLiteral("temp_folder")).toString();
  return plan;
}

// The file names of `paths`, separated by "、".
QString file_names(const QStringList& paths) {
  QStringList names;
  for (const QString& path : paths) names << QFileInfo(path).fileName();
  return names.join(QStringLiteral("、"));
}

// Deletes the crop files of a run that nobody shows.
void remove_files(const QStringList& files) {
  for (const QString& file : files) QFile::remove(file);
}

// Whether a run under `plan` drops the hits of `gallery`.
bool left_out_of(const QueryPlan& plan, const std::string& gallery) {
  const auto in = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), gallery) != list.end();
  };
  return in(plan.left_out) || in(plan.other_kind);
}

// The galleries a run of `range` searches: the one, or every gallery but those left out.
QStringList searched_galleries(WindowContext& w, const QString& range, const QueryPlan& plan) {
  if (range != kAllFolders) return {range};
  QStringList out;
  for (const QString& g : w.folder_list)
    if (g != kAllFolders && !left_out_of(plan, g.toStdString())) out << g;
  return out;
}

void apply_outcome(WindowContext& w, SearchSession& s, int run, const RunOutcome& out, int position,
                   const std::optional<QString>& incomplete) {
  if (run != s.generation->load()) {
    // A later request replaced this run: its crops are nobody's.
    remove_files(out.crops);
    return;
  }
  s.running = false;
  for (const QString& line : out.picture_errors) w.logger->error(line.toStdString());
  for (const QString& crop : out.crops)
    if (!s.owned_crops.contains(crop)) s.owned_crops << crop;
  for (const auto& entry : out.entries) w.search_image_list.insert(entry.first, entry.second);
  s.picture_first = out.picture_first;
  if (out.abort_message) {
    show_box(w, MessageSink::Kind::Warning, QStringLiteral("警告"), *out.abort_message);
  } else {
    // The details of a picture of the results before are no part of these.
    clear_result_details(w);
    show_search_results(w, position);
    // Results of a gallery still being scanned say so under the grid for as long as
    // they are shown.
    if (s.grid) s.grid->set_standing_note(incomplete ? kIncompleteNote : QString());
  }
  QStringList status;
  if (!out.abort_message && !out.faceless.isEmpty()) {
    // Said once for the run: alone, or naming the pictures among others that had a face.
    if (out.faceless.size() == out.picture_first.size())
      show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), kNoFaceText);
    else
      status << kNoFaceText + QStringLiteral(": ") + file_names(out.faceless);
  }
  if (out.left_out) status << *out.left_out;
  if (incomplete && !out.abort_message) status << *incomplete;
  if (!status.isEmpty()) w.post_status(status.join(QStringLiteral("；")));
  // After the display, so that the crops it replaced are the ones that go.
  s.drop_unused_crops();
  set_splash(s, false);
}

void search_images(WindowContext& w, const QStringList& files, int position) {
  SearchSession& s = search_session(w);
  const std::optional<QueryPlan> plan = plan_search(w, s);
  if (!plan) return;
  set_splash(s, true);
  w.search_image_list.clear();
  if (!files.isEmpty()) w.all_files = files;
  const QString range = w.setting_subject->get_value(QStringLiteral("selected_search_folder")).toString();
  // Fixed as the run starts: what the index holds now is what it searches.
  const std::optional<QString> incomplete = incomplete_search_status(w, searched_galleries(w, range, *plan));
  const int run = ++*s.generation;
  s.running = true;
  std::shared_ptr<SearchEngine> engine = s.engine;
  const QStringList to_search = w.all_files;
  // The run owns or shares all it uses: the session may go while it is inside the
  // engine, and then the run ends on its own.
  QPointer<SearchSession> guard(&s);
  std::shared_ptr<std::atomic<int>> generation = s.generation;
  s.pool.start([guard, engine, to_search, plan = *plan, run, position, generation, incomplete] {
    RunOutcome out = run_queries(*engine, to_search, plan, [generation, run] { return generation->load() != run; });
    if (generation->load() != run) {
      // Replaced, or the session has gone: nobody shows these crops.
      remove_files(out.crops);
      return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, run, out = std::move(out), position, incomplete] {
          if (!guard) {
            remove_files(out.crops);  // the session went meanwhile
            return;
          }
          guard->window.guarded("search_images",
                                [&] { apply_outcome(guard->window, *guard, run, out, position, incomplete); });
        },
        Qt::QueuedConnection);
  });
}

// The files the user picks for a search; none when the dialog was cancelled.
QStringList ask_pictures(WindowContext& w, const SearchSeams& seams) {
  QString start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
  const QString filter = QStringLiteral("图片文件 (%1);").arg(QString::fromStdString(Settings::ALLOWED_IMAGE_FORMATS));
  const QString caption = QStringLiteral("Select Files");
  if (seams.ask_files) return seams.ask_files(&w, caption, start, filter);
  return QFileDialog::getOpenFileNames(&w, caption, start, filter);
}

// `hits` without those of the galleries the run leaves out.
RList kept_hits(RList hits, const QueryPlan& plan) {
  return without_galleries(without_galleries(std::move(hits), plan.left_out), plan.other_kind);
}

}  // namespace

RunOutcome run_queries(SearchEngine& engine, const QStringList& files, const QueryPlan& plan,
                       const std::function<bool()>& cancelled) {
  RunOutcome out;
  if (!plan.left_out_text.empty()) out.left_out = QString::fromStdString(plan.left_out_text);
  if (plan.kind_note) out.left_out = out.left_out ? *out.left_out + QStringLiteral("；") + *plan.kind_note : *plan.kind_note;
  for (const QString& path : files) {
    if (cancelled()) {
      out.cancelled = true;
      return out;
    }
    try {
      // A picture is read as a scan reads it (a whole picture for the feature input,
      // one with subjects for their detector, its small subjects again larger), so
      // that its stored vectors and the query's come from the same pixels.
      const PictureNeed need = plan.detect ? subject_picture_need(plan.detect_cid, Settings::ZHUBAO_DETECT)
                                           : PictureNeed::FeatureInput;
      ImageReadContext reader(path.toStdString(), need);
      if (!reader.enter()) throw std::runtime_error(reader.error());
      const cv::Mat& picture = reader.image();
      // Read for the subjects, a large JPEG is read once more for its whole-picture
      // search: as a scan reads a picture for its whole-picture entry.
      ImageReadContext whole_reader(path.toStdString(), PictureNeed::FeatureInput);
      if (reader.feature_input_read_differs() && !whole_reader.enter()) throw std::runtime_error(whole_reader.error());
      const cv::Mat& whole_picture = reader.feature_input_read_differs() ? whole_reader.image() : picture;
      std::vector<cv::Mat> crops;
      std::vector<RList> hits_of_crops;
      if (plan.detect) {
        QueryCrops found = engine.main_body_detect(picture, plan.detect_cid, plan.sub_class);
        if (!found.ok) throw std::runtime_error(found.error);
        crops = std::move(found.cropped_images);
        if (need == PictureNeed::Detection && found.coord && !crops.empty()) {
          if (auto sharper = sharper_crops(path.toStdString(), reader.file_size(), picture, *found.coord, reader.stamp()))
            crops = std::move(*sharper);
        }
      }
      const qsizetype first_entry = out.entries.size();
      for (const cv::Mat& crop : crops) {
        if (cancelled()) {
          out.cancelled = true;
          return out;
        }
        const QString crop_path = plan.temp_folder + QStringLiteral("/") + QString::fromStdString(uuid1_hex()) +
                                  QStringLiteral(".jpg");
        cv::Mat bgr;
        cv::cvtColor(crop, bgr, cv::COLOR_RGB2BGR);
        if (!cv::imwrite(crop_path.toStdString(), bgr))
          throw std::runtime_error("the crop file " + crop_path.toStdString() + " could not be written");
        out.crops << crop_path;
        SearchResult found = engine.pic_search_pic(plan.index_path, crop, plan.cid);
        if (!found.ok) {
          out.abort_message = QString::fromStdString(found.message);
          return out;
        }
        if (&crop == &crops.front()) out.picture_first << crop_path;
        RList kept = kept_hits(std::move(found.hits), plan);
        out.entries.append({crop_path, to_records(kept)});
        hits_of_crops.push_back(std::move(kept));
      }
      // A gallery scanned with subjects holds every picture whole too: the query's
      // copies join each subject's list, in its score order, even where the detector
      // cut the copy and the stored picture differently (a subject on one, none on
      // the other).
      if (!crops.empty() && keeps_whole_picture_entry(plan.cid)) {
        SearchResult found = engine.pic_search_pic(plan.index_path, whole_picture, plan.cid);
        if (!found.ok) {
          out.abort_message = QString::fromStdString(found.message);
          return out;
        }
        const RList whole = kept_hits(std::move(found.hits), plan);
        for (size_t k = 0; k < hits_of_crops.size(); ++k)
          out.entries[first_entry + static_cast<qsizetype>(k)].second =
              to_records(copies_first(whole, hits_of_crops[k], kCopyScore));
      }
      if (crops.empty() && !keeps_whole_picture_entry(plan.cid)) {
        // A face search of a picture without a face: a whole picture is no face, and
        // its vector would list unrelated pictures. It is shown with no hit.
        out.faceless << path;
        out.picture_first << path;
        out.entries.append({path, PictureRecords{}});
        continue;
      }
      if (crops.empty()) {
        SearchResult found = engine.pic_search_pic(plan.index_path, whole_picture, plan.cid);
        if (!found.ok) {
          out.abort_message = QString::fromStdString(found.message);
          return out;
        }
        out.picture_first << path;
        out.entries.append({path, to_records(kept_hits(std::move(found.hits), plan))});
      }
    } catch (const std::exception& e) {
      out.picture_errors << QStringLiteral("图片异常: ") + QString::fromUtf8(e.what());
    }
  }
  return out;
}

SearchSession::SearchSession(WindowContext& w) : QObject(&w), window(w) {
  setObjectName(QStringLiteral("search_session"));
  w.installEventFilter(this);
  w.search_state.store(this);
}

SearchSession::~SearchSession() {
  ++*generation;  // a running search stops at its next crop
  window.search_state.store(nullptr);
  drop_crops();
  if (window.image_show_right == grid_face.get()) window.image_show_right = nullptr;
  if (window.image_show_left == query_list.data()) window.image_show_left = nullptr;
  delete grid.data();
  delete query_list.data();
}

void SearchSession::drop_crops(const QStringList& keep) {
  QStringList still;
  for (const QString& crop : owned_crops) {
    if (keep.contains(crop)) still << crop;
    else QFile::remove(crop);
  }
  owned_crops = still;
}

void SearchSession::drop_unused_crops() {
  QStringList shown = window.all_files + window.search_image_list.keys();
  if (query_list && query_list->image_info_list)
    for (const QVariantMap& record : *query_list->image_info_list)
      shown << record.value(QStringLiteral("path")).toString();
  drop_crops(shown);
}

void SearchSession::database_failed(const QString& text) {
  database_error = text;
  show_load_error();
}

std::optional<QString> SearchSession::failure_text() const {
  if (database_error) return database_error;
  if (load_error) return QStringLiteral("模型加载失败: ") + *load_error;
  return std::nullopt;
}

void SearchSession::show_load_error() {
  const std::optional<QString> text = failure_text();
  if (!text || load_error_shown || !window.isEnabled()) return;
  load_error_shown = true;
  show_box(window, MessageSink::Kind::Critical, QStringLiteral("错误"), *text);
}

bool SearchSession::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window && event->type() == QEvent::EnabledChange && failure_text() && !load_error_shown)
    QMetaObject::invokeMethod(this, [this] { show_load_error(); }, Qt::QueuedConnection);
  return QObject::eventFilter(watched, event);
}

SearchSession& search_session(WindowContext& w) {
  if (SearchSession* s = w.search_state.load()) return *s;
  return *new SearchSession(w);
}

namespace {

// The entry the grid shows first: the first subject of the query picture at
// `position` (negative counts from the end). Without the pictures' first entries (a
// list filled by someone else) the position counts the entries.
QString shown_key(WindowContext& w, const QStringList& keys, int position) {
  QStringList firsts;
  if (const SearchSession* s = w.search_state.load())
    for (const QString& key : s->picture_first)
      if (keys.contains(key)) firsts << key;
  const QStringList& from = firsts.isEmpty() ? keys : firsts;
  const qsizetype n = from.size();
  qsizetype at = position < 0 ? n + position : position;
  return from[std::clamp<qsizetype>(at, 0, n - 1)];
}

}  // namespace

bool show_search_results(WindowContext& w, int position) {
  const QStringList keys = w.search_image_list.keys();
  if (keys.isEmpty()) {
    show_box(w, MessageSink::Kind::Information, QStringLiteral("提示"), QStringLiteral("搜索结果异常"));
    return false;
  }
  // The views are made at the latest by the first display.
  if (!w.image_show_right && w.sql) w.functions.init_image_show(w);
  const QString shown = shown_key(w, keys, position);
  fill_grid(w, *w.search_image_list.find(shown));
  if (w.image_show_left) {
    PictureRecords crops;
    for (const QString& key : keys) crops << QVariantMap{{QStringLiteral("path"), key}};
    w.image_show_left->init_table(crops);
    if (w.image_show_left->imageList) w.image_show_left->imageList->set_marked_path(shown);
  }
  w.btn_search_show = 0;
  if (w.ui) w.ui->stackedWidget->setCurrentWidget(w.ui->show);
  return true;
}

void install_search_functions(AppFunctions& f, SearchSeams seams) {
  f.init_image_show = time_function("init_image_show", init_image_show);
  f.init_load_index = [seams](WindowContext& w) { return init_load_index(w, seams); };
  f.search_images = [seams](WindowContext& w, const QStringList& files, int position) {
    search_session(w).seams = seams;
    search_images(w, files, position);
  };
  f.add_images_search = [seams](WindowContext& w) {
    const QStringList files = ask_pictures(w, seams);
    if (files.isEmpty()) return;
    w.search_image_list.clear();
    w.functions.search_images(w, files, 0);
  };
  f.add_images_search_from_show = [seams](WindowContext& w) {
    const QStringList files = ask_pictures(w, seams);
    if (!files.isEmpty()) w.functions.search_images(w, files, -1);
  };
}

void image_show(WindowContext& w) { show_search_results(w, -1); }

void end_search_session(WindowContext& w) { delete w.search_state.load(); }

}  // namespace pixorant
