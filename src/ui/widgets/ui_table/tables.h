#pragma once
// Paged tables of text rows with a show and delete widget on every row:
// ui_table::CreateTableAdd, CreateTableDel and CreateTablePicture, all on CreateTable.
// The buttons call operations of the owner (`ui`) when it implements RowButtonOwner.

#include "ui/widgets/ui_table/create_table.h"

namespace pixorant::ui_table {

// What an owner does when a row's show or delete button is pressed. `row` is the
// pressed button's table row, counted from 0 on the page shown, so its record is
// image_info_list[(current_page - 1) * page_size + row]; -1 if the row has gone. Every
// operation does nothing unless the owner replaces it.
class RowButtonOwner {
 public:
  virtual ~RowButtonOwner() = default;
  virtual void delete_button_add(int row) {}
  virtual void show_button_add(int row) {}
  virtual void delete_button_del(int row) {}
  virtual void show_button_del(int row) {}
  virtual void delete_button_picture(int row) {}
  virtual void show_button_picture(int row) {}
};

// The row of `table` whose cell in `column` holds `cell_widget`; -1 when none does.
int row_of_cell_widget(const QTableWidget* table, int column, const QWidget* cell_widget);

// Record columns 0 to 2 as text in table columns 0 to 2, the row's show and delete
// widget in column 3 (owner: delete_button_add, show_button_add). The table needs at
// least four columns; rows of fewer than three texts are refused.
class CreateTableAdd : public CreateTable<TextRows> {
 public:
  using CreateTable<TextRows>::CreateTable;
  void add_table_contents() override;

 protected:
  QString refusal(const TextRows& list) const override;
};

// The same table as CreateTableAdd; its buttons call delete_button_del and show_button_del.
class CreateTableDel : public CreateTable<TextRows> {
 public:
  using CreateTable<TextRows>::CreateTable;
  void add_table_contents() override;

 protected:
  QString refusal(const TextRows& list) const override;
};

// Seven columns, widths 110, 150, 300, 100, 100, 100 and 100 on every fill: record
// columns 0 and 1; the path of record column 2, cut to 40 characters and "..." when
// longer, the whole path as tooltip; record columns 3 and 4; "正常"; the show and
// delete widget (owner: delete_button_picture, show_button_picture). Rows of fewer
// than five texts are refused.
class CreateTablePicture : public CreateTable<TextRows> {
 public:
  using CreateTable<TextRows>::CreateTable;
  void add_table_contents() override;

 protected:
  QString refusal(const TextRows& list) const override;
};

}  // namespace pixorant::ui_table
