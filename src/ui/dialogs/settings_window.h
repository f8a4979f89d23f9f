#pragma once
// The settings dialog: ten values of Setting.ini beside a list of its five sections,
// list and scroll position kept in step. Closing stores the six switches and numbers;
// the four data folders change only by a move of the data root, which this dialog
// records for the next start ("更改目录").

#include <QDialog>

#include <memory>

#include "ui/forms/setting_form.h"

class QLineEdit;
class QListWidgetItem;

namespace pixorant {

class DialogSeams;
class SettingChangeValue;

class SettingsWindow : public QDialog, public Ui_Setting {
  Q_OBJECT
 public:
  // Reads the values once; `seams` is shared with the window that opens it.
  explicit SettingsWindow(std::shared_ptr<DialogSeams> seams, QWidget* parent = nullptr);

  void set_setting_value();
  // Stores the six switches and numbers (the folders are never stored here).
  void get_setting_value();
  void open_folder(QLineEdit* folder);
  void change_all_data_folder();
  void choose_pending_root(const QString& old_root, const QString& chosen);
  void _onValueChanged(int value);
  void _onItemClicked(QListWidgetItem* item);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The held value as a whole number, or `fallback` (logged) when it is none.
  int held_int(const char* key, int fallback) const;

  std::shared_ptr<DialogSeams> seams_;
  SettingChangeValue& setting_change_value;
  bool _blockSignals = false;
  const QStringList widget_list;
};

}  // namespace pixorant
