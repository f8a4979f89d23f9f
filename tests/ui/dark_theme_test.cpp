// The dark theme on the main window form: its rules in order, the colours they paint,
// which rule wins where two apply, the fonts it imposes, and every picture it names.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/main_form_support.h"
#include "ui/ui_test_support.h"
#include "ui/forms/dark_theme.h"

using namespace pixorant::uitest;
using pixorant::DARK_CSS;

namespace {

// Checks the dark style sheet as text, cut into rules and picture paths, and as painted, by
// setting it on the main form and reading pixels and fonts back. The list here gives the selectors
// in the sheet's order, which counts because the later of two rules of equal weight wins;
// selectors joined by commas are one entry. ThemedForm applies the sheet, shows the window and
// paints it before each of its tests. The plain tests leave the sheet off the form.
const std::vector<std::string> kSelectors = {
    "QWidget", "QToolTip", "#bgApp", "#titleRightInfo", "#extraLeftBox", "#extraTopBg", "#extraIcon", "#extraLabel",
    "#extraCloseColumnBtn", "#extraCloseColumnBtn:hover", "#extraCloseColumnBtn:pressed", "#extraContent",
    "#extraTopMenu .QPushButton", "#extraTopMenu .QPushButton:hover", "#extraTopMenu .QPushButton:pressed",
    "#contentTopBg", "#contentBottom", "#rightButtons .QPushButton", "#rightButtons .QPushButton:hover",
    "#rightButtons .QPushButton:pressed", "#extraRightBox", "#themeSettingsTopDetail", "#bottomBar",
    "#bottomBar QLabel", "#contentSettings .QPushButton", "#contentSettings .QPushButton:hover",
    "#contentSettings .QPushButton:pressed", "QTableWidget", "QTableWidget::item", "QTableWidget::item:selected",
    "QHeaderView::section", "QTableWidget::horizontalHeader", "QHeaderView::section:horizontal",
    "QHeaderView::section:vertical", "QLineEdit", "QLineEdit:hover", "QLineEdit:focus", "QScrollBar:horizontal",
    "QScrollBar::handle:horizontal", "QScrollBar::add-line:horizontal", "QScrollBar::sub-line:horizontal",
    "QScrollBar::up-arrow:horizontal, QScrollBar::down-arrow:horizontal",
    "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal", "QScrollBar:vertical",
    "QScrollBar::handle:vertical", "QScrollBar::add-line:vertical", "QScrollBar::sub-line:vertical",
    "QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical",
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical", "#pagesContainer QPushButton",
    "#pagesContainer QPushButton:hover", "#pagesContainer QPushButton:pressed", "#show QPushButton",
    "#show QPushButton:hover", "#show QPushButton:pressed", "#picture_tree QPushButton",
    "#picture_tree QPushButton:hover", "#picture_tree QPushButton:pressed", "QListWidget", "QListWidget::item",
    "QListWidget::item:selected", "QMenu", "#title_button_frame QPushButton", "#title_button_frame QPushButton:hover",
    "#title_button_frame QPushButton:pressed", "#gallery_image_label QPushButton",
    "#gallery_image_label QPushButton:hover", "#gallery_image_label QPushButton:pressed", "QDialog",
    "QDialog QPushButton",
};

struct Rule {
  std::string selector;
  std::string body;
};

// Cuts the sheet at its braces: the text before a '{' is the selector, the text up to the next '}'
// the body. simplified() folds line breaks and runs of spaces into one space, so a selector list
// written over two lines compares as one. Braces must come in pairs and not be nested, and a
// comment between two rules would end up in the later one's selector.
std::vector<Rule> rules_of(const QString& sheet) {
  std::vector<Rule> rules;
  int from = 0;
  while (true) {
    const int open = sheet.indexOf('{', from);
    if (open < 0) break;
    const int close = sheet.indexOf('}', open);
    rules.push_back({sheet.mid(from, open - from).simplified().toStdString(),
                     sheet.mid(open + 1, close - open - 1).trimmed().toStdString()});
    from = close + 1;
  }
  EXPECT_TRUE(sheet.mid(from).trimmed().isEmpty());
  return rules;
}

QStringList urls_in(const QString& sheet) {
  QStringList out;
  // Takes what stands between "url(" and the next ')'. Quotes would stay part of the path, and a
  // picture named twice is listed twice.
  static const QRegularExpression url(R"(url\(([^)]*)\))");
  for (auto it = url.globalMatch(sheet); it.hasNext();) out << it.next().captured(1).trimmed();
  return out;
}

// Compares the three channels one by one and leaves alpha out: with the tolerance of 2, (33, 37,
// 43) matches (35, 35, 43) but not (36, 37, 43).
bool same(QColor actual, QColor expected, int tolerance = 2) {
  return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

std::string text(QColor c) {
  return "rgb(" + std::to_string(c.red()) + ", " + std::to_string(c.green()) + ", " + std::to_string(c.blue()) + ")";
}

class ThemedForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trap stands before the sheet is set, so that warnings from setting it, from showing the
    // form and from the painting that the grab forces are all caught.
    WarningTrap trap;
    form.ui.styleSheet->setStyleSheet(DARK_CSS);
    form.show_at({1225, 782});
    grab_image(form.window);
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join("\n").toStdString();
  }

  // The window's pixel at `point` of `widget`.
  QColor window_pixel(QWidget* widget, QPoint point) {
    // Grabs the whole window afresh on each call, so a change made by the test is seen. The colour
    // is the one that ends up at that spot, whichever widget painted it.
    return grab_image(form.window).pixelColor(widget->mapTo(&form.window, point));
  }

  FormWindow form;
  // Refers into form and so is declared after it: members are initialised in the order of their
  // declaration.
  Ui_MainWindow& ui = form.ui;
};

}  // namespace

TEST(DarkTheme, HoldsItsSeventyRulesInOrder) {
  const std::vector<Rule> rules = rules_of(QString::fromUtf8(DARK_CSS));
  // Stops on a wrong count, because the loop uses the same index in kSelectors.
  ASSERT_EQ(rules.size(), 70u);
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].selector, kSelectors[i]) << "rule " << i + 1;
  // Two declarations without their closing semicolon, as the sheet has always had them.
  EXPECT_EQ(rules[5].body, "background-color: rgb(189, 147, 249)");
  // Indexes start at 0: rules[5] is #extraTopBg and rules[38] is QScrollBar::handle:horizontal,
  // which the loop would report as rules 6 and 39.
  EXPECT_TRUE(rules[38].body.ends_with("border-radius: 4px"));
  // The tool tip's full border comes first and is switched off by the later one.
  EXPECT_LT(rules[1].body.find("border: 1px solid"), rules[1].body.find("border: none;"));
}

TEST(DarkTheme, EveryPictureItAndTheFormNameResolves) {
  // The theme is not set on this form; with it, the sheet's own picture would be found once more
  // among the widgets' sheets.
  FormWindow form;
  QStringList urls = urls_in(QString::fromUtf8(DARK_CSS));
  EXPECT_EQ(urls, QStringList{":/icons/images/icons/icon_settings.png"});
  for (QWidget* w : form.window.findChildren<QWidget*>()) urls << urls_in(w->styleSheet());
  EXPECT_EQ(urls.size(), 1 + 9) << "the two left and six right menu buttons and the title logo";
  for (const QString& path : urls) {
    EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    // A file can exist and still not decode; the QImage is null then.
    EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
  }
  EXPECT_EQ(QImage(":/images/images/images/title_logo.png").size(), QSize(40, 39));
  EXPECT_FALSE(QImage(":/icons/images/icons/icon_restore.png").isNull()) << "the shell's maximised icon";
  EXPECT_FALSE(QImage(":/images/images/images/folder.png").isNull()) << "the gallery page's folder picture";
}

// The points are worked out after SetUp has laid the form out, since some depend on sizes: the
// bottom bar is read 3 pixels to the right of the credits label, clear of its text.
TEST_F(ThemedForm, PaintsTheBarsAndFrames) {
  const struct {
    const char* what;
    QWidget* widget;
    QPoint point;
    QColor colour;
  } cases[] = {
      {"title bar", ui.titleRightInfo_2, ui.titleRightInfo_2->rect().center(), QColor(33, 37, 43)},
      {"main frame", ui.search, QPoint(20, 20), QColor(40, 44, 52)},
      {"bottom bar", ui.frame, QPoint(ui.creditsLabel->width() + 3, 11), QColor(44, 49, 58)},
      {"picture search button", ui.search_file, QPoint(10, 15), QColor(161, 10, 255)},
      {"card", ui.frame_16, QPoint(30, 10), QColor(33, 37, 43)},
  };
  for (const auto& c : cases) {
    const QColor actual = window_pixel(c.widget, c.point);
    EXPECT_TRUE(same(actual, c.colour)) << c.what << ": " << text(actual);
  }
}

TEST_F(ThemedForm, TheOpenRightBoxShowsItsVioletStrip) {
  // The minimum width forces the box open; settle() comes before the pixels are read so that the
  // layout can follow.
  ui.extraRightBox->setMinimumWidth(240);
  settle();
  // Without height the strip would have no pixel of its own, and the point would show another
  // widget's colour.
  ASSERT_GT(ui.themeSettingsTopDetail->height(), 0);
  const QColor strip = window_pixel(ui.themeSettingsTopDetail, QPoint(100, 1));
  EXPECT_TRUE(same(strip, QColor(189, 147, 249))) << text(strip);
  const QColor column = window_pixel(ui.extraRightBox, QPoint(100, ui.extraRightBox->height() - 5));
  EXPECT_TRUE(same(column, QColor(44, 49, 58))) << text(column);
}

// "#pagesContainer QPushButton" and "#show QPushButton" weigh the same, one id and one type each,
// so the later one decides on the results page. The test reads the middle of a button's top row,
// away from the corners: the border's (52, 59, 72) on the start page, the fill's (161, 10, 255) on
// the results page.
TEST_F(ThemedForm, LaterPageRulesWinOverTheGeneralButtonRule) {
  // On the start page a button keeps the general rule's 2-px border.
  const QColor start_edge = window_pixel(ui.search_file, QPoint(ui.search_file->width() / 2, 0));
  EXPECT_TRUE(same(start_edge, QColor(52, 59, 72))) << text(start_edge);

  // A stacked widget shows only its current page, so the results page must be brought up before
  // its pixels are read.
  ui.stackedWidget->setCurrentWidget(ui.show);
  settle();
  const QColor results_edge = window_pixel(ui.add_images, QPoint(ui.add_images->width() / 2, 0));
  EXPECT_TRUE(same(results_edge, QColor(161, 10, 255))) << "no border on the results page: " << text(results_edge);
  EXPECT_GE(ui.add_images->height(), 30);
}

TEST_F(ThemedForm, ItsFontRulesOverrideTheFormsFonts) {
  for (QLabel* label : {ui.label, ui.label_5, ui.image_info_label}) {
    // A style sheet's font reaches a widget when it is polished, which may not yet have happened
    // to one that was never shown.
    label->ensurePolished();
    EXPECT_EQ(label->font().pointSize(), 10) << label->objectName().toStdString();
    EXPECT_FALSE(label->font().bold()) << label->objectName().toStdString();
  }
  ui.titleRightInfo->ensurePolished();
  // This size is set in pixels. Qt gives -1 as the point size of such a font, so the check must
  // use the same unit as the rule.
  EXPECT_EQ(ui.titleRightInfo->font().pixelSize(), 26);
  EXPECT_FALSE(ui.titleRightInfo->font().bold());
  EXPECT_EQ(ui.creditsLabel->font().pixelSize(), 11);
}

TEST(DarkTheme, WithoutTheSheetTheFormsFontsShow) {
  FormWindow form;
  form.ui.label->ensurePolished();
  // The same label is 12 points and bold without the sheet, so the 10 points and normal weight in
  // the test before come from the sheet.
  EXPECT_EQ(form.ui.label->font().pointSize(), 12);
  EXPECT_TRUE(form.ui.label->font().bold());
}

// Saves the themed window to $PIXORANT_SCREENSHOT when it is set (run under Xvfb).
TEST_F(ThemedForm, Screenshot) {
  const char* path = std::getenv("PIXORANT_SCREENSHOT");
  if (!path) GTEST_SKIP() << "PIXORANT_SCREENSHOT not set";
  // The file's ending chooses the picture format; save() returns false if the ending names none or
  // the file cannot be written.
  EXPECT_TRUE(form.window.grab().save(QString::fromLocal8Bit(path)));
}
