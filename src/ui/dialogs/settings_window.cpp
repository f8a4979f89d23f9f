/*
 * Fills the form from the stored settings, writes the switches and numbers back in closeEvent, and
 * records a change of data root without moving any file. The root change runs through a folder
 * choice, a check and a yes/no question whose answer arrives by callback; only then is the old and
 * new root pair stored and the folder lines redrawn. Section list and scroll area follow each
 * other through two slots, with _blockSignals keeping a click from being answered by its own
 * scrolling.
 */
#include "ui/dialogs/settings_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QScrollBar>

#include <exception>

#include "core/logger.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"
#include "ui/dialogs/data_root_move.h"
#include "ui/dialogs/dialog_seams.h"

namespace pixorant {

// The index in widget_list is both the row in listWidget and the section to find by object name,
// so row 2 stands for widget_folder_manager. Reordering the rows or the names alone would make
// clicks scroll to the wrong section.
SettingsWindow::SettingsWindow(std::shared_ptr<DialogSeams> seams, QWidget* parent)
    : QDialog(parent),
      seams_(std::move(seams)),
      setting_change_value(SettingChangeValueFactory::create_setting_change_value()),
      widget_list({QStringLiteral("widget_main"), QStringLiteral("widget_auto"), QStringLiteral("widget_folder_manager"),
                   QStringLiteral("widget_file_format"), QStringLiteral("widget_plan")}) {
  setupUi(this);
  setFixedSize(size());
  listWidget->setFocusPolicy(Qt::NoFocus);
  scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A typed root would name a folder without the files: the root changes only by a move.
  all_data_folder->setReadOnly(true);
  connect(scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this, &SettingsWindow::_onValueChanged);
  connect(listWidget, &QListWidget::itemClicked, this, &SettingsWindow::_onItemClicked);
  set_setting_value();
}

// The value is read through its text, so a number and the string " 168 " both give 168, while an
// empty value or "true" gives the fallback and a log line. The stored value itself is not
// corrected here.
int SettingsWindow::held_int(const char* key, int fallback) const {
  const QVariant v = setting_change_value.get_value(QString::fromLatin1(key));
  bool ok = false;
  const int n = v.toString().trimmed().toInt(&ok);
  if (ok) return n;
  app_log().warning(std::string("setting ") + key + " holds no whole number (" + v.toString().toStdString() +
                    "); its default is shown");
  return fallback;
}

// Meant to run once, from the constructor: besides filling the fields it connects the folder
// buttons, and a second call would add a second connection to each, opening a folder twice per
// click.
void SettingsWindow::set_setting_value() {
  Window_Flag->setChecked(held_int("set_Window_Flags", 0) != 0);
  const bool quit = held_int("close_window", 1) != 0;
  right1->setChecked(!quit);
  right2->setChecked(quit);
  scan_switch->setChecked(held_int("SCAN", 1) != 0);
  scan_time_spinBox->setValue(held_int("SCAN_TIME", 168));
  thumbnail_checkBox->setChecked(held_int("thumbnail_Switch", 1) != 0);

  RootFolders folders{setting_change_value.get_value("all_data_folder").toString(),
                      setting_change_value.get_value("thumbnail_folder").toString(),
                      setting_change_value.get_value("data_index_folder").toString(),
                      setting_change_value.get_value("temp_folder").toString()};
  // A move chosen earlier in this run shows where the folders will be.
  SettingsManager& store = SettingsManager::instance();
  // The pair counts only when both halves are set and the old root is still the one in use; a
  // leftover pair for another root is ignored. cleanPath makes "D:/data/" and "D:/data" compare
  // equal.
  const QString from = store.get_value(kPendingRootFrom).toString();
  const QString to = store.get_value(kPendingRootTo).toString();
  if (!from.isEmpty() && !to.isEmpty() && QDir::cleanPath(from) == QDir::cleanPath(folders.all_data_folder))
    folders = rerooted(folders, to);
  const std::pair<QLineEdit*, QString> lines[] = {{thumbnail_folder, folders.thumbnail_folder},
                                                  {data_index_folder, folders.data_index_folder},
                                                  {temp_folder, folders.temp_folder},
                                                  {all_data_folder, folders.all_data_folder}};
  for (const auto& [line, text] : lines) line->setText(text);
  const std::pair<QPushButton*, QLineEdit*> buttons[] = {
      {pushButton_5, thumbnail_folder}, {pushButton_6, data_index_folder}, {pushButton_2, temp_folder},
      {pushButton_8, all_data_folder}};
  for (const auto& [button, line] : buttons)
    connect(button, &QPushButton::clicked, this, [this, line = line] { open_folder(line); });
  connect(pushButton_7, &QPushButton::clicked, this, [this] { change_all_data_folder(); });
  user_plan->setChecked(held_int("USER_EXPERIENCE_PLAN", 1) != 0);
}

void SettingsWindow::get_setting_value() {
  const std::pair<const char*, int> values[] = {
      {"set_Window_Flags", Window_Flag->isChecked() ? 1 : 0}, {"close_window", right2->isChecked() ? 1 : 0},
      {"SCAN", scan_switch->isChecked() ? 1 : 0},             {"SCAN_TIME", scan_time_spinBox->value()},
      {"thumbnail_Switch", thumbnail_checkBox->isChecked() ? 1 : 0},
      {"USER_EXPERIENCE_PLAN", user_plan->isChecked() ? 1 : 0}};
  // The folder lines are left out because they may already show the pending root, while the files
  // still lie under the stored one.
  for (const auto& [key, value] : values) setting_change_value.set_value(QString::fromLatin1(key), value);
}

void SettingsWindow::open_folder(QLineEdit* folder) {
  const QString path = folder->text();
  // An empty line or a folder that does not exist makes the click do nothing.
  if (!path.isEmpty() && QFileInfo(path).isDir()) seams_->open_folder(path);
}

void SettingsWindow::change_all_data_folder() {
  try {
    // The move starts from the stored root, whatever the line shows.
    const QString old_root = setting_change_value.get_value("all_data_folder").toString();
    // The chooser opens at the root on display, which can be a pending one, whereas the check and
    // the recorded pair use the stored root.
    const QString start = all_data_folder->text().isEmpty() ? QDir::homePath() : all_data_folder->text();
    const QString chosen = seams_->existing_directory(this, QStringLiteral("Select Folder"), start);
    if (chosen.isEmpty() || old_root.isEmpty()) return;
    const RootChoiceCheck check = check_new_data_root(old_root, chosen);
    if (!check.ok()) {
      seams_->notice(*this, QStringLiteral("提示"), check.message());
      return;
    }
    // The answer may come after this window has been destroyed. The guarded pointer is then null
    // and the answer is dropped, and both paths are captured by value so they outlive this call.
    QPointer<SettingsWindow> self(this);
    seams_->ask_yes_no(nullptr, QStringLiteral("是否切换到新的目录？"), [self, old_root, chosen] {
      if (self) self->choose_pending_root(old_root, chosen);
    });
  } catch (const std::exception& e) {
    app_log().error(std::string("change of the data folder failed: ") + e.what());
  }
}

// Yes to the new root: the pair waits in the settings file for the next start.
void SettingsWindow::choose_pending_root(const QString& old_root, const QString& chosen) {
  try {
    SettingsManager& store = SettingsManager::instance();
    // The second write is skipped when the first fails, and either failure returns before the
    // lines are touched, so the form does not show a root that was not recorded.
    if (!store.set_value(kPendingRootFrom, old_root) || !store.set_value(kPendingRootTo, chosen)) {
      seams_->notice(*this, QStringLiteral("提示"), QStringLiteral("设置文件无法写入"));
      return;
    }
    // The other folders are taken from the stored settings rather than from the lines. After
    // choosing E:/b and then F:/c for a root D:/a, the second choice is again worked out from
    // D:/a, not from E:/b.
    const RootFolders next = rerooted({old_root, setting_change_value.get_value("thumbnail_folder").toString(),
                                       setting_change_value.get_value("data_index_folder").toString(),
                                       setting_change_value.get_value("temp_folder").toString()},
                                      chosen);
    all_data_folder->setText(next.all_data_folder);
    thumbnail_folder->setText(next.thumbnail_folder);
    data_index_folder->setText(next.data_index_folder);
    temp_folder->setText(next.temp_folder);
    seams_->notice(*this, QStringLiteral("提示"), QStringLiteral("数据将在下次启动程序时搬运到新目录"));
  } catch (const std::exception& e) {
    app_log().error(std::string("change of the data folder failed: ") + e.what());
  }
}

void SettingsWindow::_onValueChanged(int) {
  if (_blockSignals) return;
  for (int i = 0; i < widget_list.size(); ++i) {
    auto* section = scrollAreaWidgetContents->findChild<QWidget*>(widget_list[i]);
    if (!section) continue;
    // The first section in list order with any visible part wins, so a section showing only its
    // last few pixels still holds the selection.
    if (!section->visibleRegion().isEmpty()) {
      listWidget->setCurrentRow(i);
      return;
    }
  }
}

void SettingsWindow::_onItemClicked(QListWidgetItem* item) {
  const int row = listWidget->row(item);
  if (row < 0 || row >= widget_list.size()) return;
  auto* section = scrollAreaWidgetContents->findChild<QWidget*>(widget_list[row]);
  if (!section) return;
  // Moving the slider fires _onValueChanged during the call. Without the flag, a click on the last
  // section, which may be too short to reach the top, would jump the selection back to an earlier
  // section still in view.
  _blockSignals = true;
  scrollArea->verticalScrollBar()->setSliderPosition(section->y());
  _blockSignals = false;
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  // A failure to store is logged and the window closes all the same; an exception must not escape
  // into Qt's event handling.
  try {
    get_setting_value();
  } catch (const std::exception& e) {
    app_log().error(std::string("storing the settings failed: ") + e.what());
  }
  event->accept();
}

}  // namespace pixorant
