#pragma once
// The large picture viewer: one picture in a graphics view of its own, zoomed by a
// dragged region or by the wheel, stepped back with the right button and panned with
// the middle one, with the pixel under the pointer reported and marked regions laid
// over the picture.

#include <QGraphicsEllipseItem>
#include <QGraphicsLineItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QSize>

#include <memory>
#include <optional>

namespace cv { class Mat; }

class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsSceneMouseEvent;

namespace pixorant {

class QtImageViewer;

// A marked region over the picture: a thin yellow outline (the same width at every
// zoom), selectable, that reports a left press to its viewer. The four shapes below
// differ only in their Qt base item.
template <class Shape>
class RoiItem : public Shape {
 public:
  // `viewer` is not owned; a region that outlives its viewer reports nothing.
  explicit RoiItem(QtImageViewer* viewer);

  QPointer<QtImageViewer> _viewer;

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
};

using EllipseROI = RoiItem<QGraphicsEllipseItem>;
using RectROI = RoiItem<QGraphicsRectItem>;
using LineROI = RoiItem<QGraphicsLineItem>;
using PolygonROI = RoiItem<QGraphicsPolygonItem>;

extern template class RoiItem<QGraphicsEllipseItem>;
extern template class RoiItem<QGraphicsRectItem>;
extern template class RoiItem<QGraphicsLineItem>;
extern template class RoiItem<QGraphicsPolygonItem>;

// The picture pixel that holds the scene point `p` (scene coordinates are picture
// pixels): its whole-number part, the right and bottom edges giving the last column
// and row; (-1, -1) outside `sceneRect` and everywhere when it is empty.
QPoint image_pixel_at(const QPointF& p, const QRectF& sceneRect);

class QtImageViewer : public QGraphicsView {
  Q_OBJECT

 public:
  // Without a parent the viewer is a window of its own. It owns its scene and the
  // spots that addSpots makes; regions given to addROIs stay their caller's and must
  // outlive their stay in the viewer.
  explicit QtImageViewer(QWidget* parent = nullptr);
  ~QtImageViewer() override;

  QSize sizeHint() const override;

  bool hasImage() const;
  void clearImage();
  std::optional<QPixmap> pixmap() const;
  std::optional<QImage> image() const;
  // Shows the picture through the zoom in force (the zoom history is kept). An array
  // must be 2-D with one channel and at least one element; it is shown as grey levels
  // scaled from its smallest to its largest finite element. A refused array changes
  // nothing and gives false.
  bool setImage(const QPixmap& image);
  bool setImage(const QImage& image);
  bool setImage(const cv::Mat& image);
  // Asks for a picture file, then loads it; with a path, loads that file. An empty
  // path, a folder or a missing file does nothing.
  void open();
  void open(const QString& filepath);
  void updateViewer();
  void clearZoom();

  void addROIs(const QList<QGraphicsItem*>& rois);
  // False when an item is not listed: it is taken off the scene and the items after
  // it are left as they were.
  bool deleteROIs(const QList<QGraphicsItem*>& rois);
  void clearROIs();
  void roiClicked(QGraphicsItem* roi);
  void setROIsAreMovable(bool tf);
  // A circle of `radius` picture pixels centred on each point. The array form takes N
  // rows of (x, y); another shape is refused (false) before any spot is made.
  void addSpots(const QList<QPointF>& xy, qreal radius);
  bool addSpots(const cv::Mat& xy, qreal radius);

  // Plain state, read afresh by every event: a holder may change the configuration
  // at any time. An unset button switches its gesture off; an unset wheel factor
  // leaves the wheel to the base view, and 1 (or a factor of 0 and below) ignores it.
  QGraphicsPixmapItem* _image = nullptr;  // in scene() while set; the scene owns it
  Qt::AspectRatioMode aspectRatioMode = Qt::KeepAspectRatio;
  std::optional<Qt::MouseButton> regionZoomButton = Qt::LeftButton;
  std::optional<Qt::MouseButton> zoomOutButton = Qt::RightButton;
  std::optional<Qt::MouseButton> panButton = Qt::MiddleButton;
  std::optional<double> wheelZoomFactor = 1.25;
  // The wheel zooms in no closer than this many times the fit of the whole picture.
  static constexpr double kMaxWheelZoom = 64;
  QList<QRectF> zoomStack;  // scene rectangles; the last is shown, none: the whole picture
  bool _isZooming = false;
  bool _isPanning = false;
  QPoint _pixelPosition;   // viewport point where the current drag began
  QPointF _scenePosition;  // top-left of the visible scene area, kept along a pan
  QList<QGraphicsItem*> ROIs;

 signals:
  void leftMouseButtonPressed(double x, double y);
  void leftMouseButtonReleased(double x, double y);
  void middleMouseButtonPressed(double x, double y);
  void middleMouseButtonReleased(double x, double y);
  void rightMouseButtonPressed(double x, double y);
  void rightMouseButtonReleased(double x, double y);
  void leftMouseButtonDoubleClicked(double x, double y);
  void rightMouseButtonDoubleClicked(double x, double y);
  void viewChanged();
  void mousePositionOnImageChanged(QPoint position);
  void roiSelected(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  using ButtonSignal = void (QtImageViewer::*)(double, double);

  void handlePress(QMouseEvent* event);
  void handleRelease(QMouseEvent* event);
  void handleDoubleClick(QMouseEvent* event);
  void handleWheel(QWheelEvent* event);
  void handleMove(QMouseEvent* event);
  // Emits the signal of the event's button (left, middle, right; a null one or any
  // other button emits nothing) with the event's scene point.
  void announce(const QMouseEvent& event, ButtonSignal left, ButtonSignal middle, ButtonSignal right);
  // The visible part of the scene, clipped to the scene rectangle.
  QRectF visibleSceneRect() const;
  // Moves the shown zoom rectangle with a pan that scrolled the view so far.
  void followPan();
  void addRoi(QGraphicsItem* item);
  // Frees a spot of ours once no entry of ROIs refers to it.
  void release(QGraphicsItem* item);

  std::unique_ptr<QGraphicsScene> scene_;
  QSet<QGraphicsItem*> ownSpots_;
};

}  // namespace pixorant
