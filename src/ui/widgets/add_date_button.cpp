/*
 * Turns a menu pick or two calendar clicks into one select_day signal that carries both ends of a
 * span as text. A preset is worked out and emitted in a single call, while the custom route
 * spreads over several events and keeps its progress in click_first and the two line edits. Both
 * routes build their day bounds with first_second and last_second, so a bounded span covers whole
 * days. The constructor makes the menu before filling it, and the date window before a pick can
 * toggle it.
 */
#include "ui/widgets/add_date_button.h"

#include <QAction>
#include <QCalendarWidget>
#include <QDate>
#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>

#include <optional>

#include "core/local_clock.h"
#include "core/logger.h"
#include "ui/widgets/drop_down_look.h"
#include "ui/widgets/search_choice.h"

namespace pixorant {

namespace {

// Has to match the last entry in setup_menu letter for letter: select_date_range tells the custom
// entry apart by its text, and a mismatch would send it to btn_clicked, which emits the unlimited
// span.
const QString kCustomRange = QStringLiteral("自定义范围");
const QString kDayForm = QStringLiteral("yyyy-MM-dd");
const QString kNoLimit = QStringLiteral("1900-01-01 00:00:00");

QString first_second(const QDate& day) { return day.toString(kDayForm) + QStringLiteral(" 00:00:00"); }
QString last_second(const QDate& day) { return day.toString(kDayForm) + QStringLiteral(" 23:59:59"); }

// A day typed or written as a four-digit year, then a month and a day of one or two
// digits, nothing around them; nullopt for anything else and for no calendar day.
std::optional<QDate> parse_day(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{1,2}-\\d{1,2}$"));
  if (!form.match(text).hasMatch()) return std::nullopt;
  const QDate day = QDate::fromString(text, QStringLiteral("yyyy-M-d"));
  // The pattern checks only the shape: 2024-2-30 gets past it and is turned away here, while
  // 2024-2-9 is accepted without leading zeros.
  if (!day.isValid()) return std::nullopt;
  return day;
}

}  // namespace

AddDateButton::AddDateButton(QWidget* parent) : QToolButton(parent) {
  menu_ = make_drop_down(*this, QStringLiteral("图片日期"));
  setup_menu();
  datetime_select_window_create();
  style_drop_down(*this, *menu_);
}

AddDateButton::~AddDateButton() { delete date_widget; }

void AddDateButton::setup_menu() {
  for (const char* entry : {"全部", "今日", "昨日", "最近 7 日", "最近 30 日", "最近 90 日", "最近 365 日", "自定义范围"})
    add_action_to_menu(QString::fromUtf8(entry), menu_);
}

void AddDateButton::add_action_to_menu(const QString& text, QMenu* menu) {
  auto* action = new QAction(text, this);
  // The text is captured by value, so the action still has its own entry after this call returns.
  connect(action, &QAction::triggered, this, [this, text] { guarded("select_date_range", [&] { select_date_range(text); }); });
  menu->addAction(action);
}

void AddDateButton::select_date_range(const QString& text) {
  if (text == kCustomRange) {
    // The label stays unchanged here; date_selected writes it once both ends are known.
    btn5_clicked();
  } else {
    btn_clicked(text);
    setText(QStringLiteral("图片日期:") + text + QStringLiteral("  "));
  }
  debug_line(QStringLiteral("Selected: ") + text);
}

void AddDateButton::btn_clicked(const QString& btn_text) {
  // Read once, so both ends of the span rest on the same day even if midnight passes during the
  // call.
  const QDate today = local_now().date();
  const QString end = last_second(today);
  QString start = kNoLimit;
  QString finish = end;
  if (btn_text == QStringLiteral("今日")) {
    start = first_second(today);
  } else if (btn_text == QStringLiteral("昨日")) {
    // Yesterday alone: it ends where today begins.
    start = first_second(today.addDays(-1));
    finish = last_second(today.addDays(-1));
  } else {
    // With today at 2024-03-10, 7 gives a start of 2024-03-03 00:00:00 and the end stays
    // 2024-03-10 23:59:59. "全部" matches no number and keeps kNoLimit.
    for (const int days : {7, 30, 90, 365})
      if (btn_text == QStringLiteral("最近 %1 日").arg(days)) start = first_second(today.addDays(-days));
  }
  debug_line(start + ' ' + finish);
  emit select_day(start, finish);
}

void AddDateButton::datetime_select_window_create() {
  click_first = 1;
  date_widget = new QWidget;
  date_widget->setVisible(false);
  date_widget->setWindowTitle(QStringLiteral("选择日期"));
  date_layout = new QGridLayout(date_widget);
  date_layout->setContentsMargins(9, 9, 9, 9);
  date_layout->setSpacing(6);
  auto* start_date_label = new QLabel(QStringLiteral("开始日期"), date_widget);
  start_date_label->setObjectName(QStringLiteral("start_date_label"));
  // Created without a parent; addWidget below places it under date_widget, whose deletion then
  // frees it too.
  start_date_edit = new QLineEdit;
  auto* end_date_label = new QLabel(QStringLiteral("结束日期"), date_widget);
  end_date_label->setObjectName(QStringLiteral("end_date_label"));
  end_date_edit = new QLineEdit;
  date_picker = new QCalendarWidget(date_widget);
  date_picker->setMaximumDate(local_now().date());
  connect(date_picker, &QCalendarWidget::clicked, this, [this] { guarded("date_selected", [this] { date_selected(); }); });
  date_layout->addWidget(start_date_label, 0, 0, 1, 1);
  date_layout->addWidget(start_date_edit, 0, 1, 1, 1);
  date_layout->addWidget(end_date_label, 1, 0, 1, 1);
  date_layout->addWidget(end_date_edit, 1, 1, 1, 1);
  date_layout->addWidget(date_picker, 2, 0, 2, 2);
}

void AddDateButton::btn5_clicked() {
  if (date_widget->isVisible()) {
    // Hiding leaves click_first and the fields alone, so a start day already picked still waits
    // for its end when the window opens again.
    date_widget->setVisible(false);
    return;
  }
  // Renewed at every opening: a program running past midnight can pick the new day.
  date_picker->setMaximumDate(local_now().date());
  date_widget->setVisible(true);
  start_date_edit->setFocus();
}

void AddDateButton::date_selected() {
  const QString clicked = date_picker->selectedDate().toString(kDayForm);
  if (click_first) {
    start_date_edit->setText(clicked);
    click_first = 0;
    return;
  }
  end_date_edit->setText(clicked);
  // Set before the checks, so the early return below also leaves the next click as a first one.
  click_first = 1;
  std::optional<QDate> start = parse_day(start_date_edit->text());
  std::optional<QDate> end = parse_day(end_date_edit->text());
  if (!start || !end) {
    app_log().error("date_selected: not a date in the form yyyy-M-d: \"" + start_date_edit->text().toStdString() +
                    "\" ~ \"" + end_date_edit->text().toStdString() + "\"");
    return;
  }
  // The days may be clicked in either order: 2024-05-20 then 2024-05-03 becomes 2024-05-03 ~
  // 2024-05-20. The same day twice gives that one whole day.
  if (*start > *end) std::swap(start, end);
  // Written back because the ends may have been swapped, and a typed 2024-5-3 becomes 2024-05-03.
  start_date_edit->setText(start->toString(kDayForm));
  end_date_edit->setText(end->toString(kDayForm));
  setText(QStringLiteral("图片日期:") + start_date_edit->text() + QStringLiteral(" ~ ") + end_date_edit->text() +
          QStringLiteral("  "));
  // Hidden before the signal goes out, so the window is already gone while directly connected
  // slots run.
  date_widget->setVisible(false);
  emit select_day(first_second(*start), last_second(*end));
}

}  // namespace pixorant
