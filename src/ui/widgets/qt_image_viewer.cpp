/*
 * Shows a picture in a graphics scene whose coordinates are picture pixels, and keeps the zoom as
 * a stack of scene rectangles. Mouse and wheel handlers change that stack, updateViewer fits the
 * view to its last rectangle or to the whole picture when it is empty, and viewChanged then tells
 * listeners. A pan runs the other way: the base view scrolls first, and followPan moves the last
 * rectangle after it. Marked regions lie in the same scene and are listed in ROIs, while ownSpots_
 * records which of them the viewer must free itself.
 */
#include "ui/widgets/qt_image_viewer.h"

#include <QEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPen>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "core/logger.h"

namespace pixorant {

namespace {

// The mark of the stand-in left-button events that drive the base view's hand
// scrolling for a pan button other than the left one: such an event goes to the base
// view untouched.
constexpr Qt::KeyboardModifiers kStandInModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// An exception must not reach the event loop: a failing handler (or a slot it runs)
// is logged and the event ends there.
template <class F>
void guarded(const char* where, F&& body) noexcept {
  // The function is noexcept, so an exception that got past both handlers would end the program.
  // The second handler takes what does not derive from std::exception.
  try {
    body();
  } catch (const std::exception& e) {
    app_log().error(std::string("QtImageViewer.") + where + ": " + e.what());
  } catch (...) {
    app_log().error(std::string("QtImageViewer.") + where + ": an unknown failure");
  }
}

// The left-button event, marked, by which a pan with another button drives the base
// view, which hand-scrolls on a left press only.
QMouseEvent left_stand_in(QEvent::Type type, const QMouseEvent& real) {
  // The position is rounded to a whole viewport point, while the set of held buttons is the real
  // one. The changing button is given as the left one whatever button was used.
  return QMouseEvent(type, QPointF(real.position().toPoint()), real.globalPosition(), Qt::LeftButton, real.buttons(),
                     kStandInModifiers);
}

void log_refusal(const std::string& what) { app_log().warning("ImageViewer.setImage: " + what); }

// Setting the width or height of a QRectF keeps its left or top edge, so the centre is taken first
// and restored last. For example, (0, 0, 100, 80) with k = 0.8 becomes 80 x 64 with its corner at
// (10, 8).
QRectF scaled_about_centre(QRectF r, double k) {
  const QPointF c = r.center();
  r.setWidth(r.width() * k);
  r.setHeight(r.height() * k);
  r.moveCenter(c);
  return r;
}

// Grey levels of a one-channel 2-D array: the smallest finite element is black, the
// largest white, in between linearly with the fraction dropped. NaN counts as 0,
// +inf is white and -inf black; when every finite element is equal they are black.
QImage grey_levels(const cv::Mat& array) {
  // The work is done on a converted copy in doubles, so that replacing NaN below leaves the
  // caller's array as it was.
  cv::Mat values;
  array.convertTo(values, CV_64F);
  // The limits start the wrong way round, so the first finite element sets both. Without a finite
  // element the span stays negative and the scaling below is not used. A NaN has become 0 by then
  // and takes part in the limits: NaN, 10, 20 gives lo = 0 and hi = 20, hence the levels 0, 127
  // (from 127.5) and 255.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int r = 0; r < values.rows; ++r) {
    auto* row = values.ptr<double>(r);
    for (int c = 0; c < values.cols; ++c) {
      if (std::isnan(row[c])) row[c] = 0;
      if (std::isfinite(row[c])) {
        lo = std::min(lo, row[c]);
        hi = std::max(hi, row[c]);
      }
    }
  }
  // Wide enough that (v - lo) * 255 neither overflows nor loses the exact quotient,
  // so a level that is a whole number is not truncated to the one below.
  const long double span = static_cast<long double>(hi) - lo;
  QImage out(values.cols, values.rows, QImage::Format_Grayscale8);
  for (int r = 0; r < values.rows; ++r) {
    const auto* row = values.ptr<double>(r);
    // Each row is addressed through scanLine because QImage pads its rows to a multiple of four
    // bytes, so the rows need not follow each other directly.
    uchar* line = out.scanLine(r);
    for (int c = 0; c < values.cols; ++c) {
      const double v = row[c];
      long double level = 0;
      if (v == std::numeric_limits<double>::infinity()) level = 255;
      else if (std::isfinite(v) && span > 0) level = (static_cast<long double>(v) - lo) * 255 / span;
      if (!(level >= 0)) level = 0;
      line[c] = static_cast<uchar>(std::trunc(std::min<long double>(level, 255)));
    }
  }
  return out;
}

}  // namespace

// QRectF::contains accepts points on the edges, where rounding down would give a pixel one past
// the end. In a 100 x 50 picture, (100, 50) is therefore limited to (99, 49), while (12.7, 3.2)
// gives (12, 3).
QPoint image_pixel_at(const QPointF& p, const QRectF& sceneRect) {
  if (!sceneRect.contains(p)) return {-1, -1};
  const auto last = [](double edge) { return static_cast<int>(std::ceil(edge)) - 1; };
  const int x = std::min(static_cast<int>(std::floor(p.x())), last(sceneRect.right()));
  const int y = std::min(static_cast<int>(std::floor(p.y())), last(sceneRect.bottom()));
  return {x, y};
}

// ---- regions ----

template <class Shape>
RoiItem<Shape>::RoiItem(QtImageViewer* viewer) : Shape(nullptr), _viewer(viewer) {
  // A cosmetic pen keeps its width in screen pixels, whatever scale fitInView sets. setFlags
  // replaces the whole set of flags, so a new region can be selected but not moved until
  // setROIsAreMovable turns that on.
  QPen pen(QColor(Qt::yellow));
  pen.setCosmetic(true);
  this->setPen(pen);
  this->setFlags(QGraphicsItem::ItemIsSelectable);
}

// The base item handles the press first, so the selection is already up to date when roiSelected
// goes out. _viewer is a QPointer and turns null when the viewer is destroyed, which the test
// relies on.
template <class Shape>
void RoiItem<Shape>::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  Shape::mousePressEvent(event);
  if (event->button() == Qt::LeftButton && _viewer) _viewer->roiClicked(this);
}

// These match the extern template declarations in the header. The member bodies exist only in this
// source file, so a further shape needs a line in both places or it will not link.
template class RoiItem<QGraphicsEllipseItem>;
template class RoiItem<QGraphicsRectItem>;
template class RoiItem<QGraphicsLineItem>;
template class RoiItem<QGraphicsPolygonItem>;

// ---- the view ----

QtImageViewer::QtImageViewer(QWidget* parent) : QGraphicsView(parent), scene_(std::make_unique<QGraphicsScene>()) {
  // A view does not take ownership of its scene, which is why scene_ holds it. Hiding the scroll
  // bars does not stop scrolling: hand dragging still moves them, and panning depends on that.
  setScene(scene_.get());
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QtImageViewer::~QtImageViewer() {
  // The scene deletes what it holds: hand the callers' regions back first, and free
  // the spots of ours that a second listing kept off the scene.
  for (QGraphicsItem* item : std::as_const(ROIs)) {
    // A caller may have taken its region off the scene already or put it into another one, so the
    // scene is compared before removal.
    if (!ownSpots_.contains(item) && item->scene() == scene_.get()) scene_->removeItem(item);
  }
  for (QGraphicsItem* spot : std::as_const(ownSpots_)) {
    if (spot->scene() != scene_.get()) delete spot;
  }
  _image = nullptr;
  // Deletes the picture item and the spots still on the scene, which is why the loop above freed
  // only spots that were off it.
  scene_.reset();
}

QSize QtImageViewer::sizeHint() const { return {900, 600}; }

bool QtImageViewer::hasImage() const { return _image != nullptr; }

void QtImageViewer::clearImage() {
  if (!_image) return;
  // removeItem hands the item back to the caller, so it has to be deleted here. The scene
  // rectangle, the zoom stack and the regions stay as they are.
  scene()->removeItem(_image);
  delete _image;
  _image = nullptr;
}

std::optional<QPixmap> QtImageViewer::pixmap() const {
  if (!_image) return std::nullopt;
  return _image->pixmap();
}

std::optional<QImage> QtImageViewer::image() const {
  if (!_image) return std::nullopt;
  return _image->pixmap().toImage();
}

bool QtImageViewer::setImage(const QPixmap& image) {
  // Reusing the item keeps its place in the stacking order, below the regions added after it. A
  // newly added item would lie on top of them.
  if (_image) _image->setPixmap(image);
  else _image = scene()->addPixmap(image);
  // The scene rectangle must be set before updateViewer, which fits to it when there is no zoom.
  // It also makes scene coordinates equal to picture pixels, as image_pixel_at expects.
  setSceneRect(QRectF(image.rect()));
  updateViewer();
  return true;
}

bool QtImageViewer::setImage(const QImage& image) { return setImage(QPixmap::fromImage(image)); }

bool QtImageViewer::setImage(const cv::Mat& image) {
  // All the checks come before the picture item is touched, so the previous picture stays on show
  // after a refusal. A three-channel colour array, for instance, is turned away here and has to be
  // passed as a QImage or QPixmap.
  if (image.empty()) {
    log_refusal("the array has no elements");
    return false;
  }
  if (image.dims != 2) {
    log_refusal("the array must have two dimensions, not " + std::to_string(image.dims));
    return false;
  }
  if (image.channels() != 1) {
    log_refusal("the array must have one channel, not " + std::to_string(image.channels()));
    return false;
  }
  QImage grey;
  try {
    grey = grey_levels(image);
  } catch (const std::exception& e) {
    log_refusal(std::string("the array could not be scaled: ") + e.what());
    return false;
  }
  if (grey.isNull()) {
    log_refusal("no memory for a picture of " + std::to_string(image.cols) + " x " + std::to_string(image.rows));
    return false;
  }
  return setImage(grey);
}

void QtImageViewer::open() { open(QFileDialog::getOpenFileName(this, QStringLiteral("Open image file."))); }

void QtImageViewer::open(const QString& filepath) {
  if (filepath.isEmpty() || !QFileInfo(filepath).isFile()) return;
  QImageReader reader(filepath);
  // Shown as the camera's user saw it.
  reader.setAutoTransform(true);
  setImage(reader.read());
}

void QtImageViewer::updateViewer() {
  if (!hasImage()) return;
  // The fit depends on the viewport's size, so resizeEvent repeats it. With Qt::KeepAspectRatio
  // the whole rectangle is visible, and more of the scene may show on two sides. No signal is sent
  // from here: callers that changed the zoom emit viewChanged themselves.
  fitInView(zoomStack.isEmpty() ? sceneRect() : zoomStack.last(), aspectRatioMode);
}

void QtImageViewer::clearZoom() {
  if (zoomStack.isEmpty()) return;
  zoomStack.clear();
  updateViewer();
  emit viewChanged();
}

void QtImageViewer::resizeEvent(QResizeEvent* event) {
  guarded("resizeEvent", [&] {
    QGraphicsView::resizeEvent(event);
    updateViewer();
  });
}

// ---- mouse and wheel ----

QRectF QtImageViewer::visibleSceneRect() const {
  // A picture whose proportions differ from the viewport's leaves margins, and clipping keeps
  // these out of the positions a pan is measured from.
  return mapToScene(viewport()->rect()).boundingRect().intersected(sceneRect());
}

void QtImageViewer::announce(const QMouseEvent& event, ButtonSignal left, ButtonSignal middle, ButtonSignal right) {
  ButtonSignal signal = nullptr;
  switch (event.button()) {
    case Qt::LeftButton: signal = left; break;
    case Qt::MiddleButton: signal = middle; break;
    case Qt::RightButton: signal = right; break;
    default: break;
  }
  if (!signal) return;
  const QPointF p = mapToScene(event.position().toPoint());
  (this->*signal)(p.x(), p.y());
}

void QtImageViewer::mousePressEvent(QMouseEvent* event) {
  guarded("mousePressEvent", [&] { handlePress(event); });
}

void QtImageViewer::handlePress(QMouseEvent* event) {
  if (event->modifiers() == kStandInModifiers) {
    QGraphicsView::mousePressEvent(event);
    event->accept();
    return;
  }
  const Qt::MouseButton button = event->button();
  if (regionZoomButton && *regionZoomButton == button) {
    // handleRelease measures the drag from this point. The drag mode is set before the base view
    // sees the press, because the base view chooses between rubber band and hand scrolling at that
    // moment.
    _pixelPosition = event->position().toPoint();
    setDragMode(QGraphicsView::RubberBandDrag);
    QGraphicsView::mousePressEvent(event);
    event->accept();
    _isZooming = true;
    return;
  }
  if (zoomOutButton && *zoomOutButton == button) {
    // Each press goes back one rectangle, and removing the last one shows the whole picture. With
    // nothing to step back to, the press is still consumed and is neither announced nor passed to
    // the scene.
    if (!zoomStack.isEmpty()) {
      zoomStack.removeLast();
      updateViewer();
      emit viewChanged();
    }
    event->accept();
    return;
  }
  if (panButton && *panButton == button) {
    _pixelPosition = event->position().toPoint();
    setDragMode(QGraphicsView::ScrollHandDrag);
    if (button == Qt::LeftButton) {
      QGraphicsView::mousePressEvent(event);
    } else {
      viewport()->setCursor(Qt::ClosedHandCursor);
      QMouseEvent standIn = left_stand_in(QEvent::MouseButtonPress, *event);
      // Goes back through handlePress, where the marked modifiers lead straight to the base view.
      mousePressEvent(&standIn);
    }
    // The starting point for followPan, which compares later positions of the visible area with
    // it.
    _scenePosition = visibleSceneRect().topLeft();
    event->accept();
    _isPanning = true;
    return;
  }
  // Reached only when no enabled gesture uses this button. Listeners are told before the base view
  // passes the press on to the items in the scene.
  announce(*event, &QtImageViewer::leftMouseButtonPressed, &QtImageViewer::middleMouseButtonPressed,
           &QtImageViewer::rightMouseButtonPressed);
  QGraphicsView::mousePressEvent(event);
}

void QtImageViewer::mouseReleaseEvent(QMouseEvent* event) {
  guarded("mouseReleaseEvent", [&] { handleRelease(event); });
}

void QtImageViewer::handleRelease(QMouseEvent* event) {
  if (event->modifiers() == kStandInModifiers) {
    QGraphicsView::mouseReleaseEvent(event);
    event->accept();
    return;
  }
  const Qt::MouseButton button = event->button();
  if (regionZoomButton && *regionZoomButton == button) {
    QGraphicsView::mouseReleaseEvent(event);
    // The base view keeps the rubber band's area as the scene's selection area, so it must be read
    // before the next line clears it. Clipping keeps a drag that ran past the picture's edge
    // within the picture.
    const QRectF zoomRect = scene()->selectionArea().boundingRect().intersected(sceneRect());
    scene()->setSelectionArea(QPainterPath());
    setDragMode(QGraphicsView::NoDrag);
    const QPoint pos = event->position().toPoint();
    const int zoomPixelWidth = std::abs(pos.x() - _pixelPosition.x());
    const int zoomPixelHeight = std::abs(pos.y() - _pixelPosition.y());
    // Both sides of the drag must be more than 3 viewport pixels, so a click or a 40 x 3 stroke
    // does not zoom. A rectangle equal to the whole picture is not stacked either, since it would
    // add a step back that changes nothing.
    if (zoomPixelWidth > 3 && zoomPixelHeight > 3 && zoomRect.isValid() && zoomRect != sceneRect()) {
      zoomStack.append(zoomRect);
      updateViewer();
      emit viewChanged();
      event->accept();
      _isZooming = false;
      return;
    }
  }
  if (panButton && *panButton == button) {
    if (button == Qt::LeftButton) {
      QGraphicsView::mouseReleaseEvent(event);
    } else {
      viewport()->setCursor(Qt::ArrowCursor);
      QMouseEvent standIn = left_stand_in(QEvent::MouseButtonRelease, *event);
      mouseReleaseEvent(&standIn);
    }
    setDragMode(QGraphicsView::NoDrag);
    // Without a zoom there is no rectangle to move, and followPan needs at least one.
    if (!zoomStack.isEmpty()) {
      // The view already shows the scrolled area: no fit.
      followPan();
      emit viewChanged();
    }
    event->accept();
    _isPanning = false;
    return;
  }
  // The zoom-out button has no branch of its own here, so its release is announced even though its
  // press was consumed.
  announce(*event, &QtImageViewer::leftMouseButtonReleased, &QtImageViewer::middleMouseButtonReleased,
           &QtImageViewer::rightMouseButtonReleased);
  QGraphicsView::mouseReleaseEvent(event);
}

void QtImageViewer::mouseDoubleClickEvent(QMouseEvent* event) {
  guarded("mouseDoubleClickEvent", [&] { handleDoubleClick(event); });
}

void QtImageViewer::handleDoubleClick(QMouseEvent* event) {
  // Qt delivers an ordinary press before the double click, so one step has already been undone by
  // then; this removes the remaining ones.
  if (zoomOutButton && *zoomOutButton == event->button()) {
    clearZoom();
    event->accept();
    return;
  }
  announce(*event, &QtImageViewer::leftMouseButtonDoubleClicked, nullptr,
           &QtImageViewer::rightMouseButtonDoubleClicked);
  QGraphicsView::mouseDoubleClickEvent(event);
}

void QtImageViewer::wheelEvent(QWheelEvent* event) {
  guarded("wheelEvent", [&] { handleWheel(event); });
}

void QtImageViewer::handleWheel(QWheelEvent* event) {
  if (!wheelZoomFactor) {
    QGraphicsView::wheelEvent(event);
    return;
  }
  const double f = *wheelZoomFactor;
  // A factor of 0 and below, or not a number, would turn the zoom inside out.
  if (f == 1 || !(f > 0) || !std::isfinite(f)) return;
  // A negative vertical angle means the wheel was turned towards the user, and that zooms in.
  const bool zoomIn = event->angleDelta().y() < 0;
  if (!zoomIn && zoomStack.isEmpty()) return;
  const QRectF scene = sceneRect();
  // An empty scene rectangle would make the shares below divide by zero.
  if (!(scene.width() > 0 && scene.height() > 0)) return;
  // One step always works on the zoom shown: an older history collapses into it.
  if (zoomStack.isEmpty()) zoomStack.append(scene);
  else zoomStack.erase(zoomStack.begin(), zoomStack.end() - 1);
  QRectF& shown = zoomStack.last();
  // k multiplies the sides of the shown rectangle, so a smaller k is a closer view. With the
  // factor 1.25, zooming in gives 0.8 and takes 1000 x 800 to 800 x 640; zooming out takes it
  // back. The limit tests k rather than zoomIn because a factor below 1 swaps the two directions.
  double k = zoomIn ? 1 / f : f;
  if (k < 1) {
    // Never closer than kMaxWheelZoom times the whole picture's fit: further on, the
    // shown rectangle would shrink towards nothing and the view's scale overflow.
    const double share = std::min(shown.width() / scene.width(), shown.height() / scene.height());
    // If the shown part is 1/60 of the picture, 1 / (64 / 60) = 0.9375 replaces 0.8, and the step
    // ends at exactly 1/64. A dragged region may already be smaller than that; the cap of 1.0 then
    // leaves it alone instead of enlarging it.
    if (share > 0) k = std::max(k, std::min(1.0, 1 / (kMaxWheelZoom * share)));
  }
  // Growing past the picture's edge cuts the rectangle and does not shift it: in a picture 1000
  // wide, 0 to 200 grows by 1.25 to -25 to 225 and is cut to 0 to 225.
  shown = scaled_about_centre(shown, k).intersected(scene);
  // The whole picture is represented by an empty stack, which the zoom-out and pan code test for.
  if (!zoomIn && shown == scene) zoomStack.clear();
  updateViewer();
  emit viewChanged();
  event->accept();
}

void QtImageViewer::mouseMoveEvent(QMouseEvent* event) {
  guarded("mouseMoveEvent", [&] { handleMove(event); });
}

void QtImageViewer::followPan() {
  const QPointF topLeft = visibleSceneRect().topLeft();
  const QPointF delta = topLeft - _scenePosition;
  // Storing the new corner makes the next call measure only the movement since this one, so calls
  // during the drag and at its release do not count the same distance twice.
  _scenePosition = topLeft;
  QRectF& shown = zoomStack.last();
  shown.translate(delta);
  shown = shown.intersected(sceneRect());
}

void QtImageViewer::handleMove(QMouseEvent* event) {
  if (_isPanning) {
    // The base view has to scroll first, since followPan reads the movement from what is visible
    // afterwards.
    QGraphicsView::mouseMoveEvent(event);
    if (!zoomStack.isEmpty()) {
      followPan();
      updateViewer();
      emit viewChanged();
    }
  }
  emit mousePositionOnImageChanged(image_pixel_at(mapToScene(event->position().toPoint()), sceneRect()));
  QGraphicsView::mouseMoveEvent(event);
}

void QtImageViewer::enterEvent(QEnterEvent*) { setCursor(Qt::CrossCursor); }

void QtImageViewer::leaveEvent(QEvent*) { setCursor(Qt::ArrowCursor); }

// ---- regions ----

void QtImageViewer::addRoi(QGraphicsItem* item) {
  // A second listing of the same item must not add it to the scene twice.
  if (item->scene() != scene()) scene()->addItem(item);
  // Duplicates are allowed in the list, and the position in it is the index that roiSelected
  // reports.
  ROIs.append(item);
}

void QtImageViewer::release(QGraphicsItem* item) {
  // Regions that callers added are not in ownSpots_ and so are not deleted here. A spot listed
  // twice survives until its last entry is gone, so the entry must be removed before this is
  // called.
  if (!ownSpots_.contains(item) || ROIs.contains(item)) return;
  ownSpots_.remove(item);
  delete item;
}

void QtImageViewer::addROIs(const QList<QGraphicsItem*>& rois) {
  for (QGraphicsItem* item : rois) {
    if (item) addRoi(item);
  }
}

bool QtImageViewer::deleteROIs(const QList<QGraphicsItem*>& rois) {
  for (QGraphicsItem* item : rois) {
    if (!item) continue;
    if (item->scene() == scene()) scene()->removeItem(item);
    const qsizetype at = ROIs.indexOf(item);
    if (at < 0) {
      app_log().warning("QtImageViewer.deleteROIs: the item is not one of the viewer's regions");
      return false;
    }
    // Takes out the first entry only. An item listed twice is then off the scene but still listed
    // once.
    ROIs.removeAt(at);
    release(item);
  }
  return true;
}

void QtImageViewer::clearROIs() {
  // The list is emptied first, as release keeps a spot that ROIs still contains. Freeing waits for
  // a second loop because a spot may be listed twice: deleting it in the first loop would leave
  // the later entry calling scene() on freed memory. In the second loop a repeated pointer is
  // merely looked up, not followed.
  const QList<QGraphicsItem*> listed = std::exchange(ROIs, {});
  for (QGraphicsItem* item : listed) {
    if (item->scene() == scene()) scene()->removeItem(item);
  }
  for (QGraphicsItem* item : listed) release(item);
}

void QtImageViewer::roiClicked(QGraphicsItem* roi) {
  // An item listed more than once reports its first position, and one that is not listed is
  // ignored.
  const qsizetype at = ROIs.indexOf(roi);
  if (at < 0) return;
  emit roiSelected(static_cast<int>(at));
  std::printf("%d\n", static_cast<int>(at));
  std::fflush(stdout);
}

void QtImageViewer::setROIsAreMovable(bool tf) {
  // Applies to the regions listed now; those added later keep their own flag until this is called
  // again.
  for (QGraphicsItem* item : std::as_const(ROIs)) item->setFlag(QGraphicsItem::ItemIsMovable, tf);
}

void QtImageViewer::addSpots(const QList<QPointF>& xy, qreal radius) {
  for (const QPointF& p : xy) {
    auto* spot = new EllipseROI(this);
    // The rectangle's corner lies one radius left of and above the centre: (10, 20) with radius 3
    // gives the corner (7, 17) and sides of 6.
    spot->setRect(p.x() - radius, p.y() - radius, 2 * radius, 2 * radius);
    ownSpots_.insert(spot);
    addRoi(spot);
  }
}

bool QtImageViewer::addSpots(const cv::Mat& xy, qreal radius) {
  // No points is a success that adds nothing. It is tested before the shape, because an empty
  // array need not have two columns.
  if (xy.empty()) return true;
  if (xy.dims != 2 || xy.cols != 2 || xy.channels() != 1) {
    app_log().warning("QtImageViewer.addSpots: the points must be N rows of (x, y)");
    return false;
  }
  cv::Mat points;
  try {
    // Converting to doubles lets integer and float arrays share the at<double> reads below, which
    // need exactly that element type.
    xy.convertTo(points, CV_64F);
  } catch (const std::exception& e) {
    app_log().warning(std::string("QtImageViewer.addSpots: ") + e.what());
    return false;
  }
  QList<QPointF> list;
  list.reserve(points.rows);
  for (int r = 0; r < points.rows; ++r) list.append({points.at<double>(r, 0), points.at<double>(r, 1)});
  addSpots(list, radius);
  return true;
}

}  // namespace pixorant
