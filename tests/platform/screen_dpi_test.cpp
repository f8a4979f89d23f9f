#include "platform/screen_dpi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using pixorant::platform::font_dpi_for;

TEST(FontDpi, TiersBySides) {
  struct Case {
    int width, height, dpi;
  };
  const Case cases[] = {
      {1920, 1080, 96},  {1080, 1920, 96},  {1366, 768, 96},   {1280, 1024, 96},  {800, 600, 96},
      {1920, 1200, 120}, {1200, 1920, 120}, {2560, 1440, 120}, {1921, 1080, 120}, {2560, 1600, 150},
      {3440, 1440, 150}, {3840, 2160, 150}, {2160, 3840, 150}, {2561, 1000, 150}, {3840, 2400, 200},
      {5120, 2880, 200}, {3841, 1080, 200}, {7680, 4320, 200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(font_dpi_for(c.width, c.height), c.dpi) << c.width << "x" << c.height;
}

// Run under an X server of a known size (the suite registers one on Xvfb at
// 3840 x 2160 with PIXORANT_EXPECT_SCREEN set); without a display it has nothing to
// ask. One query only: Xvfb resets when its last client leaves and may refuse the
// next connection for a moment.
TEST(XDisplayDpi, RealQueryPrintsSizeAndSetsDpi) {
  const char* expected = std::getenv("PIXORANT_EXPECT_SCREEN");
  if (!expected && !std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  ::unsetenv("QT_FONT_DPI");
  testing::internal::CaptureStdout();
  pixorant::platform::set_custom_dpi();
  const std::string out = testing::internal::GetCapturedStdout();
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "Actual Screen resolution: %dx%d\n", &width, &height), 2) << out;
  const std::string wxh = std::to_string(width) + "x" + std::to_string(height);
  const std::string dpi = std::to_string(font_dpi_for(width, height));
  EXPECT_EQ(out, "Actual Screen resolution: " + wxh + "\nSet QT_FONT_DPI to " + dpi + "\n");
  ASSERT_NE(std::getenv("QT_FONT_DPI"), nullptr);
  EXPECT_EQ(std::string(std::getenv("QT_FONT_DPI")), dpi);
  if (expected) {
    EXPECT_EQ(wxh, expected);
  }
  if (expected && std::string(expected) == "3840x2160") {
    EXPECT_EQ(dpi, "150");
  }
}

TEST(XDisplayDpi, NoDisplaySetsNothing) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":987654", 1);  // no such server
  ::setenv("QT_FONT_DPI", "untouched", 1);
  testing::internal::CaptureStdout();
  pixorant::platform::set_custom_dpi();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(std::string(std::getenv("QT_FONT_DPI")), "untouched");
  EXPECT_FALSE(pixorant::platform::primary_screen_size().has_value());
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
  ::unsetenv("QT_FONT_DPI");
}
