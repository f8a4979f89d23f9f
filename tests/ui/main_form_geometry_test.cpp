// Where the main window form puts things on a 1920 x 1080 screen at the window's first
// size and at a larger one: bars, columns, the centred card, tabs and status items.
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "ui/main_form_support.h"

using namespace pixorant::uitest;

namespace {

const QSize kSizes[] = {{1225, 782}, {1600, 900}};

// Each test runs once per size on a newly built form, so side boxes opened in one test do not
// affect another. Call show_at before reading any geometry, as it resizes the window, selects the
// page and runs the layout.
class MainFormGeometry : public ::testing::TestWithParam<QSize> {
 protected:
  FormWindow form;
  // Refers into form, so form must stay declared above it.
  Ui_MainWindow& ui = form.ui;
  // Everything is measured in window coordinates, which lets widgets with different parents be
  // compared directly.
  QRect at(const QWidget* w) const { return form.in_window(w); }
};

}  // namespace

TEST_P(MainFormGeometry, FrameAndBars) {
  const QSize size = GetParam();
  form.show_at(size);
  // The test stops here if the window did not take the requested size, for example on a smaller
  // screen, since the numbers below would then mean little.
  ASSERT_EQ(form.window.size(), size);
  EXPECT_EQ(ui.styleSheet->geometry(), form.window.rect());
  // A margin of 10 on each side: a window of 1225 by 782 leaves 1205 by 762 at (10, 10).
  EXPECT_EQ(at(ui.bgApp), form.window.rect().adjusted(10, 10, -10, -10));
  EXPECT_EQ(at(ui.contentBox), at(ui.bgApp)) << "the closed left column takes nothing";

  EXPECT_EQ(at(ui.contentTopBg), QRect(at(ui.bgApp).topLeft(), QSize(at(ui.bgApp).width(), 50)));
  const QRect bottom = at(ui.bottomBar);
  EXPECT_EQ(bottom.height(), 22);
  EXPECT_EQ(bottom.bottom(), at(ui.bgApp).bottom());
  EXPECT_EQ(bottom.width(), at(ui.bgApp).width());
  // QRect::bottom() is the last row inside, top + height - 1, so a neighbour that touches it
  // starts one further down. The same holds for right().
  EXPECT_EQ(at(ui.contentBottom).top(), at(ui.contentTopBg).bottom() + 1);
  EXPECT_EQ(at(ui.content).bottom() + 1, bottom.top());

  EXPECT_EQ(ui.extraLeftBox->width(), 0);
  EXPECT_EQ(ui.extraRightBox->width(), 0);
  EXPECT_EQ(ui.pagesContainer->width(), ui.content->width());
  EXPECT_EQ(at(ui.stackedWidget), at(ui.pagesContainer).adjusted(10, 0, -10, 0));
}

TEST_P(MainFormGeometry, TitleBar) {
  form.show_at(GetParam());
  const QRect bar = at(ui.contentTopBg);
  // The logo is 39 high in a bar of 50, which leaves 11 rows, 5 of them above it.
  EXPECT_EQ(at(ui.label_2), QRect(bar.left() + 10, bar.top() + 5, 40, 39)) << "logo, 10 px in, centred in 50";
  EXPECT_EQ(at(ui.leftBox).left(), at(ui.label_2).right() + 1);
  EXPECT_EQ(at(ui.rightButtons).right(), bar.right() - 10);
  EXPECT_EQ(ui.titleRightInfo->width(), 154) << "the minimum wins over the smaller maximum";

  const QRect tab_search = at(ui.title_search), tab_picture = at(ui.title_picture), tab_tool = at(ui.title_tool);
  for (const QRect& tab : {tab_search, tab_picture, tab_tool}) EXPECT_EQ(tab.size(), QSize(50, 40));
  // The frame's layout begins inside its border, so the border's width is added.
  EXPECT_EQ(tab_search.left(), at(ui.title_button_frame).left() + ui.title_button_frame->frameWidth());
  // The extra 1 makes this the number of free columns: a tab of 50 starting at 100 ends at 149,
  // and with the next one at 186 the gap is 186 - 149 - 1 = 36.
  EXPECT_EQ(tab_picture.left() - tab_search.right() - 1, 36);
  EXPECT_EQ(tab_tool.left() - tab_picture.right() - 1, 36);
  // Three tabs of 50 and two gaps of 36 need 222, so at most 38 remain for borders and margins.
  EXPECT_LE(ui.title_button_frame->width(), 260);

  QWidget* buttons[] = {ui.settingsTopBtn, ui.minimizeAppBtn, ui.maximizeRestoreAppBtn, ui.closeAppBtn};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i]->size(), QSize(28, 28));
    if (i > 0) EXPECT_EQ(at(buttons[i]).left() - at(buttons[i - 1]).right() - 1, 5);
  }
  EXPECT_EQ(at(ui.closeAppBtn).right(), at(ui.rightButtons).right());
}

TEST_P(MainFormGeometry, SearchPageCardIsCentred) {
  form.show_at(GetParam(), ui.search);
  const QRect page = at(ui.search);
  const QRect card = at(ui.frame_14);
  EXPECT_EQ(card.size(), QSize(800, 250));
  // One pixel of slack, because an odd remainder cannot be split evenly: 385 spare columns give
  // 192 and 193.
  EXPECT_LE(std::abs((card.left() - page.left()) - (page.right() - card.right())), 1);
  EXPECT_LE(std::abs((card.top() - page.top()) - (page.bottom() - card.bottom())), 1);

  EXPECT_FALSE(ui.tabWidget_15->tabBar()->isVisible()) << "one tab: the bar hides";
  EXPECT_LE(std::abs(ui.tabWidget_15->height() - ui.frame_16->height()), 1) << "the card's halves";
  EXPECT_LT(at(ui.tabWidget_15).bottom(), at(ui.frame_16).top());

  EXPECT_EQ(ui.search_file->size(), QSize(250, 30));
  EXPECT_EQ(ui.category_range->height(), 30);
  EXPECT_GE(ui.category_range->width(), 220);
  EXPECT_LE(ui.category_range->width(), 250);
  EXPECT_GE(ui.main_body_button_main->width(), 170);
  EXPECT_LE(ui.main_body_button_main->width(), 250);
  EXPECT_EQ(ui.switch_widget_main->width(), 50);
  // Left to right: range, subject with its switch, picture search.
  EXPECT_LT(at(ui.category_range).right(), at(ui.frame_11).left());
  // right() is the last column inside, so a strict comparison rules out overlap but lets two items
  // touch.
  EXPECT_LT(at(ui.frame_11).right(), at(ui.search_file).left());
  EXPECT_LT(at(ui.main_body_button_main).right(), at(ui.switch_widget_main).left());
}

TEST_P(MainFormGeometry, ResultsPageColumns) {
  form.show_at(GetParam(), ui.show);
  EXPECT_EQ(ui.frame_6->width(), 210);
  EXPECT_EQ(ui.frame_4->width(), 200);
  EXPECT_LE(ui.frame_2->height(), 50);
  EXPECT_EQ(ui.switch_widget_sub->size(), QSize(50, 25));
  EXPECT_EQ(ui.image_show_label_2->height(), 150);
  EXPECT_EQ(ui.image_info_label_2->height(), 50);
  EXPECT_EQ(at(ui.frame_4).top(), at(ui.datetime_show_frame).top()) << "the detail column spans the three rows";
  EXPECT_EQ(at(ui.frame_4).bottom(), at(ui.frame_page_show_frame).bottom());
  // A ratio instead of a fixed height, as the result area takes up the spare height and so grows
  // with the window.
  EXPECT_GT(ui.search_result_show_frame->height(), 10 * ui.datetime_show_frame->height());
}

TEST_P(MainFormGeometry, GalleryPageColumns) {
  form.show_at(GetParam(), ui.picture_tree);
  EXPECT_EQ(ui.frame_17->width(), 210);
  EXPECT_EQ(ui.frame_5->width(), 200);
  EXPECT_EQ(ui.progress_frame->height(), 25);
  EXPECT_EQ(ui.add_picture_main_body->height(), 30);
  EXPECT_EQ(ui.image_info_label->height(), 30);
  EXPECT_EQ(ui.image_show_label->height(), 150);
  EXPECT_GE(ui.image_show_label->width(), 178);
  EXPECT_LE(ui.image_show_label->width(), 196);
  EXPECT_LE(ui.btn_like_search->width(), 50);
  // isVisible() is also false on a page that is not current, so this check means something only
  // because show_at was given this page.
  EXPECT_FALSE(ui.scrollArea_3->verticalScrollBar()->isVisible());
  EXPECT_EQ(at(ui.progress_frame).bottom(), at(ui.frame_5).bottom());
}

TEST_P(MainFormGeometry, ToolsPageTiles) {
  form.show_at(GetParam(), ui.Tool);
  EXPECT_LE(ui.camera_frame->width(), 282);
  EXPECT_LE(ui.camera_frame->height(), 159);
  // Equal tops put the two tiles in one row; their size has only upper limits here.
  EXPECT_EQ(at(ui.camera_frame).top(), at(ui.face_frame).top());
  EXPECT_LT(at(ui.camera_frame).right(), at(ui.face_frame).left());
}

TEST_P(MainFormGeometry, BottomBarItems) {
  form.show_at(GetParam());
  // The layout lies inside the styled panel's frame.
  const QRect bar = at(ui.frame).adjusted(ui.frame->frameWidth(), 0, -ui.frame->frameWidth(), 0);
  EXPECT_EQ(ui.creditsLabel->width(), 750) << "the minimum wins over the 220 maximum";
  EXPECT_LE(ui.creditsLabel->height(), 16);
  EXPECT_EQ(at(ui.creditsLabel).left(), bar.left());
  EXPECT_EQ(ui.version->width(), 200);
  EXPECT_GE(ui.progress_frame_1->width(), 200);
  EXPECT_EQ(ui.frame_size_grip->width(), 20);
  EXPECT_EQ(at(ui.frame_size_grip).right(), bar.right()) << "the grip's frame ends the bar";
  EXPECT_LT(at(ui.progress_frame_1).right(), at(ui.version).left());
  EXPECT_LT(at(ui.version).right(), at(ui.frame_size_grip).left());
}

TEST_P(MainFormGeometry, SideBoxesOpenByTheirMinimumWidth) {
  form.show_at(GetParam());
  // Taken before a box opens, so that the pages can be shown to give up exactly the box's width.
  const int content = ui.content->width();
  ui.extraRightBox->setMinimumWidth(240);
  // setMinimumWidth only posts a layout request; without settling, the widths below would still be
  // the old ones.
  settle();
  EXPECT_EQ(ui.extraRightBox->width(), 240);
  // The maximum is still 0 while the box is 240 wide. The minimum wins, so changing the minimum
  // alone opens and closes the box.
  EXPECT_EQ(ui.extraRightBox->maximumWidth(), 0);
  // With a content width of 1205, for instance, the pages keep 965.
  EXPECT_EQ(ui.pagesContainer->width(), content - 240);
  EXPECT_EQ(ui.themeSettingsTopDetail->width(), 240);
  EXPECT_LE(ui.themeSettingsTopDetail->height(), 3);
  EXPECT_EQ(at(ui.btn_tutorial).top(), at(ui.themeSettingsTopDetail).bottom() + 1);
  EXPECT_EQ(ui.btn_tutorial->size(), QSize(240, 45));
  EXPECT_EQ(at(ui.btn_about).top(), at(ui.btn_tutorial).bottom() + 1);

  // With the minimum back at 0, the maximum of 0 holds again and closes the right box in the same
  // pass that opens the left one.
  ui.extraRightBox->setMinimumWidth(0);
  ui.extraLeftBox->setMinimumWidth(240);
  settle();
  EXPECT_EQ(ui.extraRightBox->width(), 0);
  EXPECT_EQ(ui.extraLeftBox->width(), 240);
  EXPECT_EQ(ui.extraTopBg->height(), 50);
  EXPECT_EQ(ui.extraCloseColumnBtn->size(), QSize(28, 28));
  EXPECT_EQ(ui.btn_search->size(), QSize(240, 45));
  EXPECT_EQ(at(ui.btn_picture).top(), at(ui.btn_search).bottom() + 1);
}

// Names each run after its size, such as TitleBar/1225x782. GoogleTest needs these names to be
// unique and made of letters, digits or underscores, so kSizes must not hold the same size twice.
INSTANTIATE_TEST_SUITE_P(WindowSizes, MainFormGeometry, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height()); });
