#pragma once
// Dragging a framed dialog by its body: a left press starts the platform's own move
// where it offers one, else the window follows the cursor at the press offset until
// any button is released. Other buttons start nothing.

#include <QPoint>

class QMouseEvent;
class QWidget;

namespace pixorant {

class BodyDrag {
 public:
  void press(QWidget& window, QMouseEvent* event);
  void move(QWidget& window, QMouseEvent* event);
  void release();
  bool dragging() const { return m_flag; }

 private:
  QPoint m_Position;
  bool m_flag = false;
};

}  // namespace pixorant
