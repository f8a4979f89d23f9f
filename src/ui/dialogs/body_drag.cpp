/*
 * Moves a window with the mouse by keeping the cursor's offset from the window's position
 * constant.
 */
#include "ui/dialogs/body_drag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace pixorant {

void BodyDrag::press(QWidget& window, QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  event->accept();
  if (QWindow* handle = window.windowHandle(); handle && handle->startSystemMove()) return;
  m_flag = true;
  // A press at (130, 90) on a window at (100, 50) stores (30, 40); a cursor at (200, 100) then
  // moves the window to (170, 60).
  m_Position = event->globalPosition().toPoint() - window.pos();
}

void BodyDrag::move(QWidget& window, QMouseEvent* event) {
  if (!m_flag) return;
  window.move(event->globalPosition().toPoint() - m_Position);
  event->accept();
}

void BodyDrag::release() { m_flag = false; }

}  // namespace pixorant
