// The on/off switch: what it paints in each state and size, and what a press reports.
#include "ui/widgets/switch_button.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

using pixorant::SwitchButton;

namespace {

// DrawChildren alone leaves out the window background, so whatever the widget does not paint keeps
// the alpha 0 of the fill; the corner checks rest on that. The fill comes first because a new
// QImage holds undefined pixels, and two renders could then not be compared whole.
QImage render(SwitchButton& sw) {
  QImage image(sw.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  sw.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Each channel may differ by up to 6 either way. The alpha of `a` must be exactly 255, so a
// transparent or half-covered edge pixel fails even where its colour is close; the alpha of `b` is
// not looked at.
bool near(QColor a, QColor b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && a.alpha() == 255;
}

// Whether a pixel of `area` is at least `level` in every channel (a light stroke).
bool has_light_pixel(const QImage& image, QRect area, int level) {
  // QRect's bottom() and right() are the last row and column inside it, hence <=: QRect(25, 7, 12,
  // 12) covers x 25 to 36 and y 7 to 18.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() == 255 && c.red() >= level && c.green() >= level && c.blue() >= level) return true;
    }
  return false;
}

// sendEvent delivers before it returns, so a caller can read its spy at once without running an
// event loop. The buttons state is the one after the event, which is why a release carries
// NoButton there although `button` still names the one let go.
void send(QWidget& target, QEvent::Type type, Qt::MouseButton button) {
  const QPointF pos(10, 10);
  QMouseEvent event(type, pos, target.mapToGlobal(pos), button,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
  QApplication::sendEvent(&target, &event);
}

// Red is 82 here. The outline checks ask for more than 92, beyond the 88 that near() still accepts
// as track.
const QColor kOffTrack("#525555");
const QColor kOnTrack("#bd93f9");
const QColor kWhite("#ffffff");

// Records every press that reaches it.
class PressCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    QWidget::mousePressEvent(event);
  }
};

}  // namespace

TEST(SwitchButton, IsAFixedFramelessTranslucentWidget) {
  SwitchButton sw;
  EXPECT_EQ(sw.size(), QSize(50, 25));
  EXPECT_EQ(sw.minimumSize(), QSize(50, 25));
  EXPECT_EQ(sw.maximumSize(), QSize(50, 25));
  EXPECT_TRUE(sw.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(sw.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(sw.focusPolicy(), Qt::NoFocus);
}

TEST(SwitchButton, UnsetAndOffPaintTheOffLook) {
  SwitchButton unset;
  SwitchButton off;
  // Going through on first shows that no part of the on look stays behind.
  off.set_state(true);
  off.set_state(false);
  const QImage image = render(unset);
  EXPECT_EQ(image, render(off));

  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the corners stay transparent";
  EXPECT_TRUE(near(image.pixelColor(44, 12), kOffTrack)) << "track";
  EXPECT_TRUE(near(image.pixelColor(12, 12), kOffTrack)) << "the knob's inside is the track colour";
  // The off knob is 25 - 2 * 3 = 19 px wide, from x 3 to 22, so x 1 and x 44 are bare track and
  // the text box, which starts at x 25, misses the outline.
  const QColor outline = image.pixelColor(3, 12);
  EXPECT_GT(outline.red(), kOffTrack.red() + 10) << "grey outline at the knob's left edge, x 3";
  EXPECT_TRUE(near(image.pixelColor(1, 12), kOffTrack)) << "nothing left of the knob but track";
  // The two levels bracket the text colour: some pixel reaches 128 in every channel, none reaches
  // 192.
  EXPECT_TRUE(has_light_pixel(image, QRect(25, 7, 12, 12), 0x80)) << "the grey \"关\" right of the middle";
  EXPECT_FALSE(has_light_pixel(image, QRect(25, 7, 12, 12), 0xc0)) << "grey, not white";
}

TEST(SwitchButton, OnPaintsTheVioletTrackAndWhiteKnobAtTheRight) {
  SwitchButton sw;
  sw.set_state(true);
  const QImage image = render(sw);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_TRUE(near(image.pixelColor(3, 12), kOnTrack)) << "track";
  EXPECT_TRUE(near(image.pixelColor(24, 12), kOnTrack)) << "between the text and the knob";
  EXPECT_TRUE(near(image.pixelColor(37, 12), kWhite)) << "knob centre: x 28 + 19 / 2";
  EXPECT_TRUE(near(image.pixelColor(29, 12), kWhite)) << "knob's left part";
  EXPECT_TRUE(near(image.pixelColor(37, 1), kOnTrack)) << "3 px of track above the knob";
  // The box ends at x 19 and the knob starts at x 28, so white found here comes from the text.
  EXPECT_TRUE(has_light_pixel(image, QRect(8, 7, 12, 12), 0xf0)) << "the white \"开\" at the left";
}

TEST(SwitchButton, FollowsTheHeightItIsGiven) {
  SwitchButton sw;
  // The knob is the height less 3 px above and below, 20 - 6 = 14. One that kept its 19 px would
  // reach down to y 22 and cover the row 18 checked below.
  sw.setFixedSize(50, 20);
  sw.set_state(true);
  QImage image = render(sw);
  ASSERT_EQ(image.size(), QSize(50, 20));
  // Knob 14 x 14 at x 50 - 3 - 14 = 33, y 3: centre (40, 10).
  EXPECT_TRUE(near(image.pixelColor(40, 10), kWhite));
  EXPECT_TRUE(near(image.pixelColor(40, 1), kOnTrack));
  EXPECT_TRUE(near(image.pixelColor(40, 18), kOnTrack)) << "3 px of track below a 14-px knob";
  EXPECT_TRUE(near(image.pixelColor(31, 10), kOnTrack)) << "left of the knob";

  sw.set_state(false);
  image = render(sw);
  EXPECT_TRUE(near(image.pixelColor(10, 10), kOffTrack)) << "knob centre (3 + 7, 10)";
  EXPECT_GT(image.pixelColor(3, 10).red(), kOffTrack.red() + 10) << "outline";
  EXPECT_GT(image.pixelColor(17, 10).red(), kOffTrack.red() + 10) << "outline at 3 + 14";
  EXPECT_TRUE(near(image.pixelColor(20, 10), kOffTrack));
}

TEST(SwitchButton, EveryPressOfAnyButtonTogglesAndEmitsOnce) {
  SwitchButton sw;
  QSignalSpy spy(&sw, &SwitchButton::state_flag);
  const std::vector<Qt::MouseButton> buttons = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::LeftButton};
  bool expected = true;  // unset counts as off, so the first press turns it on
  for (Qt::MouseButton button : buttons) {
    send(sw, QEvent::MouseButtonPress, button);
    // Fatal on failure, since takeFirst needs an entry. Taking it out empties the spy, so each
    // round counts from zero and the release check can ask for 0.
    ASSERT_EQ(spy.size(), 1) << button;
    EXPECT_EQ(spy.takeFirst().at(0).toBool(), expected) << button;
    send(sw, QEvent::MouseButtonRelease, button);
    EXPECT_EQ(spy.size(), 0) << "a release does nothing";
    expected = !expected;
  }
  EXPECT_EQ(render(sw), [] {
    SwitchButton off;
    off.set_state(false);
    return render(off);
  }()) << "four presses end off";
}

TEST(SwitchButton, DoubleClickEmitsTwiceWithOppositeValues) {
  SwitchButton sw;
  sw.set_state(true);
  QSignalSpy spy(&sw, &SwitchButton::state_flag);
  send(sw, QEvent::MouseButtonPress, Qt::LeftButton);
  send(sw, QEvent::MouseButtonRelease, Qt::LeftButton);
  // Qt reports the second press of a double click as MouseButtonDblClick in place of
  // MouseButtonPress. It has to toggle too: from on, the two give off and then on.
  send(sw, QEvent::MouseButtonDblClick, Qt::LeftButton);
  send(sw, QEvent::MouseButtonRelease, Qt::LeftButton);
  ASSERT_EQ(spy.size(), 2);
  EXPECT_FALSE(spy.at(0).at(0).toBool());
  EXPECT_TRUE(spy.at(1).at(0).toBool());
}

TEST(SwitchButton, SetStateNeverEmits) {
  SwitchButton sw;
  QSignalSpy spy(&sw, &SwitchButton::state_flag);
  sw.set_state(true);
  sw.set_state(true);
  sw.set_state(false);
  EXPECT_EQ(spy.size(), 0);
  send(sw, QEvent::MouseButtonPress, Qt::LeftButton);
  ASSERT_EQ(spy.size(), 1);
  EXPECT_TRUE(spy.at(0).at(0).toBool()) << "the press flips the state set_state left";
}

TEST(SwitchButton, ParentReceivesEveryPress) {
  PressCounter parent;
  // The parent owns the switch and deletes it; the spy is declared later and so goes first.
  auto* sw = new SwitchButton(&parent);
  QSignalSpy spy(sw, &SwitchButton::state_flag);
  // Sent to the switch only. Qt hands a mouse press on to the parent when the child leaves it
  // ignored, so a switch that kept its presses would leave the count at 0.
  send(*sw, QEvent::MouseButtonPress, Qt::LeftButton);
  send(*sw, QEvent::MouseButtonRelease, Qt::LeftButton);
  send(*sw, QEvent::MouseButtonPress, Qt::RightButton);
  EXPECT_EQ(spy.size(), 2);
  EXPECT_EQ(parent.presses, 2);
}
