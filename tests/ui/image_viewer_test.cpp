/*
 * Drives a QtImageViewer the way a user and a calling program would, and checks its transform,
 * zoom stack, regions and signals. The helpers send mouse and wheel events straight to the
 * viewport, so each event has been handled when the helper returns. The zoom stack is the state
 * most tests share: its last rectangle is the area shown, and an empty stack means the whole
 * picture. Tests that write the stack directly call `updateViewer` or `setImage` afterwards,
 * because the transform does not follow the assignment by itself. Regions handed in by a caller
 * remain the caller's, while spots belong to the viewer, and tests clean up accordingly.
 */
#include "ui/widgets/qt_image_viewer.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QDir>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/logger.h"
#include "ui/ui_test_support.h"

using namespace pixorant;

namespace {

// Held together and with nothing else, these make a button press pass by all the viewer's
// gestures.
constexpr Qt::KeyboardModifiers kAllFour = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

QPixmap plain_picture(int width, int height, QColor colour = QColor(40, 90, 160)) {
  QPixmap p(width, height);
  // A new pixmap has undefined content until it is filled.
  p.fill(colour);
  return p;
}

// A mouse event as the window system delivers it: to the viewport, in its pixels.
bool send_mouse(QtImageViewer& v, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* viewport = v.viewport();
  QMouseEvent e(type, QPointF(pos), QPointF(viewport->mapToGlobal(pos)), button, held, modifiers);
  // Delivered directly and not queued, so the effects can be checked at once. The result tells
  // whether the viewer accepted the event.
  QApplication::sendEvent(viewport, &e);
  return e.isAccepted();
}

bool press(QtImageViewer& v, QPoint pos, Qt::MouseButton b, Qt::KeyboardModifiers m = Qt::NoModifier) {
  // Qt counts the pressed button among the held ones during a press, but no longer during its
  // release, hence the different arguments of the two helpers.
  return send_mouse(v, QEvent::MouseButtonPress, pos, b, b, m);
}
bool release(QtImageViewer& v, QPoint pos, Qt::MouseButton b, Qt::KeyboardModifiers m = Qt::NoModifier) {
  return send_mouse(v, QEvent::MouseButtonRelease, pos, b, Qt::NoButton, m);
}
void move_to(QtImageViewer& v, QPoint pos, Qt::MouseButtons held = Qt::NoButton) {
  // A move has no button of its own; what is held is passed separately.
  send_mouse(v, QEvent::MouseMove, pos, Qt::NoButton, held);
}

// Press, four moves with the button held, release.
void drag(QtImageViewer& v, QPoint from, QPoint to, Qt::MouseButton b) {
  press(v, from, b);
  // The last step lands exactly on `to`. From (200, 150) to (500, 350) the stops are (275, 200),
  // (350, 250), (425, 300) and (500, 350).
  for (int i = 1; i <= 4; ++i) move_to(v, from + (to - from) * i / 4, b);
  release(v, to, b);
}

void wheel(QtImageViewer& v, int delta) {
  const QPoint pos = v.viewport()->rect().center();
  // The delta goes in as the vertical angle, 120 for one notch, with no pixel delta. In this
  // viewer a negative delta zooms in.
  QWheelEvent e(QPointF(pos), QPointF(v.viewport()->mapToGlobal(pos)), QPoint(), QPoint(0, delta), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(v.viewport(), &e);
}

QPoint centre(QtImageViewer& v) { return v.viewport()->rect().center(); }

// The scale at which fitInView shows `r` in the viewport, aspect kept.
double fit_scale(QtImageViewer& v, const QRectF& r) {
  // `fitInView` keeps a margin of 2 pixels on each side. A 900 x 600 viewport leaves 896 x 596, so
  // a 640 x 480 picture is shown at min(1.4, 1.2417) = 1.2417.
  const QRectF room = QRectF(v.viewport()->rect()).adjusted(2, 2, -2, -2);
  return std::min(room.width() / r.width(), room.height() / r.height());
}

void expect_rect_near(const QRectF& got, const QRectF& want, double tolerance) {
  // The four parts are compared one by one, so a failure names the side that is off.
  EXPECT_NEAR(got.x(), want.x(), tolerance) << "x";
  EXPECT_NEAR(got.y(), want.y(), tolerance) << "y";
  EXPECT_NEAR(got.width(), want.width(), tolerance) << "width";
  EXPECT_NEAR(got.height(), want.height(), tolerance) << "height";
}

// In a grey picture the three channels are equal, so red alone gives the level.
int grey_at(const QImage& image, int x, int y) { return qRed(image.pixel(x, y)); }

// Keeps one viewer for tests that need real geometry. Mapping between scene and viewport is only
// meaningful once the window has its size, so tests call `show_picture` before they work out
// positions.
class ShownViewer : public ::testing::Test {
 protected:
  void show_picture(int width, int height) {
    viewer.resize(900, 600);
    viewer.setImage(plain_picture(width, height));
    viewer.show();
    // In a helper a failed assertion leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  }
  // The viewer's button signals in one place, to see that none was emitted.
  int button_signals() const {
    // The sum runs from the call of `watch_button_signals` and is not reset, so tests that make
    // several gestures count all of them together.
    int n = 0;
    for (const auto& spy : spies_) n += static_cast<int>(spy->count());
    return n;
  }
  void watch_button_signals() {
    // The eight signals have the same signature, which lets one list hold them. A second call
    // would add a second set of spies and double the counts.
    for (auto signal : {&QtImageViewer::leftMouseButtonPressed, &QtImageViewer::leftMouseButtonReleased,
                        &QtImageViewer::middleMouseButtonPressed, &QtImageViewer::middleMouseButtonReleased,
                        &QtImageViewer::rightMouseButtonPressed, &QtImageViewer::rightMouseButtonReleased,
                        &QtImageViewer::leftMouseButtonDoubleClicked, &QtImageViewer::rightMouseButtonDoubleClicked})
      spies_.push_back(std::make_unique<QSignalSpy>(&viewer, signal));
  }

  QtImageViewer viewer;

 private:
  // Declared after the viewer, so the spies are destroyed before the object they watch.
  std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

}  // namespace

// ---- construction ----

TEST(ImageViewerConstruction, StartsWithTheDocumentedState) {
  QtImageViewer v;
  EXPECT_NE(v.scene(), nullptr);
  // Without a parent the scene is not freed through Qt's object tree.
  EXPECT_EQ(v.scene()->parent(), nullptr);
  EXPECT_TRUE(v.scene()->items().isEmpty());
  EXPECT_EQ(v._image, nullptr);
  EXPECT_FALSE(v.hasImage());
  EXPECT_FALSE(v.pixmap().has_value());
  EXPECT_FALSE(v.image().has_value());
  EXPECT_EQ(v.aspectRatioMode, Qt::KeepAspectRatio);
  EXPECT_EQ(v.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(v.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(v.regionZoomButton, Qt::LeftButton);
  EXPECT_EQ(v.zoomOutButton, Qt::RightButton);
  EXPECT_EQ(v.panButton, Qt::MiddleButton);
  // One wheel step in shows 1 / 1.25 = 0.8 of each side, and one step out shows 1.25 times as
  // much.
  EXPECT_EQ(v.wheelZoomFactor, 1.25);
  EXPECT_TRUE(v.zoomStack.isEmpty());
  EXPECT_FALSE(v._isZooming);
  EXPECT_FALSE(v._isPanning);
  EXPECT_EQ(v._pixelPosition, QPoint(0, 0));
  EXPECT_EQ(v._scenePosition, QPointF(0, 0));
  EXPECT_TRUE(v.ROIs.isEmpty());
  EXPECT_EQ(v.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(v.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(v.dragMode(), QGraphicsView::NoDrag);
  // Until someone switches tracking on, the window system delivers moves only while a button is
  // held.
  EXPECT_FALSE(v.hasMouseTracking());
}

TEST(ImageViewerConstruction, SizeHintIgnoresThePicture) {
  QtImageViewer v;
  EXPECT_EQ(v.sizeHint(), QSize(900, 600));
  // Far larger than the hint, so a hint taken from the picture would show.
  v.setImage(plain_picture(4000, 3000));
  EXPECT_EQ(v.sizeHint(), QSize(900, 600));
}

TEST(ImageViewerConstruction, WithoutAParentIsAWindowFirstSizedByTheHint) {
  QtImageViewer v;
  v.setImage(plain_picture(4000, 3000));
  // No size was set, so the window takes the hint; a size set earlier would hide what is being
  // checked.
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  EXPECT_TRUE(v.isWindow());
  EXPECT_EQ(v.size(), QSize(900, 600));
}

TEST(ImageViewerConstruction, WithAParentExpandsInALayout) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  // The host owns the viewer through the parent link and frees it at the end.
  auto* v = new QtImageViewer(&host);
  layout->addWidget(v);
  host.resize(1400, 1000);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_FALSE(v->isWindow());
  // The limits are below the host's 1400 x 1000 to leave room for the margins of the layout.
  EXPECT_GT(v->width(), 1300);
  EXPECT_GT(v->height(), 900);
}

TEST_F(ShownViewer, ShowsNoScrollBarAtAnyZoom) {
  show_picture(1000, 800);
  // Twelve steps in shrink the shown area to 0.8^12, about 7 percent of each side, so the scaled
  // picture is far larger than the window and bars would be needed if they were allowed.
  for (int step = 0; step < 12; ++step) {
    wheel(viewer, -120);
    EXPECT_FALSE(viewer.horizontalScrollBar()->isVisible()) << step;
    EXPECT_FALSE(viewer.verticalScrollBar()->isVisible()) << step;
  }
  // A tall window gives the picture another shape to fit, and the events are processed so that the
  // new layout is in force.
  viewer.resize(300, 900);
  QApplication::processEvents();
  EXPECT_FALSE(viewer.horizontalScrollBar()->isVisible());
  EXPECT_FALSE(viewer.verticalScrollBar()->isVisible());
}

// ---- showing a picture ----

TEST(ImageViewerShowing, ASecondPictureReusesTheOneItem) {
  QtImageViewer v;
  v.setImage(plain_picture(640, 480));
  // The address is kept, since a reused item must be the very same object and not just an equal
  // one.
  QGraphicsPixmapItem* first = v._image;
  ASSERT_NE(first, nullptr);
  // The second picture comes through the QImage overload. Its pixels are not set, as only sizes
  // are compared.
  v.setImage(QImage(320, 200, QImage::Format_RGB32));
  EXPECT_EQ(v._image, first);
  EXPECT_EQ(v.scene()->items().size(), 1);
  EXPECT_EQ(v.pixmap()->size(), QSize(320, 200));
  EXPECT_EQ(v.image()->size(), QSize(320, 200));
  EXPECT_EQ(v.sceneRect(), QRectF(0, 0, 320, 200));
  EXPECT_EQ(first->pos(), QPointF(0, 0));
}

TEST_F(ShownViewer, FitsTheWholePictureWithItsAspectKept) {
  show_picture(640, 480);
  EXPECT_EQ(viewer.sceneRect(), QRectF(0, 0, 640, 480));
  const double s = fit_scale(viewer, QRectF(0, 0, 640, 480));
  EXPECT_NEAR(viewer.transform().m11(), s, 1e-9);
  EXPECT_NEAR(viewer.transform().m22(), s, 1e-9);
  const QPointF middle = viewer.mapToScene(centre(viewer));
  // The tolerance is one viewport pixel in scene units plus a half, because the centre is rounded
  // to a whole pixel.
  EXPECT_NEAR(middle.x(), 320, 1 / s + 0.5);
  EXPECT_NEAR(middle.y(), 240, 1 / s + 0.5);
}

TEST_F(ShownViewer, ANewPictureIsShownThroughTheZoomInForce) {
  show_picture(640, 480);
  const QRectF zoom(100, 100, 200, 150);
  // Two entries show that the last one counts. `setImage` keeps the stack and fits the last
  // rectangle, whose centre is (100 + 200 / 2, 100 + 150 / 2) = (200, 175).
  viewer.zoomStack = {QRectF(0, 0, 320, 240), zoom};
  viewer.setImage(plain_picture(640, 480, Qt::darkGreen));
  EXPECT_EQ(viewer.zoomStack.size(), 2);
  const double s = fit_scale(viewer, zoom);
  EXPECT_NEAR(viewer.transform().m11(), s, 1e-9);
  EXPECT_NEAR(viewer.transform().m22(), s, 1e-9);
  const QPointF middle = viewer.mapToScene(centre(viewer));
  EXPECT_NEAR(middle.x(), 200, 1);
  EXPECT_NEAR(middle.y(), 175, 1);
}

TEST(ImageViewerShowing, ScalesArraysToGreyLevels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    cv::Mat array;
    std::vector<std::vector<int>> levels;  // rows of grey levels
  };
  // A level is (value - least) / (greatest - least) * 255 with the fraction dropped: for -3, 1, 5,
  // 13 the value 1 gives 4 / 16 * 255 = 63.75, shown as 63. The wide int32 range of 4000000000
  // does not fit an int. Where all values are equal the range is zero and the result is black. In
  // the row with NaN, 10 becomes 127, as in a range from 0 to 20, so NaN counts as 0 when the
  // range is found; the infinities go to the ends.
  const Case cases[] = {
      {"uint8 0..5", (cv::Mat_<uchar>(2, 3) << 0, 1, 2, 3, 4, 5), {{0, 51, 102}, {153, 204, 255}}},
      {"float, a half is dropped", (cv::Mat_<float>(1, 3) << -10, 0, 10), {{0, 127, 255}}},
      {"int16 quarters", (cv::Mat_<short>(2, 2) << -3, 1, 5, 13), {{0, 63}, {127, 255}}},
      {"double thirds", (cv::Mat_<double>(1, 4) << 0, 1, 2, 3), {{0, 85, 170, 255}}},
      {"int32 wide range", (cv::Mat_<int>(1, 3) << -2000000000, 0, 2000000000), {{0, 127, 255}}},
      {"all equal is black", (cv::Mat_<double>(2, 2) << 7, 7, 7, 7), {{0, 0}, {0, 0}}},
      {"one element is black", (cv::Mat_<float>(1, 1) << 3), {{0}}},
      {"not finite", (cv::Mat_<double>(1, 5) << nan, -inf, 10, 20, inf), {{0, 0, 127, 255, 255}}},
      {"only infinities", (cv::Mat_<float>(1, 2) << inf, -inf), {{255, 0}}},
  };
  for (const auto& c : cases) {
    QtImageViewer v;
    // A deep copy, since copying a `cv::Mat` only shares its data.
    const cv::Mat before = c.array.clone();
    ASSERT_TRUE(v.setImage(c.array)) << c.name;
    // `image` gives an optional; the assertion before has made sure that a picture was set.
    const QImage shown = *v.image();
    ASSERT_EQ(shown.height(), static_cast<int>(c.levels.size())) << c.name;
    ASSERT_EQ(shown.width(), static_cast<int>(c.levels[0].size())) << c.name;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        EXPECT_EQ(grey_at(shown, x, y), c.levels[y][x]) << c.name << " " << x << "," << y;
    // The caller's array is not changed (NaN compares unequal to itself, so compare bytes).
    EXPECT_EQ(std::memcmp(before.data, c.array.data, before.total() * before.elemSize()), 0) << c.name;
  }
}

TEST(ImageViewerShowing, RefusedArraysLeaveThePictureShown) {
  // An array needs two dimensions, one channel and at least one element; each case breaks one of
  // these rules.
  const int three_d[] = {2, 2, 2};
  struct Case {
    const char* name;
    cv::Mat array;
  };
  const Case cases[] = {
      {"three dimensions", cv::Mat(3, three_d, CV_32F, cv::Scalar(1))},
      {"empty", cv::Mat()},
      {"no rows", cv::Mat(0, 3, CV_8U)},
      {"three channels", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))},
  };
  QTemporaryDir logs;
  ASSERT_TRUE(logs.isValid());
  const std::string log_file = logs.filePath(QStringLiteral("mylog.log")).toStdString();
  // The log goes to a file in the temporary folder, so the refusals can be counted there.
  Logger(log_file, false, true);

  QtImageViewer v;
  v.setImage(plain_picture(640, 480));
  // The cache key names the pixmap's content, so the same key shows that the picture was not even
  // replaced by an equal one.
  const qint64 key = v.pixmap()->cacheKey();
  QGraphicsPixmapItem* item = v._image;
  for (const auto& c : cases) {
    EXPECT_FALSE(v.setImage(c.array)) << c.name;
    EXPECT_EQ(v._image, item) << c.name;
    EXPECT_EQ(v.pixmap()->cacheKey(), key) << c.name;
    EXPECT_EQ(v.sceneRect(), QRectF(0, 0, 640, 480)) << c.name;
  }

  // Lines may still be waiting in the logger, and the file is read directly afterwards.
  app_log().flush();
  std::ifstream in(log_file);
  int refusals = 0;
  for (std::string line; std::getline(in, line);)
    refusals += line.find("| WARNING | ImageViewer.setImage: ") != std::string::npos;
  // One warning for each of the four refused arrays; accepted pictures must add none.
  EXPECT_EQ(refusals, 4);
  Logger(log_file, false, false);
}

TEST(ImageViewerShowing, WithoutAPictureTheFittingOperationsDoNothing) {
  QtImageViewer v;
  // With nothing to fit, neither the transform may change nor a signal be sent, in spite of four
  // different requests.
  QSignalSpy changed(&v, &QtImageViewer::viewChanged);
  const QTransform before = v.transform();
  v.updateViewer();
  v.clearImage();
  v.clearZoom();
  v.resize(500, 400);
  EXPECT_EQ(v.transform(), before);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(v.hasImage());
}

TEST_F(ShownViewer, ClearZoomSignalsOnlyWhenThereWasAZoom) {
  show_picture(640, 480);
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  viewer.clearZoom();
  EXPECT_EQ(changed.count(), 0);
  // Two entries go in one call, which must give one signal and not one for each entry.
  viewer.zoomStack = {QRectF(10, 10, 100, 80), QRectF(20, 20, 50, 40)};
  // Puts the zoom into the transform first, so the final comparison shows that clearing really
  // fitted the whole picture again.
  viewer.updateViewer();
  viewer.clearZoom();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(viewer.zoomStack.isEmpty());
  EXPECT_NEAR(viewer.transform().m11(), fit_scale(viewer, viewer.sceneRect()), 1e-9);
}

TEST(ImageViewerShowing, ClearImageKeepsTheSceneRectangle) {
  QtImageViewer v;
  v.setImage(plain_picture(640, 480));
  // Clearing takes the item off the scene but touches neither the scene rectangle nor this entry.
  v.zoomStack = {QRectF(1, 2, 30, 40)};
  v.clearImage();
  EXPECT_FALSE(v.hasImage());
  EXPECT_FALSE(v.pixmap().has_value());
  EXPECT_TRUE(v.scene()->items().isEmpty());
  EXPECT_EQ(v.sceneRect(), QRectF(0, 0, 640, 480));
  EXPECT_EQ(v.zoomStack.size(), 1);
}

TEST(ImageViewerShowing, OpenLoadsOnlyAnExistingFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage file_picture(33, 21, QImage::Format_RGB32);
  file_picture.fill(Qt::red);
  // The name is outside ASCII, so the path has to survive any conversion on its way to the loader.
  const QString path = dir.filePath(QStringLiteral("图片.png"));
  ASSERT_TRUE(file_picture.save(path));

  QtImageViewer v;
  // An empty name, a folder and a missing file each leave the viewer without a picture.
  for (const QString& nothing : {QString(), dir.path(), dir.filePath(QStringLiteral("missing.png"))}) {
    v.open(nothing);
    EXPECT_FALSE(v.hasImage()) << nothing.toStdString();
  }
  v.open(path);
  ASSERT_TRUE(v.hasImage());
  EXPECT_EQ(v.pixmap()->size(), QSize(33, 21));
  EXPECT_EQ(v.image()->pixelColor(5, 5), QColor(Qt::red));
  EXPECT_EQ(v.sceneRect(), QRectF(0, 0, 33, 21));
}

namespace {

// A JPEG of `stored` whose EXIF block says "turn 90 degrees clockwise to show".
QByteArray jpeg_turned_by_exif(const QImage& stored) {
  // Qt writes the JPEG into memory first, so the EXIF block can be put in before the bytes reach a
  // file.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  stored.save(&buffer, "JPEG");
  static const char exif[] =
      "\xFF\xE1\x00\x22"
      "Exif\0\0"
      "MM\x00\x2A\x00\x00\x00\x08"          // big-endian TIFF, first directory at 8
      "\x00\x01"                              // one entry:
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"  // Orientation, SHORT, 1, value 6
      "\x00\x00\x00\x00";                     // no further directory
  // The marker takes two bytes, hence the position. `sizeof` is used because the block contains
  // zero bytes at which a string length would stop, and one is taken off for the terminator of the
  // literal.
  bytes.insert(2, QByteArray(exif, sizeof exif - 1));  // after the start-of-image marker
  return bytes;
}

}  // namespace

TEST(ImageViewerShowing, OpenShowsAPhotoUpright) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("phone.jpg"));
  QImage stored(40, 20, QImage::Format_RGB32);
  stored.fill(Qt::blue);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(jpeg_turned_by_exif(stored));
  file.close();
  // A plain load ignores the orientation, which shows that the stored pixels lie on their side and
  // that the turn to 20 x 40 comes from `open`.
  ASSERT_EQ(QImage(path).size(), QSize(40, 20));  // as stored

  QtImageViewer v;
  v.open(path);
  ASSERT_TRUE(v.hasImage());
  EXPECT_EQ(v.pixmap()->size(), QSize(20, 40));
  EXPECT_EQ(v.sceneRect(), QRectF(0, 0, 20, 40));
}

// ---- region zoom, zoom out and pan ----

TEST_F(ShownViewer, RegionDragsZoomOnlyWhenTheyMeanIt) {
  show_picture(640, 480);
  const QRect shown = viewer.mapFromScene(viewer.sceneRect()).boundingRect();
  // At a scale of about 1.24 the picture is some 795 pixels wide in a 900 pixel window, which
  // leaves about 52 on each side. The band beside the picture reaches to 45.
  ASSERT_GT(shown.left(), 45);  // room beside the picture for a band outside it
  const QRect room = viewer.viewport()->rect();
  struct Case {
    const char* name;
    QPoint from, to;
    bool zooms;
  };
  // A band needs at least 4 pixels in both directions, whichever way it is drawn. One that misses
  // the picture has nothing to show, and one that covers it all would change nothing; neither is
  // put on the stack.
  const Case cases[] = {
      {"40 x 3 is too flat", {300, 250}, {340, 253}, false},
      {"3 x 40 is too narrow", {300, 250}, {303, 290}, false},
      {"40 x 4 inside", {300, 250}, {340, 254}, true},
      {"drawn up and left", {340, 254}, {300, 200}, true},
      {"a band beside the picture", {5, 100}, {45, 200}, false},
      {"a band covering it all", {1, 1}, {room.width() - 2, room.height() - 2}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from the whole picture, as the zoom of the one before would change how its
    // pixels map to the scene.
    viewer.zoomStack.clear();
    viewer.updateViewer();
    QSignalSpy released(&viewer, &QtImageViewer::leftMouseButtonReleased);
    QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
    // Mapped before the drag, because a successful zoom changes the transform and with it the
    // scene point below the pointer.
    const QPointF release_point = viewer.mapToScene(c.to);
    // The base view's band reaches one pixel past the pointer.
    const QPoint low(std::min(c.from.x(), c.to.x()), std::min(c.from.y(), c.to.y()));
    const QPoint high(std::max(c.from.x(), c.to.x()) + 1, std::max(c.from.y(), c.to.y()) + 1);
    const QRectF band(viewer.mapToScene(low), viewer.mapToScene(high));
    // The size of one viewport pixel in scene units, used as the tolerance for rounding in the
    // band's corners.
    const double unit = 1 / viewer.transform().m11();
    drag(viewer, c.from, c.to, Qt::LeftButton);
    EXPECT_EQ(viewer.dragMode(), QGraphicsView::NoDrag) << c.name;
    // The rubber band of the base view leaves a selection area in the scene, which must be gone
    // after the release.
    EXPECT_TRUE(viewer.scene()->selectionArea().isEmpty()) << c.name;
    if (c.zooms) {
      ASSERT_EQ(viewer.zoomStack.size(), 1) << c.name;
      expect_rect_near(viewer.zoomStack.last(), band, unit + 1e-6);
      EXPECT_EQ(changed.count(), 1) << c.name;
      // A release that completes a zoom is used up by it and is not reported.
      EXPECT_EQ(released.count(), 0) << c.name;
      EXPECT_FALSE(viewer._isZooming) << c.name;
    } else {
      EXPECT_TRUE(viewer.zoomStack.isEmpty()) << c.name;
      EXPECT_EQ(changed.count(), 0) << c.name;
      // A drag that does not zoom counts as an ordinary click and is reported at the scene point
      // of the release.
      ASSERT_EQ(released.count(), 1) << c.name;
      EXPECT_DOUBLE_EQ(released.at(0).at(0).toDouble(), release_point.x()) << c.name;
      EXPECT_DOUBLE_EQ(released.at(0).at(1).toDouble(), release_point.y()) << c.name;
    }
  }
}

TEST_F(ShownViewer, ARegionZoomFillsTheWindow) {
  show_picture(640, 480);
  drag(viewer, {200, 150}, {500, 350}, Qt::LeftButton);
  ASSERT_EQ(viewer.zoomStack.size(), 1);
  const QRectF zoom = viewer.zoomStack.last();
  const QRect on_screen = viewer.mapFromScene(zoom).boundingRect();
  const QRect room = viewer.viewport()->rect();
  // Aspect kept: one side spans the viewport (less fitInView's margin of 2), the
  // other fits inside it.
  const bool spans_width = on_screen.width() >= room.width() - 6;
  // The allowance of 6 is the margin of 2 on both sides and 2 more for rounding the mapped
  // corners.
  const bool spans_height = on_screen.height() >= room.height() - 6;
  EXPECT_TRUE(spans_width || spans_height) << on_screen.width() << " x " << on_screen.height();
  EXPECT_LE(on_screen.width(), room.width() + 2);
  EXPECT_LE(on_screen.height(), room.height() + 2);
}

TEST_F(ShownViewer, RightPressStepsBackOneZoom) {
  show_picture(640, 480);
  watch_button_signals();
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  QSignalSpy right_released(&viewer, &QtImageViewer::rightMouseButtonReleased);

  // With nothing to step back to, the press is still accepted, but no change of view is reported.
  EXPECT_TRUE(press(viewer, centre(viewer), Qt::RightButton));
  EXPECT_EQ(changed.count(), 0);
  release(viewer, centre(viewer), Qt::RightButton);
  EXPECT_EQ(right_released.count(), 1);

  const QRectF below(100, 80, 320, 240);
  // The press must remove only the upper rectangle and fit the one below, whose centre is (100 +
  // 320 / 2, 80 + 240 / 2) = (260, 200).
  viewer.zoomStack = {below, QRectF(150, 150, 100, 80)};
  viewer.updateViewer();
  EXPECT_TRUE(press(viewer, centre(viewer), Qt::RightButton));
  EXPECT_EQ(viewer.zoomStack, QList<QRectF>{below});
  EXPECT_EQ(changed.count(), 1);
  EXPECT_NEAR(viewer.transform().m11(), fit_scale(viewer, below), 1e-9);
  const QPointF middle = viewer.mapToScene(centre(viewer));
  EXPECT_NEAR(middle.x(), 260, 1);
  EXPECT_NEAR(middle.y(), 200, 1);
  release(viewer, centre(viewer), Qt::RightButton);
  // The spies also watched the presses, so a total of two shows that a press used for stepping
  // back is not reported, with or without a zoom.
  EXPECT_EQ(button_signals(), 2);  // the two right releases, nothing else
}

TEST_F(ShownViewer, MiddleDragPansTheZoomedView) {
  show_picture(1000, 800);
  // A pan needs a zoom: with an empty stack the gesture changes nothing, as a later test shows.
  viewer.zoomStack = {QRectF(200, 160, 400, 320)};
  viewer.updateViewer();
  const double s = viewer.transform().m11();
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);

  EXPECT_TRUE(press(viewer, {450, 300}, Qt::MiddleButton));
  EXPECT_TRUE(viewer._isPanning);
  EXPECT_EQ(viewer.dragMode(), QGraphicsView::ScrollHandDrag);
  // Four steps of 25 and 12 pixels move the pointer 100 left and 48 up. At a scale of about 1.86
  // that is some 54 and 26 scene units, so the shown area goes from (200, 160) to about (254,
  // 186).
  for (int i = 1; i <= 4; ++i) move_to(viewer, QPoint(450 - 25 * i, 300 - 12 * i), Qt::MiddleButton);
  const int during = static_cast<int>(changed.count());
  // One signal for each move, and one more on release, when the stack entry has been brought up to
  // date.
  EXPECT_EQ(during, 4);
  EXPECT_TRUE(release(viewer, {350, 252}, Qt::MiddleButton));
  EXPECT_EQ(changed.count(), during + 1);
  EXPECT_FALSE(viewer._isPanning);
  EXPECT_EQ(viewer.dragMode(), QGraphicsView::NoDrag);
  ASSERT_EQ(viewer.zoomStack.size(), 1);
  // The picture followed the pointer: the shown area moved right and down.
  expect_rect_near(viewer.zoomStack.last(), QRectF(200 + 100 / s, 160 + 48 / s, 400, 320), 1.5);
  // The stored rectangle and what the window shows must agree, or the next fit would make the
  // picture jump.
  const QPointF middle = viewer.mapToScene(centre(viewer));
  EXPECT_NEAR(middle.x(), viewer.zoomStack.last().center().x(), 1.5);
  EXPECT_NEAR(middle.y(), viewer.zoomStack.last().center().y(), 1.5);
}

TEST_F(ShownViewer, PanReleaseClipsTheShownAreaToThePicture) {
  show_picture(1000, 800);
  // The area starts 100 units left of the picture. The release keeps the part inside it: x from 0
  // to 300, so the width falls from 400 to 300 while the height stays 320.
  viewer.zoomStack = {QRectF(-100, 0, 400, 320)};
  viewer.updateViewer();
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  // No move in between, so the clipping comes from the release alone.
  press(viewer, centre(viewer), Qt::MiddleButton);
  release(viewer, centre(viewer), Qt::MiddleButton);
  EXPECT_EQ(viewer.zoomStack, QList<QRectF>{QRectF(0, 0, 300, 320)});
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(ShownViewer, TheLeftButtonCanPanToo) {
  show_picture(1000, 800);
  // The left button belongs to region zoom by default and has to be given up before it can pan.
  viewer.regionZoomButton.reset();
  viewer.panButton = Qt::LeftButton;
  viewer.zoomStack = {QRectF(200, 160, 400, 320)};
  viewer.updateViewer();
  const double s = viewer.transform().m11();
  QSignalSpy released(&viewer, &QtImageViewer::leftMouseButtonReleased);
  drag(viewer, {450, 300}, {350, 300}, Qt::LeftButton);
  EXPECT_FALSE(viewer._isPanning);
  EXPECT_EQ(viewer.dragMode(), QGraphicsView::NoDrag);
  expect_rect_near(viewer.zoomStack.last(), QRectF(200 + 100 / s, 160, 400, 320), 1.5);
  // Like a release that ends a region zoom, one that ends a pan is not reported.
  EXPECT_EQ(released.count(), 0);
}

TEST_F(ShownViewer, PanWithoutZoomChangesNothing) {
  show_picture(1000, 800);
  watch_button_signals();
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  // The whole picture is shown, so there is no area to move. The stack must stay empty and no
  // signal may come out, not even for the buttons.
  drag(viewer, {400, 300}, {300, 200}, Qt::MiddleButton);
  EXPECT_TRUE(viewer.zoomStack.isEmpty());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(viewer._isPanning);
  EXPECT_EQ(viewer.dragMode(), QGraphicsView::NoDrag);
  EXPECT_EQ(button_signals(), 0);
}

TEST_F(ShownViewer, OnlyTheFourModifiersTogetherPassThrough) {
  show_picture(640, 480);
  watch_button_signals();
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  // The match is exact: leaving one of the four out, or adding the keypad flag, makes the press an
  // ordinary one.
  struct Case {
    const char* name;
    Qt::KeyboardModifiers modifiers;
    bool passes;
  };
  const Case cases[] = {
      {"all four", kAllFour, true},
      {"without Meta", Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier, false},
      {"without Shift", Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, false},
      {"all four and keypad", kAllFour | Qt::KeypadModifier, false},
  };
  for (const auto& c : cases) {
    // Two entries, so one step back leaves one and can be told from a press that passed by.
    const QList<QRectF> stack = {QRectF(0, 0, 320, 240), QRectF(100, 100, 100, 80)};
    viewer.zoomStack = stack;
    viewer.updateViewer();
    changed.clear();

    EXPECT_TRUE(press(viewer, centre(viewer), Qt::RightButton, c.modifiers)) << c.name;
    release(viewer, centre(viewer), Qt::RightButton, c.modifiers);
    // An ordinary right press has removed the upper entry; with all four modifiers both are left.
    EXPECT_EQ(viewer.zoomStack.size(), c.passes ? 2 : 1) << c.name;

    EXPECT_TRUE(press(viewer, centre(viewer), Qt::LeftButton, c.modifiers)) << c.name;
    // The drag mode is looked at between press and release, as the release puts it back to none.
    EXPECT_EQ(viewer.dragMode(), c.passes ? QGraphicsView::NoDrag : QGraphicsView::RubberBandDrag) << c.name;
    release(viewer, centre(viewer), Qt::LeftButton, c.modifiers);

    EXPECT_TRUE(press(viewer, centre(viewer), Qt::MiddleButton, c.modifiers)) << c.name;
    // Panning is possible in the ordinary cases because the right press has left one zoom on the
    // stack.
    EXPECT_EQ(viewer._isPanning, !c.passes) << c.name;
    release(viewer, centre(viewer), Qt::MiddleButton, c.modifiers);
    EXPECT_FALSE(viewer._isPanning) << c.name;
    EXPECT_EQ(viewer.dragMode(), QGraphicsView::NoDrag) << c.name;

    if (c.passes) {
      EXPECT_EQ(viewer.zoomStack, stack) << c.name;
      EXPECT_EQ(changed.count(), 0) << c.name;
      // This can be asked only because the passing case comes first: the spies are not reset, and
      // the releases of ordinary cases are reported.
      EXPECT_EQ(button_signals(), 0) << c.name;
    }
  }
}

TEST_F(ShownViewer, UnsetButtonsSwitchTheirGesturesOff) {
  show_picture(640, 480);
  // The three button settings are optional, and an empty one matches no button.
  viewer.regionZoomButton.reset();
  viewer.zoomOutButton.reset();
  viewer.panButton.reset();
  viewer.zoomStack = {QRectF(100, 100, 200, 150)};
  viewer.updateViewer();
  QSignalSpy left(&viewer, &QtImageViewer::leftMouseButtonPressed);
  QSignalSpy middle(&viewer, &QtImageViewer::middleMouseButtonReleased);
  QSignalSpy right(&viewer, &QtImageViewer::rightMouseButtonPressed);
  drag(viewer, {300, 250}, {400, 350}, Qt::LeftButton);
  press(viewer, centre(viewer), Qt::RightButton);
  release(viewer, centre(viewer), Qt::RightButton);
  drag(viewer, {300, 250}, {400, 350}, Qt::MiddleButton);
  // Drags and presses with all three buttons have left the zoom alone.
  EXPECT_EQ(viewer.zoomStack, QList<QRectF>{QRectF(100, 100, 200, 150)});
  // A press that serves no gesture is reported instead, once for each button, here and below.
  EXPECT_EQ(left.count(), 1);
  EXPECT_EQ(middle.count(), 1);
  EXPECT_EQ(right.count(), 1);
  EXPECT_EQ(viewer.dragMode(), QGraphicsView::NoDrag);
}

// ---- wheel, double click and pointer ----

TEST_F(ShownViewer, WheelStepsZoomAboutTheCentre) {
  show_picture(1000, 800);
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  // Each step multiplies or divides both sides by 1.25 about the centre. 1000 / 1.25 = 800 leaves
  // 200, half of it on each side, so x = 100 and likewise y = 80. The last step reaches the full
  // 1000 x 800, and then the stack is emptied instead of holding the whole picture.
  const QList<QList<QRectF>> after = {
      {QRectF(100, 80, 800, 640)}, {QRectF(180, 144, 640, 512)}, {QRectF(100, 80, 800, 640)}, {}};
  const int deltas[] = {-120, -120, 120, 120};
  for (int i = 0; i < 4; ++i) {
    wheel(viewer, deltas[i]);
    EXPECT_EQ(viewer.zoomStack, after[i]) << i;
    EXPECT_EQ(changed.count(), i + 1) << i;
  }
  EXPECT_NEAR(viewer.transform().m11(), fit_scale(viewer, viewer.sceneRect()), 1e-9);
}

TEST_F(ShownViewer, OneWheelStepFromAGivenZoom) {
  show_picture(1000, 800);
  // Only the last of the three matters for a wheel step; the older ones are dropped with it.
  const QRectF a(0, 0, 900, 700), b(100, 100, 600, 500), c(200, 200, 400, 400);
  struct Case {
    const char* name;
    QList<QRectF> before;
    int delta;
    QList<QRectF> after;
    int signals_emitted;
  };
  // In the first case 400 x 320 grows to 500 x 400 about (200, 160), would start at (-50, -40),
  // and is cut to (0, 0, 450, 360). In the second, 320 x 256 about (800, 640) starts at (640,
  // 512). A delta of 0 counts as a step out. In the histories, c is 400 wide about (400, 400) and
  // becomes 320 or 500, as the only entry left.
  const Case cases[] = {
      {"away is cut at the edges", {QRectF(0, 0, 400, 320)}, 120, {QRectF(0, 0, 450, 360)}, 1},
      {"toward from a corner", {QRectF(600, 480, 400, 320)}, -120, {QRectF(640, 512, 320, 256)}, 1},
      {"a sideways scroll zooms out", {QRectF(180, 144, 640, 512)}, 0, {QRectF(100, 80, 800, 640)}, 1},
      {"away with no zoom", {}, 120, {}, 0},
      {"a history collapses, toward", {a, b, c}, -120, {QRectF(240, 240, 320, 320)}, 1},
      {"a history collapses, away", {a, b, c}, 120, {QRectF(150, 150, 500, 500)}, 1},
  };
  for (const auto& k : cases) {
    viewer.zoomStack = k.before;
    viewer.updateViewer();
    QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
    wheel(viewer, k.delta);
    EXPECT_EQ(viewer.zoomStack, k.after) << k.name;
    EXPECT_EQ(changed.count(), k.signals_emitted) << k.name;
  }
}

TEST_F(ShownViewer, TwoHundredWheelStepsEachWayLeaveTheViewUsable) {
  struct Case {
    const char* name;
    int width, height;
  };
  // A strip and a picture of 3 x 2 bring out limits that a common shape would hide, such as sides
  // that become very short.
  for (const Case c : {Case{"landscape", 1000, 800}, Case{"a tall strip", 40, 3000}, Case{"a tiny picture", 3, 2}}) {
    SCOPED_TRACE(c.name);
    show_picture(c.width, c.height);
    // The viewer is the same for all three shapes and `setImage` keeps the stack, so each round
    // starts from an emptied one.
    viewer.clearZoom();
    const double fitted = fit_scale(viewer, viewer.sceneRect());
    // Without a limit, 200 steps would leave 0.8^200 of each side, about 4e-20, which no transform
    // could use.
    for (int i = 0; i < 200; ++i) wheel(viewer, -120);
    ASSERT_EQ(viewer.zoomStack.size(), 1);
    const QRectF shown = viewer.zoomStack.last();
    // The limit is 1/64 of each side, about 15.6 for 1000 units; the factor 0.999 leaves room for
    // rounding.
    EXPECT_GE(shown.width(), viewer.sceneRect().width() / 64 * 0.999);
    EXPECT_GE(shown.height(), viewer.sceneRect().height() / 64 * 0.999);
    const double scale = viewer.transform().m11();
    EXPECT_TRUE(std::isfinite(scale));
    EXPECT_LE(scale, fitted * 64 * 1.001);
    // The lower bound keeps the limit from being met by stopping early: 1.25^16 is about 35.5, so
    // at least sixteen steps must have taken effect.
    EXPECT_GT(scale, fitted * 32) << "the wheel still zooms in a long way";
    // The view still maps points, and one step back zooms out.
    EXPECT_TRUE(viewer.sceneRect().contains(viewer.mapToScene(centre(viewer))));
    wheel(viewer, 120);
    EXPECT_LT(viewer.transform().m11(), scale);
    // More steps than are needed to get back; the surplus meets an empty stack and changes
    // nothing.
    for (int i = 0; i < 200; ++i) wheel(viewer, 120);
    EXPECT_TRUE(viewer.zoomStack.isEmpty());
    EXPECT_NEAR(viewer.transform().m11(), fitted, 1e-9);
  }
}

TEST_F(ShownViewer, WheelFactorsThatDoNotZoom) {
  show_picture(1000, 800);
  const QList<QRectF> stack = {QRectF(100, 80, 400, 300)};
  // A factor of 1 would change nothing, and zero, a negative number or none at all gives no usable
  // size. In each case the wheel must leave stack and signals alone.
  const std::optional<double> factors[] = {1.0, 0.0, -2.0, std::nullopt};
  for (const auto& f : factors) {
    viewer.wheelZoomFactor = f;
    viewer.zoomStack = stack;
    viewer.updateViewer();
    QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
    wheel(viewer, -120);
    wheel(viewer, 120);
    // The 99 is only the label in the failure message for the case without a factor.
    EXPECT_EQ(viewer.zoomStack, stack) << (f ? *f : 99);
    EXPECT_EQ(changed.count(), 0) << (f ? *f : 99);
  }
}

TEST_F(ShownViewer, RightDoubleClickShowsTheWholePicture) {
  show_picture(640, 480);
  QSignalSpy changed(&viewer, &QtImageViewer::viewChanged);
  QSignalSpy right_double(&viewer, &QtImageViewer::rightMouseButtonDoubleClicked);
  // Three entries, to show that the double click clears them all with one signal where a single
  // right press would remove one.
  viewer.zoomStack = {QRectF(0, 0, 320, 240), QRectF(10, 10, 100, 80), QRectF(20, 20, 50, 40)};
  viewer.updateViewer();
  EXPECT_TRUE(send_mouse(viewer, QEvent::MouseButtonDblClick, centre(viewer), Qt::RightButton, Qt::RightButton));
  EXPECT_TRUE(viewer.zoomStack.isEmpty());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_NEAR(viewer.transform().m11(), fit_scale(viewer, viewer.sceneRect()), 1e-9);
  // With the whole picture already shown the event is still accepted, but nothing is reported.
  EXPECT_TRUE(send_mouse(viewer, QEvent::MouseButtonDblClick, centre(viewer), Qt::RightButton, Qt::RightButton));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(right_double.count(), 0);
}

TEST_F(ShownViewer, OtherDoubleClicksAreReportedAtTheirScenePoint) {
  show_picture(640, 480);
  QSignalSpy left_double(&viewer, &QtImageViewer::leftMouseButtonDoubleClicked);
  QSignalSpy right_double(&viewer, &QtImageViewer::rightMouseButtonDoubleClicked);
  const QPoint at(333, 222);
  const QPointF scene_point = viewer.mapToScene(at);
  send_mouse(viewer, QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
  // There is no signal for a middle double click, so this one must not turn up in either spy.
  send_mouse(viewer, QEvent::MouseButtonDblClick, at, Qt::MiddleButton, Qt::MiddleButton);
  // The right double click is reported only after the button has lost its zoom-out role.
  viewer.zoomOutButton.reset();
  send_mouse(viewer, QEvent::MouseButtonDblClick, at, Qt::RightButton, Qt::RightButton);
  ASSERT_EQ(left_double.count(), 1);
  ASSERT_EQ(right_double.count(), 1);
  for (const QSignalSpy* spy : {&left_double, &right_double}) {
    EXPECT_DOUBLE_EQ(spy->at(0).at(0).toDouble(), scene_point.x());
    EXPECT_DOUBLE_EQ(spy->at(0).at(1).toDouble(), scene_point.y());
  }
}

TEST(ImageViewerPointer, ReportsThePixelThatHoldsThePoint) {
  const QRectF picture(0, 0, 1000, 800);
  struct Case {
    QPointF at;
    QPoint pixel;
  };
  // Coordinates are rounded down, so (12.75, 7.5) lies in pixel (12, 7). The far edges still
  // belong to the picture and give the last pixel: 1000 becomes 999. If either coordinate is
  // outside, both results are -1, as for (-0.1, 5).
  const Case cases[] = {
      {{0.0, 0.0}, {0, 0}},       {{0.4, 0.4}, {0, 0}},         {{2.5, 2.5}, {2, 2}},
      {{3.0, 3.0}, {3, 3}},       {{3.2, 4.0}, {3, 4}},         {{12.75, 7.5}, {12, 7}},
      {{999.9, 799.9}, {999, 799}}, {{1000.0, 800.0}, {999, 799}}, {{1000.0, 0.0}, {999, 0}},
      {{-0.1, 5}, {-1, -1}},      {{1000.1, 5}, {-1, -1}},      {{5, 800.5}, {-1, -1}},
      {{5, -3}, {-1, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(image_pixel_at(c.at, picture), c.pixel) << c.at.x() << "," << c.at.y();
  // An empty rectangle contains no point, not even its own corner at (0, 0).
  for (const QPointF at : {QPointF(0, 0), QPointF(5, 5), QPointF(-1, -1)})
    EXPECT_EQ(image_pixel_at(at, QRectF()), QPoint(-1, -1)) << at.x() << "," << at.y();
}

TEST_F(ShownViewer, PointerMovesReportThePixelUnderThePointer) {
  show_picture(1000, 800);
  // Moves without a button held arrive once a holder asks for them.
  viewer.viewport()->setMouseTracking(true);
  QSignalSpy reported(&viewer, &QtImageViewer::mousePositionOnImageChanged);
  const QPoint inside(400, 300);
  const QPointF p = viewer.mapToScene(inside);
  // The whole picture is about 745 pixels wide here, which leaves some 77 on each side, so x = 3
  // is beside it. The assertion after it makes sure of that.
  const QPoint beside(3, 300);
  ASSERT_LT(viewer.mapToScene(beside).x(), 0);
  move_to(viewer, inside);
  // The same place again: a report comes for each move, not just for each new pixel.
  move_to(viewer, inside);
  move_to(viewer, beside);
  ASSERT_EQ(reported.count(), 3);
  // `std::floor` and not a mere cast, to match how the pixel is chosen.
  const QPoint want(static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y())));
  EXPECT_EQ(reported.at(0).at(0).toPoint(), want);
  EXPECT_EQ(reported.at(1).at(0).toPoint(), want);
  EXPECT_EQ(reported.at(2).at(0).toPoint(), QPoint(-1, -1));

  // The old scene rectangle still counts once the picture is gone.
  viewer.clearImage();
  move_to(viewer, inside);
  EXPECT_EQ(reported.last().at(0).toPoint(), want);
}

TEST(ImageViewerPointer, WithoutAPictureEveryPositionIsOutside) {
  QtImageViewer v;
  v.resize(900, 600);
  QSignalSpy reported(&v, &QtImageViewer::mousePositionOnImageChanged);
  // Two corners and the middle, so that no part of the empty view passes for a picture.
  for (const QPoint at : {QPoint(0, 0), QPoint(450, 300), QPoint(899, 599)}) move_to(v, at, Qt::LeftButton);
  ASSERT_EQ(reported.count(), 3);
  for (const auto& args : reported) EXPECT_EQ(args.at(0).toPoint(), QPoint(-1, -1));
}

TEST(ImageViewerPointer, EnterShowsACrossAndLeaveAnArrow) {
  QtImageViewer v;
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QApplication::sendEvent(&v, &enter);
  EXPECT_EQ(v.cursor().shape(), Qt::CrossCursor);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&v, &leave);
  EXPECT_EQ(v.cursor().shape(), Qt::ArrowCursor);
}

// ---- regions and spots ----

TEST(ImageViewerRegions, NewRegionsAreThinYellowAndOnlySelectable) {
  QtImageViewer v;
  // A generic lambda checks the four region types, each of which has its own geometry type; the
  // caller therefore looks at the geometry and passes in the answer.
  const auto check = [&](const auto& region, bool no_geometry, const char* name) {
    EXPECT_EQ(region._viewer, &v) << name;
    EXPECT_EQ(region.flags(), QGraphicsItem::ItemIsSelectable) << name;
    EXPECT_EQ(region.pen().color(), QColor(Qt::yellow)) << name;
    // A cosmetic pen keeps its width in screen pixels, so outlines stay thin however far the view
    // is zoomed.
    EXPECT_TRUE(region.pen().isCosmetic()) << name;
    EXPECT_EQ(region.parentItem(), nullptr) << name;
    // Constructing a region with a viewer does not put it into the scene; that takes `addROIs`.
    EXPECT_EQ(region.scene(), nullptr) << name;
    EXPECT_TRUE(no_geometry) << name;
  };
  const EllipseROI ellipse(&v);
  const RectROI rect(&v);
  const LineROI line(&v);
  const PolygonROI polygon(&v);
  check(ellipse, ellipse.rect().isNull(), "ellipse");
  check(rect, rect.rect().isNull(), "rect");
  check(line, line.line().isNull(), "line");
  check(polygon, polygon.polygon().isEmpty(), "polygon");
}

TEST(ImageViewerRegions, SpotsAreCirclesCentredOnTheirPoints) {
  QtImageViewer v;
  // Listed before the spots, to show that `addSpots` appends to the list and leaves earlier
  // regions in place.
  auto* earlier = new RectROI(&v);
  v.addROIs({earlier});
  v.addSpots(QList<QPointF>{QPointF(10, 20)}, 3);
  ASSERT_EQ(v.ROIs.size(), 2);
  auto* spot = dynamic_cast<EllipseROI*>(v.ROIs.last());
  ASSERT_NE(spot, nullptr);
  // The rectangle is (x - r, y - r, 2r, 2r): for the point (10, 20) and radius 3 that is (7, 17,
  // 6, 6).
  EXPECT_EQ(spot->rect(), QRectF(7, 17, 6, 6));
  EXPECT_EQ(spot->scene(), v.scene());

  // Each row of the array is one point, x first.
  const cv::Mat rows = (cv::Mat_<float>(2, 2) << 1.5, 2, 30, 40);
  EXPECT_TRUE(v.addSpots(rows, 0.5));
  ASSERT_EQ(v.ROIs.size(), 4);
  EXPECT_EQ(static_cast<EllipseROI*>(v.ROIs[2])->rect(), QRectF(1, 1.5, 1, 1));
  EXPECT_EQ(static_cast<EllipseROI*>(v.ROIs[3])->rect(), QRectF(29.5, 39.5, 1, 1));

  // Three columns and a two-channel array are refused. An array with two columns and no rows is
  // accepted and adds nothing, so the count stays at 4.
  EXPECT_FALSE(v.addSpots(cv::Mat(3, 3, CV_64F, cv::Scalar(1)), 2));
  EXPECT_FALSE(v.addSpots(cv::Mat(3, 1, CV_32FC2, cv::Scalar(1, 2)), 2));
  EXPECT_TRUE(v.addSpots(cv::Mat(0, 2, CV_64F), 2));
  v.addSpots(QList<QPointF>{}, 2);
  v.addROIs({});
  EXPECT_EQ(v.ROIs.size(), 4);
  v.clearROIs();
  // The region was handed in by the caller and has to be freed here, after it has left the list
  // and the scene; the spots need no such line.
  delete earlier;
}

TEST_F(ShownViewer, PressesOnARegionReportItsIndex) {
  show_picture(640, 480);
  QList<QGraphicsItem*> regions;
  for (int i = 0; i < 3; ++i) {
    auto* r = new RectROI(&viewer);
    // The three squares start at x = 50, 200 and 350. The point (380, 80) is the middle of the
    // third one, whose index is 2.
    r->setRect(50 + 150 * i, 50, 60, 60);
    regions << r;
  }
  viewer.addROIs(regions);
  const QPoint on_third = viewer.mapFromScene(QPointF(380, 80));
  QSignalSpy selected(&viewer, &QtImageViewer::roiSelected);
  struct Case {
    Qt::MouseButton button;
    const char* printed;
  };
  // The right button is taken by the zoom-out gesture, so its press prints nothing and sends no
  // signal.
  const Case cases[] = {{Qt::LeftButton, "2\n"}, {Qt::MiddleButton, "2\n"}, {Qt::RightButton, ""}};
  for (const auto& c : cases) {
    selected.clear();
    // The index is also written to standard output, so each case captures that separately and ends
    // the capture before comparing.
    testing::internal::CaptureStdout();
    press(viewer, on_third, c.button);
    release(viewer, on_third, c.button);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.button;
    ASSERT_EQ(selected.count(), *c.printed ? 1 : 0) << c.button;
    if (*c.printed) {
      EXPECT_EQ(selected.at(0).at(0).toInt(), 2);
    }
  }
  // The left press also began a region zoom, but the pointer did not move, so nothing was added.
  EXPECT_TRUE(viewer.zoomStack.isEmpty());
  viewer.clearROIs();
  // The regions belong to the caller; they leave the scene before they are freed.
  qDeleteAll(regions);
}

TEST(ImageViewerRegions, MovableFlagsChangeOnlyForListedRegionsAndOnlyThatFlag) {
  QtImageViewer v;
  auto* custom = new RectROI(&v);
  // The extra flag is there to show that switching movability touches only its own bit.
  custom->setFlags(QGraphicsItem::ItemIsSelectable | QGraphicsItem::ItemSendsGeometryChanges);
  v.addROIs({custom});
  v.addSpots(QList<QPointF>{QPointF(5, 5)}, 2);
  v.setROIsAreMovable(true);
  // Added after the switch and therefore not movable: the setting applies to the regions listed at
  // that moment and is not remembered for new ones.
  v.addSpots(QList<QPointF>{QPointF(9, 9)}, 2);
  EXPECT_TRUE(v.ROIs[0]->flags() & QGraphicsItem::ItemIsMovable);
  EXPECT_TRUE(v.ROIs[1]->flags() & QGraphicsItem::ItemIsMovable);
  EXPECT_EQ(v.ROIs[2]->flags(), QGraphicsItem::ItemIsSelectable);
  v.setROIsAreMovable(false);
  EXPECT_EQ(custom->flags(), QGraphicsItem::ItemIsSelectable | QGraphicsItem::ItemSendsGeometryChanges);
  EXPECT_EQ(v.ROIs[1]->flags(), QGraphicsItem::ItemIsSelectable);
  v.clearROIs();
  delete custom;
}

TEST(ImageViewerRegions, ListingAndRemoving) {
  QtImageViewer v;
  QSignalSpy selected(&v, &QtImageViewer::roiSelected);
  // These live on the stack, so the viewer must never free them. They are declared after it and go
  // out of scope first.
  RectROI a(&v), b(&v), c(&v);
  QGraphicsRectItem plain;  // any item may be listed; it reports nothing itself
  // The list accepts the same item twice, while the scene holds it once, which gives four entries
  // but three scene items.
  v.addROIs({&a, &b, &a, &plain});
  EXPECT_EQ(v.ROIs, (QList<QGraphicsItem*>{&a, &b, &a, &plain}));
  EXPECT_EQ(v.scene()->items().size(), 3);

  testing::internal::CaptureStdout();
  v.roiClicked(&a);
  v.roiClicked(&plain);
  v.roiClicked(&c);  // not listed: nothing
  // For the item listed twice the first index is reported; the unlisted one prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0\n3\n");
  ASSERT_EQ(selected.count(), 2);
  EXPECT_EQ(selected.at(0).at(0).toInt(), 0);
  EXPECT_EQ(selected.at(1).at(0).toInt(), 3);

  EXPECT_TRUE(v.deleteROIs({&a}));
  // Only the first entry of the repeated item goes. The item has left the scene although its
  // second entry is still listed.
  EXPECT_EQ(v.ROIs, (QList<QGraphicsItem*>{&b, &a, &plain}));
  EXPECT_EQ(a.scene(), nullptr);

  // An unlisted item stops the removal after it is taken off the scene.
  v.scene()->addItem(&c);
  EXPECT_FALSE(v.deleteROIs({&b, &c, &plain}));
  // The first item was removed before the unlisted one ended the call, and the last was not
  // reached. A false result can thus mean that part of the work was done.
  EXPECT_EQ(v.ROIs, (QList<QGraphicsItem*>{&a, &plain}));
  EXPECT_EQ(c.scene(), nullptr);
  EXPECT_EQ(plain.scene(), v.scene());

  v.clearROIs();
  EXPECT_TRUE(v.ROIs.isEmpty());
  EXPECT_TRUE(v.scene()->items().isEmpty());
  selected.clear();
  // After clearing, the item is no longer listed, so reporting it has no effect.
  v.roiClicked(&plain);
  EXPECT_EQ(selected.count(), 0);
}

namespace {
// A caller's region that says when it is destroyed.
struct WatchedRegion : RectROI {
  WatchedRegion(QtImageViewer* viewer, bool* gone) : RectROI(viewer), gone_(gone) {}
  // The flag belongs to the test and has to outlive the region, as it is written during
  // destruction.
  ~WatchedRegion() override { *gone_ = true; }
  bool* gone_;
};
}  // namespace

TEST(ImageViewerRegions, CallersRegionsOutliveTheViewerAndSpotsDoNot) {
  bool gone = false;
  // Made without a viewer and tied to one below, so that it can exist before and after the
  // viewer's own scope.
  auto* region = new WatchedRegion(nullptr, &gone);
  {
    QtImageViewer v;
    v.setImage(plain_picture(50, 50));
    region->_viewer = &v;
    v.addROIs({region});
    v.addSpots(QList<QPointF>{QPointF(5, 5), QPointF(6, 6)}, 1);
    v.deleteROIs({v.ROIs[1]});  // a spot of the viewer's own: freed, not left in the scene
    // The picture, the caller's region and the one remaining spot.
    EXPECT_EQ(v.scene()->items().size(), 3);
  }
  EXPECT_FALSE(gone);
  EXPECT_EQ(region->scene(), nullptr);
  // The viewer clears this pointer as it goes; otherwise the surviving region would refer to a
  // destroyed object.
  EXPECT_EQ(region->_viewer, nullptr);
  delete region;
  EXPECT_TRUE(gone);
}

// ---- the whole picture, zoomed with two spots ----

namespace {

// Draws a picture in which no colour comes near the yellow of the spots, so the outlines can be
// counted by colour alone.
QImage generated_picture() {
  QImage image(1000, 800, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 1000, 800);
  sky.setColorAt(0, QColor(20, 40, 110));
  sky.setColorAt(1, QColor(30, 150, 120));
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 90, 60));
  p.drawEllipse(QPointF(470, 360), 90, 60);
  p.setBrush(QColor(240, 240, 240));
  p.drawRect(560, 300, 120, 90);
  // Lines of one pixel at every multiple of 50 make the zoom and the pan easy to see in the
  // screenshots.
  for (int x = 0; x < 1000; x += 50) p.fillRect(x, 0, 1, 800, QColor(0, 0, 0));
  return image;
}

int yellow_pixels(const QImage& shot) {
  int n = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // Yellow needs high red and green with little blue. The white block fails on blue, the
      // orange ellipse and the sky on green.
      if (c.red() > 200 && c.green() > 200 && c.blue() < 80) ++n;
    }
  return n;
}

// Screenshots for a person to look at go to PIXORANT_SCREENSHOT_DIR when it is set.
void keep_screenshot(const QImage& shot, const char* name) {
  // An unset variable reads as empty, and then nothing is written.
  const QByteArray dir = qgetenv("PIXORANT_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  shot.save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name)));
}

}  // namespace

TEST_F(ShownViewer, AZoomedPictureShowsItsTwoSpots) {
  viewer.resize(900, 600);
  viewer.setImage(generated_picture());
  viewer.addSpots(QList<QPointF>{QPointF(450, 350), QPointF(600, 340)}, 14);
  viewer.setWindowTitle(QStringLiteral("图片.png"));
  viewer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  const QImage whole = uitest::grab_image(viewer);
  keep_screenshot(whole, "viewer_whole.png");
  const int yellow_whole = yellow_pixels(whole);
  EXPECT_GT(yellow_whole, 50);

  // The dragged area holds both circles in full: with radius 14 they reach from x = 436 to 614 and
  // from y = 326 to 364.
  const QPoint from = viewer.mapFromScene(QPointF(380, 270));
  const QPoint to = viewer.mapFromScene(QPointF(680, 420));
  drag(viewer, from, to, Qt::LeftButton);
  ASSERT_EQ(viewer.zoomStack.size(), 1);
  const QImage zoomed = uitest::grab_image(viewer);
  keep_screenshot(zoomed, "viewer_zoomed.png");
  // Zoomed about three times: the outlines stay one pixel wide, so they get longer.
  EXPECT_GT(yellow_pixels(zoomed), 2 * yellow_whole);
  // The white block fills a large part of the window now.
  const QPoint block = viewer.mapFromScene(QPointF(620, 345));
  // The probed point is inside the block, more than 14 units from the spot at (600, 340) and away
  // from the black lines at 600 and 650, so it must show plain white.
  EXPECT_EQ(zoomed.pixelColor(block), QColor(240, 240, 240));

  press(viewer, centre(viewer), Qt::MiddleButton);
  for (int i = 1; i <= 4; ++i) move_to(viewer, centre(viewer) + QPoint(30 * i, 10 * i), Qt::MiddleButton);
  release(viewer, centre(viewer) + QPoint(120, 40), Qt::MiddleButton);
  keep_screenshot(uitest::grab_image(viewer), "viewer_panned.png");
  // The pointer went to the right, so the shown area moved left of the 380 where the region began.
  EXPECT_LT(viewer.zoomStack.last().x(), 380);

  // The pan changed the one entry and did not add another, so a single press is enough to return
  // to the whole picture.
  press(viewer, centre(viewer), Qt::RightButton);
  release(viewer, centre(viewer), Qt::RightButton);
  EXPECT_TRUE(viewer.zoomStack.isEmpty());
  EXPECT_NEAR(viewer.transform().m11(), fit_scale(viewer, viewer.sceneRect()), 1e-9);
  // Exactly the first count again, which shows that neither zooming nor panning has altered the
  // spots.
  EXPECT_EQ(yellow_pixels(uitest::grab_image(viewer)), yellow_whole);
}
