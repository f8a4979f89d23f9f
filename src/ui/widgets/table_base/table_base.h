#pragma once
// The paged table of the failed-pictures dialog: TableBase pages text rows through an
// existing table widget with the page bar in the dialog's frame, and
// table_base::CreateTablePicture fills one page with file name, path and error text.

#include "ui/widgets/paged_view/paged_view.h"

namespace pixorant {

// The editable-table flavour of the paging core: the first display sets up the table
// (cells stay editable; nothing reads them back), and every update_table shows the
// table and its page bar. Its record list is TextRows.
//
// Use: construct with the owner, its table, the column titles and the empty frame for
// the page bar; init_table(rows) once, update_table(rows) for every later list (a
// filter's matches, or all rows again). update_table before init_table, with no list,
// shows an empty page and builds no bar.
class TableBase : public PagedRecords<TextRows> {
 public:
  TableBase(QObject* ui, QTableWidget* table_widget, QStringList title_list, QWidget* turn_page_frame);
};

namespace table_base {

// Failed pictures, one row each: column 0 the file name, 1 the full path, 2 the error
// text. Each cell's tooltip is its whole text; widths 150, 300 and 300 on every fill.
// A list with a row of fewer than three columns is refused and logged.
class CreateTablePicture : public TableBase {
 public:
  using TableBase::TableBase;

  void add_table_contents() override;

 protected:
  QString refusal(const TextRows& list) const override;
};

}  // namespace table_base
}  // namespace pixorant
