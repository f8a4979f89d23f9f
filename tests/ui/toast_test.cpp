// The toast notice on the offscreen 1920 x 1080 screen: its two positions, one whole
// cycle, a held time-out and the close button, with the real timers and slide.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include "ui/dialogs/window_notify.h"

using namespace pixorant;

namespace {

// The 300 x 200 toast ends 5 px short of both edges: 1920 - 300 - 5 = 1615 and 1080 - 200 - 5 =
// 875. Hidden, its top is at y 1080, the first row below the screen.
const QPoint kShown(1615, 875);
const QPoint kHidden(1615, 1080);

// Runs the event loop for `ms`, or until `done`.
bool run_for(int ms, const std::function<bool()>& done = {}) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (done && done()) return true;
    QTest::qWait(10);
  }
  // One last look after the deadline. Without `done` this is false, so plain waits ignore the
  // result.
  return done && done();
}

void pointer_enters(QWidget& w) {
  QEnterEvent e(QPointF(10, 10), QPointF(10, 10), w.mapToGlobal(QPointF(10, 10)));
  QApplication::sendEvent(&w, &e);
}
void pointer_leaves(QWidget& w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(&w, &e);
}

TEST(Toast, HidesBelowTheScreenAndRestsInTheBottomRightCorner) {
  WindowNotify toast;
  EXPECT_EQ(toast.size(), QSize(300, 200));
  EXPECT_EQ(toast.pos(), kHidden);
  EXPECT_EQ(toast.start_pos(), kHidden);
  EXPECT_EQ(toast.end_pos(), kShown);
  EXPECT_FALSE(toast.isVisible());
  EXPECT_FALSE(toast.timer()->isActive());
  const Qt::WindowFlags flags = toast.windowFlags();
  // Qt::Tool spans several bits and testFlag asks for all of them, so a plain dialog would not
  // pass.
  for (Qt::WindowType f : {Qt::Tool, Qt::X11BypassWindowManagerHint, Qt::FramelessWindowHint,
                           Qt::WindowStaysOnTopHint})
    EXPECT_TRUE(flags.testFlag(f)) << f;
  toast.show(QString::fromUtf8("提示"), QString::fromUtf8("很久没有更新图库了，更新图库吧!"), 120000);
  EXPECT_TRUE(toast.isVisible());
  // Both conditions are needed: the slide is also stopped before it has ever run. The long
  // time-out cannot end within this wait.
  EXPECT_TRUE(run_for(1500, [&] { return toast.pos() == kShown && toast.slide()->state() == QAbstractAnimation::Stopped; }));
  EXPECT_EQ(toast.timer()->interval(), 120000);
  EXPECT_TRUE(toast.timer()->isActive());
}

TEST(Toast, OneCycleEndsWithOneCloseSignal) {
  WindowNotify toast;
  QSignalSpy closed(&toast, &WindowNotify::SignalClosed);
  toast.show("a", "b", 1200);
  // Slide in (1000 ms), the time-out at 1200 ms, the slide down (1000 ms).
  EXPECT_TRUE(run_for(3500, [&] { return closed.count() > 0; }));
  EXPECT_FALSE(toast.isVisible());
  EXPECT_EQ(toast.pos(), kHidden);
  EXPECT_FALSE(toast.timer()->isActive());
  // Leaves room for a second signal, which the count below would show.
  run_for(300);
  EXPECT_EQ(closed.count(), 1);
}

TEST(Toast, ShowWithoutArgumentsKeepsTheTexts) {
  WindowNotify toast("t0", "c0", 7000);
  EXPECT_EQ(toast.timeout(), 7000);
  toast.show("title", "content", 9000);
  EXPECT_EQ(toast.timeout(), 9000);
  // Without arguments the time-out goes back to 5000, neither the 9000 of the last call nor the
  // 7000 of the constructor, while the texts stay.
  toast.show();
  EXPECT_EQ(toast.title(), "title");
  EXPECT_EQ(toast.content(), "content");
  EXPECT_EQ(toast.timeout(), 5000);
  // A new notice starts again below the edge.
  EXPECT_EQ(toast.pos(), kHidden);
  // The setters chain, and an empty title leaves the old one in place.
  toast.setTitle("").setContent("").setTimeout(3000);
  EXPECT_EQ(toast.title(), "title");
  EXPECT_EQ(toast.timeout(), 3000);
}

TEST(Toast, AHeldTimeOutClosesASecondAfterThePointerLeaves) {
  WindowNotify toast;
  QSignalSpy closed(&toast, &WindowNotify::SignalClosed);
  toast.show("a", "b", 3000);
  pointer_enters(toast);
  // Fatal on failure: without the focus the time-out would close the toast and the checks after it
  // would mean nothing.
  ASSERT_TRUE(run_for(500, [&] { return toast.hasFocus(); }));
  // The time-out finds the focus on the toast: it stays.
  ASSERT_TRUE(run_for(3500, [&] { return toast.timeouted(); }));
  // Had the time-out begun a slide, the toast would have left its place by now.
  run_for(150);
  EXPECT_EQ(toast.pos(), kShown);
  EXPECT_TRUE(toast.isVisible());
  pointer_leaves(toast);
  EXPECT_FALSE(toast.hasFocus());
  // Counted from the time-out, the leave comes at about 150 ms, this wait ends at 1000, the slide
  // starts at 1150 and ends at 2150. The wait below gives up at 2500, before a next tick at 3000
  // could be what closed it.
  run_for(850);
  EXPECT_EQ(toast.pos(), kShown);
  EXPECT_EQ(closed.count(), 0);
  // 1000 ms after the leave it slides down, before the next tick could.
  EXPECT_TRUE(run_for(1500, [&] { return closed.count() == 1; }));
  EXPECT_FALSE(toast.isVisible());
}

TEST(Toast, TheCloseButtonSlidesItDownAfterAClick) {
  WindowNotify toast;
  QSignalSpy closed(&toast, &WindowNotify::SignalClosed);
  toast.show("a", "b", 60000);
  ASSERT_TRUE(run_for(1500, [&] { return toast.slide()->state() == QAbstractAnimation::Stopped; }));
  QTest::mouseClick(toast.buttonClose, Qt::LeftButton);
  EXPECT_FALSE(toast.is_show());
  // The click clears is_show() at once, but the slide starts later: not yet after 60 ms, and
  // within the 400 ms that follow.
  run_for(60);
  EXPECT_EQ(toast.pos(), kShown);
  EXPECT_TRUE(run_for(400, [&] { return toast.pos().y() > kShown.y(); }));
  EXPECT_TRUE(run_for(1300, [&] { return closed.count() == 1; }));
  EXPECT_EQ(toast.pos(), kHidden);
}

TEST(Toast, TheViewButtonChangesNothing) {
  WindowNotify toast;
  QSignalSpy closed(&toast, &WindowNotify::SignalClosed);
  toast.show("a", "b", 60000);
  // Just past the 1000 ms slide in, so the click meets a toast at rest, and the time-out of 60000
  // plays no part.
  run_for(1100);
  QTest::mouseClick(toast.buttonView, Qt::LeftButton);
  run_for(200);
  EXPECT_EQ(toast.pos(), kShown);
  EXPECT_TRUE(toast.isVisible());
  EXPECT_EQ(closed.count(), 0);
}

}  // namespace
