#pragma once
// The failed pictures of one gallery: ExceptionTableWindow shows them in a paged
// table (file name, path, error text) that filters by file name, and sends every
// loaded path back for re-identification; DataLoadThread reads them off the GUI thread.
//
// Use (the opener): create it without parent with the window's picture table and the
// gallery's folder path (loading starts at once), keep it, make it application-modal,
// connect exception_image_re_identify, show it. Deleting it while its load runs is
// safe: the load finishes on its own and its result goes nowhere.

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <memory>
#include <optional>

#include "ui/forms/exception_table_form.h"
#include "ui/widgets/table_base/table_base.h"

namespace pixorant {

class SQLiteSQLAL;

inline constexpr char kLoadingText[] = "加载中，请稍候...";
inline constexpr char kLoadFailedText[] = "加载失败";

// One query of the gallery's failed pictures, then dataLoaded, then the thread ends.
class DataLoadThread : public QThread {
  Q_OBJECT

 public:
  // `sql` is borrowed and must outlive the thread's run.
  DataLoadThread(SQLiteSQLAL* sql, QString category);
  ~DataLoadThread() override;

 signals:
  // The rows (file name, path, error text) in the query's order; `ok` false when the
  // query failed (rows empty).
  void dataLoaded(const QList<QStringList>& rows, bool ok);

 protected:
  void run() override;

 private:
  SQLiteSQLAL* sql_;
  QString category_;
};

class ExceptionTableWindow : public QDialog, public Ui_ExceptionTable {
  Q_OBJECT

 public:
  ExceptionTableWindow(SQLiteSQLAL* sql, QString category, QWidget* parent = nullptr);
  ~ExceptionTableWindow() override;

  // The window title for a gallery path: its last component; "/" for the root.
  static QString title_for(const QString& category);

  // The loaded rows; no value until a non-empty load has arrived.
  const std::optional<TextRows>& image_info_list() const { return image_info_list_; }
  table_base::CreateTablePicture* ctp() const { return ctp_.get(); }
  QLabel* loading_label() const { return loading_label_; }
  DataLoadThread* data_load_thread() const { return dataLoadThread_; }

  void on_data_loaded(const QList<QStringList>& rows, bool ok);
  void init_table(const TextRows& image_info_list);
  // "重新识别异常图片": every loaded path in loaded order, then the window closes.
  void send_message();
  // "搜索": the rows whose file name contains the field's text (case-sensitive).
  void send_search();
  // "返回": clears the field and shows every loaded row again.
  void come_back();

 signals:
  void exception_image_re_identify(const QStringList& paths);

 private:
  SQLiteSQLAL* sql_;
  QString category_;
  std::optional<TextRows> image_info_list_;
  std::unique_ptr<table_base::CreateTablePicture> ctp_;
  QPointer<QLabel> loading_label_;
  QPointer<DataLoadThread> dataLoadThread_;
};

}  // namespace pixorant
