// The face tool on real files: a test finder that sees a face in a red picture and
// fails on a blue one, the worker's reports and placements, the walk, the refusals
// and the life of a run after its window has gone.

#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "detector_test_models.h"
#include "body_drag_support.h"
#include "fake_dialog_seams.h"
#include "model_install.h"
#include "ui/dialogs/face_detect_window.h"
#include "ui_test_support.h"
#include "window_test_support.h"

using namespace pixorant;
using namespace pixorant::uitest;
namespace fs = std::filesystem;

namespace {

// Runs the face tool's three layers on real files in a temporary workplace: the worker thread that
// sorts pictures, the walk that lists them, and the window that joins both. The pictures are solid
// squares and TestFinder turns their colour into an answer, so a test picks the outcome by the
// colour it writes. Worker tests go through run_worker, which returns the reports in the order
// they came; window tests pass a finder through the window's seams and pump events until the start
// button is enabled again.
enum class Look { Red, Grey, Blue };

class TestFinder : public FaceFinder {
 public:
  explicit TestFinder(int delay_ms = 0) : delay_ms_(delay_ms) {}
  // The centre pixel decides. The channels are in RGB order, so c[0] is red: (255, 0, 0) gives
  // true, (0, 0, 255) gives nullopt and (128, 128, 128) gives false. The limits of 200 and 60
  // leave room for the small colour shifts of JPEG files.
  std::optional<bool> has_face(const cv::Mat& rgb) override {
    if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    const cv::Vec3b c = rgb.at<cv::Vec3b>(rgb.rows / 2, rgb.cols / 2);
    if (c[2] > 200 && c[0] < 60 && c[1] < 60) return std::nullopt;  // blue: the detection fails
    return c[0] > 200 && c[1] < 60 && c[2] < 60;                      // red: a face
  }

 private:
  int delay_ms_;
};

// delay_ms is captured by value, so the maker can be kept and called after this function has
// returned. It makes a new finder on each call and leaves the error text alone, as it has no way
// to fail.
FaceFinderMaker test_finder(int delay_ms = 0) {
  return [delay_ms](std::string*) { return std::make_unique<TestFinder>(delay_ms); };
}

// imwrite takes BGR, so red is (0, 0, 255) here while the finder sees it as (255, 0, 0). The
// ending of path picks the file format. A failed ASSERT leaves only this helper; the calling test
// is marked as failed but goes on.
void write_picture(const fs::path& path, Look look) {
  fs::create_directories(path.parent_path());
  const cv::Scalar bgr = look == Look::Red ? cv::Scalar(0, 0, 255) : look == Look::Blue ? cv::Scalar(255, 0, 0)
                                                                                          : cv::Scalar(128, 128, 128);
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(16, 16, CV_8UC3, bgr)));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Folders are listed too, with paths relative to dir, so a folder that has lost its pictures still
// shows up, for example as "sub".
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// Runs one worker to its end; every report in arrival order ("p:NN" or "l:text").
struct WorkerRun {
  QStringList events;
  // -1 marks a run whose end was never seen, as opposed to 0 for a run without failures.
  int failed = -1;
  // Turns false when 100 is reported before last_placed() holds. Without a last_placed it stays
  // true.
  bool hundred_after_last_placed = true;
};

// Starts a worker and spins a local event loop until it has finished. The handlers on receiver are
// queued to this thread, so they fill events without a lock, while last_placed is asked on the
// worker's own thread. The worker is expected to be deleted by the time this returns.
WorkerRun run_worker(const QStringList& paths, bool move, const fs::path& out, FaceFinderMaker maker = test_finder(),
               std::function<bool()> last_placed = {}) {
  WorkerRun run;
  auto* worker = new FaceDetectionThread(paths, move, QString::fromStdString(out.string()), std::move(maker));
  QObject receiver;
  QObject::connect(worker, &FaceDetectionThread::progress_updated, &receiver,
                   [&](int v) { run.events << QStringLiteral("p:%1").arg(v); });
  QObject::connect(worker, &FaceDetectionThread::progress_label, &receiver,
                   [&](const QString& t) { run.events << "l:" + t; });
  // The direct connection runs the check inside the emit. A queued call would come later, when the
  // last picture could have been placed in the meantime, and so would hide a 100 that was sent too
  // early.
  QObject::connect(
      worker, &FaceDetectionThread::progress_updated, worker,
      [&](int v) {
        if (v == 100 && last_placed && !last_placed()) run.hundred_after_last_placed = false;
      },
      Qt::DirectConnection);
  QEventLoop loop;
  QObject::connect(worker, &QThread::finished, &receiver, [&] {
    // Read inside the handler, while the worker still exists; once the loop has ended it may be
    // gone.
    run.failed = worker->failed_images();
    loop.quit();
  });
  QPointer<FaceDetectionThread> held(worker);
  worker->start();
  // Ends the wait after 20 s, so a worker that hangs shows up as a failed test and not as a test
  // run that stands still.
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
  // processEvents() alone does not deliver a deleteLater outside an event loop, so the deletion is
  // sent by hand before the pointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(held.isNull()) << "the worker deletes itself once finished";
  return run;
}

QStringList percentages(const WorkerRun& run) {
  QStringList p;
  for (const QString& e : run.events)
    if (e.startsWith("p:")) p << e.mid(2);
  return p;
}

class FaceTool : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) {
    fs::create_directories(place_.path(name));
    return place_.path(name);
  }
  Workplace place_;
};

TEST_F(FaceTool, CopyKeepsTheInputWithTimesAndModesAndMoveTakesTheFaces) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const fs::path in = dir(move ? "in_m" : "in_c"), out = dir(move ? "out_m" : "out_c");
    write_picture(in / "face.png", Look::Red);
    write_picture(in / "sub" / "deep.png", Look::Red);
    write_picture(in / "plain.png", Look::Grey);
    ::chmod((in / "face.png").c_str(), 0640);
    // 30 hours back, so a copy stamped with the present time cannot match by chance.
    const auto old_time = fs::last_write_time(in / "face.png") - std::chrono::hours(30);
    fs::last_write_time(in / "face.png", old_time);
    const std::string bytes = read_all(in / "face.png");
    const QStringList paths{QString::fromStdString((in / "face.png").string()),
                            QString::fromStdString((in / "sub" / "deep.png").string()),
                            QString::fromStdString((in / "plain.png").string())};
    const WorkerRun run = run_worker(paths, move, out);
    EXPECT_EQ(run.failed, 0);
    // Subfolders are not rebuilt in the output: sub/deep.png arrives as deep.png. The grey picture
    // is left behind.
    EXPECT_EQ(names_in(out), (std::set<std::string>{"face.png", "deep.png"}));
    EXPECT_EQ(read_all(out / "face.png"), bytes);
    EXPECT_EQ(fs::last_write_time(out / "face.png"), old_time);
    EXPECT_EQ(fs::status(out / "face.png").permissions() & fs::perms::mask, fs::perms(0640));
    if (move) {
      // The emptied sub folder stays, as a move takes the pictures only.
      EXPECT_EQ(names_in(in), (std::set<std::string>{"plain.png", "sub"}));
    } else {
      EXPECT_EQ(names_in(in), (std::set<std::string>{"face.png", "plain.png", "sub", "sub/deep.png"}));
      EXPECT_EQ(read_all(in / "face.png"), bytes);
      EXPECT_EQ(fs::last_write_time(in / "face.png"), old_time);
    }
  }
}

TEST_F(FaceTool, TakenNamesGetTheFirstFreeNumberAndNothingIsOverwritten) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const fs::path in = dir(move ? "in_m" : "in_c"), out = dir(move ? "out_m" : "out_c");
    write_picture(in / "x" / "a.jpg", Look::Red);
    write_picture(in / "y" / "a.jpg", Look::Red);
    // Takes the name before the run. The first picture finds a.jpg occupied and becomes a(1).jpg;
    // the second finds both taken and becomes a(2).jpg.
    std::ofstream(out / "a.jpg") << "already here";
    const WorkerRun run = run_worker({QString::fromStdString((in / "x" / "a.jpg").string()),
                                QString::fromStdString((in / "y" / "a.jpg").string())},
                               move, out);
    EXPECT_EQ(run.failed, 0);
    EXPECT_EQ(names_in(out), (std::set<std::string>{"a.jpg", "a(1).jpg", "a(2).jpg"}));
    EXPECT_EQ(read_all(out / "a.jpg"), "already here");
    // A move removes its source even when the picture had to take another name.
    EXPECT_EQ(fs::exists(in / "x" / "a.jpg"), !move);
  }
}

TEST_F(FaceTool, BadPicturesAreCountedAndTheRestIsHandled) {
  const fs::path in = dir("in"), out = dir("out"), locked = dir("locked");
  write_picture(in / "1.png", Look::Red);
  std::ofstream(in / "2.jpg") << "not a picture";
  write_picture(in / "3.png", Look::Blue);  // the detector fails
  write_picture(in / "4.png", Look::Red);
  const QStringList paths{QString::fromStdString((in / "1.png").string()),
                          QString::fromStdString((in / "2.jpg").string()),
                          QString::fromStdString((in / "3.png").string()),
                          QString::fromStdString((in / "4.png").string())};
  // Set up before the run, so that the failures reach the log which is read further down.
  Logger logger("logs/mylog.log", false, true);
  WorkerRun run = run_worker(paths, true, out);
  // A file that does not decode and a detector that answers nullopt count alike. Both pictures
  // stay in the input folder although the run is a move.
  EXPECT_EQ(run.failed, 2);
  EXPECT_EQ(names_in(out), (std::set<std::string>{"1.png", "4.png"}));
  EXPECT_EQ(names_in(in), (std::set<std::string>{"2.jpg", "3.png"}));
  EXPECT_EQ(run.events.last(), "l:人脸检测完成，2 张图片处理失败");
  const std::string log = place_.log_text();
  EXPECT_NE(log.find((in / "2.jpg").string()), std::string::npos);
  EXPECT_NE(log.find((in / "3.png").string()), std::string::npos);

  // The output folder gone for the middle picture: only that one fails.
  for (const char* n : {"7.png", "8.png", "9.png"}) write_picture(in / n, Look::Red);
  int calls = 0;
  // The finder is used to act in the middle of a run: its second call renames the output folder
  // away and its third puts it back. A picture is placed after its detection, so 8.png finds no
  // folder while 7.png and 9.png do.
  auto finder = [&](std::string*) {
    struct Hiding : FaceFinder {
      int* calls;
      fs::path out;
      std::optional<bool> has_face(const cv::Mat& rgb) override {
        ++*calls;
        if (*calls == 2) fs::rename(out, out.string() + "_gone");
        if (*calls == 3) fs::rename(out.string() + "_gone", out);
        return TestFinder().has_face(rgb);
      }
    };
    auto f = std::make_unique<Hiding>();
    f->calls = &calls;
    f->out = out;
    return std::unique_ptr<FaceFinder>(std::move(f));
  };
  run = run_worker({QString::fromStdString((in / "7.png").string()), QString::fromStdString((in / "8.png").string()),
                    QString::fromStdString((in / "9.png").string())},
                   true, out, finder);
  EXPECT_EQ(run.failed, 1);
  EXPECT_TRUE(fs::exists(in / "8.png"));
  EXPECT_TRUE(fs::exists(out / "7.png"));
  EXPECT_TRUE(fs::exists(out / "9.png"));
  EXPECT_EQ(run.events.last(), "l:人脸检测完成，1 张图片处理失败");

  // A read-only output: every placement fails, each picture stays where it is.
  if (::geteuid() != 0) {
    // Root could write to the folder whatever its mode says, so this part is for other users only.
    write_picture(in / "5.png", Look::Red);
    write_picture(in / "6.png", Look::Grey);
    ::chmod(locked.c_str(), 0500);
    run = run_worker({QString::fromStdString((in / "5.png").string()), QString::fromStdString((in / "6.png").string())},
                     true, locked);
    ::chmod(locked.c_str(), 0700);
    // Only the red picture has to be placed, so one of the two fails and not both.
    EXPECT_EQ(run.failed, 1);
    EXPECT_TRUE(fs::exists(in / "5.png"));
    // A failed picture moves the percentage on as well: 50 after the first of two, 100 after the
    // second.
    EXPECT_EQ(percentages(run), (QStringList{"50", "100"}));
  }
}

TEST_F(FaceTool, PercentagesFollowEachHandledPictureAndEndAtHundred) {
  const fs::path in = dir("in"), out = dir("out");
  QStringList all;
  for (int i = 0; i < 250; ++i) {
    const fs::path p = in / ("p" + std::to_string(i) + ".png");
    // Only the last picture is red. Each case takes its pictures from the end of the list, so p249
    // is always its last one, and the copy in the output folder shows that the last picture has
    // been placed.
    write_picture(p, i == 249 ? Look::Red : Look::Grey);
    all << QString::fromStdString(p.string());
  }
  struct Case {
    int count;
    QStringList head, tail;
  };
  // Percentages are cut, not rounded: 2 of 3 gives 66, and of 250 pictures the first is 0.4,
  // reported as 0, and the third 1.2, reported as 1. For 100 pictures tail holds the 27th to the
  // 30th report, where 29 of 100 comes out as 28, since 0.29 times 100 falls just below 29 in
  // floating point.
  const std::vector<Case> cases{{1, {"100"}, {"100"}},
                                {3, {"33", "66", "100"}, {"100"}},
                                {100, {"1", "2"}, {"27", "28", "28", "30"}},
                                {250, {"0", "0", "1"}, {"99", "99", "100"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    QStringList paths = all.mid(all.size() - c.count);
    const WorkerRun run = run_worker(paths, false, out, test_finder(),
                               [&] { return fs::exists(out / "p249.png"); });
    // A leftover copy would make the next case's check at 100 true from the start, and would push
    // the new copy to another name.
    fs::remove(out / "p249.png");
    const QStringList p = percentages(run);
    ASSERT_EQ(p.size(), c.count);
    EXPECT_EQ(p.mid(0, c.head.size()), c.head);
    if (c.count == 100) {
      // Index 26 is the 27th picture; for this case tail is looked up in the middle of the list
      // and not at its end.
      EXPECT_EQ(p.mid(26, 4), c.tail);
      EXPECT_EQ(p.last(), "100");
    } else {
      EXPECT_EQ(p.mid(p.size() - c.tail.size()), c.tail);
    }
    EXPECT_EQ(p.count("100"), 1);
    EXPECT_TRUE(run.hundred_after_last_placed);
    // Each picture: its name first, its percentage once handled; the completion last.
    ASSERT_EQ(run.events.size(), 2 * c.count + 1);
    EXPECT_EQ(run.events[0], "l:" + QString::fromStdString(fs::path(paths[0].toStdString()).filename().string()));
    EXPECT_TRUE(run.events[1].startsWith("p:"));
    EXPECT_EQ(run.events.last(), "l:人脸检测完成");
  }
}

TEST_F(FaceTool, AnEmptyListEmitsNothing) {
  const WorkerRun run = run_worker({}, false, dir("out"));
  EXPECT_TRUE(run.events.isEmpty());
  // The thread still runs to its end: a count of 0 and not the -1 of a run that never finished.
  EXPECT_EQ(run.failed, 0);
}

TEST_F(FaceTool, AModelThatDoesNotLoadEndsTheRunWithItsError) {
  const fs::path in = dir("in");
  write_picture(in / "1.png", Look::Red);
  const WorkerRun run = run_worker({QString::fromStdString((in / "1.png").string())}, false, dir("out"),
                             [](std::string* error) -> std::unique_ptr<FaceFinder> {
                               *error = "no such file";
                               return nullptr;
                             });
  // The load error is the only report: no picture name, no percentage and no completion text
  // follow it.
  EXPECT_EQ(run.events, QStringList{"l:人脸检测模型加载失败: no such file"});
}

TEST_F(FaceTool, TheBuildsModelsRunForReal) {
  testmodels::TempInstall install;
  const fs::path in = dir("in"), out = dir("out");
  write_picture(in / "red.png", Look::Red);
  const QStringList paths{QString::fromStdString((in / "red.png").string())};
  std::string error;
  ASSERT_TRUE(modelgen::install_model(ModelKind::FaceDetector, modelgen::default_model(ModelKind::FaceDetector),
                                      install.dir(), &error))
      << error;
  EXPECT_TRUE(installed_face_model_is_default(install.dir()));
  // The installed model does the detection here, not TestFinder, so the red picture that counts as
  // a face elsewhere gives no output.
  WorkerRun run = run_worker(paths, false, out, installed_face_finder(install.dir()));
  EXPECT_EQ(run.failed, 0);
  EXPECT_TRUE(names_in(out).empty()) << "the default model finds no face";

  // A responding model installed by the tool is not the default one.
  ASSERT_TRUE(modelgen::install_model(ModelKind::FaceDetector, testmodels::face_model(), install.dir(), &error));
  // The same folder gave the opposite answer above, so the check has to follow the model that is
  // installed now and not a remembered result.
  EXPECT_FALSE(installed_face_model_is_default(install.dir()));
}

// ---- the walk ----

TEST_F(FaceTool, TheWalkTakesPictureEndingsOnly) {
  const fs::path in = dir("in");
  // Upper and lower case endings both count. The others fall out for different reasons: c.tar.gz
  // has the wrong ending, d has none, e. has an empty one, and .png is a hidden file's name
  // without an ending.
  for (const char* name : {"A.JPG", "b.Png", "c.tar.gz", "d", ".png", "e."}) std::ofstream(in / name) << "x";
  // A folder named like a picture must not be listed as one.
  fs::create_directories(in / "f.jpg");
  std::string error;
  const QStringList found = walk_pictures(QString::fromStdString(in.string()), {}, &error);
  EXPECT_TRUE(error.empty());
  std::set<std::string> names;
  for (const QString& f : found) names.insert(fs::path(f.toStdString()).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"A.JPG", "b.Png"}));
}

TEST_F(FaceTool, TheWalkGoesLastListedFolderFirstAndSurvivesALinkLoop) {
  const fs::path in = dir("in");
  std::ofstream(in / "top.jpg") << "x";
  std::ofstream(in / "top2.png") << "x";
  for (const char* s : {"S1", "S2"}) {
    fs::create_directories(in / s / "inner");
    std::ofstream(in / s / (std::string(s) + ".jpg")) << "x";
    std::ofstream(in / s / "inner" / (std::string(s) + "_inner.jpg")) << "x";
  }
  // The link leads back to the top folder, so a walk that followed it would go round in circles or
  // list pictures twice.
  fs::create_directory_symlink(in, in / "S1" / "loop");
  std::vector<std::string> sub_order;  // the listing order of the top folder
  // The order in which a directory lists its entries is up to the file system, so the expected
  // order is read from the disk and not written down here.
  for (const auto& e : fs::directory_iterator(in))
    if (e.is_directory()) sub_order.push_back(e.path().filename().string());
  ASSERT_EQ(sub_order.size(), 2u);
  int counted = 0;
  std::string error;
  const QStringList found = walk_pictures(QString::fromStdString(in.string()), [&](int n) { counted = n; }, &error);
  EXPECT_TRUE(error.empty()) << error;
  std::vector<std::string> names;
  for (const QString& f : found) names.push_back(fs::path(f.toStdString()).filename().string());
  ASSERT_EQ(names.size(), 6u);
  // The top folder's own files come first, then everything below the subfolder listed last, then
  // everything below the first. This is the order a stack gives: folders go on as they are listed
  // and are taken from the end.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{"top.jpg", "top2.png"}));
  const std::string last = sub_order[1], first = sub_order[0];
  EXPECT_EQ((std::set<std::string>{names[2], names[3]}), (std::set<std::string>{last + ".jpg", last + "_inner.jpg"}));
  EXPECT_EQ((std::set<std::string>{names[4], names[5]}), (std::set<std::string>{first + ".jpg", first + "_inner.jpg"}));
  // The last number handed to the callback is the full count: 2 pictures at the top and 2 in each
  // of the two subfolders.
  EXPECT_EQ(counted, 6);
}

TEST_F(FaceTool, AMissingFolderIsAWalkError) {
  std::string error;
  EXPECT_TRUE(walk_pictures(QString::fromStdString(place_.path("nowhere")), {}, &error).isEmpty());
  // The list is empty for a folder without pictures too, so the error text is what tells the two
  // apart.
  EXPECT_FALSE(error.empty());
}

// ---- the window ----

class FaceWindow : public FaceTool {
 protected:
  // Waits for the model check to answer before handing the window out, so a test starts from a
  // window that already knows whether its model is the default one.
  std::unique_ptr<FaceDetectWindow> window(int delay_ms = 0, bool is_default = false) {
    FaceDetectWindow::Seams seams;
    seams.dialogs = seams_;
    seams.finder = test_finder(delay_ms);
    seams.model_is_default = [is_default] { return is_default; };
    auto w = std::make_unique<FaceDetectWindow>(nullptr, seams);
    wait_for([&] { return w->model_checked(); });
    return w;
  }
  // Pumps events and asks done about every 2 ms until it holds or the time is up, so ms is a
  // ceiling and not a delay. done is asked once more at the end, which lets a condition met in the
  // last round count.
  static bool wait_for(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Starts and lets the walk (and any run) finish; the status text then.
  QString start(FaceDetectWindow& w) {
    w.start_rec();
    // The button being enabled again marks the end of the walk and of a run. Where the start
    // leaves it enabled, the wait returns directly.
    wait_for([&] { return w.start_button->isEnabled(); });
    return w.label->text();
  }
  std::shared_ptr<FakeDialogSeams> seams_ = std::make_shared<FakeDialogSeams>();
};

TEST_F(FaceWindow, RefusalsComeInOrder) {
  const fs::path in = dir("in"), out = dir("out"), empty = dir("empty");
  write_picture(in / "1.png", Look::Red);
  std::ofstream(place_.path("file")) << "x";
  struct Case {
    QString input, output;
    bool mode;
    QString text;
  };
  const QString I = QString::fromStdString(in.string()), O = QString::fromStdString(out.string());
  // The rows without a mode show that the checks on the chosen folders come before the one for
  // copy or move: only the last row, with nothing else wrong, gets that text. A plain file given
  // as output is treated like a missing folder.
  const std::vector<Case> cases{
      {"", "", false, "请选择输入文件夹"},
      {I, "", false, "请选择输出文件夹"},
      {I, QString::fromStdString(place_.path("missing")), false, "输出文件夹不存在"},
      {I, QString::fromStdString(place_.path("file")), false, "输出文件夹不存在"},
      {I, I, false, "输出文件夹不能位于输入文件夹中"},
      {I, I + "/sub/..", true, "输出文件夹不能位于输入文件夹中"},
      {QString::fromStdString(empty.string()), O, true, "文件夹中找不到图片，请重新选择"},
      {QString::fromStdString(place_.path("nowhere")), O, true, "文件夹中找不到图片，请重新选择"},
      {I, O, false, "请选择复制或者移动文件"},
  };
  // Needed for the row with /sub/.. to name a real folder. That path resolves to the input folder
  // itself, so it is refused although the two strings differ.
  fs::create_directories(in / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // A new window for each row, so that no text or radio button is left from the row before.
    auto w = window();
    w->input_lineEdit->setText(c.input);
    w->output_lineEdit->setText(c.output);
    if (c.mode) w->copy_radio->setChecked(true);
    EXPECT_EQ(start(*w), c.text);
    EXPECT_FALSE(w->progressBar->isVisible());
    EXPECT_TRUE(names_in(out).empty());
  }
  // The default model: said on open, and a start is refused with it.
  auto w = window(0, true);
  EXPECT_EQ(w->label->text(), FaceDetectWindow::default_model_text());
  w->input_lineEdit->setText(I);
  w->output_lineEdit->setText(O);
  w->copy_radio->setChecked(true);
  EXPECT_EQ(start(*w), FaceDetectWindow::default_model_text());
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(FaceWindow, AStartBeforeTheModelCheckAnswersWaitsForIt) {
  const fs::path in = dir("in"), out = dir("out");
  write_picture(in / "1.png", Look::Red);
  for (bool is_default : {true, false}) {
    SCOPED_TRACE(is_default);
    FaceDetectWindow::Seams seams;
    seams.dialogs = seams_;
    seams.finder = test_finder();
    // The 300 ms keep the answer out while start_rec() is called.
    seams.model_is_default = [is_default] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return is_default;
    };
    FaceDetectWindow w(nullptr, seams);
    w.input_lineEdit->setText(QString::fromStdString(in.string()));
    w.output_lineEdit->setText(QString::fromStdString(out.string()));
    w.copy_radio->setChecked(true);
    w.start_rec();
    EXPECT_FALSE(w.model_checked());
    // The start is taken but held back: the button is off at once, before it is known whether a
    // run may begin.
    EXPECT_FALSE(w.start_button->isEnabled());
    ASSERT_TRUE(wait_for([&] { return w.model_checked() && w.start_button->isEnabled(); }));
    // With the default model the held start ends as a refusal and the output stays empty; with
    // another model it goes on to a full run that places the one picture.
    EXPECT_EQ(w.label->text(), is_default ? FaceDetectWindow::default_model_text() : QString("人脸检测完成"));
    EXPECT_EQ(names_in(out).size(), is_default ? 0u : 1u);
  }
}

TEST_F(FaceWindow, ARunShowsItsProgressAndEndsIdle) {
  const fs::path in = dir("in"), out = dir("out");
  write_picture(in / "1.png", Look::Red);
  // The answers for the two folder choices below, input first and output second, so the calls must
  // keep this order.
  seams_->directories = {QString::fromStdString(in.string()), QString::fromStdString(out.string())};
  auto w = window();
  w->show();
  w->select_input_output_folder(true);
  w->select_input_output_folder(false);
  EXPECT_EQ(w->input_lineEdit->text().toStdString(), in.string());
  w->move_radio->setChecked(true);
  w->start_rec();
  EXPECT_FALSE(w->start_button->isEnabled());
  EXPECT_TRUE(wait_for([&] { return w->start_button->isEnabled(); }));
  EXPECT_EQ(w->label->text(), "人脸检测完成");
  EXPECT_FALSE(w->progressBar->isVisible());
  // The bar keeps its value after it is hidden, which still shows that the run got to its end.
  EXPECT_EQ(w->progressBar->value(), 100);
  EXPECT_EQ(names_in(out), std::set<std::string>{"1.png"});
  EXPECT_TRUE(names_in(in).empty());
}

TEST_F(FaceWindow, AFailedModelLoadEndsTheRunIdleWithItsError) {
  const fs::path in = dir("in"), out = dir("out");
  write_picture(in / "1.png", Look::Red);
  FaceDetectWindow::Seams seams;
  seams.dialogs = seams_;
  seams.finder = [](std::string* error) -> std::unique_ptr<FaceFinder> {
    *error = "bad key";
    return nullptr;
  };
  // The answer false lets the start through, so the failure comes from making the finder and not
  // from the refusal of a default model.
  seams.model_is_default = [] { return false; };
  FaceDetectWindow w(nullptr, seams);
  w.show();
  w.input_lineEdit->setText(QString::fromStdString(in.string()));
  w.output_lineEdit->setText(QString::fromStdString(out.string()));
  w.move_radio->setChecked(true);
  EXPECT_EQ(start(w), "人脸检测模型加载失败: bad key");
  EXPECT_FALSE(w.progressBar->isVisible());
  // The mode is move, yet the picture stays where it is, as no detection took place.
  EXPECT_TRUE(fs::exists(in / "1.png"));
}

TEST_F(FaceWindow, ARunGoesOnWhenItsWindowIsClosedOrReplaced) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "closed");
    const fs::path in = dir(replace ? "in_r" : "in_c"), out = dir(replace ? "out_r" : "out_c");
    for (int i = 0; i < 4; ++i) write_picture(in / ("f" + std::to_string(i) + ".png"), Look::Red);
    // At 50 ms a picture, the four pictures take about 200 ms, which leaves time to close or
    // replace the window during the run.
    auto w = window(50);
    w->show();
    w->input_lineEdit->setText(QString::fromStdString(in.string()));
    w->output_lineEdit->setText(QString::fromStdString(out.string()));
    w->copy_radio->setChecked(true);
    w->start_rec();
    // The worker exists only once the walk is over, so its appearance shows that the run itself
    // has begun.
    ASSERT_TRUE(wait_for([&] { return w->face_detection_thread() != nullptr; }));
    // Watches the worker and not the window, which may be destroyed on the next line. It turns
    // null when the worker has deleted itself.
    QPointer<FaceDetectionThread> worker(w->face_detection_thread());
    // Assigning a new window destroys the old one, while close() leaves the object alive; the run
    // has to survive both.
    if (replace) w = window(); else w->close();
    EXPECT_TRUE(wait_for([&] { return worker.isNull(); }));
    EXPECT_EQ(names_in(out).size(), 4u);
  }
}

TEST_F(FaceWindow, TheWindowKeepsRunningDuringALongWalk) {
  const fs::path in = dir("in"), out = dir("out");
  // 100 folders of 150 text files are 15000 entries to walk with no picture among them, so the
  // walk lasts a while and ends in a refusal, not a run.
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = in / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int i = 0; i < 150; ++i) std::ofstream(sub / (std::to_string(i) + ".txt")) << "x";
  }
  auto w = window();
  w->input_lineEdit->setText(QString::fromStdString(in.string()));
  w->output_lineEdit->setText(QString::fromStdString(out.string()));
  int ticks_in_walk = 0;
  // With an interval of 0 it fires whenever the event loop is idle. A tick while the button is off
  // shows that the GUI thread was free during the walk.
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!w->start_button->isEnabled()) ++ticks_in_walk;
  });
  probe.start(0);
  w->start_rec();
  EXPECT_FALSE(w->start_button->isEnabled()) << "the walk runs off the GUI thread";
  EXPECT_TRUE(wait_for([&] { return w->start_button->isEnabled(); }));
  EXPECT_GT(ticks_in_walk, 0);
  EXPECT_EQ(w->label->text(), "文件夹中找不到图片，请重新选择");
}

TEST_F(FaceWindow, ALeftDragMovesTheWindowAndARightDragDoesNot) {
  auto w = window();
  w->move(100, 100);
  w->show();
  for (Qt::MouseButton button : {Qt::RightButton, Qt::LeftButton}) {
    // Read anew for each button, so each drag is judged from where the window stood just before
    // it.
    const QPoint start = w->pos();
    drag_by(*w, button, QPoint(40, 30));
    EXPECT_EQ(w->pos(), button == Qt::LeftButton ? start + QPoint(40, 30) : start);
  }
}

}  // namespace
