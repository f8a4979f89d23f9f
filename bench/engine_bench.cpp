// The engine's benchmark: scans a folder of pictures (or N pictures it makes) with
// the real scan job, through the program's own executable as the scan process, and
// measures the scan's pace, the job's peak memory, the same pictures read and
// embedded by bare loops on every processor (ratio scan/limit), a rescan of the
// unchanged gallery beside a library of 10,000 and 100,000 other vectors (what of
// it grows with the library), the time of one query against indexes of 10,000 and
// 100,000 vectors, and how often a changed copy of a picture finds that picture
// (first, and among the first ten) for each change a copy goes through, with the
// margin between the true picture's score and the best wrong one.
//
//   pixorant_bench [--pictures N | --folder DIR] [--recall-pictures M] [--work DIR] [--keep]
//                  [--subjects] [--quick]
//
// --subjects scans with subject recognition (all subjects) instead of whole pictures
// and measures the copies twice: searched whole (the subject switch off) and by
// subject, as the window searches them (the first subject's list, the whole picture
// when the detector finds none), with the copies whose detection differs from their
// picture's (a subject on one, none on the other) counted apart. --quick leaves out
// the bare loops, the rescans and the query times.

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/settings.h"
#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "imaging/model_inputs.h"
#include "imaging/image_read_context.h"
#include "jobs/scan_sizing.h"
#include "models/feature_extract.h"
#include "pipeline/image_feature_detector.h"
#include "jobs/child_roles.h"
#include "jobs/folder_scanner.h"
#include "jobs/job_process_setup.h"
#include "search/detector_query_features.h"
#include "search/faiss_retrieval.h"
#include "search/index_files.h"
#include "search/search.h"
#include "search/search_settings.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "bare_limit.h"
#include "picture_changes.h"
#include "synthetic_pictures.h"

using namespace pixorant;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::fixed;

namespace {

struct Args {
  int pictures = 400;
  std::string folder;
  int recall_pictures = 200;
  std::string work;
  bool keep = false;
  bool subjects = false;
  bool quick = false;
  std::string install = PIXORANT_BENCH_INSTALL_DIR;
};

bool parse_int(const char* text, int& out) {
  const std::string s(text);
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return false;
  out = v;
  return true;
}

bool parse_args(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    const bool has_value = i + 1 < argc;
    if (k == "--pictures" && has_value) {
      if (!parse_int(argv[++i], a.pictures) || a.pictures < 1) return false;
    } else if (k == "--folder" && has_value) {
      a.folder = argv[++i];
    } else if (k == "--recall-pictures" && has_value) {
      if (!parse_int(argv[++i], a.recall_pictures)) return false;
    } else if (k == "--work" && has_value) {
      a.work = argv[++i];
    } else if (k == "--install" && has_value) {
      a.install = argv[++i];
    } else if (k == "--keep") {
      a.keep = true;
    } else if (k == "--subjects") {
      a.subjects = true;
    } else if (k == "--quick") {
      a.quick = true;
    } else {
      return false;
    }
  }
  return true;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<float> random_unit(std::mt19937& gen) {
  std::normal_distribution<float> d;
  std::vector<float> v(512);
  double n = 0;
  for (auto& x : v) {
    x = d(gen);
    n += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

// Makes N pictures of camera-like sizes in the common formats.
void make_pictures(const fs::path& dir, int n) {
  static const char* kEndings[] = {".jpg", ".jpg", ".png", ".jpg", ".webp", ".bmp"};
  fs::create_directories(dir / "more");
  for (int i = 0; i < n; ++i) {
    const fs::path sub = i % 4 == 3 ? dir / "more" : dir;
    const int w = 640 + (i % 3) * 160, h = 480 + (i % 2) * 120;
    synthetic::write(sub / ("bench" + std::to_string(i) + kEndings[i % 6]),
                     synthetic::picture(static_cast<unsigned>(i + 1), w, h));
  }
}

// Whether the detector cut a subject: its crop of the whole picture (what it gives
// when it finds nothing) is none.
bool cut_subject(const QueryCrops& crops, const cv::Mat& picture) {
  for (const cv::Mat& crop : crops.cropped_images)
    if (crop.size() != picture.size()) return true;
  return false;
}

bool has_subject(Search& search, const cv::Mat& picture) {
  const QueryCrops crops = search.main_body_detect(picture, kAllSubjectsCid, false);
  return crops.ok && cut_subject(crops, picture);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s [--pictures N | --folder DIR] [--recall-pictures M] [--work DIR] [--install DIR] [--keep]"
                 " [--subjects] [--quick]\n",
                 argv[0]);
    return 2;
  }
  const fs::path install = fs::absolute(args.install);
  if (!fs::exists(install / "Lumivane")) {
    std::fprintf(stderr, "no program in %s: build first (scripts/build)\n", install.c_str());
    return 2;
  }
  const fs::path work = args.work.empty()
                            ? fs::temp_directory_path() / ("pixorant-bench-" + std::to_string(::getpid()))
                            : fs::absolute(args.work);
  fs::remove_all(work);
  fs::create_directories(work);
  // Everything the run writes stays under the work folder.
  setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QCoreApplication app(argc, argv);
  Settings::init_process();
  Logger::set_default_log_file((work / "mylog.log").string());
  Logger logger((work / "mylog.log").string(), false, true);
  Settings::set_key_file(install / "keys.ini");
  set_child_program((install / "Lumivane").string());

  const fs::path data = work / "data";
  fs::create_directories(data / "data_index_folder");
  fs::create_directories(data / "thumbnail_folder");
  const fs::path ini = work / "Setting.ini";
  std::ofstream(ini) << "[General]\nall_data_folder=" << data.string()
                     << "\nthumbnail_folder=" << (data / "thumbnail_folder").string()
                     << "\ndata_index_folder=" << (data / "data_index_folder").string()
                     << "\ntemp_folder=" << (data / "temp_folder").string() << "\n";
  SettingsManager& store = SettingsManager::instance(QString::fromStdString(ini.string()));
  if (!store.initialized()) {
    std::fprintf(stderr, "settings: %s\n", store.init_error().c_str());
    return 1;
  }
  install_settings_thumbnail_folder();

  fs::path gallery_dir;
  if (!args.folder.empty()) {
    gallery_dir = fs::absolute(args.folder);
  } else {
    gallery_dir = work / "gallery";
    say("making " + std::to_string(args.pictures) + " pictures in " + gallery_dir.string());
    make_pictures(gallery_dir, args.pictures);
  }
  const std::string gallery = gallery_key(gallery_dir.string());

  // ---- the scan ----
  JobParam job = ordered_json::parse(R"js({"cid": "100", "main_body_name": "无主体(整体识别)", "sub_class": true,
                                         "main_body": false, "color": false, "scan_or_in": "in"})js");
  job["folder"] = gallery;
  if (args.subjects) {
    job["cid"] = kAllSubjectsCid;
    job["main_body_name"] = "所有主体(行业)";
    job["sub_class"] = false;
    job["main_body"] = true;
  }
  // Runs the job once more on the gallery; the seconds it took, or -1 after a failure.
  ordered_json final_report;
  const auto run_scan = [&](const JobParam& j) -> double {
    FolderScanner scanner(ini.string());
    std::string scan_error;
    bool ended = false;
    QObject::connect(&scanner, &FolderScanner::add_folder_finish, [&](const ordered_json& r) {
      final_report = r;
      ended = true;
    });
    QObject::connect(&scanner, &FolderScanner::folder_scan_error_msg, [&](const QString& m) {
      scan_error = m.toStdString();
      ended = true;
    });
    const auto start = Clock::now();
    scanner.add_folder_to_library(j);
    while (!ended) QTest::qWait(20);
    if (!scan_error.empty()) {
      std::fprintf(stderr, "the scan failed: %s\n", scan_error.c_str());
      return -1;
    }
    return seconds_since(start);
  };
  say("scanning " + gallery);
  const double scan_seconds = run_scan(job);
  if (scan_seconds < 0) return 1;
  const int64_t scanned = final_report.value("image_total", int64_t{0});
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const double peak_mib = static_cast<double>(children.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB

  auto pool = std::make_shared<ConnPool>((data / "data_index_folder" / "img.db").string(), 2);
  std::string error;
  auto sql = SQLiteSQLAL::create(pool, &error);
  if (!sql) {
    std::fprintf(stderr, "database: %s\n", error.c_str());
    return 1;
  }
  // The stored readable pictures and their ids.
  std::vector<std::pair<int64_t, std::string>> stored;
  {
    auto q = sql->conn_pool().query(
        "SELECT id, path FROM feature_table WHERE category = ? AND image_info IS NULL ORDER BY path", {gallery});
    for (const auto& r : q.res)
      if (auto id = db_int(r[0]))
        if (auto path = db_text(r[1])) stored.emplace_back(*id, *path);
  }
  if (stored.empty()) {
    std::fprintf(stderr, "no picture was stored\n");
    return 1;
  }

  const int processors = logical_processor_count();
  struct BareRun {
    bench::BareDecode decode;
    double read_pace = 0, both_pace = 0;
  };
  std::vector<BareRun> bare = {{bench::BareDecode::Full}, {bench::BareDecode::Reduced}};
  std::vector<bench::ModelWay> ways;
  bench::ModelWay best_way;
  size_t limit = 0;
  double limit_rate = 0;
  std::vector<std::pair<int, double>> rescan_seconds;
  std::vector<std::pair<int, double>> query_ms;
  if (!args.quick) {
    // ---- the limit: the same pictures read and embedded by bare loops ----
    // Bare decoding on a thread per processor (OpenCV's imread and an area resize to the
    // model input, then the same with libjpeg-turbo's reduced decoding), the feature
    // model alone in each net configuration (1 net x P threads, P/2 x 2, P x 1), and
    // each decoding pipelined with the model in the fastest one: the scan is measured
    // against the fastest of the two pipelines.
    std::vector<std::string> readable;
    for (const auto& [id, path] : stored) readable.push_back(path);
    {
      std::vector<cv::Mat> inputs;
      for (BareRun& run : bare) {
        double seconds = 0;
        cv::setNumThreads(1);  // one thread a picture, as the readers of the pipelines run
        std::vector<cv::Mat> got = bench::read_all(readable, run.decode, processors, seconds);
        run.read_pace = got.size() / seconds;
        if (inputs.empty()) inputs = std::move(got);
      }
      const double free_gb = free_memory_gb();
      for (const auto& [nets, threads] : std::vector<std::pair<int, int>>{
               {1, processors}, {std::max(1, processors / 2), 2}, {processors, 1}}) {
        bench::ModelWay w;
        w.nets = nets;
        w.threads = threads;
        w.batch = scan_batch_size(free_gb, nets, true);
        ways.push_back(w);
      }
      const std::string model_file = (install / Settings::instance().Feature_Model()).string();
      for (bench::ModelWay& w : ways) {
        auto model = FeatureExtract::create(model_file, false, kFeatureInputSize, w.nets, &error);
        if (!model) {
          std::fprintf(stderr, "feature model: %s\n", error.c_str());
          return 1;
        }
        model->warm_up();
        w.pace = bench::model_pace(*model, w, inputs);
        if (w.pace > best_way.pace) best_way = w;
      }
      auto model = FeatureExtract::create(model_file, false, kFeatureInputSize, best_way.nets, &error);
      if (!model) {
        std::fprintf(stderr, "feature model: %s\n", error.c_str());
        return 1;
      }
      for (BareRun& run : bare) run.both_pace = bench::pipelined_pace(*model, best_way, readable, run.decode, processors);
    }
    limit = bare[0].both_pace >= bare[1].both_pace ? 0 : 1;
    limit_rate = bare[limit].both_pace;

    // ---- a rescan of the unchanged gallery beside a library ----
    // The index of all galleries gets entries of other galleries (ids no row has), so
    // that what a rescan pays for the size of the library shows.
    {
      const std::string all_path = category_index_path(std::nullopt);
      std::mt19937 lib_gen(777);
      int64_t next_id = int64_t{1} << 50;
      int held = 0;
      for (int library : {10000, 100000}) {
        auto loaded = read_index_file(all_path, 512);
        if (!loaded.ok()) {
          std::fprintf(stderr, "index of all galleries: %s\n", loaded.message.c_str());
          return 1;
        }
        std::vector<int64_t> ids;
        std::vector<std::vector<float>> vectors;
        for (; held < library; ++held) {
          ids.push_back(next_id++);
          vectors.push_back(random_unit(lib_gen));
        }
        if (!make_index_ip(*loaded.index, ids, vectors, &error) || !write_index_file(*loaded.index, all_path, &error)) {
          std::fprintf(stderr, "index of all galleries: %s\n", error.c_str());
          return 1;
        }
        JobParam rescan = job;
        rescan["scan_or_in"] = "scan";
        // The quickest of three: the growth is small beside the noise of a busy machine.
        double best = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
          const double seconds = run_scan(rescan);
          if (seconds < 0) return 1;
          if (best < 0 || seconds < best) best = seconds;
        }
        rescan_seconds.emplace_back(library, best);
      }
    }

    // ---- query time on synthetic indexes ----
    std::mt19937 gen(12345);
    for (int n : {10000, 100000}) {
      IndexPtr index = new_index(512);
      std::vector<int64_t> ids;
      std::vector<std::vector<float>> vectors;
      ids.reserve(n);
      vectors.reserve(n);
      // Entries under the stored pictures' ids, so that every hit names a picture.
      for (int i = 0; i < n; ++i) {
        ids.push_back(stored[static_cast<size_t>(i) % stored.size()].first);
        vectors.push_back(random_unit(gen));
      }
      if (!make_index_ip(*index, ids, vectors, &error)) {
        std::fprintf(stderr, "index: %s\n", error.c_str());
        return 1;
      }
      vectors.clear();
      const std::string path = (data / ("synthetic-" + std::to_string(n) + ".index")).string();
      if (!write_index_file(*index, path, &error)) {
        std::fprintf(stderr, "index: %s\n", error.c_str());
        return 1;
      }
      index.reset();
      FaissRetrieval retrieval(*sql, [] { return ordered_json::parse(R"({"TOP_K": 120, "PERCENT": 30})"); });
      const auto query = std::vector<std::vector<float>>{random_unit(gen)};
      retrieval.retrieve(path, query);  // the first query reads the file
      const int queries = n >= 100000 ? 50 : 200;
      const auto t = Clock::now();
      for (int q = 0; q < queries; ++q) {
        const auto v = std::vector<std::vector<float>>{random_unit(gen)};
        const RetrieveResult r = retrieval.retrieve(path, v);
        if (!r.ok) {
          std::fprintf(stderr, "retrieve: %s\n", r.message.c_str());
          return 1;
        }
      }
      query_ms.emplace_back(n, seconds_since(t) * 1000.0 / queries);
      fs::remove(path);
    }
  }

  // ---- recall of changed copies ----
  ImageFeatureDetector::Options models;
  models.model_dir = install;
  auto features = DetectorQueryFeatures::create(&error, models);
  if (!features) {
    std::fprintf(stderr, "models: %s\n", error.c_str());
    return 1;
  }
  // Every stored picture is scored (TOP_K the whole gallery, no minimum), so that the
  // true picture's score and the best wrong one are known for every query.
  const std::string choices = R"({"TOP_K": )" + std::to_string(stored.size() + 1) + R"(, "PERCENT": -101})";
  Search search(*sql, std::move(features), [choices] { return ordered_json::parse(choices); });
  const std::string index_path = store.get_category_index_path(gallery);
  bench::RecallTable table, subject_table, flip_table;
  double wrong_max = -1;
  std::vector<double> copy_scores, wrong_scores;
  int asked = 0;
  const size_t step = std::max<size_t>(1, stored.size() / std::max(1, args.recall_pictures));
  for (size_t i = 0; i < stored.size() && asked < args.recall_pictures; i += step) {
    const std::string& picture = stored[i].second;
    cv::Mat original;
    {
      ImageReadContext reader(picture);
      if (!reader.enter()) continue;
      original = reader.image().clone();
    }
    // The changes take 3 channels.
    if (original.channels() == 1) cv::cvtColor(original, original, cv::COLOR_GRAY2RGB);
    if (original.channels() == 4) cv::cvtColor(original, original, cv::COLOR_RGBA2RGB);
    ++asked;
    // The hits come highest score first.
    const auto outcome = [&picture](const RList& hits) {
      bench::QueryOutcome q;
      bool wrong_seen = false;
      for (size_t k = 0; k < hits.size(); ++k) {
        if (hits[k].path == picture) {
          if (q.rank < 0) q.rank = static_cast<int>(k), q.true_score = hits[k].score;
        } else if (!wrong_seen) {
          wrong_seen = true;
          q.best_wrong = hits[k].score;
        }
      }
      return q;
    };
    const bool picture_has_subject = args.subjects && has_subject(search, original);
    for (bench::Change c : bench::all_changes()) {
      const cv::Mat copy = bench::changed(original, c);
      const SearchResult r = search.pic_search_pic(index_path, copy, false, false, job["cid"].get<std::string>());
      if (!r.ok) continue;
      const bench::QueryOutcome whole_q = outcome(r.hits);
      table.add(c, whole_q);
      if (whole_q.best_wrong > wrong_max) wrong_max = whole_q.best_wrong;
      copy_scores.push_back(whole_q.true_score);
      wrong_scores.push_back(whole_q.best_wrong);
      if (!args.subjects) continue;
      // By subject, as the window searches: the first subject's list, or the whole
      // picture when the detector cuts none.
      QueryCrops crops = search.main_body_detect(copy, kAllSubjectsCid, false);
      if (!crops.ok) continue;
      const bool copy_has_subject = cut_subject(crops, copy);
      SearchResult by_subject =
          crops.cropped_images.empty()
              ? r
              : search.pic_search_pic(index_path, crops.cropped_images.front(), false, false, kAllSubjectsCid);
      if (!by_subject.ok) continue;
      if (!crops.cropped_images.empty()) by_subject.hits = copies_first(r.hits, by_subject.hits, kCopyScore);
      const bench::QueryOutcome q = outcome(by_subject.hits);
      subject_table.add(c, q);
      if (copy_has_subject != picture_has_subject) flip_table.add(c, q);
    }
  }

  sql.reset();
  pool.reset();
  if (!args.keep) fs::remove_all(work);

  say("");
  say("scan: " + std::to_string(scanned) + " pictures in " + fixed(scan_seconds, 2) + " s: " +
      fixed(scanned / scan_seconds, 1) + " pictures/s");
  say("peak memory of the scan job: " + fixed(peak_mib, 1) + " MiB");
  if (!args.quick) {
    {
      std::string line = "bare loops, " + std::to_string(processors) + " processors: feature model alone";
      for (const bench::ModelWay& w : ways)
        line += (&w == &ways.front() ? " " : ", ") + bench::way_name(w) + " " + fixed(w.pace, 1);
      say(line + " pictures/s (fastest: " + bench::way_name(best_way) + ", batches of " +
          std::to_string(best_way.batch) + ")");
    }
    for (const BareRun& run : bare)
      say(std::string("bare loops, ") + bench::decode_name(run.decode) + ": decode " + fixed(run.read_pace, 1) +
          " pictures/s, pipelined with the model " + fixed(run.both_pace, 1) + " pictures/s");
    say("ratio scan/limit: " + fixed(scanned / scan_seconds / limit_rate, 3) + " (against " +
        bench::decode_name(bare[limit].decode) + " with the model, " + fixed(limit_rate, 1) + " pictures/s; peak memory " +
        fixed(peak_mib, 1) + " MiB)");
  }
  for (const auto& [library, seconds] : rescan_seconds)
    say("rescan of the unchanged gallery beside " + std::to_string(library) + " vectors: " + fixed(seconds, 2) + " s");
  if (rescan_seconds.size() == 2)
    say("rescan: grows with the library by " +
        fixed((rescan_seconds[1].second - rescan_seconds[0].second) * 1e9 /
                  (rescan_seconds[1].first - rescan_seconds[0].first),
              1) +
        " ms per 1,000,000 vectors");
  for (const auto& [n, ms] : query_ms)
    say("query, index of " + std::to_string(n) + " vectors: " + fixed(ms, 3) + " ms/query");
  say("recall of changed copies (" + std::to_string(asked) + " pictures; scores in percent, wrong: the best other picture):");
  for (const auto& l : table.lines()) say(l);
  say(table.separation_line());
  {
    std::sort(copy_scores.begin(), copy_scores.end());
    const auto above = copy_scores.end() - std::lower_bound(copy_scores.begin(), copy_scores.end(), kCopyScore);
    say("whole-picture search: best other picture at most " + fixed(wrong_max, 1) + "; copies scoring " +
        fixed(kCopyScore, 1) + " or more (the copy score): " + std::to_string(above) + " of " +
        std::to_string(copy_scores.size()));
    const double percent = kDefaultSearchPercent;
    const auto kept = copy_scores.end() - std::lower_bound(copy_scores.begin(), copy_scores.end(), percent);
    const auto left_out = std::count_if(wrong_scores.begin(), wrong_scores.end(), [&](double w) { return w < percent; });
    say("at the default minimum score " + fixed(percent, 0) + ": copies kept " +
        fixed(double(kept) / std::max<size_t>(1, copy_scores.size()), 3) + ", best other pictures left out " +
        fixed(double(left_out) / std::max<size_t>(1, wrong_scores.size()), 3));
  }
  if (args.subjects) {
    say("the same copies by subject (the first subject's list):");
    for (const auto& l : subject_table.lines()) say(l);
    say(subject_table.separation_line());
    say("of them, the copies whose detection differs from their picture's (a subject on one, none on the other):");
    for (const auto& l : flip_table.lines()) say(l);
  }
  return 0;
}
