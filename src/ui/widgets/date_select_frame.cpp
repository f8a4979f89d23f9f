/*
 * Lays out the row of controls above a picture grid and turns clicks and choices in it into
 * signals of one object, so the owner has a single sender to connect to. The constructor does all
 * the work: it installs the row on the host frame, fills it, then wires it. Signals of the filter
 * buttons are passed on with their arguments, while the plain buttons go through small slots that
 * send a fixed 1. The host frame is used without a null check.
 */
#include "ui/widgets/date_select_frame.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>

#include "ui/widgets/add_date_button.h"
#include "ui/widgets/category_button_sub.h"
#include "ui/widgets/search_param_button.h"

namespace pixorant {

namespace {

QPushButton* push_button(const QString& text) {
  auto* button = new QPushButton(text);
  button->setCursor(QCursor(Qt::PointingHandCursor));
  return button;
}

}  // namespace

DateSelectFrame::DateSelectFrame(QWidget* datetime_frame, bool is_search_page, QWidget* parent)
    : QFrame(parent), datetime_frame(datetime_frame), is_search_page(is_search_page) {
  row_layout = new QHBoxLayout;
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(6);
  // The toolbar frame is itself the first item of the row, not its container. Once the layout is
  // installed, the host frame becomes the parent of this frame and of each control added later,
  // even those made with `this` as parent.
  row_layout->addWidget(this);
  datetime_frame->setLayout(row_layout);

  back_btn = push_button(QStringLiteral("返回"));
  connect(back_btn, &QPushButton::clicked, this, &DateSelectFrame::back_btn_clicked);
  add_date_button = new AddDateButton(this);
  category_button_sub = new CategoryButtonSub(this);
  search_param_button = new SearchParamButton(this);
  export_select_btn = push_button(QStringLiteral("选择导出"));
  export_single_btn = push_button(QStringLiteral("单页导出"));
  export_all_btn = push_button(QStringLiteral("全部导出"));

  row_layout->addWidget(back_btn);
  row_layout->addWidget(category_button_sub);
  row_layout->addWidget(search_param_button);
  row_layout->addWidget(add_date_button);
  row_layout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  row_layout->addWidget(export_select_btn);
  row_layout->addWidget(export_single_btn);
  row_layout->addWidget(export_all_btn);

  connect(add_date_button, &AddDateButton::select_day, this, &DateSelectFrame::select_day);
  connect(category_button_sub, &CategoryButtonSub::select_folder, this, &DateSelectFrame::select_folder);
  connect(search_param_button, &SearchParamButton::search_param, this, &DateSelectFrame::search_param);
  connect(export_select_btn, &QPushButton::clicked, this, &DateSelectFrame::export_select);
  connect(export_single_btn, &QPushButton::clicked, this, &DateSelectFrame::export_single);
  connect(export_all_btn, &QPushButton::clicked, this, &DateSelectFrame::export_all);

  if (!is_search_page) {
    category_button_sub->hide();
    search_param_button->hide();
  }
}

void DateSelectFrame::back_btn_clicked() { emit back(1); }
void DateSelectFrame::export_select() { emit select(1); }
void DateSelectFrame::export_single() { emit single(1); }
void DateSelectFrame::export_all() { emit all(1); }

}  // namespace pixorant
