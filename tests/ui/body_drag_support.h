#pragma once
// A mouse drag on a window's body: press at its middle, move by `by`, release.

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

namespace pixorant::uitest {

inline void drag_by(QWidget& w, Qt::MouseButton button, QPoint by) {
  const QPointF local(w.width() / 2.0, w.height() / 2.0);
  const QPointF global = w.mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &press);
  QMouseEvent move(QEvent::MouseMove, local + by, global + by, Qt::NoButton, button, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, local + by, global + by, button, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &release);
}

}  // namespace pixorant::uitest
