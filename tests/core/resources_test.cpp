/*
 * Checks that the pictures compiled into the program can be opened by their resource path. A table
 * pairs each path with the format and size expected of it, and the first test walks that table
 * through QImageReader and QPixmap. The second builds paths from a template and asks for a name
 * that is not there. Both create the application object and register the resources before touching
 * a picture.
 */
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include "pixorant_resources.h"
#include "util_test_support.h"

using pixorant::init_resources;

namespace {

// One expected picture: the resource path, the format name QImageReader should report, and the
// size in pixels.
struct Entry {
  const char* path;
  const char* format;
  int width, height;
};

// Every picture the windows, forms and style sheets address.
const Entry kEntries[] = {
    {":/icons/images/icons/icon_close.png", "png", 11, 11},
    {":/icons/images/icons/icon_menu.png", "png", 20, 20},
    {":/icons/images/icons/icon_minimize.png", "png", 20, 20},
    {":/icons/images/icons/icon_maximize.png", "png", 20, 20},
    {":/icons/images/icons/icon_restore.png", "png", 20, 20},
    {":/icons/images/icons/icon_settings.png", "png", 20, 20},
    {":/icons/images/icons/Accept_white.svg", "svg", 13, 13},
    {":/icons/images/icons/cil-magnifying-glass.png", "png", 16, 16},
    {":/icons/images/icons/cil-x-circle.png", "png", 16, 16},
    {":/icons/images/icons/cil-satelite.png", "png", 16, 16},
    {":/icons/images/icons/cil-camera.png", "png", 16, 16},
    {":/icons/images/icons/cil-plus.png", "png", 16, 16},
    {":/icons/images/icons/cil-image-plus.png", "png", 16, 16},
    {":/icons/images/icons/cil-chart.png", "png", 16, 16},
    {":/icons/images/icons/cil-comment-bubble.png", "png", 16, 16},
    {":/icons/images/icons/cil-headphones.png", "png", 16, 16},
    {":/icons/images/icons/cil-envelope-closed.png", "png", 16, 16},
    {":/icons/images/icons/cil-arrow-circle-top.png", "png", 16, 16},
    {":/icons/images/icons/cil-settings.png", "png", 16, 16},
    {":/icons/images/icons/cil-check-alt.png", "png", 16, 16},
    {":/icons/images/icons/cil-arrow-bottom.png", "png", 16, 16},
    {":/icons/images/icons/cil-arrow-top2.png", "png", 16, 16},
    {":/icons/images/icons/cil-folder-open.png", "png", 16, 16},
    {":/images/images/images/logo.png", "png", 229, 222},
    {":/images/images/images/icon.ico", "ico", 80, 77},
    {":/images/images/images/tips.png", "png", 392, 161},
    {":/images/images/images/search.png", "png", 392, 161},
    {":/images/images/images/folder.png", "png", 150, 150},
    {":/images/images/images/main_body.png", "png", 1045, 1122},
    {":/images/images/images/title_logo.png", "png", 40, 39},
};

}  // namespace

// QPixmap needs a GUI application object, so the application comes first, and the resources must
// be registered before the first path is opened.
TEST(ResourceBundle, EveryEntryReadsAtItsSize) {
  util_test::app();
  init_resources();
  init_resources();  // a second call changes nothing
  // Pins the table's length, so a row added or dropped has to be matched here.
  EXPECT_EQ(std::size(kEntries), 30u);
  for (const Entry& e : kEntries) {
    QImageReader reader(QString::fromLatin1(e.path));
    EXPECT_EQ(reader.format(), QByteArray(e.format)) << e.path;
    // Asked before read(), so this is the size the reader announces; the decoded image is compared
    // again below.
    EXPECT_EQ(reader.size(), QSize(e.width, e.height)) << e.path;
    const QImage img = reader.read();
    // Stops the test here, because the checks below need real pixels.
    ASSERT_FALSE(img.isNull()) << e.path << ": " << reader.errorString().toStdString();
    EXPECT_EQ(img.size(), QSize(e.width, e.height)) << e.path;
    if (std::string_view(e.format) == "png") {
      EXPECT_TRUE(img.hasAlphaChannel()) << e.path;
    }
    // Drawn, not blank: some pixel is visible.
    bool visible = false;
    // Both loop conditions test the flag, so the first pixel with alpha above 0 ends the whole
    // scan.
    for (int y = 0; y < img.height() && !visible; ++y)
      for (int x = 0; x < img.width() && !visible; ++x) visible = qAlpha(img.pixel(x, y)) > 0;
    EXPECT_TRUE(visible) << e.path;
    EXPECT_FALSE(QPixmap(QString::fromLatin1(e.path)).isNull()) << e.path;
  }
  EXPECT_EQ(QImage(":/images/images/images/icon.ico").depth(), 32);
}

// Putting "tips" into the template gives ":/images/images/images/tips.png", a path also in the
// table, while "nothing" must give a null pixmap.
TEST(ResourceBundle, WorkSplashTemplateAndMissingNames) {
  util_test::app();
  init_resources();
  for (const char* name : {"tips", "search"})
    EXPECT_FALSE(QPixmap(QStringLiteral(":/images/images/images/%1.png").arg(name)).isNull()) << name;
  EXPECT_TRUE(QPixmap(QStringLiteral(":/images/images/images/%1.png").arg("nothing")).isNull());
  EXPECT_FALSE(QIcon(":/icons/images/icons/cil-folder-open.png").isNull());
}
