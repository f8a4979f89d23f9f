#pragma once
// A main window carrying the form, and what the form's tests share to look at it.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTest>
#include <QWidget>

#include <memory>

#include "ui/forms/main_form.h"

namespace pixorant::uitest {

inline constexpr int kNoLimit = QWIDGETSIZE_MAX;

// Runs posted layout requests until the tree has settled.
inline void settle() {
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
}

struct FormWindow {
  QMainWindow window;
  Ui_MainWindow ui;

  FormWindow() { ui.setupUi(&window); }

  // Shows the window at `size` with `page` current and waits until it is laid out.
  void show_at(QSize size, QWidget* page = nullptr) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.resize(size);
    if (page) ui.stackedWidget->setCurrentWidget(page);
    settle();
  }

  // `widget`'s rectangle in window coordinates.
  QRect in_window(const QWidget* widget) const {
    return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
  }
};

}  // namespace pixorant::uitest
