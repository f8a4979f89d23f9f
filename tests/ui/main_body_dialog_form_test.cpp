// The subject category popup form: its tree against the description's table, its
// texts in translation order, and the same 18 (text, tooltip) pairs as the gallery
// recognition form.
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "ui/form_golden.h"
#include "ui/forms/main_body_dialog_form.h"
#include "ui/forms/main_body_gallery_form.h"
#include "ui/subject_category_texts.h"
#include "ui/ui_test_support.h"

namespace pixorant::uitest {
namespace {

using Popup = BuiltForm<Ui_main_body_Dialog, QDialog>;

// Creation order and cells: columns 0 and 2, column 1 and row 7 empty.
const std::vector<CategoryCell> kCells = {
    {"radioButton_access", 9, 0},    {"radioButton_shoe", 6, 0},     {"radioButton_lower", 3, 0},
    {"radioButton_upper", 2, 0},     {"radioButton_furniture", 3, 2}, {"radioButton_bag", 8, 0},
    {"radioButton_skirt", 4, 0},     {"radioButton_2", 1, 2},        {"radioButton_bottle", 5, 2},
    {"radioButton_cloth", 1, 0},     {"radioButton_digital_2", 8, 2}, {"radioButton_underwear", 5, 0},
    {"radioButton_digital", 6, 2},   {"radioButton_3", 0, 0},        {"radioButton_beauty", 2, 2},
    {"radioButton_toy", 4, 2},       {"radioButton_other", 9, 2},    {"radioButton", 0, 2},
};

// A string_view need not end in a zero byte, so the length is passed along with the pointer
// instead of letting Qt search for a terminator.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

TEST(PopupForm, TreeMatchesTheTable) {
  Popup form;
  EXPECT_TRUE(form.warnings.isEmpty()) << form.warnings.join('\n').toStdString();
  EXPECT_EQ(form.top.objectName(), "main_body_Dialog");
  EXPECT_EQ(form.top.size(), QSize(308, 274));
  EXPECT_EQ(form.top.styleSheet(), "color: rgb(255, 255, 255);\nbackground-color: rgb(40, 44, 52);");
  // The group box has a row of its own; the radio rows are built from kCells below, so a moved
  // radio is changed in kCells alone. Fields that a row doesn't name keep the defaults of
  // WidgetGolden.
  std::vector<WidgetGolden> table = {
      {.name = "groupBox", .class_name = "QGroupBox", .parent = "main_body_Dialog", .place = "verticalLayout #0",
       .policy = "Preferred/Preferred 0/5", .cursor = Qt::PointingHandCursor, .style_sheet = kCategoryGroupBoxStyle},
  };
  for (WidgetGolden& g : category_radio_goldens(kCells)) table.push_back(g);
  const QStringList order = category_names(kCells);
  expect_widgets(&form.top, table);
  expect_only_widgets(&form.top, table);
  const std::string items = order.join(", ").toStdString();
  // items is a named string because the gridLayout_2 row takes a plain char pointer into it, which
  // has to stay valid while expect_layouts reads the table.
  expect_layouts(&form.top, {
      {"verticalLayout", "QVBoxLayout", "main_body_Dialog", {-1, -1, -1, -1}, -1, "groupBox"},
      {"gridLayout_2", "QGridLayout", "groupBox", {-1, -1, -1, -1}, -1, items.c_str()},
  });
  EXPECT_EQ(child_names<QRadioButton>(form.ui.groupBox), order);
  EXPECT_FALSE(form.ui.groupBox->isFlat());
  EXPECT_FALSE(form.ui.groupBox->isCheckable());
  // itemAtPosition() gives null for a cell without an item. The radios take nine rows in columns 0
  // and 2, which makes 18 cells with row 7 left out.
  for (int row = 0; row < 10; ++row) EXPECT_EQ(form.ui.gridLayout_2->itemAtPosition(row, 1), nullptr) << row;
  for (int column = 0; column < 3; ++column) EXPECT_EQ(form.ui.gridLayout_2->itemAtPosition(7, column), nullptr);
  EXPECT_EQ(form.ui.gridLayout_2->itemAtPosition(0, 0)->widget()->objectName(), "radioButton_3");
  EXPECT_EQ(form.ui.gridLayout_2->itemAtPosition(9, 2)->widget(), form.ui.radioButton_other);
  // The hand cursor is set on the group box; a Qt child without a cursor of its own reports its
  // parent's, so this also fails if a radio gets a different one.
  for (QRadioButton* radio : form.ui.groupBox->findChildren<QRadioButton*>()) {
    EXPECT_FALSE(radio->isChecked());
    EXPECT_TRUE(radio->isEnabled());
    EXPECT_EQ(radio->cursor().shape(), Qt::PointingHandCursor);
  }
}

// The name is there before the form is set up, and setup must not replace it with
// main_body_Dialog.
TEST(PopupForm, ADialogWithANameKeepsIt) {
  Popup named(QStringLiteral("subjectPopup"));
  EXPECT_EQ(named.top.objectName(), "subjectPopup");
}

TEST(PopupForm, TextsAreTheCategoryLabelsWithAnEmptyTitle) {
  Popup form;
  EXPECT_EQ(form.top.windowTitle(), "Dialog");
  EXPECT_TRUE(form.ui.groupBox->title().isEmpty());
  for (const CategoryText& c : kCategoryTexts) {
    SCOPED_TRACE(std::string(c.name));
    // The lookup is by object name, so the order of kCategoryTexts doesn't matter here. The
    // assertion after it ends the test on a missing radio, since the next lines dereference the
    // pointer.
    auto* radio = form.top.findChild<QRadioButton*>(q(c.name));
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->text().toStdString(), c.text);
    EXPECT_EQ(radio->toolTip().toStdString(), c.tooltip);
    // The label itself is the key of the category code, so a changed character in a radio's text
    // would leave that choice without a code.
    EXPECT_TRUE(Settings::main_body_code(c.text).has_value());
  }
}

TEST(PopupForm, TranslatorSeesTitleThenEachRadiosTooltipAndText) {
  // The translator has to exist before the form, because building the form already asks for the
  // texts compared first.
  RecordingTranslator translator;
  Popup form;
  // The group box's empty title is not expected among the sources. With 18 radios the list has 1 +
  // 2 * 18 = 37 entries, a tooltip before its text, in creation order.
  QStringList expected = {"Dialog"};
  for (const CategoryCell& c : kCells) {
    const CategoryText& t = category_text(c.name);
    expected << q(t.tooltip) << q(t.text);
  }
  EXPECT_EQ(sources_in(translator, "main_body_Dialog"), expected);
  // Without this the second comparison would see the sources of both passes.
  translator.clear();
  form.ui.retranslateUi(&form.top);
  EXPECT_EQ(sources_in(translator, "main_body_Dialog"), expected);
}

TEST(PopupForm, CategoriesAreOneExclusiveSet) {
  // Radios under one parent are exclusive by default in Qt, without a button group. The two
  // clicked here are the first and the last created, in different columns.
  Popup form;
  form.ui.radioButton_access->click();
  form.ui.radioButton->click();
  EXPECT_FALSE(form.ui.radioButton_access->isChecked());
  EXPECT_TRUE(form.ui.radioButton->isChecked());
}

// Both forms offer the same 18 labels under the same names, so a label stored from
// one is found again in the other.
TEST(SubjectForms, BothFormsCarryTheSamePairs) {
  BuiltForm<Ui_main_body_gallery> gallery;
  Popup popup;
  const auto gallery_radios = gallery.ui.groupBox->findChildren<QRadioButton*>();
  // The equal counts matter as much as the loop: it walks only the gallery's radios, so an extra
  // radio in the popup would show up only here.
  ASSERT_EQ(gallery_radios.size(), 18);
  ASSERT_EQ(popup.ui.groupBox->findChildren<QRadioButton*>().size(), 18);
  for (QRadioButton* in_gallery : gallery_radios) {
    SCOPED_TRACE(in_gallery->objectName().toStdString());
    auto* in_popup = popup.ui.groupBox->findChild<QRadioButton*>(in_gallery->objectName());
    ASSERT_NE(in_popup, nullptr);
    EXPECT_EQ(in_popup->text(), in_gallery->text());
    EXPECT_EQ(in_popup->toolTip(), in_gallery->toolTip());
    EXPECT_TRUE(Settings::main_body_code(in_popup->text().toStdString()).has_value());
  }
  // The two keys that no radio carries.
  for (QRadioButton* radio : gallery_radios) {
    EXPECT_NE(radio->text(), "纽扣");
    EXPECT_NE(radio->text(), "无主体(整体识别)");
  }
}

TEST(PopupForm, DisabledRadiosAreGreyAndACheckedOnePurple) {
  WarningTrap trap;
  Popup form;
  form.top.show();
  QApplication::processEvents();
  // The strip covers the first 20 pixels at the radio's full height, which is read after the form
  // has been shown and laid out.
  const QRect indicator(0, 0, 20, form.ui.radioButton_toy->height());
  form.ui.radioButton_toy->setChecked(true);
  EXPECT_GT(count_colour(grab_image(*form.ui.radioButton_toy), indicator, QColor(170, 0, 255)), 10);
  // Disabling the group box disables its children. The toy radio stays checked, so its grey shows
  // that the disabled rule wins over the checked one; the bag radio covers the unchecked case.
  form.ui.groupBox->setEnabled(false);
  QApplication::processEvents();
  EXPECT_GT(count_colour(grab_image(*form.ui.radioButton_toy), indicator, QColor(85, 85, 85)), 10);
  EXPECT_GT(count_colour(grab_image(*form.ui.radioButton_bag), indicator, QColor(85, 85, 85)), 10);
  EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join('\n').toStdString();
}

}  // namespace
}  // namespace pixorant::uitest
