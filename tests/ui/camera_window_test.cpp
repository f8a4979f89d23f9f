// The camera search window with a test source: the preview's colours and rows, one
// snapshot per click or Space press, and what happens with no camera, no temporary
// folder or a second open.

#include <unistd.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "body_drag_support.h"
#include "support/unprivileged.h"
#include "ui/dialogs/camera_window.h"
#include "ui_test_support.h"
#include "window_test_support.h"

using namespace pixorant;
using namespace pixorant::uitest;
namespace fs = std::filesystem;

namespace {

// Runs the camera window against cameras made by the tests, put in through the window's seams
// together with a temporary folder. TestSource takes the place of the whole frame source and
// counts its calls in a SourceLog that the test shares with it. StuckCamera and Closed sit one
// level lower, behind camera_frame_source, where opening and reading go on in the background. A
// snapshot sends nothing until the camera is open, so the tests open it first and then look at the
// label, the emitted paths and the files in the folder.
struct SourceLog {
  std::atomic<int> opens{0}, reads{0}, releases{0};
  bool camera = true;
  cv::Mat frame;
};

// Opens camera 0 only, and only while the log says there is a camera; a refused open is counted
// too. The log is shared, so its counts can be read whatever becomes of the source.
class TestSource : public FrameSource {
 public:
  explicit TestSource(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {}
  bool open(int index) override {
    ++log_->opens;
    return log_->camera && index == 0;
  }
  bool read(cv::Mat& frame) override {
    ++log_->reads;
    // A copy, so that nothing done to the window's frame reaches the log's picture. An empty
    // picture leaves the frame empty and the read fails.
    log_->frame.copyTo(frame);
    return !frame.empty();
  }
  void release() override { ++log_->releases; }

 private:
  std::shared_ptr<SourceLog> log_;
};

// 642 x 480 (rows of an odd number of 4-byte words) red, with a black vertical line.
cv::Mat red_frame() {
  // A row has 642 x 3 = 1926 bytes, which 4 does not divide. Code that took rows to be padded to
  // 1928 bytes would slip by 2 bytes a row, 960 bytes or 320 pixels over the 480 rows, and the
  // upright line would slant. The colour is in BGR order, so 255 in the last place is red.
  cv::Mat f(480, 642, CV_8UC3, cv::Scalar(0, 0, 255));
  f.colRange(320, 324).setTo(cv::Scalar(0, 0, 0));
  return f;
}

class Camera : public ::testing::Test {
 protected:
  std::unique_ptr<CameraWindow> window(const QString& temp = {}) {
    CameraWindow::Seams seams;
    // A copy of the shared pointer for the lambda, which then holds the log itself and not the
    // fixture.
    auto log = log_;
    seams.source = [log] { return std::make_unique<TestSource>(log); };
    seams.temp_folder = temp.isEmpty() ? QString::fromStdString(place_.path("temp")) : temp;
    auto w = std::make_unique<CameraWindow>(nullptr, seams);
    return w;
  }
  int files_in(const std::string& dir) {
    // A missing folder counts as 0; without the check directory_iterator would throw.
    if (!fs::exists(dir)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  Workplace place_;
  // googletest makes a new fixture object for each test, so the counts start at 0 and a test may
  // switch the camera off.
  std::shared_ptr<SourceLog> log_ = [] {
    auto l = std::make_shared<SourceLog>();
    l->frame = red_frame();
    return l;
  }();
};

TEST_F(Camera, TheWindowIsFixedAndTitled) {
  auto w = window();
  EXPECT_EQ(w->size(), QSize(400, 342));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_EQ(w->windowTitle(), "摄像头搜图");
}

TEST_F(Camera, ARedFrameShowsRedWithAnUnshearedLine) {
  auto w = window();
  w->show();
  w->open_camera();
  w->update_frame();
  const QPixmap pm = w->label->pixmap();
  ASSERT_FALSE(pm.isNull());
  const QImage img = pm.toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_LE(img.width(), w->label->width());
  // A quarter across lies well left of the line in the middle. With red and blue mixed up, this
  // pixel would be blue.
  const QColor c = img.pixelColor(img.width() / 4, img.height() / 2);
  EXPECT_GT(c.red(), 220);
  EXPECT_LT(c.green(), 30);
  EXPECT_LT(c.blue(), 30);
  // The dark line sits in the same column at the top and at the bottom.
  auto dark_column = [&](int y) {
    // The strict comparison keeps the leftmost of equally dark columns, so both rows choose alike
    // within a line several pixels wide.
    int darkest = 0;
    for (int x = 0; x < img.width(); ++x)
      if (img.pixelColor(x, y).red() < img.pixelColor(darkest, y).red()) darkest = x;
    return darkest;
  };
  const int top = dark_column(2), bottom = dark_column(img.height() - 3);
  EXPECT_NEAR(top, img.width() / 2, 2);
  EXPECT_EQ(top, bottom);
}

TEST_F(Camera, EachClickOrSpaceWritesOneSnapshotAndEmitsItOnce) {
  auto w = window();
  w->show();
  // A Qt window shortcut fires only in the active window, so this comes before Space is sent.
  QApplication::setActiveWindow(w.get());
  QSignalSpy spy(w.get(), &CameraWindow::camera_search_image);
  w->searc_button->click();
  QTest::keyClick(w.get(), Qt::Key_Space);
  EXPECT_EQ(spy.count(), 0) << "nothing before the camera is open";
  EXPECT_EQ(files_in(place_.path("temp")), 0);

  w->open_camera();
  w->searc_button->click();
  QTest::keyClick(w.get(), Qt::Key_Space);
  w->searc_button->click();
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(files_in(place_.path("temp")), 3);
  const QRegularExpression name("/[0-9a-f]{32}\\.jpg$");
  QStringList seen;
  for (const auto& args : spy) {
    const QStringList paths = args.at(0).toStringList();
    ASSERT_EQ(paths.size(), 1);
    EXPECT_TRUE(name.match(paths[0]).hasMatch()) << paths[0].toStdString();
    EXPECT_TRUE(paths[0].startsWith(QString::fromStdString(place_.path("temp")) + "/"));
    const cv::Mat saved = cv::imread(paths[0].toStdString());
    ASSERT_FALSE(saved.empty());
    // Row 100, column 100 lies in the plain red left of the line. JPEG does not keep colours
    // exactly, hence limits in place of 255 and 0.
    const cv::Vec3b px = saved.at<cv::Vec3b>(100, 100);
    EXPECT_GT(px[2], 220);  // red stays red in the file (BGR order)
    EXPECT_LT(px[0], 40);
    seen << paths[0];
  }
  seen.removeDuplicates();
  EXPECT_EQ(seen.size(), 3);
}

TEST_F(Camera, AnUnwritableFolderEmitsNothingAndSaysSo) {
  fs::create_directories(place_.path("locked"));
  // The owner may list and enter the folder but not create a file in it. Others get no rights at
  // all, which is what nobody meets when the tests run as root.
  fs::permissions(place_.path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  auto w = window(QString::fromStdString(place_.path("locked")));
  QSignalSpy spy(w.get(), &CameraWindow::camera_search_image);
  w->open_camera();
  {
    // The superuser writes anywhere.
    pixorant::testsupport::AsUnprivilegedUser user;
    if (!user.ok()) GTEST_SKIP() << user.why_not();
    // Only the snapshot runs as nobody: the camera is opened before, and the end of the block
    // brings the ids back.
    w->take_snapshot();
  }
  fs::permissions(place_.path("locked"), fs::perms::owner_all);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(w->label->text(), "截图保存失败");
}

TEST_F(Camera, AMissingTemporaryFolderIsMade) {
  auto w = window(QString::fromStdString(place_.path("not/yet")));
  QSignalSpy spy(w.get(), &CameraWindow::camera_search_image);
  w->open_camera();
  w->take_snapshot();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(files_in(place_.path("not/yet")), 1);
}

TEST_F(Camera, ASecondOpenDoesNotDoubleTheReads) {
  auto w = window();
  w->show();
  w->open_camera();
  w->open_camera();
  EXPECT_EQ(log_->opens.load(), 1);
  QTest::qWait(400);
  const int reads = log_->reads.load();
  // One 30 ms timer reads at most about 13 times in 400 ms; two would read twice as often.
  EXPECT_GT(reads, 0);
  // 22 lies between the 13 reads of one timer and the 26 of two.
  EXPECT_LT(reads, 22);
  QSignalSpy spy(w.get(), &CameraWindow::camera_search_image);
  QApplication::setActiveWindow(w.get());
  QTest::keyClick(w.get(), Qt::Key_Space);
  // A second binding of Space would give 2 or, since Qt treats equal shortcuts as ambiguous, 0.
  EXPECT_EQ(spy.count(), 1) << "one Space binding";
}

TEST_F(Camera, NoCameraSaysSoAndAClickRetries) {
  log_->camera = false;
  auto w = window();
  w->open_camera();
  EXPECT_EQ(w->label->text(), "未检测到摄像头");
  EXPECT_FALSE(w->camera_running());
  QSignalSpy spy(w.get(), &CameraWindow::camera_search_image);
  w->take_snapshot();
  EXPECT_EQ(spy.count(), 0);
  log_->camera = true;
  w->open_camera();
  EXPECT_TRUE(w->camera_running());
  // One refused and one accepted open: the snapshot between them did not try to open the camera.
  EXPECT_EQ(log_->opens.load(), 2);
}

TEST_F(Camera, ClosingReleasesTheCameraAndStopsTheSnapshots) {
  auto w = window();
  w->show();
  w->open_camera();
  w->close();
  EXPECT_EQ(log_->releases.load(), 1);
  EXPECT_FALSE(w->camera_running());
  QSignalSpy spy(w.get(), &CameraWindow::camera_search_image);
  w->take_snapshot();
  EXPECT_EQ(spy.count(), 0);
}

// A camera that opens, gives a frame or two and then never answers a read again
// until the test lets it.
struct StuckCamera : public CameraDevice {
  // Shared by the test and the camera. The members are atomic because the reads run on another
  // thread than the test's.
  struct State {
    std::atomic<bool> stuck{true}, inside{false}, gone{false};
    std::atomic<int> reads{0};
  };
  explicit StuckCamera(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~StuckCamera() override { s_->gone = true; }
  bool open(int) override { return true; }
  bool read(cv::Mat& frame) override {
    // The third read is the first to hang. It sets inside before it starts waiting, so the test
    // knows a read is under way when it closes the window.
    if (++s_->reads > 2) {
      s_->inside = true;
      while (s_->stuck.load()) QThread::msleep(1);
    }
    frame = red_frame();
    return true;
  }
  void release() override {}
  std::shared_ptr<State> s_;
};

TEST_F(Camera, ClosingDuringAStuckReadEndsAtOnceAndTheCameraGoesLater) {
  auto state = std::make_shared<StuckCamera::State>();
  CameraWindow::Seams seams;
  // Two factories, one in the other: the outer makes the window's source, the inner the camera for
  // it. Both copy the pointer, so the state lives as long as either may be called.
  seams.source = [state] { return camera_frame_source([state] { return std::make_unique<StuckCamera>(state); }); };
  seams.temp_folder = QString::fromStdString(place_.path("temp"));
  auto w = std::make_unique<CameraWindow>(nullptr, seams);
  w->show();
  w->open_camera();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->inside.load(); }, 5000));
  QElapsedTimer clock;
  clock.start();
  w->close();
  w.reset();
  EXPECT_LT(clock.elapsed(), 1000) << "the close waited for the stuck camera";
  // The camera must still exist, because a read is running inside it; it goes after stuck is
  // cleared and that read returns.
  EXPECT_FALSE(state->gone.load());
  state->stuck = false;
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->gone.load(); }, 5000));
}

TEST_F(Camera, ACameraThatFailsToOpenInTheBackgroundSaysSo) {
  struct Closed : public CameraDevice {
    bool open(int) override { return false; }
    bool read(cv::Mat&) override { return false; }
    void release() override {}
  };
  CameraWindow::Seams seams;
  seams.source = [] { return camera_frame_source([] { return std::make_unique<Closed>(); }); };
  seams.temp_folder = QString::fromStdString(place_.path("temp"));
  CameraWindow w(nullptr, seams);
  w.show();
  w.open_camera();
  // The open fails in the background, so its result may arrive after open_camera() has returned;
  // the wait runs the event loop meanwhile.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.camera_running(); }, 5000));
  EXPECT_EQ(w.label->text(), "未检测到摄像头");
}

TEST_F(Camera, ALeftDragMovesTheWindowAndARightDragDoesNot) {
  auto w = window();
  w->move(200, 150);
  w->show();
  for (Qt::MouseButton button : {Qt::RightButton, Qt::LeftButton}) {
    // Taken anew for each button, so the left drag is measured from where the right one left the
    // window.
    const QPoint start = w->pos();
    drag_by(*w, button, QPoint(-25, 35));
    EXPECT_EQ(w->pos(), button == Qt::LeftButton ? start + QPoint(-25, 35) : start);
  }
}

}  // namespace
