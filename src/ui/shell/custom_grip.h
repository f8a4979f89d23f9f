#pragma once
// The resize grips of the frameless main window: one thin widget along each edge.
// Dragging a grip's strip moves that edge of the window (the window manager's own
// resize where the platform offers one); the top and bottom grips carry a size grip
// in each corner square, which resizes the window diagonally.

#include <QWidget>

class QFrame;
class QHBoxLayout;
class QMouseEvent;
class QResizeEvent;

namespace pixorant {

// The frames of one grip, made by one builder on the grip. A member stays null until
// its builder has run, so the members present tell the grip's edge.
class Widgets {
 public:
  // A 10-pixel strip: corner square, edge frame, corner square.
  void top(QWidget* Form);
  void bottom(QWidget* Form);
  // A single frame 10 wide.
  void left(QWidget* Form);
  void right(QWidget* Form);

  QFrame* container_top = nullptr;
  QHBoxLayout* top_layout = nullptr;
  QFrame* top_left = nullptr;
  QFrame* top_edge = nullptr;  // object name "top"
  QFrame* top_right = nullptr;
  QFrame* container_bottom = nullptr;
  QHBoxLayout* bottom_layout = nullptr;
  QFrame* bottom_left = nullptr;
  QFrame* bottom_edge = nullptr;  // object name "bottom"
  QFrame* bottom_right = nullptr;
  QFrame* leftgrip = nullptr;   // object name "left"
  QFrame* rightgrip = nullptr;  // object name "right"
};

class CustomGrip : public QWidget {
  Q_OBJECT

 public:
  // `parent` is the window the grip resizes and its Qt parent. A `position` other
  // than the four edges gives an empty grip. With `disable_color` the frames are
  // transparent and only their cursors show.
  CustomGrip(QWidget* parent, Qt::Edge position, bool disable_color = false);

  Widgets wi;
  // The strip that receives the drag (null for an empty grip).
  QFrame* strip() const { return strip_; }
  Qt::Edge edge() const { return edge_; }

 protected:
  // A release stops here: it never reaches the window.
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Fits the edge's frames to the grip's new size.
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One move of a drag on the strip: the window's edge follows the pointer, the
  // opposite edge stays, never below the window's minimum size. The offset is the
  // pointer's place in the strip.
  void resize_window(QMouseEvent* event);

  QWidget* window_;
  QFrame* strip_ = nullptr;
  Qt::Edge edge_;
  bool first_move_ = false;     // the next move is a drag's first
  bool system_resize_ = false;  // the window manager resizes for this drag
};

}  // namespace pixorant
