// The picture date button at a fixed clock: its presets, its custom date window and
// the spans it sends.
#include <QAction>
#include <QCalendarWidget>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ui/search_filters_support.h"
#include "ui/widgets/add_date_button.h"

namespace pixorant::uitest {
namespace {

// Drives a date button through its menu and calendar and reads back the spans it sends as pairs of
// texts. The fixed clock stands behind the presets and the calendar's last day. A preset sends its
// span at once; a custom span takes two calendar clicks, the first of which fills the start field
// and sends nothing. Between them the button keeps click_first: 1 while a first click is awaited,
// 0 after it. The clock stands one day after a leap day, so "yesterday" must be 2024-02-29.
const QDateTime kLeapDay(QDate(2024, 3, 1), QTime(10, 30, 0));

class DateButtonTest : public FilterTest {
 protected:
  // The clock is set before a test makes its button, because a new button takes its calendar's
  // last day from it (2024-03-01 in LookAndMenu).
  void SetUp() override {
    FilterTest::SetUp();
    fix_clock(kLeapDay);
  }
  // Runs the first entry with exactly this text through its action. An unknown text is recorded as
  // a failure without ending the test, so the lines after the call still run.
  void choose(AddDateButton& button, const QString& entry) {
    for (QAction* a : button.date_menu()->actions())
      if (a->text() == entry) return a->trigger();
    ADD_FAILURE() << "no menu entry " << entry.toStdString();
  }
  // A click on a day of the calendar, as the calendar reports one.
  static void click_day(AddDateButton& button, const QDate& day) {
    // The day is selected before the signal goes out: a slot connected directly runs inside the
    // emit and then finds the same day in the calendar's selection and in the signal's argument.
    button.date_picker->setSelectedDate(day);
    emit button.date_picker->clicked(day);
  }
  // Start and end of the i-th recorded signal, counted from 0. The index must be below
  // spy.count().
  static std::pair<QString, QString> span(const QSignalSpy& spy, int i) {
    return {spy.at(i).at(0).toString(), spy.at(i).at(1).toString()};
  }
};

// The presets count back from 2024-03-01: 7 days off gives 2024-02-23, so with today that span
// covers 8 calendar days. The 365 days cross the leap day and so start on 2023-03-02, not on
// 2023-03-01.
TEST_F(DateButtonTest, PresetsAtAFixedClock) {
  struct Case {
    const char* entry;
    const char* start;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"全部", "1900-01-01 00:00:00", "2024-03-01 23:59:59"},
      {"今日", "2024-03-01 00:00:00", "2024-03-01 23:59:59"},
      {"昨日", "2024-02-29 00:00:00", "2024-02-29 23:59:59"},
      {"最近 7 日", "2024-02-23 00:00:00", "2024-03-01 23:59:59"},
      {"最近 30 日", "2024-01-31 00:00:00", "2024-03-01 23:59:59"},
      {"最近 90 日", "2023-12-02 00:00:00", "2024-03-01 23:59:59"},
      {"最近 365 日", "2023-03-02 00:00:00", "2024-03-01 23:59:59"},
  };
  AddDateButton button;
  QSignalSpy spy(&button, &AddDateButton::select_day);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    choose(button, QString::fromUtf8(c.entry));
    // Stops on a missing signal, since the next line reads entry 0.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(span(spy, 0), std::make_pair(QString(c.start), QString(c.end)));
    EXPECT_EQ(button.text(), QString("图片日期:") + QString::fromUtf8(c.entry) + "  ");
    spy.clear();
  }
  // The same preset twice emits twice; a text that is no preset spans everything.
  choose(button, "今日");
  choose(button, "今日");
  EXPECT_EQ(spy.count(), 2);
  // Called directly because choose() can only run texts that the menu holds. The two choices above
  // are entries 0 and 1, so this one is entry 2.
  button.btn_clicked("明天");
  EXPECT_EQ(span(spy, 2), std::make_pair(QString("1900-01-01 00:00:00"), QString("2024-03-01 23:59:59")));
}

// One button lives through both choices, one second apart across midnight. A date kept from the
// making of the button or from its first choice would make one of the two spans wrong.
TEST_F(DateButtonTest, TheDayOfTheChoiceEndsTheSpan) {
  AddDateButton button;
  QSignalSpy spy(&button, &AddDateButton::select_day);
  fix_clock(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59)));
  choose(button, "今日");
  fix_clock(QDateTime(QDate(2024, 3, 1), QTime(0, 0, 0)));
  choose(button, "今日");
  EXPECT_EQ(span(spy, 0), std::make_pair(QString("2024-02-29 00:00:00"), QString("2024-02-29 23:59:59")));
  EXPECT_EQ(span(spy, 1), std::make_pair(QString("2024-03-01 00:00:00"), QString("2024-03-01 23:59:59")));
}

TEST_F(DateButtonTest, LookAndMenu) {
  AddDateButton button;
  EXPECT_EQ(button.objectName(), QString("图片日期"));
  EXPECT_EQ(button.text(), QString("图片日期  "));
  EXPECT_EQ(button.popupMode(), QToolButton::InstantPopup);
  EXPECT_EQ(button.maximumWidth(), QWIDGETSIZE_MAX);
  EXPECT_EQ(button.menu(), button.date_menu());
  QStringList entries;
  for (const QAction* a : button.date_menu()->actions()) entries << a->text();
  EXPECT_EQ(entries, (QStringList{"全部", "今日", "昨日", "最近 7 日", "最近 30 日", "最近 90 日", "最近 365 日", "自定义范围"}));
  EXPECT_FALSE(button.date_widget->isVisible());
  EXPECT_EQ(button.date_widget->windowTitle(), QString("选择日期"));
  EXPECT_EQ(button.date_widget->parent(), nullptr);
  EXPECT_EQ(button.date_picker->maximumDate(), QDate(2024, 3, 1));
  EXPECT_EQ(button.click_first, 1);
}

// The custom entry itself sends nothing: the count of 1 comes from the preset chosen between the
// two toggles, and the button's text stays at that preset too.
TEST_F(DateButtonTest, TheCustomEntryTogglesTheWindowAndLeavesTheText) {
  AddDateButton button;
  QSignalSpy spy(&button, &AddDateButton::select_day);
  choose(button, "自定义范围");
  EXPECT_TRUE(button.date_widget->isVisible());
  choose(button, "最近 7 日");  // a preset leaves the window open
  EXPECT_TRUE(button.date_widget->isVisible());
  EXPECT_EQ(spy.count(), 1);
  choose(button, "自定义范围");
  EXPECT_FALSE(button.date_widget->isVisible());
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(button.text(), QString("图片日期:最近 7 日  "));
}

// The clicks may come in either order: 2024-03-01 and then 2024-02-10 gives 2024-02-10 00:00:00 to
// 2024-03-01 23:59:59. The same day twice is a span of one day, from its first second to its last.
TEST_F(DateButtonTest, TwoCalendarClicksMakeASpan) {
  struct Case {
    const char* name;
    QDate first, second;
    const char* start_field;
    const char* end_field;
    const char* start;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"one day clicked twice", {2024, 2, 29}, {2024, 2, 29}, "2024-02-29", "2024-02-29", "2024-02-29 00:00:00",
       "2024-02-29 23:59:59"},
      {"later day first", {2024, 3, 1}, {2024, 2, 10}, "2024-02-10", "2024-03-01", "2024-02-10 00:00:00",
       "2024-03-01 23:59:59"},
      {"in order", {2023, 12, 31}, {2024, 1, 2}, "2023-12-31", "2024-01-02", "2023-12-31 00:00:00",
       "2024-01-02 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDateButton button;
    QSignalSpy spy(&button, &AddDateButton::select_day);
    // Opens the window; without this the later check that the second click closed it would show
    // nothing.
    button.btn5_clicked();
    click_day(button, c.first);
    EXPECT_EQ(button.click_first, 0);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(button.date_widget->isVisible());
    click_day(button, c.second);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(span(spy, 0), std::make_pair(QString(c.start), QString(c.end)));
    EXPECT_EQ(button.start_date_edit->text(), QString(c.start_field));
    EXPECT_EQ(button.end_date_edit->text(), QString(c.end_field));
    EXPECT_EQ(button.text(), QString("图片日期:%1 ~ %2  ").arg(c.start_field, c.end_field));
    EXPECT_FALSE(button.date_widget->isVisible());
    EXPECT_EQ(button.click_first, 1);
  }
}

// The second click takes the start from the field's text, not from the day first clicked: with
// 2024-02-01 clicked and "2024-2-5" typed, the span starts on 2024-02-05. One-digit months and
// days are accepted and rewritten with two digits. A day that does not exist, a two-digit year, a
// three-digit month, a leading space, a time after the day or an empty field stops the click.
TEST_F(DateButtonTest, ATypedStartDay) {
  struct Case {
    const char* typed;
    const char* start_field;  // nullptr: the click stops
    const char* end_field;
  };
  const std::vector<Case> cases = {
      {"2024-2-5", "2024-02-05", "2024-02-20"},
      {"2024-3-5", "2024-02-20", "2024-03-05"},  // after the clicked day: the two swap
      {"2024-01-05", "2024-01-05", "2024-02-20"},
      {"2024-02-30", nullptr, nullptr},
      {"2024-O3-05", nullptr, nullptr},
      {"24-3-5", nullptr, nullptr},
      {" 2024-3-5", nullptr, nullptr},
      {"2024-3-5 10:00", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"2024-003-05", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    AddDateButton button;
    QSignalSpy spy(&button, &AddDateButton::select_day);
    button.btn5_clicked();
    click_day(button, QDate(2024, 2, 1));
    button.start_date_edit->setText(c.typed);
    click_day(button, QDate(2024, 2, 20));
    // Back to 1 whether the text was accepted or not, so a refused text does not leave the button
    // waiting for another second click.
    EXPECT_EQ(button.click_first, 1);
    if (c.start_field) {
      ASSERT_EQ(spy.count(), 1);
      EXPECT_EQ(span(spy, 0), std::make_pair(QString(c.start_field) + " 00:00:00", QString(c.end_field) + " 23:59:59"));
      EXPECT_EQ(button.start_date_edit->text(), QString(c.start_field));
      EXPECT_EQ(button.end_date_edit->text(), QString(c.end_field));
      continue;
    }
    // A refused text stays in its field while the clicked day is already in the end field.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(button.start_date_edit->text(), QString(c.typed));
    EXPECT_EQ(button.end_date_edit->text(), QString("2024-02-20"));
    EXPECT_EQ(button.text(), QString("图片日期  "));
    EXPECT_TRUE(button.date_widget->isVisible());
    // The next click is a first click again.
    click_day(button, QDate(2024, 1, 3));
    EXPECT_EQ(button.start_date_edit->text(), QString("2024-01-03"));
    EXPECT_EQ(spy.count(), 0);
    click_day(button, QDate(2024, 1, 4));
    EXPECT_EQ(spy.count(), 1);
  }
}

// Closing the window between the clicks keeps the first day: 2024-02-27, a close, a reopening and
// 2024-03-02 give one span.
TEST_F(DateButtonTest, ClosingKeepsTheFirstClickAndReopeningAllowsANewDay) {
  AddDateButton button;
  QSignalSpy spy(&button, &AddDateButton::select_day);
  button.btn5_clicked();
  click_day(button, QDate(2024, 2, 27));
  button.btn5_clicked();  // closed between the two clicks
  EXPECT_FALSE(button.date_widget->isVisible());

  fix_clock(QDateTime(QDate(2024, 3, 2), QTime(0, 0, 5)));  // past midnight
  // The calendar's last day is renewed when the window opens, not while it is closed.
  EXPECT_EQ(button.date_picker->maximumDate(), QDate(2024, 3, 1));
  button.btn5_clicked();
  EXPECT_EQ(button.date_picker->maximumDate(), QDate(2024, 3, 2));
  click_day(button, QDate(2024, 3, 2));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(span(spy, 0), std::make_pair(QString("2024-02-27 00:00:00"), QString("2024-03-02 23:59:59")));

  // Reopened after a span: the fields still show it until the next clicks.
  button.btn5_clicked();
  EXPECT_EQ(button.start_date_edit->text(), QString("2024-02-27"));
  click_day(button, QDate(2024, 1, 1));
  // The first click of a new span replaces the start field alone; the end field holds the old
  // 2024-03-02 until the second click.
  EXPECT_EQ(button.start_date_edit->text(), QString("2024-01-01"));
  EXPECT_EQ(button.end_date_edit->text(), QString("2024-03-02"));
}

}  // namespace
}  // namespace pixorant::uitest
