/*
 * Loads one gallery's failed pictures on a worker thread and shows them in a paged table. The
 * constructor starts the query, and its signal brings the rows back to the GUI thread, where they
 * are kept as the full list. Searching filters that kept list without a new query, and
 * re-identification sends all of it whatever filter is showing. Until rows have arrived the list
 * has no value, and the button handlers leave the table alone.
 */
#include "ui/dialogs/exception_table_window.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "core/logger.h"
#include "db/sqlite_sqlal.h"
#include "ui/dialogs/gallery_title.h"
#include "ui/dialogs/thread_retire.h"
#include "ui/forms/dark_theme.h"

namespace pixorant {

DataLoadThread::DataLoadThread(SQLiteSQLAL* sql, QString category)
    : QThread(nullptr), sql_(sql), category_(std::move(category)) {}

// Destroying a QThread that is still running aborts the program, so this blocks until run() has
// returned.
DataLoadThread::~DataLoadThread() { wait(); }

void DataLoadThread::run() {
  QList<QStringList> rows;
  bool ok = false;
  try {
    if (const std::optional<Rows> result = sql_->select_image_info(category_.toStdString())) {
      ok = true;
      rows.reserve(static_cast<qsizetype>(result->size()));
      for (const Row& r : *result) {
        QStringList row;
        // Each row gets exactly three cells; a missing column or one without text becomes an empty
        // string, so the column positions stay fixed.
        for (size_t i = 0; i < 3; ++i)
          row << QString::fromStdString(i < r.size() ? db_text(r[i]).value_or("") : std::string());
        rows << row;
      }
    }
  } catch (const std::exception& e) {
    app_log().error(std::string("DataLoadThread: ") + e.what());
    rows.clear();
    ok = false;
  }
  // Emitted after a failure too, since the window waits for this signal to replace its loading
  // text.
  emit dataLoaded(rows, ok);
}

QString ExceptionTableWindow::title_for(const QString& category) {
  const QString name = last_path_component(category);
  // A non-empty path without a last component is titled "/", while an empty category keeps an
  // empty title.
  return name.isEmpty() && !category.isEmpty() ? QStringLiteral("/") : name;
}

ExceptionTableWindow::ExceptionTableWindow(SQLiteSQLAL* sql, QString category, QWidget* parent)
    : QDialog(parent), sql_(sql), category_(std::move(category)) {
  setupUi(this);
  std::printf("category %s\n", category_.toUtf8().constData());
  std::fflush(stdout);
  setWindowTitle(title_for(category_));
  setStyleSheet(QString::fromUtf8(DARK_CSS));
  ctp_ = std::make_unique<table_base::CreateTablePicture>(
      this, tableWidget,
      QStringList{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("文件异常信息")},
      page_turn_frame);

  loading_label_ = new QLabel(QString::fromUtf8(kLoadingText), this);
  loading_label_->show();
  dataLoadThread_ = new DataLoadThread(sql_, category_);
  // Connected before start(), so a quick query cannot emit its result before the window listens.
  connect(dataLoadThread_.data(), &DataLoadThread::dataLoaded, this, &ExceptionTableWindow::on_data_loaded);
  dataLoadThread_->start();

  connect(re_identify, &QPushButton::clicked, this, &ExceptionTableWindow::send_message);
  connect(search, &QPushButton::clicked, this, &ExceptionTableWindow::send_search);
  connect(back, &QPushButton::clicked, this, &ExceptionTableWindow::come_back);
}

// The loader was created without a parent, so deleting the window would not take it along; it is
// handed to retire_thread instead.
ExceptionTableWindow::~ExceptionTableWindow() { retire_thread(dataLoadThread_.data(), this); }

void ExceptionTableWindow::on_data_loaded(const QList<QStringList>& rows, bool ok) {
  try {
    if (!ok) {
      // A failed query is not an empty gallery: say so where the rows would be.
      app_log().error("查询异常图片失败: " + category_.toStdString());
      if (loading_label_) {
        loading_label_->setText(QString::fromUtf8(kLoadFailedText));
        loading_label_->adjustSize();
      }
      return;
    }
    // An empty result never reaches init_table, so image_info_list_ stays without a value and the
    // buttons act as they do before the load.
    if (!rows.isEmpty()) init_table(rows);
    if (loading_label_) loading_label_->hide();
  } catch (const std::exception& e) {
    app_log().error(std::string("on_data_loaded: ") + e.what());
  }
}

void ExceptionTableWindow::init_table(const TextRows& image_info_list) {
  image_info_list_ = image_info_list;
  ctp_->init_table(image_info_list);
}

void ExceptionTableWindow::send_message() {
  try {
    if (!image_info_list_) return;
    QStringList paths;
    paths.reserve(image_info_list_->size());
    for (const QStringList& row : *image_info_list_) paths << row.value(1);
    emit exception_image_re_identify(paths);
    close();
  } catch (const std::exception& e) {
    app_log().error(std::string("send_message: ") + e.what());
  }
}

void ExceptionTableWindow::send_search() {
  try {
    const QString query = lineEdit->text();
    if (query.isEmpty()) return come_back();
    if (!image_info_list_) return;
    TextRows matches;
    for (const QStringList& row : *image_info_list_)
      if (row.value(0).contains(query, Qt::CaseSensitive)) matches << row;
    ctp_->update_table(matches);
  } catch (const std::exception& e) {
    app_log().error(std::string("send_search: ") + e.what());
  }
}

void ExceptionTableWindow::come_back() {
  try {
    lineEdit->clear();
    if (image_info_list_) ctp_->update_table(*image_info_list_);
  } catch (const std::exception& e) {
    app_log().error(std::string("come_back: ") + e.what());
  }
}

}  // namespace pixorant
