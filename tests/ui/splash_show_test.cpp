/*
 * Calls splash_show() once, then walks the application's top-level widgets, hidden ones included,
 * so a splash that was only hidden fails too.
 */
#include "ui/widgets/splash_show.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSplashScreen>

#include "core/util_test_support.h"
#include "pixorant_resources.h"

using namespace pixorant;

TEST(SplashShow, ShowsAndReturns) {
  util_test::app();
  init_resources();
  splash_show();  // must neither block nor leave a splash behind
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QSplashScreen*>(w), nullptr);
}
