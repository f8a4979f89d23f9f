// The engine's benchmark: scans a folder of pictures (or N pictures it makes) with
// the real scan job, through the program's own executable as the scan process, and
// measures the scan's pace, the job's peak memory, the same pictures read and
// embedded by bare loops on every processor (ratio scan/limit), a rescan of the
// unchanged gallery beside a library of 10,000 and 100,000 other vectors (what of
// it grows with the library), the time of one query against indexes of 10,000 and
// 100,000 vectors, and how often a changed copy of a picture finds that picture
// (first, and among the first ten) for each change a copy goes through, with the
// margin between the true picture's score and the best wrong one. With --subjects it
// also scans copies of the gallery with and without subject recognition side by
// side; with --pictures above 400 it first scans a gallery of 400 such pictures, so
// that the pace of one large gallery shows beside that of a small one.
//
//   pixorant_bench [--pictures N | --folder DIR] [--recall-pictures M] [--subjects] [--work DIR] [--keep]
//                  [--subject-gallery] [--face-gallery] [--scan-only] [--adds-beside-scan [--before-install DIR]]
//
// --face-gallery scans the gallery as a face gallery ("人脸"): with --scan-only, the
// pace of a face gallery's scan (with --install, of another build's program and models).
//
// --scan-only stops after the scans and prints their lines alone (pace, the subject
// side by side, peak memory): quick repeated measurements of the scan job.
//
// --adds-beside-scan adds a 10-picture gallery seven times into the empty library,
// scans the gallery (with its thumbnails, as the window scans it), adds seven more
// beside it and stops: what an add pays for the size of a scanned library. With
// --before-install each add runs once with either program, in turn (the same
// library, the same load), and the thumbnail folder's listing is timed alone.
//
// --subject-gallery scans the gallery itself with subject recognition (all subjects)
// and measures the copies twice: searched whole (the subject switch off) and by
// subject, as the window searches them (the first subject's list, with the copies
// of the whole query first; the whole picture when the detector finds none), with
// the copies whose detection differs from their picture's counted apart.

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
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
#include "jobs/job_program.h"
#include "search/detector_query_features.h"
#include "search/faiss_retrieval.h"
#include "search/index_files.h"
#include "search/search.h"
#include "search/search_settings.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "bare_limit.h"
#include "picture_changes.h"
#include "random_vectors.h"
#include "synthetic_pictures.h"

using namespace pixorant;
using pixorant::test::random_unit;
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
  // Only the scans (and the side-by-side subject scans): their figures, nothing else.
  bool scan_only = false;
  bool subject_gallery = false;
  bool face_gallery = false;
  bool adds_beside_scan = false;
  std::string before_install;
  std::string install = PIXORANT_BENCH_INSTALL_DIR;
};

// The gallery whose pace a large generated gallery is set beside.
constexpr int kSmallGallery = 400;
// The limit is a pace: this many of the stored pictures measure it.
constexpr size_t kMostLimitPictures = 2000;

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
    } else if (k == "--scan-only") {
      a.scan_only = true;
    } else if (k == "--subjects") {
      a.subjects = true;
    } else if (k == "--subject-gallery") {
      a.subject_gallery = true;
    } else if (k == "--face-gallery") {
      a.face_gallery = true;
    } else if (k == "--adds-beside-scan") {
      a.adds_beside_scan = true;
    } else if (k == "--before-install" && has_value) {
      a.before_install = argv[++i];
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

// Makes N pictures of camera-like sizes in the common formats.
// Made on every processor: 20,000 pictures take minutes on one.
void make_pictures(const fs::path& dir, int n) {
  static const char* kEndings[] = {".jpg", ".jpg", ".png", ".jpg", ".webp", ".bmp"};
  fs::create_directories(dir / "more");
  std::atomic<int> next{0};
  const auto make = [&] {
    for (int i; (i = next++) < n;) {
      const fs::path sub = i % 4 == 3 ? dir / "more" : dir;
      const int w = 640 + (i % 3) * 160, h = 480 + (i % 2) * 120;
      synthetic::write(sub / ("bench" + std::to_string(i) + kEndings[i % 6]),
                       synthetic::picture(static_cast<unsigned>(i + 1), w, h));
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(make);
  make();
  for (auto& t : threads) t.join();
}

// A copy of the gallery's pictures under `to`, as hard links where the file system
// allows (no picture is read twice from disk for it): another gallery of the same pictures.
bool copy_gallery(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else if (it->is_regular_file()) {
      fs::create_directories(target.parent_path(), ec);
      fs::create_hard_link(it->path(), target, ec);
      if (ec) fs::copy_file(it->path(), target, ec);
    }
    if (ec) return false;
  }
  return !ec;
}

// Rows of another gallery under the library's ids, with their vectors already in the
// index of all galleries (as an index build leaves them): the rescans then find a
// library of pictures, not orphaned entries to delete.
bool add_library_rows(SQLiteSQLAL& sql, const std::vector<int64_t>& ids, std::string* error) {
  const std::string folder = "/pixorant-bench-library";
  const ExecuteResult r = sql.conn_pool().transaction([&](Transaction& tx) {
    for (const int64_t id : ids) {
      PictureRecord row;
      row.id = id;
      row.file_name = std::to_string(id) + ".jpg";
      row.path = folder + "/" + row.file_name;
      row.folder = folder;
      const ExecuteResult added = sql.add_data(tx, row);
      if (!added.ok()) return added;
    }
    return ExecuteResult{1, {}};
  });
  if (!r.ok() && error) *error = r.error_msg;
  return r.ok();
}

// The middle of the values (the lower middle for an even count).
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

// The best any scan could do on these processors: both the measured pipeline and
// the processors' time of decoding plus embedding each picture, shared without loss
// (a pipeline whose threads outnumber the processors measures less than that).
double limit_of(double decode_pace, double model_pace, double pipelined_pace) {
  if (decode_pace <= 0 || model_pace <= 0) return pipelined_pace;
  return std::max(pipelined_pace, 1.0 / (1.0 / decode_pace + 1.0 / model_pace));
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

// Writes the index over all galleries whole, as a build writes it (stamped, with the
// changes beside it that later builds keep).
bool write_all_galleries_index(const faiss::IndexIDMap& index, const std::string& path, std::string* error) {
  auto write = prepare_index_write(index, path, {}, true, error);
  return write && commit_index_write(*write, error);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s [--pictures N | --folder DIR] [--recall-pictures M] [--subjects] [--work DIR] [--install DIR] "
                 "[--keep] [--subject-gallery] [--face-gallery] [--scan-only] [--adds-beside-scan [--before-install DIR]]\n",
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
  // Jobs start as the window starts them: from the job program of the window's engine.
  set_child_program(
      job_program(install, "Lumivane", program_engine_identity(install / "Lumivane").value_or("")).string());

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
  // The window opens the picture database as it starts, which makes its tables: the
  // scans it starts find them made, and so do the scans here.
  {
    std::string error;
    if (!SQLiteSQLAL::create(std::make_shared<ConnPool>((data / "data_index_folder" / "img.db").string(), 1), &error)) {
      std::fprintf(stderr, "database: %s\n", error.c_str());
      return 1;
    }
  }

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
  if (args.subject_gallery) {
    job["cid"] = kAllSubjectsCid;
    job["main_body_name"] = "所有主体(行业)";
    job["sub_class"] = false;
    job["main_body"] = true;
  }
  if (args.face_gallery) {
    job["cid"] = kFaceCid;
    job["main_body_name"] = "人脸";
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
  // 10-picture galleries added with each program in turn (this build's, and with
  // --before-install the other's): their seconds by program, in the order run.
  struct Installation {
    std::string name;
    std::string job_program;
  };
  std::vector<Installation> installations;
  const auto job_program_of = [](const fs::path& dir) {
    return job_program(dir, "Lumivane", program_engine_identity(dir / "Lumivane").value_or("")).string();
  };
  if (args.adds_beside_scan) {
    installations.push_back({"after", job_program_of(install)});
    if (!args.before_install.empty()) {
      const fs::path before = fs::absolute(args.before_install);
      if (!fs::exists(before / "Lumivane")) {
        std::fprintf(stderr, "no program in %s\n", before.c_str());
        return 2;
      }
      installations.insert(installations.begin(), {"before", job_program_of(before)});
    }
  }
  // Each program's adds at a time, beside either library: the quickest and the middle.
  constexpr int kAddRounds = 7;
  int adds_made = 0;
  const auto add_rounds = [&](std::vector<std::vector<double>>& seconds) -> bool {
    seconds.assign(installations.size(), {});
    for (int round = 0; round < kAddRounds; ++round)
      for (size_t k = 0; k < installations.size(); ++k) {
        // The order turns each round: neither program always comes first.
        const size_t i = round % 2 == 0 ? k : installations.size() - 1 - k;
        const fs::path small = work / ("add-" + std::to_string(adds_made++));
        make_pictures(small, 10);
        JobParam add = job;
        add["folder"] = gallery_key(small.string());
        set_child_program(installations[i].job_program);
        const double s = run_scan(add);
        if (s < 0) return false;
        seconds[i].push_back(s);
      }
    set_child_program(installations.back().job_program);
    return true;
  };
  std::vector<std::vector<double>> adds_beside_none, adds_beside_gallery;
  if (args.adds_beside_scan) {
    say("adding 10-picture galleries into the empty library");
    if (!add_rounds(adds_beside_none)) return 1;
  }
  // A gallery of 400 pictures made the same way, scanned first: the pace per
  // picture must not fall as one gallery grows.
  double small_pace = 0;
  if (args.folder.empty() && args.pictures > kSmallGallery) {
    const fs::path small_dir = work / "small-gallery";
    make_pictures(small_dir, kSmallGallery);
    JobParam small = job;
    small["folder"] = gallery_key(small_dir.string());
    say("scanning " + small_dir.string());
    const double seconds = run_scan(small);
    if (seconds < 0) return 1;
    small_pace = final_report.value("image_total", int64_t{0}) / seconds;
  }
  say("scanning " + gallery);
  const double scan_seconds = run_scan(job);
  if (scan_seconds < 0) return 1;
  const int64_t scanned = final_report.value("image_total", int64_t{0});
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const double peak_mib = static_cast<double>(children.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB

  // ---- with and without subject recognition, side by side on copies ----
  struct SubjectRun {
    double whole = 0, subjects = 0, peak_mib = 0;
    int64_t pictures = 0;
  };
  std::optional<SubjectRun> subject_run;
  if (args.subjects) {
    SubjectRun r;
    for (const bool with_subjects : {false, true}) {
      const fs::path copy = work / (with_subjects ? "copy-subjects" : "copy-whole");
      if (!copy_gallery(gallery_dir, copy)) {
        std::fprintf(stderr, "cannot copy the gallery to %s\n", copy.c_str());
        return 1;
      }
      JobParam j = job;
      j["folder"] = gallery_key(copy.string());
      if (with_subjects) {
        j["main_body"] = true;
        j["cid"] = kAllSubjectsCid;
        j["main_body_name"] = "全部主体";
      }
      say(std::string("scanning ") + copy.string() + (with_subjects ? " with subject recognition" : ""));
      const double seconds = run_scan(j);
      if (seconds < 0) return 1;
      (with_subjects ? r.subjects : r.whole) = seconds;
      r.pictures = final_report.value("image_total", int64_t{0});
    }
    ::getrusage(RUSAGE_CHILDREN, &children);
    r.peak_mib = static_cast<double>(children.ru_maxrss) / 1024.0;
    subject_run = r;
  }
  const auto say_scans = [&] {
    say("");
    say("scan: " + std::to_string(scanned) + " pictures in " + fixed(scan_seconds, 2) + " s: " +
        fixed(scanned / scan_seconds, 1) + " pictures/s");
    if (small_pace > 0)
      say("one gallery of " + std::to_string(scanned) + " pictures: " + fixed(scanned / scan_seconds, 1) +
          " pictures/s beside " + fixed(small_pace, 1) + " pictures/s for " + std::to_string(kSmallGallery) +
          " (ratio " + fixed(scanned / scan_seconds / small_pace, 3) + ")");
    if (subject_run)
      say("copies of " + std::to_string(subject_run->pictures) + " pictures: without subject recognition " +
          fixed(subject_run->whole, 2) + " s, with it " + fixed(subject_run->subjects, 2) + " s (ratio " +
          fixed(subject_run->subjects / subject_run->whole, 2) + "; peak memory of the jobs so far " +
          fixed(subject_run->peak_mib, 1) + " MiB)");
    say("peak memory of the scan job: " + fixed(peak_mib, 1) + " MiB");
  };
  if (args.adds_beside_scan) {
    say("adding 10-picture galleries beside the scanned gallery");
    if (!add_rounds(adds_beside_gallery)) return 1;
    // What a job's start listed to find temporaries: the thumbnail folder (twice a
    // job before they had a folder of their own), and what it lists now.
    const fs::path thumbs = data / "thumbnail_folder";
    const auto listing = [](const fs::path& folder, size_t& entries) {
      const auto t = Clock::now();
      entries = 0;
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++entries;
      return seconds_since(t);
    };
    std::vector<double> whole, temporaries;
    size_t thumbnails = 0, temporary_entries = 0;
    for (int i = 0; i < 3; ++i) {
      whole.push_back(listing(thumbs, thumbnails));
      temporaries.push_back(listing(thumbnail_temporaries_location(thumbs), temporary_entries));
    }
    if (!args.keep) fs::remove_all(work);
    say_scans();
    const auto seconds_text = [](const std::vector<double>& v) {
      std::string t;
      for (const double x : v) t += (t.empty() ? "" : ", ") + fixed(x, 3);
      return t + " s";
    };
    for (size_t i = 0; i < installations.size(); ++i) {
      const auto quickest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
      const double none = quickest(adds_beside_none[i]), beside = quickest(adds_beside_gallery[i]);
      const double none_mid = median_of(adds_beside_none[i]), beside_mid = median_of(adds_beside_gallery[i]);
      say(installations[i].name + ": adding 10 pictures into the empty library: " + seconds_text(adds_beside_none[i]));
      say(installations[i].name + ": adding 10 pictures beside the " + std::to_string(scanned) +
          " scanned: " + seconds_text(adds_beside_gallery[i]));
      say(installations[i].name + ": the gallery costs an add " + fixed(beside - none, 3) + " s more (quickest " +
          fixed(beside, 3) + " against " + fixed(none, 3) + " s), " + fixed(beside_mid - none_mid, 3) +
          " s at the middle (" + fixed(beside_mid, 3) + " against " + fixed(none_mid, 3) + " s)");
    }
    say("listing the thumbnail folder (" + std::to_string(thumbnails) + " entries): " + seconds_text(whole) +
        "; listing where the temporaries are (" + std::to_string(temporary_entries) + " entries): " +
        seconds_text(temporaries));
    return 0;
  }
  if (args.scan_only) {
    if (!args.keep) fs::remove_all(work);
    say_scans();
    return 0;
  }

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

  // ---- the limit: the same pictures read and embedded by bare loops ----
  // Bare decoding on a thread per processor (OpenCV's imread and an area resize to the
  // model input, then the same with libjpeg-turbo's reduced decoding), the feature
  // model alone in each net configuration (1 net x P threads, P/2 x 2, P x 1), and
  // each decoding pipelined with the model in the fastest one: the scan is measured
  // against the fastest of the two pipelines.
  const int processors = logical_processor_count();
  std::vector<std::string> readable;
  for (const auto& [id, path] : stored)
    if (readable.size() < kMostLimitPictures) readable.push_back(path);
  struct BareRun {
    bench::BareDecode decode;
    double read_pace = 0, both_pace = 0;
  };
  std::vector<BareRun> bare = {{bench::BareDecode::Full}, {bench::BareDecode::Reduced}};
  std::vector<bench::ModelWay> ways;
  bench::ModelWay best_way;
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
      auto model = bench::BareModel::create(model_file, w.nets, &error);
      if (!model) {
        std::fprintf(stderr, "feature model: %s\n", error.c_str());
        return 1;
      }
      model->warm_up();
      w.pace = bench::model_pace(*model, w, inputs);
      if (w.pace > best_way.pace) best_way = w;
    }
    auto model = bench::BareModel::create(model_file, best_way.nets, &error);
    if (!model) {
      std::fprintf(stderr, "feature model: %s\n", error.c_str());
      return 1;
    }
    for (BareRun& run : bare) run.both_pace = bench::pipelined_pace(*model, best_way, readable, run.decode, processors);
  }
  const auto limit_pace = [&](const BareRun& run) { return limit_of(run.read_pace, best_way.pace, run.both_pace); };
  const BareRun& limit = limit_pace(bare[0]) >= limit_pace(bare[1]) ? bare[0] : bare[1];
  const double limit_rate = limit_pace(limit);

  // ---- a small gallery added beside a library ----
  // A gallery of 10 pictures added beside the scanned one alone, then beside 20,000
  // more stored pictures (rows and entries of a gallery of their own): what adding
  // pays for the size of the library shows. The quickest of three each.
  std::vector<std::pair<int, double>> add_seconds;
  {
    int64_t next_id = int64_t{1} << 48;
    std::mt19937 lib_gen(4242);
    for (int library : {0, 20000}) {
      if (library > 0) {
        const ExecuteResult stored_rows = sql->conn_pool().transaction([&](Transaction& tx) {
          for (int i = 0; i < library; ++i) {
            PictureRecord r;
            r.id = next_id + i;
            r.file_name = "p" + std::to_string(i) + ".jpg";
            r.folder = (work / "library").string();
            r.path = r.folder + "/" + r.file_name;
            if (const ExecuteResult e = sql->add_data(tx, r); !e.ok()) return e;
          }
          return ExecuteResult{1, {}};
        });
        auto all = read_index_file(category_index_path(std::nullopt), 512);
        std::vector<int64_t> ids;
        std::vector<std::vector<float>> vectors;
        for (int i = 0; i < library; ++i) ids.push_back(next_id + i), vectors.push_back(random_unit(lib_gen));
        if (!stored_rows.ok() || !all.ok() || !make_index_ip(*all.index, ids, vectors, &error) ||
            !write_all_galleries_index(*all.index, category_index_path(std::nullopt), &error)) {
          std::fprintf(stderr, "library: %s %s\n", stored_rows.error_msg.c_str(), error.c_str());
          return 1;
        }
        next_id += library;
      }
      double best = -1;
      for (int attempt = 0; attempt < 3; ++attempt) {
        const fs::path small = work / ("small-" + std::to_string(library) + "-" + std::to_string(attempt));
        make_pictures(small, 10);
        JobParam add = job;
        add["folder"] = gallery_key(small.string());
        const double seconds = run_scan(add);
        if (seconds < 0) return 1;
        if (best < 0 || seconds < best) best = seconds;
      }
      add_seconds.emplace_back(library, best);
    }
  }

  // ---- a rescan of the unchanged gallery beside a library ----
  // The index of all galleries gets entries of other galleries (ids no row has), so
  // that what a rescan pays for the size of the library shows.
  std::vector<std::pair<int, double>> rescan_seconds;
  std::vector<std::vector<double>> rescan_attempts;
  // The library's ids, each with a row of its own.
  constexpr int64_t kFirstLibraryId = int64_t{1} << 50;
  {
    const std::string all_path = category_index_path(std::nullopt);
    std::mt19937 lib_gen(777);
    int64_t next_id = kFirstLibraryId;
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
      if (!make_index_ip(*loaded.index, ids, vectors, &error) || !write_all_galleries_index(*loaded.index, all_path, &error) ||
          !add_library_rows(*sql, ids, &error)) {
        std::fprintf(stderr, "index of all galleries: %s\n", error.c_str());
        return 1;
      }
      JobParam rescan = job;
      rescan["scan_or_in"] = "scan";
      // Three rescans of the same state (the library's entries have rows, so none is
      // removed): the middle one is the figure, all three are shown.
      std::vector<double> attempts;
      for (int attempt = 0; attempt < 3; ++attempt) {
        const double seconds = run_scan(rescan);
        if (seconds < 0) return 1;
        attempts.push_back(seconds);
      }
      rescan_seconds.emplace_back(library, median_of(attempts));
      rescan_attempts.push_back(attempts);
    }
  }

  // ---- query time on synthetic indexes ----
  std::mt19937 gen(12345);
  std::vector<std::pair<int, double>> query_ms;
  for (int n : {10000, 100000}) {
    IndexPtr index = new_index(512);
    std::vector<int64_t> ids;
    std::vector<std::vector<float>> vectors;
    ids.reserve(n);
    vectors.reserve(n);
    // Entries under the library's ids, one picture each with its row: under the few
    // stored pictures' ids every picture held thousands of entries, and the query
    // timed the folding of those into one hit a picture, not the search.
    for (int i = 0; i < n; ++i) {
      ids.push_back(kFirstLibraryId + i);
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
    const bool picture_has_subject = args.subject_gallery && has_subject(search, original);
    for (bench::Change c : bench::all_changes()) {
      const cv::Mat copy = bench::changed(original, c);
      const SearchResult r = search.pic_search_pic(index_path, copy, false, false, job["cid"].get<std::string>());
      if (!r.ok) continue;
      const bench::QueryOutcome whole_q = outcome(r.hits);
      table.add(c, whole_q);
      if (whole_q.best_wrong > wrong_max) wrong_max = whole_q.best_wrong;
      copy_scores.push_back(whole_q.true_score);
      wrong_scores.push_back(whole_q.best_wrong);
      if (!args.subject_gallery) continue;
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

  say_scans();
  {
    std::string line = "bare loops, " + std::to_string(processors) + " processors: feature model alone";
    for (const bench::ModelWay& w : ways)
      line += (&w == &ways.front() ? " " : ", ") + bench::way_name(w) + " " + fixed(w.pace, 1);
    say(line + " pictures/s (fastest: " + bench::way_name(best_way) + ", batches of " +
        std::to_string(best_way.batch) + ")");
  }
  for (const BareRun& run : bare)
    say(std::string("bare loops, ") + bench::decode_name(run.decode) + ": decode " + fixed(run.read_pace, 1) +
        " pictures/s, pipelined with the model " + fixed(run.both_pace, 1) + " pictures/s, decode and model sharing the processors " +
        fixed(limit_pace(run), 1) + " pictures/s");
  say("ratio scan/limit: " + fixed(scanned / scan_seconds / limit_rate, 3) + " (against " +
      bench::decode_name(limit.decode) + " with the model, " + fixed(limit_rate, 1) + " pictures/s; peak memory " +
      fixed(peak_mib, 1) + " MiB)");
  for (const auto& [library, seconds] : add_seconds)
    say("adding a 10-picture gallery beside " + std::to_string(library) + " more stored pictures: " +
        fixed(seconds, 3) + " s");
  if (add_seconds.size() == 2)
    say("adding: the library of 20,000 costs " + fixed(add_seconds[1].second - add_seconds[0].second, 3) + " s more");
  for (const auto& [library, seconds] : rescan_seconds)
    say("rescan of the unchanged gallery beside " + std::to_string(library) + " vectors: " + fixed(seconds, 2) +
        " s (the middle of three)");
  for (size_t i = 0; i < rescan_attempts.size(); ++i) {
    std::string line = "  the three rescans beside " + std::to_string(rescan_seconds[i].first) + ":";
    for (const double a : rescan_attempts[i]) line += " " + fixed(a, 2) + " s";
    say(line);
  }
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
  if (args.subject_gallery) {
    say("the same copies by subject (the first subject's list):");
    for (const auto& l : subject_table.lines()) say(l);
    say(subject_table.separation_line());
    say("of them, the copies whose detection differs from their picture's (a subject on one, none on the other):");
    for (const auto& l : flip_table.lines()) say(l);
  }
  return 0;
}
