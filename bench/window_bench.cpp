// How long the window's event loop ever stalls while it scans a gallery and while it
// answers searches by dropped pictures: the program's own start on a temporary
// installation and data root (as the end-to-end test runs it), a gallery of N
// generated pictures (or --folder DIR) added as the recognition dialog adds one, then
// M searches, each a half-size JPEG copy of one of the pictures dropped on the window.
// A 5 ms repeating timer on the GUI thread notes the longest gap between its ticks.
// Run it on an X server, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/window_bench [--pictures N]
//       [--folder DIR] [--searches M] [--trace-stalls MS] [--screenshot FILE.png]
// --trace-stalls prints the GUI thread's stack whenever the loop stalls that long.
// --screenshot saves the window as it shows the last search's results;
// --minimum-score sets the searches' minimum score (the window's default otherwise);
// --subjects scans the gallery as the recognition dialog starts (subject recognition
// on, "所有主体(行业)") and searches by its subjects; --stored-choices searches with
// the subject switch and category as the store holds them (a new user's defaults)
// instead of setting them. Each search's shown list is printed with its scores.
// --faces adds the gallery as a face gallery and searches it by faces; --query FILE
// drops FILE in each search instead of a copy of one of the gallery's pictures.

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>
#include <QTimer>

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/temp_installation.h"
#include "core/settings.h"
#include "jobs/folder_scanner.h"
#include "pipeline/pipeline_types.h"
#include "settings/setting_subject.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_images.h"
#include "ui/shell/main_window.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAllSubjectsLabel = "所有主体(行业)";
constexpr int kLimitMs = 30 * 60 * 1000;
constexpr int kStartMs = 10'000;

// With --trace-stalls MS: the GUI thread's stack, printed from a signal handler
// whenever its timer has not ticked for MS, to find what holds the event loop.
std::atomic<std::int64_t> g_last_tick_ms{0};
pthread_t g_gui_thread;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void print_stack(int) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  const char line[] = "---- the GUI thread while its event loop stalls ----\n";
  ::write(2, line, sizeof line - 1);
  ::backtrace_symbols_fd(frames, n, 2);
}

class StallTracer {
 public:
  explicit StallTracer(int limit_ms) : limit_ms_(limit_ms) {
    if (limit_ms_ <= 0) return;
    g_gui_thread = ::pthread_self();
    std::signal(SIGUSR2, print_stack);
    thread_ = std::thread([this] {
      std::int64_t reported_tick = -1;
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::int64_t tick = g_last_tick_ms.load();
        if (tick > 0 && tick != reported_tick && now_ms() - tick > limit_ms_) {
          reported_tick = tick;  // one stack per stall
          ::pthread_kill(g_gui_thread, SIGUSR2);
        }
      }
    });
  }
  ~StallTracer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int limit_ms_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The longest gap between ticks of a 5 ms timer, since the last reset.
class StallMeter : public QObject {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      longest_ = std::max(longest_, clock_.restart());
      g_last_tick_ms = now_ms();
    });
  }
  void start() {
    longest_ = 0;
    clock_.start();
    g_last_tick_ms = now_ms();
    timer_.start(5);
  }
  qint64 stop() {
    timer_.stop();
    g_last_tick_ms = 0;
    return std::max(longest_, clock_.elapsed());
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

std::vector<fs::path> pictures_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && Settings::is_allowed_image(e.path().filename().string())) found.push_back(e.path());
  std::sort(found.begin(), found.end());
  return found;
}

// The list the grid shows first for the search of `query` (its first subject's), as
// "score path" lines, and whether it reads best first.
void print_shown_list(const SearchSession& session, MainWindow& w, const fs::path& query) {
  if (session.picture_first.isEmpty()) {
    std::cout << query.filename().string() << ": nothing shown" << std::endl;
    return;
  }
  const PictureRecords* list = w.search_image_list.find(session.picture_first.front());
  if (!list) return;
  std::cout << query.filename().string() << " (" << w.search_image_list.size() << " lists):";
  double before = 1e9;
  bool ordered = true;
  for (const QVariantMap& record : *list) {
    const double score = record.value(QStringLiteral("score")).toDouble();
    ordered = ordered && score <= before;
    before = score;
    std::cout << " " << score << " " << fs::path(record.value(QStringLiteral("path")).toString().toStdString()).filename().string();
  }
  std::cout << (ordered ? "  [best first]" : "  [NOT best first]") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 400;
  int searches = 20;
  int trace_ms = 0;
  int minimum_score = -1;
  bool subjects = false, stored_choices = false, faces = false;
  fs::path folder, screenshot, query;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pictures" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--searches" && i + 1 < argc) searches = std::atoi(argv[++i]);
    else if (a == "--folder" && i + 1 < argc) folder = fs::absolute(argv[++i]);
    else if (a == "--trace-stalls" && i + 1 < argc) trace_ms = std::atoi(argv[++i]);
    else if (a == "--screenshot" && i + 1 < argc) screenshot = fs::absolute(argv[++i]);
    else if (a == "--minimum-score" && i + 1 < argc) minimum_score = std::atoi(argv[++i]);
    else if (a == "--subjects") subjects = true;
    else if (a == "--stored-choices") stored_choices = true;
    else if (a == "--faces") faces = true;
    else if (a == "--query" && i + 1 < argc) query = fs::absolute(argv[++i]);
    else {
      std::cerr << "usage: window_bench [--pictures N] [--folder DIR] [--searches M] [--trace-stalls MS]"
                   " [--screenshot FILE.png] [--minimum-score S] [--subjects] [--stored-choices] [--faces]"
                   " [--query FILE]"
                << std::endl;
      return 2;
    }
  }
  e2e::TempInstallation installation(PIXORANT_BENCH_INSTALL_DIR, "window-bench");
  if (folder.empty()) {
    folder = installation.home() / "Pictures" / "bench";
    std::cout << "making " << count << " pictures in " << folder.string() << std::endl;
    e2e::make_gallery(folder, count, 0);
  }
  const std::vector<fs::path> pictures = pictures_in(folder);
  if (pictures.empty()) {
    std::cerr << "no pictures in " << folder.string() << std::endl;
    return 2;
  }

  StallTracer tracer(trace_ms);
  qint64 scan_stall = -1, search_stall = -1;
  double scan_seconds = 0;
  int searched = 0;
  int code = 0;
  StartOptions options;
  options.run = [&](MainWindow& w) {
    QTimer::singleShot(0, &w, [&] {
      StallMeter meter;
      if (!QTest::qWaitFor([&] { return w.isEnabled(); }, kLimitMs)) {
        std::cerr << "the window was never enabled" << std::endl;
        code = 1;
        w.close();
        return;
      }
      // The scan, from the dialog's request to the job's end.
      bool finished = false;
      QObject::connect(w.add_folder_category_threads, &FolderScanner::add_folder_finish, &w,
                       [&](const ordered_json&) { finished = true; });
      ordered_json job = ordered_json::object();
      // As the recognition dialog sends it: whole pictures, every subject, or the category "人脸".
      job["cid"] = faces ? "298" : subjects ? kAllSubjectsCid : "100";
      job["main_body_name"] = faces      ? ordered_json("人脸")
                              : subjects ? ordered_json(kAllSubjectsLabel)
                                         : ordered_json(nullptr);
      job["sub_class"] = faces || subjects;
      job["main_body"] = faces || subjects;
      job["color"] = false;
      job["folder"] = folder.string();
      job["scan_or_in"] = "in";
      QElapsedTimer scan_clock;
      meter.start();
      scan_clock.start();
      add_folder_category(w, job);
      if (!QTest::qWaitFor([&] { return finished; }, kLimitMs)) std::cerr << "the scan did not finish" << std::endl;
      scan_seconds = scan_clock.elapsed() / 1000.0;
      scan_stall = meter.stop();

      SearchSession& session = search_session(w);
      const fs::path copies = installation.root() / "copies";
      fs::create_directories(copies);
      // The copies a user would drop are written before the timer starts: making them
      // is the benchmark's own work on the GUI thread, not the window's.
      std::vector<fs::path> dropped;
      for (int i = 0; i < searches; ++i) {
        const fs::path& original = pictures[static_cast<std::size_t>(i) * pictures.size() / searches % pictures.size()];
        const fs::path copy = copies / ("copy_" + std::to_string(i) + ".jpg");
        if (!query.empty()) {
          dropped.push_back(query);
          continue;
        }
        try {
          e2e::write_dropped_copy(original, copy);
          dropped.push_back(copy);
        } catch (const std::exception& e) {
          std::cerr << e.what() << std::endl;
        }
      }
      if (minimum_score >= 0)
        w.setting_subject->set_value(
            QStringLiteral("search_param"),
            QVariantMap{{QStringLiteral("TOP_K"), 120}, {QStringLiteral("PERCENT"), minimum_score}});
      meter.start();
      for (const fs::path& copy : dropped) {
        const int i = static_cast<int>(&copy - dropped.data());
        // The range is the new gallery, whole pictures or faces (as the start page's
        // choosers set them; the results page's own may have changed them since).
        // Written only when changed: each write syncs the settings file to disk on this
        // thread, the benchmark's own work again.
        const auto choose = [&w](const QString& key, const QVariant& value) {
          if (w.setting_subject->get_value(key) != value) w.setting_subject->set_value(key, value);
        };
        choose(QStringLiteral("selected_search_folder"), QString::fromStdString(folder.string()));
        if (!stored_choices) {
          choose(QStringLiteral("switch_state_no"), faces || subjects);
          if (faces) choose(QStringLiteral("main_body_select_value"), QStringLiteral("人脸"));
          else if (subjects) choose(QStringLiteral("main_body_select_value"), QString::fromUtf8(kAllSubjectsLabel));
        }
        const int before = session.generation->load();
        if (!e2e::drop_file_on(w, QString::fromStdString(copy.string()))) std::cerr << "drop refused" << std::endl;
        if (!QTest::qWaitFor([&] { return session.generation->load() != before; }, kStartMs)) {
          std::cerr << "search " << i << " did not start" << std::endl;
          continue;
        }
        if (QTest::qWaitFor([&] { return !session.running; }, kLimitMs)) ++searched;
        print_shown_list(session, w, copy);
      }
      search_stall = meter.stop();
      if (!screenshot.empty()) {
        QTest::qWait(3000);  // the grid's thumbnails load on a pool
        if (!w.grab().save(QString::fromStdString(screenshot.string()))) {
          std::cerr << "cannot write " << screenshot.string() << std::endl;
          code = 1;
        }
      }
      w.close();
    });
    return QApplication::exec();
  };
  int app_argc = 1;
  char name[] = "Lumivane";
  char* app_argv[] = {name, nullptr};
  const int exit_code = run_program(app_argc, app_argv, installation.install(), std::move(options));
  fs::current_path(fs::temp_directory_path());
  std::cout << "pictures: " << pictures.size() << ", searches: " << searched << " of " << searches << std::endl;
  std::cout << "longest event-loop stall during the scan: " << scan_stall << " ms" << std::endl;
  std::cout << "longest event-loop stall during the searches: " << search_stall << " ms" << std::endl;
  std::cout << "scan: " << (scan_seconds > 0 ? pictures.size() / scan_seconds : 0.0) << " pictures/s ("
            << scan_seconds << " s)" << std::endl;
  return code ? code : exit_code;
}
