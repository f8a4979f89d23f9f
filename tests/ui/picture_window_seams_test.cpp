// The window context's seams for the grids and the tree: the back action on the
// form, the message sink, the delay factor, the tool bar and the deletion factory.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "ui/widgets/message_box.h"
#include "ui/behaviours/picture_window_seams.h"
#include "ui/behaviours/window_context.h"
#include "ui/forms/main_form.h"
#include "ui/widgets/date_select_frame.h"
#include "ui/window_test_support.h"

namespace pixorant {
namespace {

using Sink = uitest::RecordingSink;

// Members are built in the order they are declared. The window's initialiser calls services(),
// which copies `sink`, so `sink` has to stay declared before `window`. The form is set up in the
// constructor's body, when all the members exist.
class SeamsTest : public ::testing::Test {
 protected:
  SeamsTest() : window(services()) {
    form.setupUi(&window);
    window.ui = &form;
  }
  WindowServices services() {
    WindowServices s;
    s.messages = sink;
    s.delay_factor = 0.05;
    return s;
  }
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  WindowContext window;
  Ui_MainWindow form;
};

TEST_F(SeamsTest, BackToSearchWritesTheWindowsState) {
  int emptied = 0;
  // The hook is passed by name and the others keep their defaults. It counts its calls, so
  // emptying the results twice would show up as well as not at all.
  WindowPictureSeams seams(window, {.empty_search_results = [&] { ++emptied; }});
  window.btn_search_show = 0;
  form.stackedWidget->setCurrentWidget(form.picture_tree);
  seams.back_to_search();
  EXPECT_EQ(window.btn_search_show, 1);
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(form.stackedWidget->currentWidget(), form.search);
  EXPECT_EQ(seams.window_widget(), &window);
}

TEST_F(SeamsTest, NoticesGoThroughTheSinkWithoutWaitingWarningsWait) {
  WindowPictureSeams seams(window);
  seams.notice("提示", "图片导出完成");
  seams.warning("提示", "a 文件夹不存在");
  ASSERT_EQ(sink->boxes.size(), 2u);
  EXPECT_FALSE(sink->boxes[0].waited);
  EXPECT_EQ(sink->boxes[0].text, "图片导出完成");
  EXPECT_TRUE(sink->boxes[1].waited);
  EXPECT_EQ(sink->boxes[1].kind, MessageSink::Kind::Warning);
}

TEST_F(SeamsTest, TheDelayedQuestionCountsOnTheDelayFactor) {
  WindowPictureSeams seams(window);
  // Both flags start at the value that fails the test, so a probe that never finds the box cannot
  // pass unnoticed.
  bool early = true, late = false;
  // Armed before the question is asked, so that it fires while the box is open. At 20 ms the
  // button must still be locked, and the second look at about 620 ms comes well after the unlock.
  QTimer::singleShot(20, [&] {
    auto* box = qobject_cast<DelayedMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    early = box->yes_button->isEnabled();
    // 5 steps of 1000 ms at a factor of 0.05: Yes unlocks after about 250 ms.
    QTimer::singleShot(600, [&, box] {
      // Read before the click, which answers the question and lets the box close.
      late = box->yes_button->isEnabled();
      box->yes_button->click();
    });
  });
  bool confirmed = false;
  seams.confirm_delayed("删除", "您确定要删除吗?", 5, [&] { confirmed = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return confirmed; }, 5000));
  EXPECT_FALSE(early);
  EXPECT_TRUE(late);
}

TEST_F(SeamsTest, ToolBarAndDeletionFactories) {
  QString asked;
  WindowPictureSeams bare(window);
  // Without a deletion hook the factory returns null instead of failing.
  EXPECT_EQ(bare.make_gallery_deletion("/g"), nullptr);
  WindowPictureSeams seams(window, {.make_deletion = [&](const QString& c) -> GalleryDeletion* {
                                      asked = c;
                                      return nullptr;
                                    },
                                    .ask_folder = [](QWidget*, const QString& caption, const QString&) {
                                      return caption + "!";
                                    }});
  seams.make_gallery_deletion("/g");
  EXPECT_EQ(asked, "/g");
  EXPECT_EQ(seams.ask_export_folder("选择文件夹", "/home"), "选择文件夹!");
  QObject* bar = seams.make_date_select_frame(form.datetime_picture, false);
  EXPECT_TRUE(qobject_cast<DateSelectFrame*>(bar));
  // Index 0 means the bar is put in front of whatever the layout already holds.
  EXPECT_EQ(form.datetime_picture->layout()->indexOf(qobject_cast<QWidget*>(bar)), 0);
}

}  // namespace
}  // namespace pixorant
