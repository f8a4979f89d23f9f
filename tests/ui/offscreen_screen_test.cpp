// Widget tests measure geometry against one 1920 x 1080 screen at 96 dpi.
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

TEST(OffscreenScreen, IsOne1920x1080ScreenAt96Dpi) {
  ASSERT_EQ(QGuiApplication::screens().size(), 1);
  QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(screen->geometry(), QRect(0, 0, 1920, 1080));
  EXPECT_DOUBLE_EQ(screen->logicalDotsPerInch(), 96.0);
  EXPECT_DOUBLE_EQ(screen->devicePixelRatio(), 1.0);
}
