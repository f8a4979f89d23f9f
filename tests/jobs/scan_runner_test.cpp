/*
 * Runs ScanFolder against child processes that play a scripted list of steps, and checks which
 * signals the owner gets, in what order, and how the stop event and the processes are left. A
 * script travels inside the job map, and a Recorder attached before start_scan collects the
 * signals. A job's lines come back through a relay thread, which passes reports on as progress and
 * turns a text item into an error. Tests that start a job wait for the ended signal before they
 * judge its outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipeline/vector_identity.h"
#include "core/thumbnail.h"
#include "jobs/progress_thread.h"
#include "jobs/scan_folder.h"
#include "test_support.h"

using namespace pixorant;
using namespace std::chrono_literals;
using jobs_test::settle;
using jobs_test::wait_until;

namespace {

// Everything a runner emits, in order.
struct Recorder {
  std::vector<ordered_json> progress;
  std::vector<ordered_json> finished;
  std::vector<QString> errors;
  // Holds only the signal names, across all four kinds, so that their relative order can be
  // checked.
  std::vector<std::string> order;
  int ended = 0;

  // The connections capture this recorder by address and last as long as the scanner does. Declare
  // the recorder before the scanner, so that it is destroyed after it, and attach before
  // start_scan so that no early signal is missed.
  void attach(ScanFolder& s) {
    QObject::connect(&s, &ScanFolder::progress_updated, [this](const ordered_json& r) {
      progress.push_back(r);
      order.push_back("progress");
    });
    QObject::connect(&s, &ScanFolder::finished, [this](const ordered_json& r) {
      finished.push_back(r);
      order.push_back("finished");
    });
    QObject::connect(&s, &ScanFolder::error_msg, [this](const QString& m) {
      errors.push_back(m);
      order.push_back("error");
    });
    QObject::connect(&s, &ScanFolder::ended, [this] {
      ++ended;
      order.push_back("ended");
    });
  }
};

// The map is shared, not copied, so a test can look at what the scanner writes into it. A script
// that is not valid JSON throws here, before any process starts.
std::shared_ptr<JobParam> scripted_job(const char* script, const std::string& folder = "/tmp/pixorant-none") {
  auto job = std::make_shared<JobParam>(JobParam::object());
  (*job)["folder"] = folder;
  (*job)["scan_or_in"] = "in";
  (*job)["test_script"] = ordered_json::parse(script);
  return job;
}

class ScanRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs_test::use_test_host();
    // Long enough that a job which reacts to the stop is not ended by force. The setting belongs
    // to the class, not to one scanner, so it has to be put back in TearDown.
    ScanFolder::set_stop_grace(30s);
  }
  void TearDown() override {
    ScanFolder::set_stop_grace(120s);
    // A test may have replaced the child program, which would otherwise stay in force for the
    // tests after it.
    jobs_test::use_test_host();
  }

  // Runs a job to its end (its processes gone).
  std::unique_ptr<ScanFolder> run(const char* script, Recorder& rec) {
    // The scanner is returned so that callers can look at its stop event and processes after the
    // end. Callers that drop the result destroy it at once, while their recorder still exists.
    auto s = std::make_unique<ScanFolder>(scripted_job(script));
    rec.attach(*s);
    s->start_scan();
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(wait_until([&] { return rec.ended > 0; }, 20000));
    return s;
  }
};

}  // namespace

TEST_F(ScanRunner, ReportsArriveInOrderAndFinishedCarriesTheLast) {
  Recorder rec;
  const auto s = run(R"([{"put": {"z": 1, "a": "图片"}}, {"put": {"label_text": "开始识别中..."}},
                         {"put": {"sqlite": false, "folder": "/g", "image_total": 2, "pending_image": 0,
                                  "inventory_image": 2, "indexed_image": 2, "exception_image": 0,
                                  "final_report": true}}])",
                     rec);
  // The last report arrives twice: as the third progress signal and again as the content of
  // finished.
  ASSERT_EQ(rec.progress.size(), 3u);
  EXPECT_EQ(json_dumps(rec.progress[0]), R"({"z": 1, "a": "\u56fe\u7247"})");
  EXPECT_EQ(rec.progress[1]["label_text"], "开始识别中...");
  ASSERT_EQ(rec.finished.size(), 1u);
  EXPECT_EQ(json_dumps(rec.finished[0]),
            R"({"sqlite": false, "folder": "/g", "image_total": 2, "pending_image": 0, "inventory_image": 2, )"
            R"("indexed_image": 2, "exception_image": 0, "final_report": true})");
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.order, (std::vector<std::string>{"progress", "progress", "progress", "finished", "ended"}));
  // A normal end leaves the stop event unset, unlike a fatal text or a requested stop.
  EXPECT_FALSE(s->stop_signal->is_set());
  EXPECT_TRUE(s->processes_ended());
}

// A job process that ends cleanly has finished its job only when its last report is
// the job's final one: one that did nothing at all (an old or broken job program)
// ends just as cleanly.
TEST_F(ScanRunner, AJobThatEndsWithoutItsFinalReportFails) {
  // Each failing script misses the final report in its own way: nothing sent, a status text last,
  // indexed_image still empty, no folder, no pending_image, or every figure but no final_report
  // flag. The last case shows that zero images is still a finished job.
  const struct {
    const char* name;
    const char* script;
    bool finished;
  } cases[] = {
      {"no report", "[]", false},
      {"a status text last", R"([{"put": {"label_text": "扫描完成..."}}, {"exit": 0}])", false},
      {"a report before the index build",
       R"([{"put": {"sqlite": true, "folder": "/g", "image_total": 2, "pending_image": 0, "inventory_image": 2,
                    "indexed_image": "", "exception_image": 0}}])",
       false},
      {"a report without its gallery",
       R"([{"put": {"image_total": 2, "pending_image": 0, "inventory_image": 2, "indexed_image": 2,
                    "exception_image": 0}}])",
       false},
      {"a figure missing",
       R"([{"put": {"folder": "/g", "image_total": 2, "inventory_image": 2, "indexed_image": 2,
                    "exception_image": 0}}])",
       false},
      // Every figure, the searchable one counted: what the index build reports after
      // each batch, and a job that ended after one.
      {"an index build's batch report",
       R"([{"put": {"sqlite": false, "processed_items": 2, "processed_total_items": 3, "title": "更新可搜索图片中...",
                    "folder": "/g", "image_total": 2, "pending_image": 0, "inventory_image": 2,
                    "indexed_image": 2, "exception_image": 0, "estimated_time_remaining": ""}}, {"exit": 0}])",
       false},
      // Put just before the end, it is not lost.
      {"the final report",
       R"([{"put": {"label_text": "扫描完成..."}}, {"put": {"folder": "/g", "image_total": 0, "pending_image": 0,
                    "inventory_image": 0, "indexed_image": 0, "exception_image": 0, "final_report": true}},
           {"exit": 0}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    run(c.script, rec);
    // Each case ends in exactly one of the two outcomes: finished without an error, or one error
    // without finished.
    EXPECT_EQ(rec.finished.size(), c.finished ? 1u : 0u);
    if (c.finished) {
      EXPECT_TRUE(rec.errors.empty()) << (rec.errors.empty() ? "" : rec.errors[0].toStdString());
    } else {
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.errors[0], job_without_report_text());
    }
    EXPECT_EQ(rec.order.back(), "ended");
  }
}

TEST_F(ScanRunner, ATextItemIsAFatalError) {
  Recorder rec;
  // The text ends the relay's work and sets the stop event. The report with n 2 follows it in the
  // script and must be dropped; the wait and return steps let the process leave through that stop
  // event instead of sending n 3.
  const auto s = run(R"([{"put": {"n": 1}}, {"text": "数据库损坏: disk I/O error"}, {"put": {"n": 2}},
                         {"wait_stop_ms": 20000}, {"return_if_stopped": 1}, {"put": {"n": 3}}])",
                     rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0], QStringLiteral("数据库损坏: disk I/O error"));
  ASSERT_EQ(rec.progress.size(), 1u);  // nothing after the text
  EXPECT_TRUE(rec.finished.empty());
  EXPECT_TRUE(s->stop_signal->is_set());
  EXPECT_EQ(rec.order.back(), "ended");
}

TEST_F(ScanRunner, AGarbageLineIsAFatalText) {
  Recorder rec;
  // The js delimiter is needed because the text itself contains a closing parenthesis followed by
  // a quote, which would end a plain raw string. The line is no JSON object, so it is taken as a
  // text item and becomes the error message word for word.
  run(R"js([{"raw": "Segmentation fault (core dumped)"}])js", rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0], QStringLiteral("Segmentation fault (core dumped)"));
  EXPECT_TRUE(rec.finished.empty());
}

// The message tells how the process ended: by the name of the signal for an abort, by the exit
// code otherwise.
TEST_F(ScanRunner, ACrashIsReportedAsAnError) {
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {R"([{"put": {"n": 1}}, {"crash": 1}])", "扫描进程意外结束（信号 SIGABRT），本次扫描未完成"},
      {R"([{"put": {"n": 1}}, {"exit": 5}])", "扫描进程意外结束（退出码 5），本次扫描未完成"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    run(c.script, rec);
    // What was sent before the crash still reaches the owner.
    EXPECT_EQ(rec.progress.size(), 1u) << c.script;
    ASSERT_EQ(rec.errors.size(), 1u) << c.script;
    EXPECT_EQ(rec.errors[0].toStdString(), c.text);
    EXPECT_TRUE(rec.finished.empty()) << c.script;
    EXPECT_EQ(rec.order.back(), "ended");
  }
}

TEST_F(ScanRunner, AStopSetInsideTheJobEndsItSilently) {
  // What a failing save process does: it sets the job's stop event.
  Recorder rec;
  // Without the stop event this script would fail for want of a final report. With it set, the
  // same end gives neither an error nor a finished signal, only ended.
  const auto s = run(R"([{"put": {"n": 1}}, {"set_stop": 1}])", rec);
  EXPECT_EQ(rec.progress.size(), 1u);
  EXPECT_TRUE(rec.finished.empty());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.ended, 1);
  EXPECT_TRUE(s->stop_signal->is_set());
}

TEST_F(ScanRunner, AProcessTheScanStartsSharesTheChannelAndTheStopEvent) {
  {
    Recorder rec;
    run(R"([{"grandchild": "report"}, {"put": {"after": true, "folder": "/g", "image_total": 0, "pending_image": 0,
                                                "inventory_image": 0, "indexed_image": 0, "exception_image": 0,
                                                "final_report": true}}])",
        rec);
    // One report comes from the grandchild and one from the scan process, both through the same
    // channel. The final report is the last one, so the job finishes.
    ASSERT_EQ(rec.progress.size(), 2u);
    EXPECT_EQ(rec.progress[0]["from"], "grandchild");
    EXPECT_EQ(rec.finished.size(), 1u);
  }
  {
    Recorder rec;
    // The grandchild sets the stop event and the scan process sees it at its next step, so the put
    // is never reached. An empty progress list shows that the event is shared in that direction
    // too.
    run(R"([{"grandchild": "set-stop"}, {"return_if_stopped": 1}, {"put": {"not": "sent"}}])", rec);
    EXPECT_TRUE(rec.progress.empty());
    EXPECT_TRUE(rec.finished.empty());
    EXPECT_TRUE(rec.errors.empty());
  }
}

TEST_F(ScanRunner, RequestStopDuringAJob) {
  jobs_test::TempDir dir("stop");
  // The script creates this file only after its wait step. If it exists, the process ran on after
  // the stop message and was not killed.
  const std::string marker = (dir.path() / "stopped").string();
  Recorder rec;
  // The joined string is a temporary, which is enough because scripted_job parses it before this
  // declaration ends.
  ScanFolder s(scripted_job(("[{\"put\": {\"n\": 1}}, {\"wait_stop_ms\": 20000}, {\"touch\": \"" + marker +
                             "\"}, {\"put\": {\"n\": 2}}]")
                                .c_str()));
  rec.attach(s);
  s.start_scan();
  // Makes sure the stop meets a job that is already running and not one still starting.
  ASSERT_TRUE(wait_until([&] { return rec.progress.size() == 1; }));
  s.request_stop();
  EXPECT_FALSE(s.progress_thread()->isRunning());  // returns once the relay has ended
  EXPECT_TRUE(s.stop_signal->is_set());
  ASSERT_TRUE(wait_until([&] { return rec.ended == 1; }, 10000));
  // The scan process got the stop message and went on to its end by itself.
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(s.processes_ended());
  // Leaves time for a late signal to show up: the report with n 2 is put after the stop and must
  // not be passed on.
  settle(100);
  EXPECT_EQ(rec.progress.size(), 1u);
  EXPECT_TRUE(rec.finished.empty());
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(ScanRunner, AJobThatIgnoresTheStopIsEndedAfterTheGraceTime) {
  // Must be set before the stop is requested. The script sleeps for 60 s and does not look at the
  // stop event, so an end within the 10 s wait below can only come from the process being ended by
  // force.
  ScanFolder::set_stop_grace(300ms);
  Recorder rec;
  ScanFolder s(scripted_job(R"([{"put": {"n": 1}}, {"sleep_ms": 60000}])"));
  rec.attach(s);
  s.start_scan();
  ASSERT_TRUE(wait_until([&] { return rec.progress.size() == 1; }));
  s.request_stop();
  ASSERT_TRUE(wait_until([&] { return rec.ended == 1; }, 10000));
  EXPECT_TRUE(s.processes_ended());
  // Ending the process by force after a requested stop is not reported as a crash.
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(ScanRunner, RequestStopAfterTheEndReturnsAtOnce) {
  Recorder rec;
  const auto s = run(R"([{"put": {"folder": "/g", "image_total": 0, "pending_image": 0, "inventory_image": 0,
                                  "indexed_image": 0, "exception_image": 0, "final_report": true}}])",
                     rec);
  const auto start = std::chrono::steady_clock::now();
  s->request_stop();
  // Well below the 30 s grace time of the fixture, so a wait for processes that are already gone
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  settle(50);
  EXPECT_EQ(rec.finished.size(), 1u);
}

TEST_F(ScanRunner, TheOwnersJobMapCarriesTheThumbnailFolder) {
  auto job = scripted_job("[]");
  // Constructing the scanner is enough to fill in the folder; the job is not started in this test.
  ScanFolder s(job);
  ASSERT_TRUE(job->contains("thumbnail_folder"));
  EXPECT_TRUE((*job)["thumbnail_folder"].is_string());
  EXPECT_EQ(s.folder, "/tmp/pixorant-none");
  // Compares the pointers: the scanner keeps the owner's own map and not a copy, which is why the
  // new key is visible through job.
  EXPECT_EQ(s.recognition_param, job);
}

TEST_F(ScanRunner, AFailureToStartReachesTheOwner) {
  set_child_program("/nonexistent/Lumivane");
  Recorder rec;
  ScanFolder s(scripted_job("[]"));
  rec.attach(s);
  s.start_scan();
  // A program that cannot be started still leads to ended, so an owner waiting for that signal is
  // not left hanging. The error comes first and names the path.
  ASSERT_TRUE(wait_until([&] { return rec.ended == 1; }));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_TRUE(rec.errors[0].contains(QStringLiteral("/nonexistent/Lumivane")));
  EXPECT_EQ(rec.order, (std::vector<std::string>{"error", "ended"}));
  s.request_stop();  // nothing runs: returns at once
}

TEST_F(ScanRunner, TheScanProcessWalksTheGallery) {
  jobs_test::TempDir g("procwalk");
  // The content is no real image. The walk counts the file all the same, so it does not depend on
  // decoding it.
  std::ofstream((g.path() / "a.jpg").string()) << "x";
  std::filesystem::create_directories(g.path() / "s");
  std::ofstream((g.path() / "s" / "b.png").string()) << "x";
  Recorder rec;
  ScanFolder s(scripted_job(R"([{"walk": 1}, {"put": {"folder": "/g", "image_total": 2, "pending_image": 0,
                                 "inventory_image": 2, "indexed_image": 2, "exception_image": 0,
                                 "final_report": true}}])",
                            g.str()));
  rec.attach(s);
  s.start_scan();
  ASSERT_TRUE(wait_until([&] { return rec.ended == 1; }, 20000));
  ASSERT_EQ(rec.progress.size(), 5u);  // two entries, one entry, the walk's result, the final report
  // Each entry brings one report, the subfolder included: a.jpg and s give the first two and
  // s/b.png the third, by which time 2 images are found.
  EXPECT_EQ(rec.progress[2]["label_text"], "已发现 2 张图片");
  const auto& walk = rec.progress[3]["walk"];
  EXPECT_EQ(walk["image_count"], 2);
  EXPECT_EQ(walk["image_paths"][0], (g.path() / "a.jpg").string());
  EXPECT_EQ(walk["image_paths"][1], (g.path() / "s" / "b.png").string());
  ASSERT_EQ(rec.finished.size(), 1u);
}

TEST_F(ScanRunner, TheScanProcessLooksForThumbnailsInTheJobsFolder) {
  jobs_test::TempDir g("procthumbs");
  jobs_test::TempDir thumbs("procthumbs-t");
  const std::string thumbs_dir = thumbs.str();
  // Has to be in place before the scanner is constructed, since that is when the folder is copied
  // into the job.
  scan_services().thumbnail_folder = [thumbs_dir] { return thumbs_dir; };
  const auto stored = g.path() / "stored.jpg";
  std::ofstream(stored.string()) << "x";
  std::ofstream((g.path() / "new.jpg").string()) << "x";
  // Needed only while the path of the stored thumbnail is worked out in this process. It is
  // cleared again below, so the scan process has to rely on the folder named in its job.
  set_thumbnail_folder_provider([thumbs_dir] { return thumbs_dir; });
  std::ofstream(get_thumbnail_path(stored.string()).string()) << "thumb";
  set_thumbnail_folder_provider(nullptr);
  // The job is switched from "in" to "scan" below. Its script sends no final report, so it does
  // not finish; the test looks only at the result of the walk.
  auto job = scripted_job(R"([{"walk": 1}])", g.str());
  (*job)["scan_or_in"] = "scan";
  (*job)["image_storage_complete"] = 0;
  // A gallery of the models in use (the process beside this one reads the same folder).
  (*job)[kRecordVectorIdentity] = current_vector_identity(VectorKind::WholePicture).digest;
  Recorder rec;
  ScanFolder s(job);  // takes the folder from the settings into the job
  EXPECT_EQ((*job)["thumbnail_folder"], thumbs_dir);
  rec.attach(s);
  s.start_scan();
  ASSERT_TRUE(wait_until([&] { return rec.ended == 1; }, 20000));
  ASSERT_FALSE(rec.progress.empty());
  const auto& walk = rec.progress.back()["walk"];
  // stored.jpg has a thumbnail in the job's folder and is skipped, which leaves new.jpg as the one
  // path to process. Looking in another folder would give a skip count of 0 and both paths.
  EXPECT_EQ(walk["skip_count"], 1);
  EXPECT_EQ(walk["image_paths"], ordered_json::array({(g.path() / "new.jpg").string()}));
}
