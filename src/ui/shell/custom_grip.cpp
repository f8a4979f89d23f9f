/*
 * Builds the frames of the edge grips and turns drags on them into new window geometry. The
 * constructor has one builder of Widgets make the frames for its edge, places the grip in the
 * parent and keeps the frame that takes the drag as strip_. That frame's mouse events come back
 * through eventFilter, which offers each drag to the window system once and otherwise has
 * resize_window work out the moves. The corner squares stay out of this path, since their
 * QSizeGrip children do their own resizing.
 */
#include "ui/shell/custom_grip.h"

#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QWindow>

#include <algorithm>

namespace pixorant {

namespace {

// The 20 in resizeEvent is twice this value, and left() and right() write their 10s out, so a
// change here has to be carried to them by hand.
constexpr int kThickness = 10;
const QString kCornerColour = QStringLiteral("background-color: rgb(33, 37, 43);");

void name_host(QWidget* Form) {
  if (Form->objectName().isEmpty()) Form->setObjectName(QStringLiteral("Form"));
}

QFrame* grip_frame(QWidget* parent, const char* name, Qt::CursorShape cursor, const QString& style) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  frame->setCursor(QCursor(cursor));
  frame->setStyleSheet(style);
  frame->setFrameShape(QFrame::NoFrame);
  frame->setFrameShadow(QFrame::Raised);
  return frame;
}

// Equal minimum and maximum sizes pin the square, so the layout hands the rest of the width to the
// edge frame: a strip 800 wide splits into 10, 780 and 10.
QFrame* corner(QWidget* parent, const char* name, Qt::CursorShape cursor) {
  QFrame* frame = grip_frame(parent, name, cursor, kCornerColour);
  frame->setMinimumSize(kThickness, kThickness);
  frame->setMaximumSize(kThickness, kThickness);
  return frame;
}

// The strip of the top and bottom grips: a container 10 high holding corner, edge
// frame and corner.
struct Strip {
  QFrame* container;
  QHBoxLayout* layout;
  QFrame* first;
  QFrame* edge;
  QFrame* second;
};

// Everything made here hangs below Form in Qt's ownership: the container is its child, and the
// layout and the three frames belong to the container. The returned pointers own nothing.
Strip build_strip(QWidget* Form, const char* container_name, const char* layout_name, const char* first_name,
                  Qt::CursorShape first_cursor, const char* edge_name, const QString& edge_style,
                  const char* second_name, Qt::CursorShape second_cursor) {
  name_host(Form);
  Strip s;
  s.container = new QFrame(Form);
  s.container->setObjectName(QString::fromLatin1(container_name));
  // The 500 is only a starting width; resizeEvent replaces it with the grip's own.
  s.container->setGeometry(0, 0, 500, kThickness);
  s.container->setMinimumSize(0, kThickness);
  s.container->setMaximumSize(QWIDGETSIZE_MAX, kThickness);
  s.container->setFrameShape(QFrame::NoFrame);
  s.container->setFrameShadow(QFrame::Raised);
  s.layout = new QHBoxLayout(s.container);
  s.layout->setSpacing(0);
  s.layout->setObjectName(QString::fromLatin1(layout_name));
  s.layout->setContentsMargins(0, 0, 0, 0);
  s.first = corner(s.container, first_name, first_cursor);
  s.layout->addWidget(s.first);
  s.edge = grip_frame(s.container, edge_name, Qt::SizeVerCursor, edge_style);
  s.layout->addWidget(s.edge);
  s.second = corner(s.container, second_name, second_cursor);
  s.layout->addWidget(s.second);
  return s;
}

QFrame* build_side(QWidget* Form, const char* name, const QString& style, const QRect& geometry) {
  name_host(Form);
  QFrame* frame = grip_frame(Form, name, Qt::SizeHorCursor, style);
  frame->setGeometry(geometry);
  frame->setMinimumSize(kThickness, 0);
  return frame;
}

}  // namespace

void Widgets::top(QWidget* Form) {
  const Strip s = build_strip(Form, "container_top", "top_layout", "top_left", Qt::SizeFDiagCursor, "top",
                              QStringLiteral("background-color: rgb(85, 255, 255);"), "top_right",
                              Qt::SizeBDiagCursor);
  container_top = s.container;
  top_layout = s.layout;
  top_left = s.first;
  top_edge = s.edge;
  top_right = s.second;
}

void Widgets::bottom(QWidget* Form) {
  const Strip s = build_strip(Form, "container_bottom", "bottom_layout", "bottom_left", Qt::SizeBDiagCursor,
                              "bottom", QStringLiteral("background-color: rgb(85, 170, 0);"), "bottom_right",
                              Qt::SizeFDiagCursor);
  container_bottom = s.container;
  bottom_layout = s.layout;
  bottom_left = s.first;
  bottom_edge = s.edge;
  bottom_right = s.second;
}

void Widgets::left(QWidget* Form) {
  leftgrip = build_side(Form, "left", QStringLiteral("background-color: rgb(255, 121, 198);"), QRect(0, 10, 10, 480));
}

void Widgets::right(QWidget* Form) {
  // The constructor's setGeometry runs after this builder and overrides this size.
  Form->resize(500, 500);
  rightgrip = build_side(Form, "right", QStringLiteral("background-color: rgb(255, 0, 127);"), QRect(0, 0, 10, 500));
}

// The parent's size is read once, here. Nothing in this class follows later changes to it, so the
// grip has to be placed anew from outside when the window is resized.
CustomGrip::CustomGrip(QWidget* parent, Qt::Edge position, bool disable_color)
    : QWidget(parent), window_(parent), edge_(position) {
  const int W = parent ? parent->width() : 0;
  const int H = parent ? parent->height() : 0;
  QList<QFrame*> coloured;
  if (position == Qt::TopEdge) {
    wi.top(this);
    setGeometry(0, 0, W, kThickness);
    setMaximumHeight(kThickness);
    // The corner frame is the size grip's parent and deletes it, so no pointer is kept.
    new QSizeGrip(wi.top_left);
    new QSizeGrip(wi.top_right);
    strip_ = wi.top_edge;
    coloured = {wi.top_left, wi.top_right, wi.top_edge};
  } else if (position == Qt::BottomEdge) {
    wi.bottom(this);
    setGeometry(0, H - kThickness, W, kThickness);
    setMaximumHeight(kThickness);
    new QSizeGrip(wi.bottom_left);
    new QSizeGrip(wi.bottom_right);
    strip_ = wi.bottom_edge;
    coloured = {wi.bottom_left, wi.bottom_right, wi.bottom_edge};
  } else if (position == Qt::LeftEdge) {
    wi.left(this);
    // With H = 720 the grip starts at y 10 and is 720 high, but resizeEvent makes the strip 700
    // high, so it ends at 710, where the bottom grip begins.
    setGeometry(0, kThickness, kThickness, H);
    setMaximumWidth(kThickness);
    strip_ = wi.leftgrip;
    coloured = {wi.leftgrip};
  } else if (position == Qt::RightEdge) {
    wi.right(this);
    setGeometry(W - kThickness, kThickness, kThickness, H);
    setMaximumWidth(kThickness);
    strip_ = wi.rightgrip;
    coloured = {wi.rightgrip};
  } else {
    return;
  }
  strip_->installEventFilter(this);
  // This replaces the whole style sheet of each frame. The cursors were set through setCursor and
  // so survive it.
  if (disable_color)
    for (QFrame* frame : coloured) frame->setStyleSheet(QStringLiteral("background: transparent"));
}

// eventFilter lets the release through and the strip does not handle it, so Qt passes it up to the
// grip, where accepting it ends the climb.
void CustomGrip::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void CustomGrip::resizeEvent(QResizeEvent*) {
  if (wi.container_top) wi.container_top->setGeometry(0, 0, width(), kThickness);
  else if (wi.container_bottom) wi.container_bottom->setGeometry(0, 0, width(), kThickness);
  else if (wi.leftgrip) wi.leftgrip->setGeometry(0, 0, kThickness, height() - 20);
  else if (wi.rightgrip) wi.rightgrip->setGeometry(0, 0, kThickness, height() - 20);
}

// A press only arms the drag. The window system is asked on the first move, so a click without
// movement resizes nothing.
bool CustomGrip::eventFilter(QObject* watched, QEvent* event) {
  if (watched != strip_) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonPress) {
    first_move_ = true;
    // Cleared on each press, because a drag the system took over must not silence the manual
    // resize of a later one that the system refuses.
    system_resize_ = false;
    return false;
  }
  if (event->type() != QEvent::MouseMove) return false;
  auto* move = static_cast<QMouseEvent*>(event);
  if (first_move_) {
    first_move_ = false;
    // The window manager's own resize, where there is one, takes the rest of the drag.
    QWindow* handle = window_->windowHandle();
    system_resize_ = handle && handle->startSystemResize(edge_);
  }
  if (!system_resize_) resize_window(move);
  move->accept();
  return true;
}

void CustomGrip::resize_window(QMouseEvent* event) {
  const QPoint d = event->position().toPoint();
  switch (edge_) {
    case Qt::TopEdge: {
      const int h = std::max(window_->minimumHeight(), window_->height() - d.y());
      QRect g = window_->geometry();
      // QRect::bottom() is top + height - 1, hence the + 1. A window at y 100 and 600 high has its
      // bottom at 699; a pointer at y -5 gives h = 605 and a top of 95, and the bottom stays at
      // 699.
      g.setTop(g.bottom() - h + 1);
      window_->setGeometry(g);
      break;
    }
    case Qt::BottomEdge:
      // resize() leaves the top left corner in place, so the bottom and right edges need no
      // rectangle arithmetic.
      window_->resize(window_->width(), std::max(window_->minimumHeight(), window_->height() + d.y()));
      break;
    case Qt::LeftEdge: {
      // The width is clamped before the left edge is derived from it, which holds the right edge
      // still at the limit too: width 500, minimum 400 and x = 150 give 400, not 350, and the left
      // edge moves by 100 only.
      const int w = std::max(window_->minimumWidth(), window_->width() - d.x());
      QRect g = window_->geometry();
      g.setLeft(g.right() - w + 1);
      window_->setGeometry(g);
      break;
    }
    case Qt::RightEdge:
      window_->resize(std::max(window_->minimumWidth(), window_->width() + d.x()), window_->height());
      break;
  }
}

}  // namespace pixorant
