#pragma once
// The toolbar above a picture grid: one row of "返回", the range button, the search
// parameter button, the picture date button, free space and "选择导出", "单页导出",
// "全部导出" at the right end. It decides nothing: the filter buttons store their own
// choices before they signal, and the toolbar hands every choice and click to its
// owner as a signal.
//
// How a picture grid uses it: make one toolbar, the first time the grid is filled,
//     auto* bar = new DateSelectFrame(host_frame, is_search_page);
// where `host_frame` is the form's frame for the row (it must have no layout yet):
// `datetime_show_frame` with true on the results page, `datetime_picture` with false
// on the gallery page (which hides the range and parameter buttons; they stay made,
// connected and current). The row layout goes on the host frame, so the toolbar
// frame and every control become the host frame's children and go with it. Then
// connect the signals:
//   select_day(start, end)      show only pictures whose file time t has
//                               start <= t <= end ("yyyy-MM-dd HH:mm:ss" texts);
//                               start "1900-01-01 00:00:00" means all pictures
//   select_folder(path)         run the last search again (the range is stored)
//   search_param(1)             run the last search again (the parameters are stored)
//   main_body_select_value(map) declared for the owner to connect; never emitted
//   back(1)                     back to the search start page
//   select(1) / single(1) / all(1)  export the selected pictures / the current page /
//                               the whole current list
// Everything is on the GUI thread and every connection is direct.

#include <QFrame>
#include <QString>
#include <QVariantMap>

class QHBoxLayout;
class QPushButton;

namespace pixorant {

class AddDateButton;
class CategoryButtonSub;
class SearchParamButton;

class DateSelectFrame : public QFrame {
  Q_OBJECT

 public:
  DateSelectFrame(QWidget* datetime_frame, bool is_search_page = false, QWidget* parent = nullptr);

  void back_btn_clicked();
  void export_select();
  void export_single();
  void export_all();

  QWidget* const datetime_frame;
  const bool is_search_page;
  QHBoxLayout* row_layout = nullptr;  // installed on datetime_frame
  QPushButton* back_btn = nullptr;
  AddDateButton* add_date_button = nullptr;
  CategoryButtonSub* category_button_sub = nullptr;
  SearchParamButton* search_param_button = nullptr;
  QPushButton* export_select_btn = nullptr;
  QPushButton* export_single_btn = nullptr;
  QPushButton* export_all_btn = nullptr;

 signals:
  void select_day(const QString& start, const QString& end);
  void select_folder(const QString& path);
  void search_param(int value);
  void main_body_select_value(const QVariantMap& value);
  void back(int value);
  void select(int value);
  void single(int value);
  void all(int value);
};

}  // namespace pixorant
