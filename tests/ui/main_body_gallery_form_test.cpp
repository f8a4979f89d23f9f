// The gallery recognition form: its widget tree against the description's tables, its
// texts byte for byte and in translation order, the exclusive sets of radios, sizes,
// and what the indicators and the preview look like.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "ui/form_golden.h"
#include "ui/forms/main_body_gallery_form.h"
#include "ui/subject_category_texts.h"
#include "ui/ui_test_support.h"

namespace pixorant::uitest {
namespace {

using Gallery = BuiltForm<Ui_main_body_gallery>;
// Qt's own limit for a widget's size. Rows that cap one dimension give this for the other; the
// nearby 16777212 and 16777210 in the table are different values and must not be replaced by it.
constexpr int kMax = QWIDGETSIZE_MAX;
const auto kHand = Qt::PointingHandCursor;

// Compared with the button's style sheet as a whole string, so tabs, line breaks and the two
// blanks after the second background-color colon all count.
const std::string kAddGalleryStyle = "QPushButton QToolTip {\n" + kToolTipDeclarations +
                                     "}\nQPushButton {\n\tcolor: #ffffff;\n\tbackground-color:  rgb(170, 0, 255);\n}";
const char* const kPurple = "background-color: rgb(170, 0, 255);";

// Creation order of the category radios with their cells in gridLayout_2.
const std::vector<CategoryCell> kCells = {
    {"radioButton_digital", 5, 1},   {"radioButton_furniture", 2, 1}, {"radioButton_digital_2", 7, 1},
    {"radioButton_underwear", 5, 0}, {"radioButton_access", 9, 0},    {"radioButton_shoe", 7, 0},
    {"radioButton_toy", 3, 1},       {"radioButton_bag", 8, 0},       {"radioButton_other", 8, 1},
    {"radioButton_cloth", 1, 0},     {"radioButton_upper", 2, 0},     {"radioButton_beauty", 1, 1},
    {"radioButton", 9, 1},           {"radioButton_lower", 3, 0},     {"radioButton_bottle", 4, 1},
    {"radioButton_skirt", 4, 0},     {"radioButton_3", 0, 0},         {"radioButton_2", 0, 1},
};

// One row for a named widget: its class, its parent, its place in the parent's layout and the
// properties that differ from the defaults. A place reads as layout name and index, or for a grid
// as row, column and span, so "gridLayout_3 0,0 1x2" is the cell at the top left spanning two
// columns. The list is built anew for a caller, so a test may change its copy.
std::vector<WidgetGolden> golden_widgets() {
  std::vector<WidgetGolden> t = {
      {.name = "frame", .class_name = "QFrame", .parent = "main_body_gallery", .place = "horizontalLayout #0",
       .frame = "StyledPanel/Raised"},
      {.name = "frame_2", .class_name = "QFrame", .parent = "frame", .place = "gridLayout 8,0 1x1",
       .frame = "StyledPanel/Raised", .max_size = {kMax, 16777212}},
      {.name = "frame_6", .class_name = "QFrame", .parent = "frame", .place = "gridLayout 0,0 1x1",
       .policy = "Preferred/Preferred 1/0", .frame = "Box/Raised"},
      {.name = "frame_10", .class_name = "QFrame", .parent = "frame_6", .place = "verticalLayout #0",
       .policy = "Preferred/Preferred 0/1", .frame = "StyledPanel/Raised"},
      {.name = "label_2", .class_name = "QLabel", .parent = "frame_10", .place = "horizontalLayout_6 #0"},
      {.name = "label_4", .class_name = "QLabel", .parent = "frame_6", .place = "verticalLayout #1",
       .policy = "Preferred/Preferred 0/1"},
      {.name = "select_image", .class_name = "QPushButton", .parent = "frame_6", .place = "verticalLayout #2",
       .policy = "Minimum/Fixed 0/1", .cursor = kHand, .style_sheet = kPurple},
      {.name = "image_show", .class_name = "QFrame", .parent = "frame_6", .place = "verticalLayout #3",
       .policy = "Preferred/Preferred 0/10", .frame = "NoFrame/Raised"},
      {.name = "label", .class_name = "QLabel", .parent = "image_show", .place = "horizontalLayout_8 #0",
       .max_size = {440, 480}},
      {.name = "frame_7", .class_name = "QFrame", .parent = "frame", .place = "gridLayout 0,1 1x1",
       .policy = "Preferred/Preferred 1/0", .frame = "Box/Raised"},
      {.name = "frame_13", .class_name = "QFrame", .parent = "frame_7", .place = "verticalLayout_2 #0",
       .frame = "Box/Raised"},
      {.name = "label_12", .class_name = "QLabel", .parent = "frame_13", .place = "verticalLayout_4 #0"},
      {.name = "frame_4", .class_name = "QFrame", .parent = "frame_13", .place = "verticalLayout_4 #1",
       .frame = "StyledPanel/Raised", .style_sheet = kCheckedIndicatorStyle},
      {.name = "radioButton_main_body", .class_name = "QRadioButton", .parent = "frame_4",
       .place = "horizontalLayout_3 #0", .cursor = kHand},
      {.name = "radioButton_no_main_body", .class_name = "QRadioButton", .parent = "frame_4",
       .place = "horizontalLayout_3 #1", .cursor = kHand},
      {.name = "frame_3", .class_name = "QFrame", .parent = "frame_7", .place = "verticalLayout_2 #1",
       .frame = "NoFrame/Raised"},
      {.name = "groupBox", .class_name = "QGroupBox", .parent = "frame_3", .place = "gridLayout_3 0,0 1x2",
       .policy = "Preferred/Preferred 0/5", .cursor = kHand, .style_sheet = kCategoryGroupBoxStyle},
      {.name = "frame_5", .class_name = "QFrame", .parent = "frame_7", .place = "verticalLayout_2 #2",
       .frame = "Box/Raised", .max_size = {kMax, 16777210}},
      {.name = "label_3", .class_name = "QLabel", .parent = "frame_5", .place = "horizontalLayout_4 #0"},
      {.name = "lineEdit", .class_name = "QLineEdit", .parent = "frame_5", .place = "horizontalLayout_4 #1",
       .min_size = {0, 25}, .enabled = false},
      {.name = "re_select", .class_name = "QPushButton", .parent = "frame_5", .place = "horizontalLayout_4 #2",
       .max_size = {50, kMax}, .cursor = kHand, .style_sheet = kPurple},
      {.name = "add_gallery", .class_name = "QPushButton", .parent = "frame_7", .place = "verticalLayout_2 #3",
       .policy = "Minimum/Fixed 0/1", .cursor = kHand, .style_sheet = kAddGalleryStyle},
  };
  // The 18 radios of the group box follow the 22 rows above, with their cells taken from kCells. A
  // new category therefore needs an entry there and none in the table.
  for (WidgetGolden& g : category_radio_goldens(kCells)) t.push_back(g);
  return t;
}

TEST(GalleryForm, EveryWidgetMatchesItsRow) {
  Gallery form;
  EXPECT_TRUE(form.warnings.isEmpty()) << form.warnings.join('\n').toStdString();
  EXPECT_EQ(form.top.objectName(), "main_body_gallery");
  EXPECT_EQ(form.top.size(), QSize(954, 729));
  EXPECT_EQ(form.top.styleSheet(), "background-color: rgb(33, 37, 43);\ncolor: rgb(255, 255, 255);");
  const auto table = golden_widgets();
  expect_widgets(&form.top, table);
  expect_only_widgets(&form.top, table);
  // Line breaks plus one give the number of lines, so 36 lines mean 35 breaks. The table compares
  // with shared style constants; these counts are written out here and still fail if a constant
  // and the form change together.
  EXPECT_EQ(form.ui.groupBox->styleSheet().count('\n') + 1, 36);
  EXPECT_EQ(form.ui.frame_4->styleSheet().count('\n') + 1, 7);
  EXPECT_EQ(form.ui.add_gallery->styleSheet().count('\n') + 1, 17);
  // The members point at the widgets of those names.
  EXPECT_EQ(form.ui.groupBox, form.top.findChild<QGroupBox*>("groupBox"));
  // The table finds widgets by name, while other code uses the members of ui; a member assigned to
  // the wrong widget would pass the table and fail here.
  EXPECT_EQ(form.ui.add_gallery, form.top.findChild<QPushButton*>("add_gallery"));
  EXPECT_EQ(form.ui.radioButton, form.top.findChild<QRadioButton*>("radioButton"));
}

TEST(GalleryForm, LayoutsHoldTheirItemsWithTheirMargins) {
  Gallery form;
  const std::string radio_items = category_names(kCells).join(", ").toStdString();
  // Margins of -1, like a spacing of -1, mark a value left to the widget style. Rows with real
  // numbers, such as the top margin of 10 in horizontalLayout_8, are set by the form itself.
  const QMargins style(-1, -1, -1, -1);
  expect_layouts(&form.top, {
      {"horizontalLayout", "QHBoxLayout", "main_body_gallery", style, -1, "frame"},
      {"gridLayout", "QGridLayout", "frame", style, -1, "frame_2, frame_6, frame_7"},
      {"horizontalLayout_2", "QHBoxLayout", "frame_2", {0, 0, 0, 0}, -1, ""},
      {"verticalLayout", "QVBoxLayout", "frame_6", {0, 0, 0, 0}, 6, "frame_10, label_4, select_image, image_show"},
      {"horizontalLayout_6", "QHBoxLayout", "frame_10", style, -1, "label_2"},
      {"horizontalLayout_8", "QHBoxLayout", "image_show", {0, 10, 0, 0}, 0, "label"},
      {"verticalLayout_2", "QVBoxLayout", "frame_7", style, -1, "frame_13, frame_3, frame_5, add_gallery"},
      {"verticalLayout_4", "QVBoxLayout", "frame_13", style, -1, "label_12, frame_4"},
      {"horizontalLayout_3", "QHBoxLayout", "frame_4", style, -1, "radioButton_main_body, radioButton_no_main_body"},
      {"gridLayout_3", "QGridLayout", "frame_3", style, -1, "groupBox"},
      {"gridLayout_2", "QGridLayout", "groupBox", style, -1, radio_items.c_str()},
      {"horizontalLayout_4", "QHBoxLayout", "frame_5", style, -1, "label_3, lineEdit, re_select"},
  });
  // Row 6 of the radio grid stays empty, as do rows 1 to 7 of the outer grid.
  EXPECT_EQ(form.ui.gridLayout_2->rowCount(), 10);
  // The 18 radios fill two columns of nine rows. Rows run from 0 to 9, so one row is left over,
  // and rowCount() still counts it.
  for (int column = 0; column < 2; ++column) EXPECT_EQ(form.ui.gridLayout_2->itemAtPosition(6, column), nullptr);
  for (int row = 1; row < 8; ++row)
    for (int column = 0; column < 2; ++column) EXPECT_EQ(form.ui.gridLayout->itemAtPosition(row, column), nullptr);
}

TEST(GalleryForm, GroupBoxHoldsTheCategoryRadiosInCreationOrder) {
  Gallery form;
  // The order of kCells is part of the check, not just its names: the list of children follows the
  // order in which the radios were created. Sorting kCells by row would break this test.
  EXPECT_EQ(child_names<QRadioButton>(form.ui.groupBox), category_names(kCells));
  EXPECT_EQ(child_names<QRadioButton>(form.ui.frame_4), QStringList({"radioButton_main_body", "radioButton_no_main_body"}));
  EXPECT_FALSE(form.ui.groupBox->isFlat());
  EXPECT_FALSE(form.ui.groupBox->isCheckable());
  // The search starts at the top widget, so it covers the two mode radios as well as the 18
  // categories. None may start checked: the form itself makes no choice.
  for (QRadioButton* radio : form.top.findChildren<QRadioButton*>()) {
    EXPECT_FALSE(radio->isChecked()) << radio->objectName().toStdString();
    EXPECT_TRUE(radio->isEnabled()) << radio->objectName().toStdString();
    // Radios without a cursor of their own show the group box's pointing hand.
    EXPECT_EQ(radio->cursor().shape(), Qt::PointingHandCursor) << radio->objectName().toStdString();
  }
  EXPECT_TRUE(form.ui.lineEdit->text().isEmpty());
  // The frames around the radios and the mode heading keep the arrow.
  for (QWidget* w : std::initializer_list<QWidget*>{form.ui.frame_7, form.ui.frame_13, form.ui.frame_4, form.ui.frame_3,
                                                    form.ui.label_12})
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor) << w->objectName().toStdString();
  // The introduction neither wraps nor moves from the style's alignment.
  EXPECT_FALSE(form.ui.label_4->wordWrap());
  // A fresh label supplies the default to compare with, so no alignment value is written down
  // here.
  EXPECT_EQ(form.ui.label_4->alignment(), QLabel().alignment());
}

TEST(GalleryForm, ATopWidgetWithANameKeepsIt) {
  Gallery named(QStringLiteral("recognitionDialog"));
  EXPECT_EQ(named.top.objectName(), "recognitionDialog");
  // The name belongs to the caller, but the form's outer frame must still be a direct child of
  // that widget.
  EXPECT_EQ(named.ui.frame->parentWidget(), &named.top);
}

TEST(GalleryForm, IconsAndPreviewComeFromTheBundle) {
  Gallery form;
  // Compares a button's icon with its file pixel by pixel. Both sides are converted to one format,
  // because images stored in different formats don't compare equal even when they look the same.
  auto same_icon = [](const QPushButton* button, const char* path) {
    const QImage file = QImage(QString::fromLatin1(path)).convertToFormat(QImage::Format_ARGB32);
    // A missing resource gives a null image, and two null images compare equal. Without this check
    // a button with no icon would pass against a path that doesn't exist.
    EXPECT_FALSE(file.isNull()) << path;
    // The icon is asked for at the file's own size, so that no scaling changes its pixels.
    EXPECT_EQ(button->icon().pixmap(file.size()).toImage().convertToFormat(QImage::Format_ARGB32), file) << path;
  };
  same_icon(form.ui.select_image, ":/icons/images/icons/cil-image-plus.png");
  same_icon(form.ui.add_gallery, ":/icons/images/icons/cil-magnifying-glass.png");
  EXPECT_TRUE(form.ui.re_select->icon().isNull());
  // The pixmap keeps the picture's full size although the label is at most 440 by 480; scaled
  // contents make it fit when it is painted.
  EXPECT_EQ(form.ui.label->pixmap().size(), QSize(1045, 1122));
  EXPECT_TRUE(form.ui.label->hasScaledContents());
}

// The texts that reach the widgets, byte for byte.
TEST(GalleryForm, TextsAndTooltipsAreExact) {
  Gallery form;
  // The literals here are UTF-8, and Qt decodes them as such when it compares a QString with a
  // char pointer, so the source file has to stay in that encoding.
  EXPECT_EQ(form.top.windowTitle(), "图像识别设置");
  EXPECT_EQ(form.ui.label_2->text(), "主体识别(行业)介绍");
  // The two leading blanks of the paragraphs, the empty lines and the final line break belong to
  // the text.
  EXPECT_EQ(form.ui.label_4->text(),
            "  主体识别会在搜索和新增过程中过滤无关的背景信息，提高搜索性能。\n"
            "\n"
            "  在图片新增或图片搜索过程中可以选择是否打开主体识别：\n"
            "\n"
            "  - 如果打开主体识别，则仅针对该图片下主体识别的结果进行新增和搜索。\n"
            "  - 如果关闭主体识别，则会针对整张图进行新增和搜索。\n");
  EXPECT_EQ(form.ui.select_image->text(), "选择图片测试主体识别的效果");
  // A QLabel shows either a text or a pixmap, and setting a non-empty text would drop the preview
  // picture.
  EXPECT_EQ(form.ui.label->text(), "");
  EXPECT_EQ(form.ui.label_12->text(), "识别模式选择：");
  EXPECT_EQ(form.ui.radioButton_main_body->text(), "打开主体识别(局部识别)");
  EXPECT_EQ(form.ui.radioButton_main_body->toolTip(),
            "<html><head/><body><p>服装 上衣 下装 裙装 内衣 鞋靴 箱包 珠宝配饰 灯饰 美妆 家具 玩具 瓶饮 数码家电 五金 "
            "人脸 手机壳 汽车等等</p></body></html>");
  EXPECT_EQ(form.ui.radioButton_no_main_body->text(), "关闭主体识别(整体识别)");
  EXPECT_EQ(form.ui.radioButton_no_main_body->toolTip(), "<html><head/><body><p>印花 装饰画 插画 广告等等</p></body></html>");
  // ASCII parentheses around 行业, then full-width ones and a full-width colon.
  EXPECT_EQ(form.ui.groupBox->title(), "主体(行业)类别选择（仅在启用了主体识别时可用）：");
  EXPECT_EQ(form.ui.label_3->text(), "已选文件夹：");
  EXPECT_EQ(form.ui.re_select->text(), "重选");
  EXPECT_EQ(form.ui.add_gallery->text(), "开始识别");
  EXPECT_TRUE(form.ui.add_gallery->toolTip().isEmpty());
  for (const CategoryText& c : kCategoryTexts) {
    SCOPED_TRACE(std::string(c.name));
    // The name is a view with a length, so the size is passed instead of relying on a closing zero
    // byte. The assertion below guards the dereferences that follow it.
    auto* radio = form.top.findChild<QRadioButton*>(QString::fromUtf8(c.name.data(), c.name.size()));
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->text().toStdString(), c.text);
    EXPECT_EQ(radio->toolTip().toStdString(), c.tooltip);
  }
}

// The details that a retyped table loses first.
TEST(GalleryForm, TooltipsKeepBlanksLineBreaksAndRepeats) {
  Gallery form;
  const QString access = form.ui.radioButton_access->toolTip();
  // The first two lines end in a blank and the third doesn't. Trimming the table or joining its
  // lines would change the result of the split.
  EXPECT_EQ(access.split('\n'), QStringList({"太阳帽 袖扣 真皮皮带 皮带扣 鸭舌帽 儿童发饰 ", "丝巾 棒球帽 头巾 手环 帽子韩版 毛衣链 领带 ",
                                             "发带 精品礼物 腰带 发饰 小叶紫檀手串"}));
  // Qt shows a tooltip as plain text only if it doesn't look like markup. As rich text its line
  // breaks would collapse into blanks, so no tag may slip into this one.
  EXPECT_FALSE(Qt::mightBeRichText(access));
  // The double blanks between words are part of the text here and in the two checks that follow.
  EXPECT_TRUE(form.ui.radioButton_lower->toolTip().contains("短裤  长裤  牛仔裤男"));
  EXPECT_TRUE(form.ui.radioButton_upper->toolTip().contains("男冲锋衣  冲锋衣三合一"));
  EXPECT_TRUE(form.ui.radioButton_upper->toolTip().contains("抓绒衣  自行车服"));
  EXPECT_TRUE(form.ui.radioButton_bottle->toolTip().endsWith("茅台 </p></body></html>"));
  EXPECT_TRUE(form.ui.radioButton_beauty->toolTip().endsWith("理发围布 "));
  // The word stands twice in the list, and removing the repeat as a duplicate would fail here.
  // count() looks for the characters anywhere, not for whole words.
  EXPECT_EQ(form.ui.radioButton_beauty->toolTip().count("香皂"), 2);
  EXPECT_TRUE(form.ui.radioButton_cloth->toolTip().startsWith("<html><head/><body><p>包括上衣、下装和裙装.</p><p>羊绒大衣 "));
  // Counted as whole words of the keyword list.
  const QStringList words = form.ui.radioButton_cloth->toolTip()
                                .replace(QRegularExpression("<[^>]*>"), " ")
                                .split(' ', Qt::SkipEmptyParts);
  // Tags were replaced by a blank and not by nothing, so a word next to a tag stands alone after
  // the split. The replacement works on the returned copy and leaves the widget's tooltip as it
  // is.
  for (const char* word : {"劳保工作服", "卫衣", "短裤", "长裤", "文化衫"})
    EXPECT_EQ(words.count(QString::fromUtf8(word)), 2) << word;
  // This word directly follows a paragraph tag. Without the replacement above it would be stuck to
  // the tag, and the count of whole words would be 0 instead of 1.
  EXPECT_EQ(words.count("羊绒大衣"), 1);
  EXPECT_EQ(form.ui.radioButton->toolTip(), "手机壳");
  EXPECT_EQ(form.ui.radioButton_2->toolTip(), "灯饰 灯具");
}

TEST(GalleryForm, EveryCategoryTextIsAKeyOfTheCategoryCodes) {
  // The radios are read from the built form and not from kCategoryTexts, so a radio that the table
  // doesn't know is checked too.
  Gallery form;
  for (QRadioButton* radio : form.ui.groupBox->findChildren<QRadioButton*>())
    EXPECT_TRUE(Settings::main_body_code(radio->text().toStdString()).has_value()) << radio->text().toStdString();
}

TEST(GalleryForm, TranslatorSeesEveryTextInOrderWithTheFormsContext) {
  // It has to be in place before the form is built, since the first list compared comes from the
  // form's own setup and not from an explicit call.
  RecordingTranslator translator;
  Gallery form;
  // Tooltips come before the text of the same widget. Long texts are read back from the form, as
  // their exact bytes are checked in TextsAndTooltipsAreExact. Widgets without a text, such as the
  // preview label and the line edit, have no entry.
  QStringList expected = {"图像识别设置",
                          "主体识别(行业)介绍",
                          form.ui.label_4->text(),
                          "选择图片测试主体识别的效果",
                          "识别模式选择：",
                          form.ui.radioButton_main_body->toolTip(),
                          "打开主体识别(局部识别)",
                          form.ui.radioButton_no_main_body->toolTip(),
                          "关闭主体识别(整体识别)",
                          "主体(行业)类别选择（仅在启用了主体识别时可用）："};
  // The pairs are expected in the order of kCategoryTexts, so reordering that table fails here
  // even if its texts stay the same. With 18 categories the list has 10 + 36 + 3 = 49 entries.
  for (const CategoryText& c : kCategoryTexts)
    expected << QString::fromUtf8(c.tooltip.data(), c.tooltip.size()) << QString::fromUtf8(c.text.data(), c.text.size());
  expected << "已选文件夹：" << "重选" << "开始识别";
  EXPECT_EQ(sources_in(translator, "main_body_gallery"), expected);
  // A second pass asks for the same texts again and changes nothing else.
  translator.clear();
  // Changing the language at run time takes this path: the same widgets get their texts again
  // without being rebuilt. The picture's size is checked afterwards because a text set on the
  // preview label would have replaced it.
  form.ui.retranslateUi(&form.top);
  EXPECT_EQ(sources_in(translator, "main_body_gallery"), expected);
  EXPECT_EQ(form.ui.label->text(), "");
  EXPECT_EQ(form.ui.label->pixmap().size(), QSize(1045, 1122));
}

TEST(GalleryForm, ModePairAndCategoriesAreSeparateExclusiveSets) {
  // Qt makes radios exclusive among those with the same parent. The mode pair sits in frame_4 and
  // the categories in groupBox, so moving a radio to another parent would also move it to another
  // set.
  Gallery form;
  form.ui.radioButton_main_body->click();
  form.ui.radioButton_cloth->click();
  EXPECT_TRUE(form.ui.radioButton_main_body->isChecked());
  // This click clears the other mode and must leave the cloth category alone. The click on
  // radioButton_3 below is the reverse case: it clears cloth and must leave the mode alone.
  form.ui.radioButton_no_main_body->click();
  EXPECT_FALSE(form.ui.radioButton_main_body->isChecked());
  EXPECT_TRUE(form.ui.radioButton_cloth->isChecked());
  form.ui.radioButton_3->click();
  EXPECT_FALSE(form.ui.radioButton_cloth->isChecked());
  EXPECT_TRUE(form.ui.radioButton_no_main_body->isChecked());
  // The counter adds 1 for a checked radio, so the sum also catches a third category that the
  // lines above don't name.
  int checked = 0;
  for (QRadioButton* radio : form.ui.groupBox->findChildren<QRadioButton*>()) checked += radio->isChecked();
  EXPECT_EQ(checked, 1);
}

TEST(GalleryForm, SizesHoldWhenShownAndStretched) {
  // The first size is the form's own and the second is larger in both directions, so that the
  // maximum sizes have extra room to resist. A fresh form per size keeps one layout from affecting
  // the next.
  for (const QSize size : {QSize(954, 729), QSize(1600, 1000)}) {
    SCOPED_TRACE(size.width());
    Gallery form;
    form.top.resize(size);
    form.top.show();
    // The layouts get their final geometry while the pending events run; widths read before that
    // could be stale.
    QApplication::processEvents();
    // These limits repeat the size limits in golden_widgets(), here measured on the laid out
    // widgets and not read from their properties.
    EXPECT_LE(form.ui.re_select->width(), 50);
    EXPECT_LE(form.ui.label->width(), 440);
    EXPECT_LE(form.ui.label->height(), 480);
    EXPECT_GE(form.ui.lineEdit->height(), 25);
    // Fixed vertical policies keep the buttons at their hint's height.
    EXPECT_EQ(form.ui.select_image->height(), form.ui.select_image->sizeHint().height());
    EXPECT_EQ(form.ui.add_gallery->height(), form.ui.add_gallery->sizeHint().height());
    // The two columns share the width equally (stretch 1 each).
    EXPECT_NEAR(form.ui.frame_6->width(), form.ui.frame_7->width(), 2);
  }
}

// The strip at the left edge of a radio in its own coordinates, 20 pixels wide and as high as the
// widget. The height is read at the call, so the form should be laid out first.
QRect indicator_area(QWidget* radio) { return QRect(0, 0, 20, radio->height()); }

TEST(GalleryForm, IndicatorsArePurpleWhenCheckedAndGreyWhenDisabled) {
  // Declared before the form, so that warnings raised while the form is built, styled and painted
  // are all counted at the end.
  WarningTrap trap;
  Gallery form;
  form.top.show();
  QApplication::processEvents();
  const QColor purple(170, 0, 255), grey(85, 85, 85);
  form.ui.radioButton_main_body->setChecked(true);
  form.ui.radioButton_cloth->setChecked(true);
  // More than 10 matching pixels are asked for instead of an exact number, since the count depends
  // on how the round indicator is drawn.
  EXPECT_GT(count_colour(grab_image(*form.ui.radioButton_main_body), indicator_area(form.ui.radioButton_main_body), purple), 10);
  EXPECT_GT(count_colour(grab_image(*form.ui.radioButton_cloth), indicator_area(form.ui.radioButton_cloth), purple), 10);
  // The baseline for the disabled case: an enabled, unchecked radio has no pixel of this grey, so
  // the grey found later comes from disabling it.
  EXPECT_EQ(count_colour(grab_image(*form.ui.radioButton_beauty), indicator_area(form.ui.radioButton_beauty), grey), 0);

  // Disabling the box disables the radios inside it but doesn't uncheck them, which leaves cloth
  // both checked and disabled.
  form.ui.groupBox->setEnabled(false);
  QApplication::processEvents();
  // The mode frame has no rule for disabled radios and sits outside the group box.
  EXPECT_GT(count_colour(grab_image(*form.ui.radioButton_main_body), indicator_area(form.ui.radioButton_main_body), purple), 10);
  // Cloth is checked, the other two are not, and all three must look alike. Having no purple left
  // shows that the disabled rule overrides the checked one instead of mixing with it.
  for (QRadioButton* radio : {form.ui.radioButton_cloth, form.ui.radioButton_beauty, form.ui.radioButton}) {
    SCOPED_TRACE(radio->objectName().toStdString());
    const QImage image = grab_image(*radio);
    EXPECT_GT(count_colour(image, indicator_area(radio), grey), 10);
    EXPECT_EQ(count_colour(image, indicator_area(radio), purple), 0);
  }
  EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join('\n').toStdString();
}

TEST(GalleryForm, PreviewPictureFillsTheLabel) {
  Gallery form;
  form.top.show();
  QApplication::processEvents();
  QLabel* label = form.ui.label;
  // On a label of almost no size the sample points would fall together and the comparison would
  // say little, so the test stops here.
  ASSERT_GT(label->width(), 100);
  ASSERT_GT(label->height(), 100);
  const QImage shown = grab_image(*label);
  // The picture is stretched to the label's size without keeping its proportions, as scaled
  // contents do. Keeping them would leave bands and shift the sample points.
  const QImage expected = QImage(":/images/images/images/main_body.png")
                              .scaled(label->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_RGB32);
  // The shirt, the floor, the sky and the dark frame of the picture, each where the
  // picture stretched over the whole label puts it.
  for (const QPointF at : {QPointF(0.5, 0.45), QPointF(0.15, 0.70), QPointF(0.8, 0.12), QPointF(0.5, 0.03),
                           QPointF(0.03, 0.5), QPointF(0.96, 0.6)}) {
    // The points are fractions of the label, so they hold for whatever size the layout gives it.
    // Taking one off the size keeps the pixel inside: at a width of 440, 0.96 gives int(0.96 *
    // 439) = 421.
    const QPoint p(int(at.x() * (label->width() - 1)), int(at.y() * (label->height() - 1)));
    const QColor got = shown.pixelColor(p), want = expected.pixelColor(p);
    // A difference of up to 24 out of 255 per channel is accepted, as the label's painting and
    // scaled() may smooth the picture differently. A shifted or cropped picture has to differ by
    // more than that at one of the points to be noticed.
    EXPECT_NEAR(got.red(), want.red(), 24) << at.x() << "," << at.y();
    EXPECT_NEAR(got.green(), want.green(), 24) << at.x() << "," << at.y();
    EXPECT_NEAR(got.blue(), want.blue(), 24) << at.x() << "," << at.y();
  }
}

}  // namespace
}  // namespace pixorant::uitest
