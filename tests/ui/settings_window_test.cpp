#include "ui/dialogs/settings_window.h"

#include <QScrollBar>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "fake_dialog_seams.h"
#include "settings/setting_change_value.h"
#include "settings/settings_test_util.h"
#include "ui/dialogs/data_root_move.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;

class SettingsWindowTest : public test::StoreTest {
 protected:
  std::shared_ptr<uitest::FakeDialogSeams> seams = std::make_shared<uitest::FakeDialogSeams>();

  // A fresh store over a Setting.ini with the data folders here and `entries` added.
  std::unique_ptr<SettingsWindow> open(const std::string& entries = "") {
    SettingsManager::reset_for_testing();
    write_folders_ini();
    std::ofstream(ini_path(), std::ios::app) << entries;
    // Qt keeps one parsed copy of an ini file per process and rereads it only when its
    // size or time changed; two cases of one size written within a tick would read the
    // earlier one. Each rewrite gets a time of its own.
    static int rewrites = 0;
    fs::last_write_time(ini_path(), fs::file_time_type::clock::now() + std::chrono::seconds(++rewrites));
    manager();
    return std::make_unique<SettingsWindow>(seams);
  }
  QVariant stored(const char* key) const { return QSettings(ini(), QSettings::IniFormat).value(key); }
  QString data() const { return QString::fromStdString((root / "data").string()); }
};

TEST_F(SettingsWindowTest, HeldValuesShowAndCloseStoresThemSound) {
  struct Case {
    const char* entries;
    const char* key;       // the value looked at after the close
    const char* stored;    // what the close stores
    bool right1, window_flag, scan;
    int scan_time;
  };
  const Case cases[] = {
      {"close_window=0\n", "close_window", "0", true, false, true, 168},
      {"close_window=2\n", "close_window", "1", false, false, true, 168},
      {"SCAN=5\n", "SCAN", "1", false, false, true, 168},
      {"SCAN=0\nset_Window_Flags=1\n", "SCAN", "0", false, true, false, 168},
      {"SCAN_TIME=1500\n", "SCAN_TIME", "999", false, false, true, 999},
      {"SCAN_TIME=-3\n", "SCAN_TIME", "0", false, false, true, 0},
      // No number: the default shows (logged) and the dialog opens all the same.
      {"SCAN=abc\nSCAN_TIME=abc\n", "SCAN_TIME", "168", false, false, true, 168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    auto w = open(c.entries);
    EXPECT_EQ(w->right1->isChecked(), c.right1);
    EXPECT_EQ(w->right2->isChecked(), !c.right1);
    EXPECT_EQ(w->Window_Flag->isChecked(), c.window_flag);
    EXPECT_EQ(w->scan_switch->isChecked(), c.scan);
    EXPECT_EQ(w->scan_time_spinBox->value(), c.scan_time);
    EXPECT_EQ(w->all_data_folder->text(), data());
    EXPECT_TRUE(w->all_data_folder->isReadOnly());
    w->show();
    w->close();
    EXPECT_EQ(stored(c.key).toString(), QString(c.stored));
    EXPECT_EQ(stored("all_data_folder").toString(), data());
  }
}

TEST_F(SettingsWindowTest, ListAndScrollFollowEachOther) {
  auto w = open();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  EXPECT_EQ(w->listWidget->currentRow(), -1);
  QScrollBar* bar = w->scrollArea->verticalScrollBar();
  // Row 4's section cannot reach the top: the bar stops at its end, row 4 stays current.
  QListWidgetItem* last = w->listWidget->item(4);
  w->listWidget->setCurrentItem(last);
  w->_onItemClicked(last);
  EXPECT_EQ(bar->value(), std::min(bar->maximum(), w->widget_plan->y()));
  EXPECT_EQ(w->listWidget->currentRow(), 4);
  bar->setValue(0);
  EXPECT_EQ(w->listWidget->currentRow(), 0);
  bar->setValue(w->widget_auto->y() + 1);
  EXPECT_EQ(w->listWidget->currentRow(), 1);
  w->_onItemClicked(w->listWidget->item(2));
  EXPECT_EQ(bar->value(), std::min(bar->maximum(), w->widget_folder_manager->y()));
}

TEST_F(SettingsWindowTest, EveryRefusalChangesNothing) {
  fs::create_directories(root / "data/inner");
  fs::create_directories(root / "clash/thumbnail_folder");
  struct Case {
    fs::path choice;
    const char* notice;
  };
  const Case cases[] = {
      {root / "data", "提示|新目录与当前数据目录相同"},
      {root / "data/inner", "提示|新目录不能位于当前数据目录中"},
      {root / "clash", "提示|新目录中已有同名的文件或文件夹：thumbnail_folder"},
  };
  auto w = open();
  for (const Case& c : cases) {
    seams->shown.clear();
    seams->directories = {QString::fromStdString(c.choice.string())};
    w->change_all_data_folder();
    EXPECT_EQ(seams->shown, QStringList{QString::fromUtf8(c.notice)}) << c.choice;
    EXPECT_TRUE(seams->questions.isEmpty());
    EXPECT_EQ(w->all_data_folder->text(), data());
    EXPECT_FALSE(stored(kPendingRootTo).isValid());
  }
  // Cancelled folder dialog and No: nothing either.
  seams->shown.clear();
  seams->directories = {QString()};
  w->change_all_data_folder();
  fs::create_directories(root / "free");
  seams->directories = {QString::fromStdString((root / "free").string())};
  seams->yes = false;
  w->change_all_data_folder();
  EXPECT_EQ(seams->questions, QStringList{"是否切换到新的目录？"});
  EXPECT_TRUE(seams->shown.isEmpty());
  EXPECT_EQ(w->thumbnail_folder->text(), QString::fromStdString((root / "data/thumbnail_folder").string()));
  EXPECT_FALSE(stored(kPendingRootTo).isValid());
}

TEST_F(SettingsWindowTest, YesRecordsThePendingMoveAndNoCloseStoresTheFolders) {
  auto w = open();
  const QString a = QString::fromStdString((root / "a").string());
  const QString b = QString::fromStdString((root / "b").string());
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  seams->yes = true;
  seams->directories = {a};
  w->show();
  w->change_all_data_folder();
  EXPECT_EQ(seams->shown, QStringList{"提示|数据将在下次启动程序时搬运到新目录"});
  EXPECT_EQ(stored(kPendingRootFrom).toString(), data());
  EXPECT_EQ(stored(kPendingRootTo).toString(), a);
  EXPECT_EQ(w->all_data_folder->text(), a);
  EXPECT_EQ(w->data_index_folder->text(), a + "/data_index_folder");
  // A second choice replaces the pair; the move still starts at the stored root.
  seams->directories = {b};
  w->change_all_data_folder();
  EXPECT_EQ(stored(kPendingRootFrom).toString(), data());
  EXPECT_EQ(stored(kPendingRootTo).toString(), b);
  EXPECT_EQ(w->temp_folder->text(), b + "/temp_folder");
  QTest::keyClick(w.get(), Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  w->close();
  EXPECT_EQ(stored("all_data_folder").toString(), data());
  EXPECT_EQ(stored("data_index_folder").toString(), data() + "/data_index_folder");
  EXPECT_EQ(stored(kPendingRootTo).toString(), b);
  // Opened again, the lines show where the folders will be.
  SettingChangeValueFactory::reset_for_testing();
  SettingsWindow again(seams);
  EXPECT_EQ(again.thumbnail_folder->text(), b + "/thumbnail_folder");
}

TEST_F(SettingsWindowTest, OpenButtonsShowExistingFoldersOnly) {
  auto w = open();
  w->pushButton_8->click();
  w->pushButton_5->click();
  w->pushButton_2->click();  // temp_folder may be missing: then nothing
  ASSERT_GE(seams->opened.size(), 2);
  EXPECT_EQ(seams->opened[0], data());
  EXPECT_EQ(seams->opened[1], data() + "/thumbnail_folder");
  w->thumbnail_folder->setText(QString::fromStdString((root / "missing").string()));
  const auto before = seams->opened.size();
  w->pushButton_5->click();
  EXPECT_EQ(seams->opened.size(), before);
}

}  // namespace
}  // namespace pixorant
