// The result toolbar in a host frame: the row on both pages, the hidden buttons, and
// every choice and click reaching the owner as a signal.
#include <QAction>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/search_filters_support.h"
#include "ui/widgets/add_date_button.h"
#include "ui/widgets/category_button_sub.h"
#include "ui/widgets/date_select_frame.h"
#include "ui/widgets/search_param_button.h"

namespace pixorant::uitest {
namespace {

// Builds the result toolbar inside a plain host frame and checks it from outside: which controls
// are visible and in what order, where they sit, and which signals a choice or a click raises. The
// tests get their bar from make(), which seeds the folder list, shows the host and lets it settle;
// they then read the row through the host, or trigger controls and count emissions with
// QSignalSpy. The host is a member of the fixture, and the bar is its child and lives as long as
// it does.
class ResultToolbarTest : public FilterTest {
 protected:
  DateSelectFrame* make(bool is_search_page) {
    // Stored before the toolbar is built, so the range menu has two entries in this order: index 0
    // for all folders, index 1 for /p/猫咪. The tests trigger the menu's actions by these indexes.
    store().set_value("folder_list", QStringList{"全部文件夹", "/p/猫咪"});
    host.resize(1100, 40);
    auto* bar = new DateSelectFrame(&host, is_search_page);
    host.show();
    // Positions and isVisible() mean something only once the host is really shown, so the window
    // is awaited before anything is read.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    settle();
    return bar;
  }
  // The texts of the visible controls, left to right.
  QStringList visible_row() const {
    std::vector<QAbstractButton*> shown;
    // Only direct children are taken, because the toolbar puts its controls in the host and not in
    // its own frame; buttons nested deeper are left out.
    for (QAbstractButton* b : host.findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
      if (b->isVisible()) shown.push_back(b);
    // findChildren does not go by screen position, so sorting by x is what makes the list a check
    // of the layout.
    std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    QStringList out;
    for (QAbstractButton* b : shown) out << b->text();
    return out;
  }

  QFrame host;
};

TEST_F(ResultToolbarTest, ResultsPageRowInOrderWithExportsAtTheRight) {
  DateSelectFrame* bar = make(true);
  EXPECT_EQ(visible_row(), (QStringList{"返回", "请选择搜索范围  ", "Top120, 评分>=35  ", "图片日期  ", "选择导出",
                                        "单页导出", "全部导出"}));
  EXPECT_EQ(host.layout(), bar->row_layout);
  EXPECT_EQ(bar->layout(), nullptr);
  EXPECT_EQ(bar->row_layout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(bar->row_layout->spacing(), 6);
  // QRect::right() is left + width - 1, so a button flush with the edge of a host 1100 wide ends
  // at 1099.
  EXPECT_EQ(bar->export_all_btn->geometry().right(), host.width() - 1);
  EXPECT_GT(bar->export_select_btn->x() - bar->add_date_button->geometry().right(), 100);  // the free space
  for (QPushButton* b : {bar->back_btn, bar->export_select_btn, bar->export_single_btn, bar->export_all_btn})
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
  // Everything lives in the host frame: hiding the toolbar frame leaves the row.
  EXPECT_EQ(bar->parentWidget(), &host);
  EXPECT_EQ(bar->add_date_button->parentWidget(), &host);
  bar->hide();
  EXPECT_TRUE(bar->export_all_btn->isVisible());
}

TEST_F(ResultToolbarTest, GalleryPageHidesRangeAndParametersButKeepsThemWorking) {
  DateSelectFrame* bar = make(false);
  EXPECT_EQ(visible_row(), (QStringList{"返回", "图片日期  ", "选择导出", "单页导出", "全部导出"}));
  EXPECT_FALSE(bar->category_button_sub->isVisible());
  EXPECT_FALSE(bar->search_param_button->isVisible());

  // Still relabelled by the store and still connected.
  store().set_value("selected_search_folder", QString("/p/猫咪"));
  EXPECT_EQ(bar->category_button_sub->text(), QString("范围:猫咪  "));
  QSignalSpy folder(bar, &DateSelectFrame::select_folder);
  bar->category_button_sub->range_menu()->actions().at(0)->trigger();
  ASSERT_EQ(folder.count(), 1);
  EXPECT_EQ(folder.at(0).at(0).toString(), QString("全部文件夹"));
  QSignalSpy back(bar, &DateSelectFrame::back);
  QTest::mouseClick(bar->back_btn, Qt::LeftButton);
  EXPECT_EQ(back.count(), 1);
}

TEST_F(ResultToolbarTest, ChoicesPassOnUnchanged) {
  // The clock stands at 1 March 2024, a leap year: seven days back passes 29 February and gives
  // the 23rd.
  fix_clock(QDateTime(QDate(2024, 3, 1), QTime(9, 0)));
  DateSelectFrame* bar = make(true);
  QSignalSpy day(bar, &DateSelectFrame::select_day);
  QSignalSpy own_day(bar->add_date_button, &AddDateButton::select_day);
  QSignalSpy folder(bar, &DateSelectFrame::select_folder);
  QSignalSpy param(bar, &DateSelectFrame::search_param);
  QSignalSpy body(bar, &DateSelectFrame::main_body_select_value);

  bar->add_date_button->date_menu()->actions().at(3)->trigger();  // 最近 7 日
  ASSERT_EQ(day.count(), 1);
  // Compares the whole argument list, so the toolbar has to forward its button's signal with the
  // same arguments and not just the same first one.
  EXPECT_EQ(day.at(0), own_day.at(0));
  EXPECT_EQ(day.at(0).at(0).toString(), QString("2024-02-23 00:00:00"));

  bar->category_button_sub->range_menu()->actions().at(1)->trigger();
  ASSERT_EQ(folder.count(), 1);
  EXPECT_EQ(folder.at(0).at(0).toString(), QString("/p/猫咪"));

  bar->search_param_button->top_k_widget()->button_box->buttons().at(0)->click();
  ASSERT_EQ(param.count(), 1);
  EXPECT_EQ(param.at(0).at(0).toInt(), 1);
  // The parameter choice must be reported through search_param alone; the other signal stays
  // silent through all three choices.
  EXPECT_EQ(body.count(), 0);
}

TEST_F(ResultToolbarTest, EachPushButtonIsOneSignalOfOne) {
  DateSelectFrame* bar = make(true);
  QSignalSpy back(bar, &DateSelectFrame::back);
  QSignalSpy select(bar, &DateSelectFrame::select);
  QSignalSpy single(bar, &DateSelectFrame::single);
  QSignalSpy all(bar, &DateSelectFrame::all);
  // The pairs hold pointers because a QSignalSpy is a QObject and cannot be copied.
  const std::vector<std::pair<QPushButton*, QSignalSpy*>> cases = {
      {bar->back_btn, &back}, {bar->export_select_btn, &select}, {bar->export_single_btn, &single}, {bar->export_all_btn, &all}};
  for (const auto& [button, spy] : cases) {
    SCOPED_TRACE(button->text().toStdString());
    QTest::mouseClick(button, Qt::LeftButton);
    int total = 0;
    // Summing over the four spies catches a click that also raises another button's signal.
    // Clearing them at the end of the round keeps the sum at 1 for the next button.
    for (const auto& [b, s] : cases) total += s->count();
    EXPECT_EQ(total, 1);
    ASSERT_EQ(spy->count(), 1);
    EXPECT_EQ(spy->at(0).at(0).toInt(), 1);
    for (const auto& [b, s] : cases) s->clear();
  }
}

}  // namespace
}  // namespace pixorant::uitest
