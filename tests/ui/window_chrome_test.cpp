// The frameless window's chrome on the 1920 x 1080 offscreen screen: maximise and
// restore, the title drag and double click, the resize grips and the side boxes.
#include <QApplication>
#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSizeGrip>
#include <QTest>
#include <QVBoxLayout>

#include <QImage>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/settings.h"
#include "ui/forms/main_form.h"
#include "ui/shell/custom_grip.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"
#include "ui/ui_test_support.h"
#include "ui/window_test_support.h"

using namespace pixorant;
using namespace pixorant::uitest;

namespace {

// The normal geometry that a restore must bring back and that the drag tests start from. Its right
// edge is 100 + 1225 - 1 = 1324 and its bottom edge 80 + 782 - 1 = 861, because QRect counts the
// last pixel as inside.
const QRect kStart(100, 80, 1225, 782);

// QIcon has no equality operator, so both icons are drawn at 20 x 20 and their pixels compared.
bool same_icon(const QIcon& icon, const char* path) {
  return icon.pixmap(QSize(20, 20)).toImage() == QIcon(QString::fromLatin1(path)).pixmap(QSize(20, 20)).toImage();
}

// Counts the button releases that reach a widget.
class ReleaseCounter : public QObject {
 public:
  int releases = 0;
  // Returning false lets the event travel on, so counting doesn't change what the watched widget
  // receives.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) ++releases;
    return false;
  }
};

// The event goes straight to the target with no hit test, and has been handled when the call
// returns. For a press or release `button` is the one that changed and `held` the state after it;
// a move passes NoButton and tells its buttons through `held` alone.
void send_mouse(QWidget* target, QEvent::Type type, QPoint local, QPoint global, Qt::MouseButton button,
                Qt::MouseButtons held) {
  QMouseEvent event(type, QPointF(local), QPointF(global), button, held, {});
  QApplication::sendEvent(target, &event);
}

class WindowChromeTest : public ::testing::Test {
 protected:
  // The settings are written before the window is built. The box mark is set to a known text
  // afterwards, and the old one is kept because the setting is static and outlives the test.
  void SetUp() override {
    place.write_settings();
    window = std::make_unique<MainWindow>(nullptr, idle_services(log, sink));
    window->setEnabled(true);
    window->setGeometry(kStart);
    ui = window->ui;
    saved_mark_ = Settings::BTN_RIGHT_BOX_COLOR;
    Settings::BTN_RIGHT_BOX_COLOR = "background-color: #495474;";
  }
  // The window goes first, so it lives its whole life under the test's mark; the static setting is
  // then put back for the tests that follow.
  void TearDown() override {
    window.reset();
    Settings::BTN_RIGHT_BOX_COLOR = saved_mark_;
  }

  // Checks that margins, tool tip, icon, size grip, the four edge grips and the reported state
  // agree. isVisible() needs the ancestors shown too, so a call with `maximised` false can pass
  // only on a shown window. `at` names the step in a failure.
  void expect_chrome(bool maximised, const std::string& at) {
    const QMargins m = ui->appMargins->contentsMargins();
    // The 10 pixel margin is room for the shadow and the grips; a maximised window gives it up and
    // fills the screen.
    const int edge = maximised ? 0 : 10;
    EXPECT_EQ(m, QMargins(edge, edge, edge, edge)) << at;
    EXPECT_EQ(ui->maximizeRestoreAppBtn->toolTip(), maximised ? "Restore" : "Maximize") << at;
    EXPECT_TRUE(same_icon(ui->maximizeRestoreAppBtn->icon(), maximised ? ":/icons/images/icons/icon_restore.png"
                                                                       : ":/icons/images/icons/icon_maximize.png"))
        << at;
    EXPECT_EQ(ui->frame_size_grip->isVisible(), !maximised) << at;
    for (CustomGrip* grip : {window->left_grip, window->right_grip, window->top_grip, window->bottom_grip})
      EXPECT_EQ(grip->isVisible(), !maximised) << at;
    EXPECT_EQ(UIFunctions::returStatus(*window), maximised) << at;
  }
  // Jumps the box animations to `ms` instead of waiting for them; 500 is their full length and 250
  // stops them halfway. The new minimum widths reach the boxes only through a layout pass, so the
  // posted layout requests are delivered at once.
  void settle_boxes(int ms = 500) {
    window->group->setCurrentTime(ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  QString mark() const { return QString::fromStdString(Settings::BTN_RIGHT_BOX_COLOR); }

  Workplace place;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<MainWindow> window;
  // Borrowed from the window, and so not to be used once the window is reset.
  Ui_MainWindow* ui = nullptr;
  std::string saved_mark_;
};

}  // namespace

TEST_F(WindowChromeTest, FramelessWithShadowSizeGripAndFourGrips) {
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
  ASSERT_NE(window->shadow, nullptr);
  EXPECT_EQ(window->shadow->blurRadius(), 17);
  EXPECT_EQ(window->shadow->offset(), QPointF(0, 0));
  EXPECT_EQ(window->shadow->color(), QColor(0, 0, 0, 150));
  // Drawn around bgApp from a picture made once, not as its graphics effect (which
  // blurred the whole window on every repaint).
  EXPECT_EQ(ui->bgApp->graphicsEffect(), nullptr);
  // The window must be shown and laid out before the grab, or the frame's position would not match
  // the picture.
  window->resize(1100, 700);
  window->show();
  QCoreApplication::processEvents();
  const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  // bgApp's rectangle in window coordinates, which are also the coordinates of the grabbed
  // picture.
  const QRect frame(ui->bgApp->mapTo(window.get(), QPoint(0, 0)), ui->bgApp->size());
  // The sample below reads the column at left - 4. With left at 5 or more, that column is still
  // inside the picture.
  ASSERT_GT(frame.left(), 4);
  const int y = frame.center().y();
  // Outside the frame the window is translucent, so the alpha there is the shadow's strength. Both
  // samples lie at half height, away from the corners, at 1 and 4 pixels from the edge.
  const int near_edge = qAlpha(shot.pixel(frame.left() - 1, y));
  const int further = qAlpha(shot.pixel(frame.left() - 4, y));
  EXPECT_GT(near_edge, 40) << "a shadow next to the frame";
  EXPECT_LT(further, near_edge) << "fading outwards";
  EXPECT_GT(qAlpha(shot.pixel(frame.center().x(), frame.top() - 1)), 40);
  ASSERT_NE(window->sizegrip, nullptr);
  EXPECT_EQ(window->sizegrip->parentWidget(), ui->frame_size_grip);
  EXPECT_EQ(window->sizegrip->styleSheet(), "width: 20px; height: 20px; margin 0px; padding: 0px;");
  struct Grip {
    CustomGrip* grip;
    Qt::Edge edge;
  };
  // Each grip must be a direct child of the window and carry the edge its member is named for; two
  // swapped edges would fail here.
  for (const Grip g : {Grip{window->left_grip, Qt::LeftEdge}, Grip{window->right_grip, Qt::RightEdge},
                       Grip{window->top_grip, Qt::TopEdge}, Grip{window->bottom_grip, Qt::BottomEdge}}) {
    ASSERT_NE(g.grip, nullptr);
    EXPECT_EQ(g.grip->parentWidget(), window.get());
    EXPECT_EQ(g.grip->edge(), g.edge);
  }
  expect_chrome(false, "start");
}

// Walks one window through the title bar button, the direct call and state changes made from
// outside. The chrome has to follow the window's state whichever way it changed.
TEST_F(WindowChromeTest, MaximiseAndRestoreKeepTheChromeInStep) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The maximised geometry is taken from this screen, so another screen size stops the test early.
  ASSERT_EQ(screen.size(), QSize(1920, 1080));
  struct Step {
    const char* name;
    std::function<void()> act;
    bool maximised;
    QRect geometry;
  };
  // The order matters, since each step starts from the state the one before left. "call
  // maximises", for example, needs the restored window that "button restores" leaves behind.
  const Step steps[] = {
      {"button maximises", [&] { ui->maximizeRestoreAppBtn->click(); }, true, screen},
      {"button restores", [&] { ui->maximizeRestoreAppBtn->click(); }, false, kStart},
      {"call maximises", [&] { UIFunctions::maximize_restore(*window); }, true, screen},
      {"minimising keeps the state", [&] { ui->minimizeAppBtn->click(); }, true, screen},
      {"back from minimised", [&] { window->showMaximized(); }, true, screen},
      {"an outside restore", [&] { window->showNormal(); }, false, kStart},
      {"an outside maximise", [&] { window->showMaximized(); }, true, screen},
      {"call restores", [&] { UIFunctions::maximize_restore(*window); }, false, kStart},
  };
  for (const Step& s : steps) {
    s.act();
    // Lets pending state and layout events arrive before the chrome is compared.
    QCoreApplication::processEvents();
    expect_chrome(s.maximised, s.name);
    // While the window is minimised only the chrome is compared, and it must still say maximised.
    // The step is picked out by its name, so renaming it would bring the geometry check back.
    if (std::string(s.name) != "minimising keeps the state") EXPECT_EQ(window->geometry(), s.geometry) << s.name;
  }
  EXPECT_TRUE(window->isMinimized() == false);
}

// Both title labels must pass the press and the moves on to the window, which moves by the
// cursor's global distance.
TEST_F(WindowChromeTest, TitleDragFollowsTheCursorWithTheLeftButtonOnly) {
  for (QLabel* label : {ui->titleRightInfo, ui->titleRightInfo_2}) {
    window->setGeometry(kStart);
    const QPoint press(400, 120);
    send_mouse(label, QEvent::MouseButtonPress, QPoint(5, 5), press, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(window->dragPos, press) << "the press reaches the window";
    struct Move {
      QPoint global;
      Qt::MouseButtons held;
      QPoint expected_pos;
    };
    // From the press at (400, 120), the cursor at (430, 100) means +30, -20 and puts the window at
    // (130, 60). The two moves to (600, 300) with the right button down must neither move the
    // window nor become the new reference point: otherwise the last move, to (450, 110), would not
    // end at +50, -10.
    const Move moves[] = {
        {QPoint(430, 100), Qt::LeftButton, kStart.topLeft() + QPoint(30, -20)},
        {QPoint(440, 110), Qt::LeftButton, kStart.topLeft() + QPoint(40, -10)},
        {QPoint(600, 300), Qt::RightButton, kStart.topLeft() + QPoint(40, -10)},
        {QPoint(600, 300), Qt::LeftButton | Qt::RightButton, kStart.topLeft() + QPoint(40, -10)},
        {QPoint(450, 110), Qt::LeftButton, kStart.topLeft() + QPoint(50, -10)},
    };
    for (const Move& m : moves) {
      // The local point stays at (5, 5), so only the global position tells how far the cursor
      // went.
      send_mouse(label, QEvent::MouseMove, QPoint(5, 5), m.global, Qt::NoButton, m.held);
      EXPECT_EQ(window->pos(), m.expected_pos) << label->objectName().toStdString() << " " << int(m.held);
    }
  }
}

// The first move of the drag restores the window and then applies the distance to the restored
// position: (100, 80) plus (25, 40) gives (125, 120), with the size of kStart.
TEST_F(WindowChromeTest, DraggingAMaximisedWindowRestoresItFirst) {
  window->showMaximized();
  ASSERT_TRUE(window->isMaximized());
  const QPoint press(900, 15);
  send_mouse(ui->titleRightInfo, QEvent::MouseButtonPress, QPoint(5, 5), press, Qt::LeftButton, Qt::LeftButton);
  send_mouse(ui->titleRightInfo, QEvent::MouseMove, QPoint(5, 5), press + QPoint(25, 40), Qt::NoButton,
             Qt::LeftButton);
  EXPECT_FALSE(window->isMaximized());
  // The drag restores by its own route, so the chrome is checked again here and not just the
  // window state.
  expect_chrome(false, "restored by the drag");
  EXPECT_EQ(window->size(), kStart.size());
  EXPECT_EQ(window->pos(), kStart.topLeft() + QPoint(25, 40));
}

TEST_F(WindowChromeTest, DoubleClicksToggleAQuarterSecondLater) {
  // Only the double click event is sent, without the presses and releases a real one brings, so no
  // drag can start from it.
  const auto double_click = [&](QLabel* label) {
    send_mouse(label, QEvent::MouseButtonDblClick, QPoint(5, 5), QPoint(300, 100), Qt::LeftButton,
               Qt::LeftButton);
  };
  double_click(ui->titleRightInfo);
  // The toggle waits on a timer and the event loop hasn't run yet, so the window must still be in
  // its normal state.
  EXPECT_FALSE(window->isMaximized()) << "not at once";
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }, 2000));
  expect_chrome(true, "after one double click");

  // Two within 250 ms cancel out.
  double_click(ui->titleRightInfo);
  double_click(ui->titleRightInfo_2);
  // The window is still maximised until the first toggle fires, so without this wait the next
  // check would pass at once and prove nothing.
  QTest::qWait(450);
  // Both toggles are due by now; on a busy machine the second may still be on its way.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }, 2000));
  // Longer than the 250 ms delay, so a further toggle started by the second one would show up.
  QTest::qWait(300);
  EXPECT_TRUE(window->isMaximized()) << "no third toggle";
  expect_chrome(true, "after two double clicks");
}

// Checks the grips at two window sizes, so that geometry fixed at construction can't pass. The
// inner frames are given in their own grip's coordinates.
TEST_F(WindowChromeTest, GripsLieAlongTheEdgesAndFitTheirFrames) {
  window->resize(1200, 800);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->top_grip->geometry(), QRect(0, 0, 1200, 10));
  // The bottom grip starts at 800 - 10 = 790. The right one below starts at 1200 - 10 = 1190.
  EXPECT_EQ(window->bottom_grip->geometry(), QRect(0, 790, 1200, 10));
  // A side grip starts under the top grip but is as tall as the whole window, so its last 10
  // pixels hang below the window's bottom edge.
  EXPECT_EQ(window->left_grip->geometry(), QRect(0, 10, 10, 800));
  EXPECT_EQ(window->right_grip->geometry(), QRect(1190, 10, 10, 800));

  window->resize(1225, 782);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->top_grip->geometry(), QRect(0, 0, 1225, 10));
  EXPECT_EQ(window->top_grip->wi.container_top->geometry(), QRect(0, 0, 1225, 10));
  EXPECT_EQ(window->bottom_grip->wi.container_bottom->geometry(), QRect(0, 0, 1225, 10));
  EXPECT_EQ(window->left_grip->geometry(), QRect(0, 10, 10, 782));
  // The frame inside is 782 - 20 = 762 tall. Starting at 10 in the window, it ends at 772, just
  // where the bottom grip begins.
  EXPECT_EQ(window->left_grip->wi.leftgrip->geometry(), QRect(0, 0, 10, 762));
  EXPECT_EQ(window->right_grip->wi.rightgrip->geometry(), QRect(0, 0, 10, 762));
  // The strip's corners are 10 x 10 at both ends.
  EXPECT_EQ(window->top_grip->wi.top_left->geometry(), QRect(0, 0, 10, 10));
  EXPECT_EQ(window->top_grip->wi.top_right->geometry(), QRect(1215, 0, 10, 10));
  // What the two corners leave of the width: 1225 - 10 - 10 = 1205, starting after the left
  // corner.
  EXPECT_EQ(window->top_grip->wi.top_edge->geometry(), QRect(10, 0, 1205, 10));
}

// Across its edge a strip moves that edge while the opposite one stays put; along its edge it does
// nothing. The window stops at 1000 x 560.
TEST_F(WindowChromeTest, DraggingAStripMovesItsEdgeDownToTheMinimumSize) {
  struct Case {
    const char* name;
    CustomGrip* grip;
    QPoint offset;
    QRect expected;
  };
  // right() and bottom() are inclusive, 1324 and 861. A 1000 wide window that keeps its right edge
  // therefore starts at 1324 - 999 = 325, and a 560 high one that keeps its bottom starts at 861 -
  // 559 = 302.
  const int right = kStart.right();
  const int bottom = kStart.bottom();
  const Case cases[] = {
      {"bottom down", window->bottom_grip, {0, 30}, QRect(100, 80, 1225, 812)},
      {"bottom past the limit", window->bottom_grip, {0, -1000}, QRect(100, 80, 1225, 560)},
      {"bottom along", window->bottom_grip, {300, 0}, kStart},
      {"top up", window->top_grip, {0, -20}, QRect(QPoint(100, 60), QPoint(right, bottom))},
      {"top past the limit", window->top_grip, {0, 1000}, QRect(QPoint(100, bottom - 559), QPoint(right, bottom))},
      {"top along", window->top_grip, {40, 0}, kStart},
      {"left out", window->left_grip, {-20, 0}, QRect(QPoint(80, 80), QPoint(right, bottom))},
      {"left past the limit", window->left_grip, {1000, 0}, QRect(QPoint(right - 999, 80), QPoint(right, bottom))},
      {"left along", window->left_grip, {0, 50}, kStart},
      {"right out", window->right_grip, {30, 0}, QRect(100, 80, 1255, 782)},
      {"right past the limit", window->right_grip, {-1000, 0}, QRect(100, 80, 1000, 782)},
      {"right along", window->right_grip, {0, -50}, kStart},
  };
  for (const Case& c : cases) {
    // Each case starts again from kStart, and the events are processed so that the strip lies on
    // the current edge before its global position is read.
    window->setGeometry(kStart);
    QCoreApplication::processEvents();
    QFrame* strip = c.grip->strip();
    send_mouse(strip, QEvent::MouseButtonPress, QPoint(0, 0), strip->mapToGlobal(QPoint(0, 0)), Qt::LeftButton,
               Qt::LeftButton);
    // The offset is a point in the strip's own coordinates, with the global position worked out to
    // match, so a handler reading either one sees the same distance.
    send_mouse(strip, QEvent::MouseMove, c.offset, strip->mapToGlobal(c.offset), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window->geometry(), c.expected) << c.name;
    // A second move with no offset changes nothing.
    QCoreApplication::processEvents();
    send_mouse(strip, QEvent::MouseMove, QPoint(0, 0), strip->mapToGlobal(QPoint(0, 0)), Qt::NoButton,
               Qt::LeftButton);
    EXPECT_EQ(window->geometry(), c.expected) << c.name << ", zero offset";
    // Ends the drag, so the next case doesn't start with a button held.
    send_mouse(strip, QEvent::MouseButtonRelease, QPoint(0, 0), strip->mapToGlobal(QPoint(0, 0)), Qt::LeftButton,
               Qt::NoButton);
  }
}

// Qt hands a mouse event that a widget ignores on to its parent. The grips must therefore keep
// their releases, or the window would take them for its own.
TEST_F(WindowChromeTest, AReleaseOnAGripNeverReachesTheWindow) {
  ReleaseCounter counter;
  window->installEventFilter(&counter);
  // Covers strips, corner squares and a bare grip. The status label is the control: its release
  // has to arrive, which shows that the counter works. Six releases are sent and one is counted.
  for (QWidget* target : {static_cast<QWidget*>(window->top_grip->strip()),
                          static_cast<QWidget*>(window->top_grip->wi.top_left),
                          static_cast<QWidget*>(window->bottom_grip->wi.bottom_right),
                          static_cast<QWidget*>(window->left_grip->strip()),
                          static_cast<QWidget*>(window->right_grip), static_cast<QWidget*>(ui->creditsLabel)})
    send_mouse(target, QEvent::MouseButtonRelease, QPoint(1, 1), QPoint(200, 200), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(counter.releases, 1) << "only the release on the status label goes on to the window";
  window->removeEventFilter(&counter);
}

// Builds grips on a plain host without the main window. The table gives the frames in order from
// left to right, so for a three-frame edge the strip is the one at index 1.
TEST(CustomGripAlone, BuildersFramesCursorsAndColours) {
  QWidget host;
  host.resize(300, 100);
  struct Frame {
    const char* name;
    Qt::CursorShape cursor;
    QColor colour;
  };
  struct Case {
    Qt::Edge edge;
    std::vector<Frame> frames;
  };
  const QColor corner(33, 37, 43);
  const Case cases[] = {
      {Qt::TopEdge,
       {{"top_left", Qt::SizeFDiagCursor, corner},
        {"top", Qt::SizeVerCursor, QColor(85, 255, 255)},
        {"top_right", Qt::SizeBDiagCursor, corner}}},
      {Qt::BottomEdge,
       {{"bottom_left", Qt::SizeBDiagCursor, corner},
        {"bottom", Qt::SizeVerCursor, QColor(85, 170, 0)},
        {"bottom_right", Qt::SizeFDiagCursor, corner}}},
      {Qt::LeftEdge, {{"left", Qt::SizeHorCursor, QColor(255, 121, 198)}}},
      {Qt::RightEdge, {{"right", Qt::SizeHorCursor, QColor(255, 0, 127)}}},
  };
  for (const Case& c : cases) {
    for (const bool disable_color : {false, true}) {
      // The grip has the host as its parent but lives on the stack. It is destroyed before the
      // host, which therefore never deletes it.
      CustomGrip grip(&host, c.edge, disable_color);
      // A grip without a name gets "Form" from its builder; further down, a widget that already
      // has one keeps it.
      EXPECT_EQ(grip.objectName(), "Form");
      // Showing the grip gives its frames their final sizes before the picture is taken.
      grip.show();
      const QImage shot = grip.grab().toImage();
      for (const Frame& f : c.frames) {
        auto* frame = grip.findChild<QFrame*>(QString::fromLatin1(f.name));
        ASSERT_NE(frame, nullptr) << f.name;
        EXPECT_EQ(frame->cursor().shape(), f.cursor) << f.name;
        EXPECT_EQ(frame->frameShape(), QFrame::NoFrame) << f.name;
        if (disable_color) {
          EXPECT_EQ(frame->styleSheet(), "background: transparent") << f.name;
        } else {
          // The colour is read from the drawn picture, in the middle of the frame and in the
          // grip's coordinates, so it is the visible result that counts and not the style text.
          const QPoint middle = frame->mapTo(&grip, frame->rect().center());
          EXPECT_EQ(shot.pixelColor(middle), f.colour) << f.name;
        }
      }
      // Corner squares carry a size grip each; the strip is the edge frame.
      EXPECT_EQ(grip.findChildren<QSizeGrip*>().size(), c.frames.size() == 3 ? 2 : 0);
      ASSERT_NE(grip.strip(), nullptr);
      EXPECT_EQ(grip.strip()->objectName(), QString::fromLatin1(c.frames[c.frames.size() == 3 ? 1 : 0].name));
    }
  }
  // The members present tell the edge.
  CustomGrip top(&host, Qt::TopEdge);
  EXPECT_TRUE(top.wi.container_top && top.wi.top_layout && top.wi.top_left && top.wi.top_edge && top.wi.top_right);
  EXPECT_FALSE(top.wi.container_bottom || top.wi.leftgrip || top.wi.rightgrip || top.wi.bottom_edge);
  EXPECT_EQ(top.wi.top_layout->spacing(), 0);
  EXPECT_EQ(top.wi.container_top->maximumHeight(), 10);
  QWidget named;
  named.setObjectName(QStringLiteral("kept"));
  Widgets holder;
  // Calls the builder directly. No resize follows, so the frame still has the builder's own
  // starting geometry.
  holder.left(&named);
  EXPECT_EQ(named.objectName(), "kept");
  EXPECT_EQ(holder.leftgrip->geometry(), QRect(0, 10, 10, 480));
}

TEST(CustomGripAlone, AnUnknownEdgeGivesAnEmptyGrip) {
  QWidget host;
  host.resize(300, 100);
  // 0 is none of the four Qt::Edge values, so no builder applies: there is no strip and no child
  // widget, and resizing has to cope with both missing.
  CustomGrip grip(&host, static_cast<Qt::Edge>(0));
  EXPECT_EQ(grip.strip(), nullptr);
  EXPECT_TRUE(grip.findChildren<QWidget*>().isEmpty());
  grip.resize(50, 50);  // fits nothing, fails nothing
  grip.show();
  EXPECT_EQ(grip.size(), QSize(50, 50));
}

TEST_F(WindowChromeTest, SideBoxesOpenCloseAndReverse) {
  QPropertyAnimation* right = nullptr;
  QPropertyAnimation* left = nullptr;
  // Fetches the animations again after each step rather than keeping pointers from an earlier one.
  // It returns nothing, as the ASSERT_ macros require of a function that uses them.
  const auto animations = [&] {
    left = window->left_box;
    right = window->right_box;
    ASSERT_NE(window->group, nullptr);
    ASSERT_EQ(window->group->animationCount(), 2);
    EXPECT_EQ(window->group->animationAt(0), left);
    EXPECT_EQ(window->group->animationAt(1), right);
    for (QPropertyAnimation* a : {left, right}) {
      EXPECT_EQ(a->propertyName(), "minimumWidth");
      EXPECT_EQ(a->duration(), 500);
      EXPECT_EQ(a->easingCurve().type(), QEasingCurve::InOutQuart);
    }
    EXPECT_EQ(left->targetObject(), ui->extraLeftBox);
    EXPECT_EQ(right->targetObject(), ui->extraRightBox);
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    int settle_at;  // the group's time once the step has run
    QString style;
    // Start and end width of each run. The start is the box's width at the moment of the toggle,
    // so a run caught midway begins from there.
    QPair<int, int> left_run, right_run;
    int left_width, right_width;
  };
  const QString m = mark();
  // The steps build on each other. At 250 of 500 ms InOutQuart is exactly halfway, so 0 to 240
  // stands at 120 and the next close runs from 120 to 0. Opening the right box appends the mark to
  // the button's style and closing it removes every copy. Opening the left box closes the right
  // one but leaves the mark, so the next opening makes it m + m.
  const Step steps[] = {
      {"right opens", [&] { UIFunctions::toggleRightBox(*window, true); }, 500, m, {0, 0}, {0, 240}, 0, 240},
      {"right closes", [&] { UIFunctions::toggleRightBox(*window, true); }, 500, "", {0, 0}, {240, 0}, 0, 0},
      {"right opens halfway", [&] { UIFunctions::toggleRightBox(*window, true); }, 250, m, {0, 0}, {0, 240}, 0, 120},
      {"caught at 120, it closes", [&] { UIFunctions::toggleRightBox(*window, true); }, 500, "", {0, 0}, {120, 0},
       0, 0},
      {"left opens", [&] { UIFunctions::toggleLeftBox(*window, true); }, 500, "", {0, 240}, {0, 0}, 240, 0},
      {"right opens, left closes", [&] { UIFunctions::toggleRightBox(*window, true); }, 500, m, {240, 0}, {0, 240},
       0, 240},
      {"left opens over an open right box, the mark stays", [&] { UIFunctions::toggleLeftBox(*window, true); }, 500,
       m, {0, 240}, {240, 0}, 240, 0},
      {"right finds itself closed: a second mark", [&] { UIFunctions::toggleRightBox(*window, true); }, 500, m + m,
       {240, 0}, {0, 240}, 0, 240},
      {"and both go", [&] { UIFunctions::toggleRightBox(*window, true); }, 500, "", {0, 0}, {240, 0}, 0, 0},
      {"another direction closes both", [&] { UIFunctions::start_box_animation(*window, 0, 0, "up"); }, 500, "",
       {0, 0}, {0, 0}, 0, 0},
  };
  // The style and the run's end points are set as soon as the toggle returns, so they are checked
  // before the animation is moved on; the widths come after.
  for (const Step& s : steps) {
    s.act();
    animations();
    EXPECT_EQ(ui->settingsTopBtn->styleSheet(), s.style) << s.name;
    EXPECT_EQ(left->startValue().toInt(), s.left_run.first) << s.name;
    EXPECT_EQ(left->endValue().toInt(), s.left_run.second) << s.name;
    EXPECT_EQ(right->startValue().toInt(), s.right_run.first) << s.name;
    EXPECT_EQ(right->endValue().toInt(), s.right_run.second) << s.name;
    settle_boxes(s.settle_at);
    EXPECT_EQ(ui->extraLeftBox->width(), s.left_width) << s.name;
    EXPECT_EQ(ui->extraRightBox->width(), s.right_width) << s.name;
  }

  // Switched off, a toggle changes nothing.
  UIFunctions::toggleRightBox(*window, true);
  settle_boxes();
  // Compared by address below: a toggle that acted would have to put another group in its place.
  QParallelAnimationGroup* group = window->group.get();
  for (const auto& toggle : {UIFunctions::toggleRightBox, UIFunctions::toggleLeftBox, UIFunctions::toggleMenu})
    toggle(*window, false);
  EXPECT_EQ(window->group.get(), group);
  EXPECT_EQ(ui->settingsTopBtn->styleSheet(), m);
  EXPECT_EQ(ui->extraRightBox->width(), 240);
}

TEST_F(WindowChromeTest, SettingsButtonTogglesTheRightBox) {
  ui->settingsTopBtn->click();
  settle_boxes();
  EXPECT_EQ(ui->extraRightBox->width(), 240);
  EXPECT_EQ(ui->settingsTopBtn->styleSheet(), mark());
  ui->settingsTopBtn->click();
  settle_boxes();
  EXPECT_EQ(ui->extraRightBox->width(), 0);
}

TEST_F(WindowChromeTest, MenuStylesAndTheMissingMenus) {
  const QString selected = QString::fromStdString(Settings::MENU_SELECTED_STYLESHEET);
  EXPECT_EQ(UIFunctions::selectMenu(""), selected);
  EXPECT_EQ(UIFunctions::deselectMenu(selected), "");
  // Every copy of the mark is removed, wherever it stands, and the rest of the style is kept.
  EXPECT_EQ(UIFunctions::deselectMenu("a" + selected + "b" + selected), "ab");
  EXPECT_EQ(UIFunctions::selectMenu("color: red;"), "color: red;" + selected);

  // All three buttons get the mark, so resetStyle can be seen to spare the named one and strip the
  // other two.
  for (QPushButton* b : {ui->title_search, ui->title_picture, ui->title_tool}) b->setStyleSheet("x" + selected);
  UIFunctions::resetStyle(*window, "title_search");
  EXPECT_EQ(ui->title_search->styleSheet(), "x" + selected);
  EXPECT_EQ(ui->title_picture->styleSheet(), "x");
  EXPECT_EQ(ui->title_tool->styleSheet(), "x");

  // The main form has neither a left menu nor a top menu.
  UIFunctions::toggleMenu(*window, true);
  // With no menu to widen, toggleMenu returns without making an animation; likewise the menu
  // selection below must not add a second mark.
  EXPECT_EQ(window->animation, nullptr);
  UIFunctions::selectStandardMenu(*window, "title_search");
  EXPECT_EQ(ui->title_search->styleSheet(), "x" + selected);

  const QString theme = ui->styleSheet->styleSheet();
  // A dummy sheet makes any change visible: false must leave it alone, and true must bring back
  // the sheet the window started with.
  ui->styleSheet->setStyleSheet("QWidget{}");
  UIFunctions::theme(*window, false);
  EXPECT_EQ(ui->styleSheet->styleSheet(), "QWidget{}");
  UIFunctions::theme(*window, true);
  EXPECT_EQ(ui->styleSheet->styleSheet(), theme);
}

TEST_F(WindowChromeTest, LeftMenuAndTopMenuWhereAFormHasThem) {
  // Both menus are made by hand under the names the functions look for. Their parent owns them, so
  // they go with the window.
  auto* menu = new QFrame(ui->styleSheet);
  menu->setObjectName(QStringLiteral("leftMenuBg"));
  menu->setGeometry(0, 0, 60, 100);
  UIFunctions::toggleMenu(*window, true);
  ASSERT_NE(window->animation, nullptr);
  // The run starts at the menu's present width. At 60 it opens to MENU_WIDTH; at 240, set by hand
  // below without playing the run, it goes back to 60.
  EXPECT_EQ(window->animation->startValue().toInt(), 60);
  EXPECT_EQ(window->animation->endValue().toInt(), Settings::MENU_WIDTH);
  menu->setGeometry(0, 0, 240, 100);
  UIFunctions::toggleMenu(*window, true);
  EXPECT_EQ(window->animation->endValue().toInt(), 60);

  auto* top = new QFrame(ui->styleSheet);
  top->setObjectName(QStringLiteral("topMenu"));
  auto* a = new QPushButton(top);
  a->setObjectName(QStringLiteral("btn_home"));
  auto* b = new QPushButton(top);
  b->setObjectName(QStringLiteral("btn_other"));
  // The button is found by its object name, and only that one gets the mark.
  UIFunctions::selectStandardMenu(*window, "btn_home");
  EXPECT_EQ(a->styleSheet(), QString::fromStdString(Settings::MENU_SELECTED_STYLESHEET));
  EXPECT_EQ(b->styleSheet(), "");
}
