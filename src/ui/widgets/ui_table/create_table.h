#pragma once
// CreateTable: the paging base of the picture grids and of the row-button tables. It
// is TableBase's twin on the same core, in its read-only flavour.

#include "ui/widgets/paged_view/paged_view.h"

namespace pixorant {

// The read-only flavour: `is_table` 0 (the first display leaves the table as its owner
// made it), `hide` 0 (update_table shows the view again only after a table_hide), read-only
// cells without a horizontal scroll bar when init_table_widget runs, and the note "(预显示800张
// 图片，点击文件夹刷新获取全部图片)" whenever set_total_page finds exactly 800 records.
inline constexpr PagedFlavour kReadOnlyTable{0, 0, true, true, "   ", " "};

// Records is the list type of the subclass: PictureRecords for the picture grids,
// TextRows for the tables of ui_table.
//
// A picture grid passes its window as `ui`, no table (nullptr), no titles ({}) and its
// page-bar frame (or none); sets `page_size` to 40; overrides add_table_contents and,
// for its own first display, init_table, which builds the bar with turn_page_ui where it
// has one and ends with `is_init = 1`; and keeps update_table. Owners call init_table
// while `is_init` is 0 and update_table once it is 1.
template <class Records>
class CreateTable : public PagedRecords<Records> {
 public:
  CreateTable(QObject* ui, QTableWidget* table_widget, QStringList title_list, QWidget* turn_page_frame)
      : PagedRecords<Records>(kReadOnlyTable, ui, table_widget, std::move(title_list), turn_page_frame) {}
};

}  // namespace pixorant
