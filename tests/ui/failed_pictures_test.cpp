// The failed-pictures window over a real encrypted picture table in a temporary root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "jobs/engine_support.h"
#include "ui/dialogs/exception_table_window.h"

using namespace pixorant;

namespace {

// The fixture fills a picture table with rows, opens the window on it and drives it through its
// own widgets, as a user would. Rows must be added before open(), because the window's load is
// under way once it has been constructed. After that the tests set the filter text, click buttons
// and read back the table cells, the page labels and the emitted signal. The last two cases cover
// a load that fails and a window destroyed before its load has been waited for.
class FailedPictures : public ::testing::Test {
 protected:
  FailedPictures() : env("failed") {
    env.use_own_keys();
    env.open_table();
    gallery = env.gallery("cats");
  }

  // One failed row per name, ids in order; and one sound picture that must not show.
  void add(const std::vector<std::string>& names) {
    for (const std::string& name : names) add_row(name, "cannot identify image file");
  }
  // A row without info stands for a sound picture. The ASSERT leaves only this helper, so after a
  // failed insert the calling test still runs on.
  void add_row(const std::string& name, std::optional<std::string> info) {
    PictureRecord r;
    r.id = ++id;
    r.file_name = name;
    r.path = gallery + "/" + name;
    r.folder = gallery;
    r.image_info = std::move(info);
    r.img_feature = "[]";
    ASSERT_TRUE(env.sql->add_data(r).ok());
  }

  // Opens the window and waits for its load.
  std::unique_ptr<ExceptionTableWindow> open() {
    auto w = std::make_unique<ExceptionTableWindow>(env.sql.get(), QString::fromStdString(gallery));
    // The wait is bounded: after 30 seconds the window is returned as it is, and the checks fail
    // instead of the run hanging.
    QElapsedTimer t;
    t.start();
    while (!w->data_load_thread()->isFinished() && t.elapsed() < 30000) QThread::msleep(2);
    // No event loop runs here, so anything the load posted to this thread is delivered by this
    // call; a finished thread alone does not mean a filled table.
    QCoreApplication::sendPostedEvents();
    return w;
  }

  // Reads the rows now in the table, which is one page at most, not the whole result.
  QStringList shown_names(ExceptionTableWindow& w) {
    QStringList out;
    for (int r = 0; r < w.tableWidget->rowCount(); ++r) out << w.tableWidget->item(r, 0)->text();
    return out;
  }
  // Read only after loads that found rows; an empty load leaves page_turn_frame without a layout.
  QString pages(ExceptionTableWindow& w) { return w.ctp()->totalPage->text(); }
  QString pictures(ExceptionTableWindow& w) { return w.ctp()->total_len->text(); }

  void search_for(ExceptionTableWindow& w, const QString& text) {
    w.lineEdit->setText(text);
    QTest::mouseClick(w.search, Qt::LeftButton);
  }

  // Owns the table that each window uses through a raw pointer. Windows are locals of the tests,
  // so they are gone before this is destroyed.
  jobs_test::EngineRoot env;
  std::string gallery;
  int64_t id = 0;
};

TEST(FailedPicturesTitle, NamesTheGalleryByItsLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/cats", "cats"}, {"/home/u/cats/", "cats"}, {"/", "/"}, {"", ""}};
  for (const auto& [path, title] : cases)
    EXPECT_EQ(ExceptionTableWindow::title_for(QString::fromUtf8(path)), QString::fromUtf8(title)) << path;
}

TEST_F(FailedPictures, LoadsOnlyTheFailedRowsWithTheirThreeColumns) {
  add({"a.jpg"});
  add_row("fine.jpg", std::nullopt);
  auto w = open();
  EXPECT_EQ(w->windowTitle(), "cats");
  EXPECT_EQ(w->size(), QSize(943, 635));
  // The window has not been shown, so isVisible() would be false in any case; isVisibleTo() tells
  // whether the label itself is hidden.
  EXPECT_FALSE(w->loading_label()->isVisibleTo(w.get()));
  ASSERT_EQ(w->tableWidget->rowCount(), 1);
  ASSERT_EQ(w->tableWidget->columnCount(), 3);
  EXPECT_EQ(w->tableWidget->horizontalHeaderItem(2)->text(), QString::fromUtf8("文件异常信息"));
  EXPECT_EQ(w->tableWidget->item(0, 0)->text(), "a.jpg");
  EXPECT_EQ(w->tableWidget->item(0, 1)->text(), QString::fromStdString(gallery + "/a.jpg"));
  EXPECT_EQ(w->tableWidget->item(0, 2)->text(), "cannot identify image file");
}

TEST_F(FailedPictures, TheFilterKeepsFileNamesThatContainTheTextCaseSensitively) {
  add({"a.jpg", "b.JPG", "jpg_c.png"});
  auto w = open();
  search_for(*w, "jpg");
  EXPECT_EQ(shown_names(*w), (QStringList{"a.jpg", "jpg_c.png"}));
  EXPECT_EQ(pages(*w), "1");
  EXPECT_EQ(pictures(*w), "2");

  search_for(*w, "zzz");
  EXPECT_EQ(shown_names(*w), QStringList{});
  // No match means zero pages, not one empty page.
  EXPECT_EQ(pages(*w), "0");
  EXPECT_EQ(pictures(*w), "0");

  // An empty query is "返回": every row again, from page 1.
  search_for(*w, "");
  EXPECT_EQ(shown_names(*w), (QStringList{"a.jpg", "b.JPG", "jpg_c.png"}));
  EXPECT_EQ(pictures(*w), "3");

  // Only b.JPG contains "b", so three rows afterwards prove that the back button dropped the
  // filter.
  search_for(*w, "b");
  QTest::mouseClick(w->back, Qt::LeftButton);
  EXPECT_EQ(w->lineEdit->text(), "");
  EXPECT_EQ(shown_names(*w).size(), 3);
}

TEST_F(FailedPictures, ThreeHundredAndOneRowsFillTwoPages) {
  std::vector<std::string> names;
  // Starting at 1000 keeps the names equally long, p1000 to p1300. With 300 rows to a page, the
  // 301st needs a second.
  for (int i = 0; i < 301; ++i) names.push_back("p" + std::to_string(1000 + i) + ".jpg");
  add(names);
  auto w = open();
  EXPECT_EQ(w->tableWidget->rowCount(), 300);
  EXPECT_EQ(pages(*w), "2");
  EXPECT_EQ(pictures(*w), "301");
}

TEST_F(FailedPictures, ReIdentifySendsEveryLoadedPathInOrderThenCloses) {
  add({"a.jpg", "b.JPG", "jpg_c.png"});
  auto w = open();
  w->show();
  // Leaves only b.JPG in the table, so row 0 edited below is its row, yet all three paths must be
  // sent.
  search_for(*w, "JPG");
  // A cell edited by hand changes nothing that is sent.
  w->tableWidget->item(0, 1)->setText("edited");
  QSignalSpy sent(w.get(), &ExceptionTableWindow::exception_image_re_identify);
  bool visible_in_handler = false;
  // The lambda runs during the emit, so it records whether the window was still open at that
  // moment.
  QObject::connect(w.get(), &ExceptionTableWindow::exception_image_re_identify,
                   [&] { visible_in_handler = w->isVisible(); });
  QTest::mouseClick(w->re_identify, Qt::LeftButton);
  ASSERT_EQ(sent.count(), 1);
  const QString g = QString::fromStdString(gallery);
  EXPECT_EQ(sent[0][0].toStringList(), (QStringList{g + "/a.jpg", g + "/b.JPG", g + "/jpg_c.png"}));
  EXPECT_TRUE(visible_in_handler);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(FailedPictures, AnEmptyLoadShowsNothingAndSendsNothing) {
  add_row("fine.jpg", std::nullopt);
  auto w = open();
  w->show();
  QSignalSpy sent(w.get(), &ExceptionTableWindow::exception_image_re_identify);
  EXPECT_FALSE(w->loading_label()->isVisible());
  EXPECT_EQ(w->tableWidget->columnCount(), 0);
  EXPECT_EQ(w->tableWidget->rowCount(), 0);
  EXPECT_EQ(w->page_turn_frame->layout(), nullptr);
  QTest::mouseClick(w->re_identify, Qt::LeftButton);
  search_for(*w, "a");
  EXPECT_EQ(sent.count(), 0);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->image_info_list());
}

TEST_F(FailedPictures, AFailedLoadIsLoggedAndSaysSo) {
  jobs_test::LogLines log(env.root);
  // With its table gone, the load's query fails, which must look different from a load that finds
  // no rows.
  ASSERT_TRUE(env.sql->conn_pool().execute("DROP TABLE feature_table", {}).ok());
  auto w = open();
  w->show();
  QSignalSpy sent(w.get(), &ExceptionTableWindow::exception_image_re_identify);
  EXPECT_TRUE(w->loading_label()->isVisible());
  EXPECT_EQ(w->loading_label()->text(), QString::fromUtf8("加载失败"));
  EXPECT_EQ(log.lines("ERROR").size(), 1u);
  QTest::mouseClick(w->re_identify, Qt::LeftButton);
  EXPECT_EQ(sent.count(), 0);
  EXPECT_TRUE(w->isVisible());
}

TEST_F(FailedPictures, DeletedWhileLoadingTheLoadEndsOnItsOwn) {
  add({"a.jpg"});
  // Becomes null when the thread object is deleted, so the loop below can watch it without
  // touching freed memory.
  QPointer<DataLoadThread> loader;
  {
    ExceptionTableWindow w(env.sql.get(), QString::fromStdString(gallery));
    loader = w.data_load_thread();
  }
  QElapsedTimer t;
  t.start();
  while (loader && t.elapsed() < 30000) {
    QCoreApplication::processEvents();
    // processEvents() does not carry out deleteLater() when no event loop is running, so deferred
    // deletions are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_TRUE(loader.isNull());
}

}  // namespace
