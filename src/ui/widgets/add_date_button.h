#pragma once
// The result toolbar's picture date button "图片日期": a menu of seven preset spans
// ("全部", "今日", "昨日", "最近 7 日", "最近 30 日", "最近 90 日", "最近 365 日") and
// "自定义范围", which opens or closes the custom date window (two fields above a
// calendar; two clicks on the calendar give the two ends of a span). A preset works
// its span out from local_now() (core/local_clock.h) at the moment of the choice.
//
// select_day(start, end) carries two local times "yyyy-MM-dd HH:mm:ss", start first:
// the first day at 00:00:00, the last at 23:59:59. The start "1900-01-01 00:00:00"
// ("全部") means no limit.

#include <QString>
#include <QToolButton>

class QCalendarWidget;
class QGridLayout;
class QLineEdit;
class QMenu;

namespace pixorant {

class AddDateButton : public QToolButton {
  Q_OBJECT

 public:
  explicit AddDateButton(QWidget* parent = nullptr);
  // The custom date window has no parent; it goes with the button.
  ~AddDateButton() override;

  // The slot of every menu entry: "自定义范围" toggles the custom window; a preset
  // emits its span, then shows "图片日期:<entry>  ".
  void select_date_range(const QString& text);
  // Works out and emits the span of a preset (any other text: the span of "全部").
  void btn_clicked(const QString& btn_text);
  // Shows the custom window when hidden (the calendar then allows up to today and
  // the start field takes the focus), hides it when shown.
  void btn5_clicked();
  // One click on the calendar: the first gives the start day, the second the end day,
  // completes the span, hides the window and emits it. A start field that holds no
  // date "yyyy-M-d" stops the click (logged); the next click is again a first one.
  void date_selected();

  QMenu* date_menu() const { return menu_; }

  // The custom date window and its parts.
  QCalendarWidget* date_picker = nullptr;
  QLineEdit* end_date_edit = nullptr;
  QLineEdit* start_date_edit = nullptr;
  QGridLayout* date_layout = nullptr;
  QWidget* date_widget = nullptr;
  int click_first = 0;  // 1: the next calendar click gives the start day

 signals:
  void select_day(const QString& start, const QString& end);

 private:
  void setup_menu();
  void add_action_to_menu(const QString& text, QMenu* menu);
  void datetime_select_window_create();

  QMenu* menu_ = nullptr;
};

}  // namespace pixorant
