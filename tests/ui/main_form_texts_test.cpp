// The texts of the main window form: each one on its widget and property, and every
// non-empty one handed to the translator in order, under the context "MainWindow".
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/main_form_support.h"
#include "ui/ui_test_support.h"

using namespace pixorant::uitest;

namespace {

// Checks the texts of the built form against one ordered table, kTexts. The first test reads each
// row's text back from the live widget through shown(), which picks the getter by Prop. The second
// builds the form with a recording translator already in place and expects the table's non-empty
// texts in the same sequence, so the row order is part of the expectation. The last two look
// closer at a rich-text tip and at a line break inside a label.
enum class Prop { Title, Text, Tip, Markdown, Tab, Placeholder };

struct TextRow {
  const char* object;
  Prop prop;
  // UTF-8, and decoded as such before it is compared with a QString. An empty string is still
  // checked on the widget, but is left out of the sequence expected from the translator.
  const char* text;
};

const char* const kScanTip =
    "<html><head/><body><p>1.图库内图片有更新时需要扫描入库</p><p>2.更新全部图库是更新所有图库的图片</p>"
    "<p>3.如果只需要更新单个图库，可以右键文件夹单独更新</p></body></html>";

// In the order the form sets them.
const std::vector<TextRow> kTexts = {
    {"MainWindow", Prop::Title, "MainWindow"},
    {"extraLabel", Prop::Text, ""},
    {"extraCloseColumnBtn", Prop::Tip, "Close left box"},
    {"extraCloseColumnBtn", Prop::Text, ""},
    {"btn_search", Prop::Text, "搜图"},
    {"btn_picture", Prop::Text, "图库"},
    {"textEdit", Prop::Markdown, ""},
    {"label_2", Prop::Text, ""},
    {"titleRightInfo", Prop::Text, "Pixorant"},
    {"title_search", Prop::Text, "搜图"},
    {"title_picture", Prop::Text, "图库"},
    {"title_tool", Prop::Text, "工具"},
    {"titleRightInfo_2", Prop::Text, ""},
    {"settingsTopBtn", Prop::Tip, "Settings"},
    {"settingsTopBtn", Prop::Text, ""},
    {"minimizeAppBtn", Prop::Tip, "Minimize"},
    {"minimizeAppBtn", Prop::Text, ""},
    {"maximizeRestoreAppBtn", Prop::Tip, "Maximize"},
    {"maximizeRestoreAppBtn", Prop::Text, ""},
    {"closeAppBtn", Prop::Tip, "Close"},
    {"closeAppBtn", Prop::Text, ""},
    {"main_body_button_main", Prop::Text, "请选择搜索主体"},
    {"category_range", Prop::Text, "请选择搜索范围"},
    {"search_file", Prop::Text, "选择图片搜索"},
    {"tabWidget_15", Prop::Tab, "整图搜索"},
    {"label_3", Prop::Text, "可批量拖拽图片到此处 或 复制图片或截图后 CTRL+V 试试"},
    {"main_body_button_sub", Prop::Text, "请选择搜索主体"},
    {"add_images", Prop::Text, "添加图片"},
    {"image_show_label_2", Prop::Text, ""},
    {"image_name_label_2", Prop::Text, ""},
    {"image_info_label_2", Prop::Text, ""},
    {"scan_picture", Prop::Tip, kScanTip},
    {"scan_picture", Prop::Text, "更新全部文件夹"},
    {"add_picture_main_body", Prop::Text, "添加文件夹"},
    {"like_search_lineEdit", Prop::Placeholder, "请输入关键词搜索"},
    {"btn_like_search", Prop::Text, "搜索"},
    {"image_show_label", Prop::Text, ""},
    {"image_name_label", Prop::Text, ""},
    {"image_info_label", Prop::Text, ""},
    {"label_4", Prop::Text, "通过摄像头拍摄的画面，快\n速搜索本地图片库中的相似图"},
    {"label", Prop::Text, "摄像头搜图"},
    {"label_5", Prop::Text, "人脸检测"},
    {"label_6", Prop::Text, "检测到人脸的图片导出到文件夹"},
    {"btn_tutorial", Prop::Text, "软件教程"},
    {"btn_about", Prop::Text, "关于"},
    {"contact_us", Prop::Text, "联系我们"},
    {"feedback", Prop::Text, "反馈"},
    {"check_update_btn", Prop::Text, "检查更新"},
    {"btn_setting", Prop::Text, "设置"},
    {"creditsLabel", Prop::Text, ""},
    {"version", Prop::Text, ""},
};

QString shown(FormWindow& form, const TextRow& row) {
  // A Title row takes the window itself, because findChild searches the descendants and not the
  // object it is called on.
  QWidget* w = row.prop == Prop::Title ? &form.window : form.window.findChild<QWidget*>(row.object);
  EXPECT_NE(w, nullptr) << row.object;
  // EXPECT_NE does not stop the function and ASSERT_NE needs a void one, so a missing widget is
  // reported above and left here, before it would be dereferenced.
  if (!w) return {};
  switch (row.prop) {
    case Prop::Title:
      return w->windowTitle();
    case Prop::Tip:
      return w->toolTip();
    case Prop::Markdown:
      return qobject_cast<QTextEdit*>(w)->toPlainText();
    case Prop::Tab: {
      auto* tabs = qobject_cast<QTabWidget*>(w);
      // The tab text belongs to the tab widget and not to the page, so the row names the tab
      // widget and the index is looked up from the page.
      return tabs->tabText(tabs->indexOf(form.ui.tabWidget_15Page1));
    }
    case Prop::Placeholder:
      return qobject_cast<QLineEdit*>(w)->placeholderText();
    case Prop::Text:
      // Read through the property system, so that labels, push buttons and tool buttons need no
      // cast of their own.
      return w->property("text").toString();
  }
  return {};
}

}  // namespace

TEST(MainFormTexts, EveryTextOnItsWidget) {
  ASSERT_EQ(kTexts.size(), 51u);
  FormWindow form;
  for (const TextRow& row : kTexts) EXPECT_EQ(shown(form, row), QString::fromUtf8(row.text)) << row.object;
  EXPECT_EQ(form.ui.textEdit->toMarkdown().trimmed(), "");
}

TEST(MainFormTexts, TheTranslatorSeesTheNonEmptyTextsInOrder) {
  std::vector<std::string> expected;
  for (const TextRow& row : kTexts)
    if (*row.text) expected.push_back(row.text);

  // Created before the form, so that it is in place when the form sets its texts.
  RecordingTranslator translator;
  WarningTrap trap;
  FormWindow form;
  std::vector<std::string> seen;
  for (const TranslatedText& t : translator.texts()) {
    // Qt's own widgets ask for their texts under their class names.
    if (t.context.startsWith('Q') && t.context != "MainWindow") continue;
    EXPECT_EQ(t.context, "MainWindow");
    EXPECT_TRUE(t.disambiguation.isEmpty());
    seen.push_back(t.source.toStdString());
  }
  // Whole vectors are compared, so a missing, extra or moved text fails. Of the 51 rows 17 are
  // empty, which leaves 34 entries.
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join("\n").toStdString();
}

TEST(MainFormTexts, TheRescanTipIsThreeParagraphs) {
  FormWindow form;
  const QString tip = form.ui.scan_picture->toolTip();
  // Qt shows a tip as rich text when this check recognises it; otherwise the tags themselves would
  // appear.
  EXPECT_TRUE(Qt::mightBeRichText(tip));
  QTextDocument doc;
  doc.setHtml(tip);
  ASSERT_EQ(doc.blockCount(), 3);
  const char* const lines[] = {"1.图库内图片有更新时需要扫描入库", "2.更新全部图库是更新所有图库的图片",
                               "3.如果只需要更新单个图库，可以右键文件夹单独更新"};
  QTextBlock block = doc.begin();
  for (const char* line : lines) {
    EXPECT_EQ(block.text(), QString::fromUtf8(line));
    block = block.next();
  }
}

TEST(MainFormTexts, TheCameraTileDescriptionBreaksAfterOneCharacter) {
  FormWindow form;
  const QStringList lines = form.ui.label_4->text().split('\n');
  // The break falls inside the word 快速: its first character ends line one and the second starts
  // line two.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(QString::fromUtf8("快")));
  EXPECT_FALSE(form.ui.label_4->wordWrap());
}
