#include "ui/dialogs/frameless_dialog.h"

#include <QMouseEvent>
#include <QWindow>

namespace pixorant {

FramelessDialog::FramelessDialog(QWidget* parent) : QDialog(parent) {}

void FramelessDialog::fix_frameless() {
  setFixedSize(size());
  setWindowFlags(Qt::FramelessWindowHint);
}

void FramelessDialog::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  m_Position = event->globalPosition().toPoint() - pos();
  // Where the window system moves windows itself, it also keeps the window on screen
  // and snaps it; the manual move below is the fallback.
  QWindow* window = windowHandle();
  m_flag = !(window && window->startSystemMove());
  event->accept();
}

void FramelessDialog::mouseMoveEvent(QMouseEvent* event) {
  if (!m_flag || !m_Position) return;
  move(event->globalPosition().toPoint() - *m_Position);
  event->accept();
}

void FramelessDialog::mouseReleaseEvent(QMouseEvent*) { m_flag = false; }

}  // namespace pixorant
