// The deletion's hold on the real scan front, whose jobs are scripted processes of the
// job tests' host program: the gallery's running scan is stopped and has ended when
// hold() returns, its waiting job is gone, other galleries' jobs run on, and requests
// for it are skipped until release().
#include <gtest/gtest.h>

#include <stdexcept>

#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "jobs/child_roles.h"
#include "jobs/fake_gallery_store.h"
#include "jobs/job_process_setup.h"
#include "jobs/scan_folder.h"
#include "jobs/scan_services.h"
#include "support/temp_dir.h"
#include "ui/dialogs/job_fronts_gate.h"

using namespace pixorant;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    set_child_program(JOBS_TEST_HOST);
    scan_services().thumbnail_folder = [this] { return (dir.path() / "thumbs").string(); };
    set_job_process_arguments_provider([] { return std::vector<std::string>{}; });
    ScanFolder::set_stop_grace(30s);
    scanner = std::make_unique<FolderScanner>(store);
    QObject::connect(scanner.get(), &FolderScanner::scan_folder_tips,
                     [this](const QString& t) { tips.push_back(t.toStdString()); });
  }
  void TearDown() override {
    scanner->stop_scan_folder();
    QTest::qWaitFor([&] { return !scanner->add_folder_thread() || scanner->add_folder_thread()->processes_ended(); },
                    10000);
    scanner.reset();
    ScanFolder::set_stop_grace(120s);
  }
  std::string gallery(const std::string& name, ordered_json script) {
    const auto p = dir.path() / name;
    fs::create_directories(p);
    JobParam r = JobParam::object();
    r["folder"] = p.string();
    r["scan_or_in"] = "in";
    r["image_storage_complete"] = 1;
    r["old_folder_time"] = "2024-05-01 10:00:00";
    r["test_script"] = std::move(script);
    store->records.emplace_back(p.string(), r);
    return p.string();
  }
  std::string marker(const std::string& name) const { return (dir.path() / name).string(); }

  pixorant::testsupport::TempDir dir{"fronts-gate"};
  std::shared_ptr<jobs_test::FakeStore> store = std::make_shared<jobs_test::FakeStore>();
  std::unique_ptr<FolderScanner> scanner;
  std::vector<std::string> tips;
};

TEST_F(Gate, HoldStopsTheGallerysScanWaitsForItsEndAndSkipsItsRequests) {
  // A winds down for a while after the stop; B checks that A had ended when it began.
  const std::string a_ended = marker("A.ended");
  ordered_json a_script = ordered_json::parse(R"([{"put": {"n": 1}}, {"wait_stop_ms": 20000}, {"sleep_ms": 400}])");
  a_script.push_back({{"touch", a_ended}});
  const std::string a = gallery("A", a_script);
  ordered_json b_script = ordered_json::array();
  b_script.push_back({{"put_exists", a_ended}});
  b_script.push_back({{"sleep_ms", 1500}});
  const std::string b = gallery("B", b_script);

  scanner->scan_one_folder(a);
  scanner->scan_one_folder(b);
  scanner->scan_one_folder(a);
  ASSERT_EQ(scanner->folder_queue().size(), 2u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return scanner->runs_gallery(a); }, 10000));

  JobFrontsGate gate(std::make_shared<GalleryGate>(), scanner.get(), nullptr);
  std::atomic<bool> held{false};
  std::thread deletion([&] {
    gate.hold(a);
    held = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 20000));
  deletion.join();
  EXPECT_TRUE(fs::exists(a_ended)) << "hold() returned before the stopped scan had ended";
  EXPECT_FALSE(scanner->runs_gallery(a));
  EXPECT_TRUE(scanner->folder_queue().empty());  // A's waiting job is gone; B runs

  // Requests for A are skipped while it is held, the scheduled rescan of all included.
  const size_t tips_before = tips.size();
  scanner->scan_one_folder(a);
  scanner->scan_exception_images_in_library(a, {a + "/x.jpg"});
  scanner->scan_all_folder();
  for (const auto& job : scanner->folder_queue()) EXPECT_NE((*job)["folder"], a);
  EXPECT_EQ(scanner->folder_queue().size(), 1u);  // B again, behind the running B
  ASSERT_TRUE(QTest::qWaitFor([&] { return tips.size() >= tips_before + 1 && !scanner->currently_scanning(); }, 20000));
  for (size_t i = tips_before; i < tips.size(); ++i) EXPECT_EQ(tips[i].rfind("A ", 0), std::string::npos) << tips[i];

  gate.release(a);
  scanner->scan_one_folder(a);
  EXPECT_EQ(tips.back(), "A 扫描图片中...");
}

TEST_F(Gate, HoldOnTheWindowsThreadRefusesToWaitAndLetsTheGalleryGo) {
  const std::string a = gallery("A", ordered_json::parse(R"([{"put": {"n": 1}}, {"wait_stop_ms": 20000}])"));
  scanner->scan_one_folder(a);
  ASSERT_TRUE(QTest::qWaitFor([&] { return scanner->runs_gallery(a); }, 10000));
  auto gallery_gate = std::make_shared<GalleryGate>();
  JobFrontsGate gate(gallery_gate, scanner.get(), nullptr);
  // Waiting here would never end: the scan's end comes through this thread's loop.
  EXPECT_THROW(gate.hold(a), std::logic_error);
  EXPECT_FALSE(gallery_gate->held(a));
}

TEST(GalleryGateTest, HoldsNestAndCompareByGalleryKey) {
  pixorant::testsupport::TempDir dir{"gate-keys"};
  const std::string g = (dir.path() / "g").string();
  fs::create_directories(g);
  GalleryGate gate;
  gate.hold(g + "/");
  EXPECT_TRUE(gate.held(g));
  EXPECT_TRUE(gate.held(g + "/./"));
  EXPECT_FALSE(gate.held(g + "2"));
  gate.hold(g);
  gate.release(g);
  EXPECT_TRUE(gate.held(g));
  gate.release(g);
  EXPECT_FALSE(gate.held(g));
}

TEST(GalleryGateTest, AHeldGallerysRebuildIsNeitherStartedNorQueued) {
  IndexProcess rebuilds([](const ordered_json&) {});
  auto gate = std::make_shared<GalleryGate>();
  JobFrontsGate fronts(gate, nullptr, &rebuilds);
  gate->hold("/photos/a");
  rebuilds.start_or_queue_folder("/photos/a");
  EXPECT_EQ(rebuilds.current_process, nullptr);
  EXPECT_TRUE(rebuilds.folder_queue.empty());
  rebuilds.folder_queue = {"/photos/b", "/photos/a", "/photos/c"};
  rebuilds.drop_gallery("/photos/a/");
  EXPECT_EQ(rebuilds.folder_queue, (std::deque<std::string>{"/photos/b", "/photos/c"}));
}

}  // namespace
