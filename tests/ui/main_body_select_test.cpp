/*
 * Checks a popup of subject categories shown as radio buttons: which one is checked when it opens
 * on a stored value, what a click emits and stores, and how a mouse press outside closes it. The
 * popup takes its state from the ini file, so a test calls open_store before it constructs one.
 * Results are then read back from the popup, its signal and the settings.
 */
#include "ui/dialogs/window_main_body_select.h"

#include <QMouseEvent>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "settings/setting_subject.h"
#include "settings/settings_test_util.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;

// Counts the presses that reach it.
class PressCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class SubjectPopupTest : public test::StoreTest {
 protected:
  void open_store(const std::string& stored) {
    // The reset comes first and manager() last, so the value is loaded from the file just written;
    // the first test reopens the store for each of its cases. Appending keeps what
    // write_folders_ini wrote, and the temporary stream closes the file at the end of its
    // statement, before manager() runs.
    SettingsManager::reset_for_testing();
    write_folders_ini();
    std::ofstream(ini_path(), std::ios::app) << "main_body_select_value=" << stored << "\n";
    manager();
  }
  // Gives a list rather than one text, so that nothing checked and two buttons checked at once
  // both differ from a single expected choice.
  QStringList checked(const WindowMainBodySelect& popup) const {
    QStringList out;
    for (auto* b : popup.groupBox->findChildren<QRadioButton*>())
      if (b->isChecked()) out << b->text();
    return out;
  }
};

TEST_F(SubjectPopupTest, TheStoredChoiceIsCheckedAndOpeningWritesNothing) {
  struct Case {
    const char* stored;
    QStringList checked;
  };
  // The match is by exact text: full-width brackets make another string, so that case leaves
  // nothing checked, just like an unknown or empty value.
  const Case cases[] = {{"所有主体(行业)", {"所有主体(行业)"}}, {"所有主体（行业）", {}}, {"纽扣", {}}, {"", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    open_store(c.stored);
    const std::string before = test::read_file(ini_path());
    WindowMainBodySelect popup(ini());
    QSignalSpy labels(&popup, &WindowMainBodySelect::main_body_label);
    EXPECT_EQ(checked(popup), c.checked);
    EXPECT_EQ(labels.count(), 0);
    EXPECT_EQ(test::read_file(ini_path()), before);
    EXPECT_EQ(popup.size(), QSize(308, 274));
    // The mask drops the hint bits, so hints such as a missing frame do not affect the comparison.
    EXPECT_EQ(popup.windowFlags() & Qt::WindowType_Mask, Qt::Popup);
  }
}

TEST_F(SubjectPopupTest, EveryClickAnnouncesAndOneValueIsStored) {
  open_store("");
  WindowMainBodySelect popup(ini());
  QSignalSpy labels(&popup, &WindowMainBodySelect::main_body_label);
  auto* face = popup.findChild<QRadioButton*>("radioButton_other");
  auto* bag = popup.findChild<QRadioButton*>("radioButton_bag");
  face->click();
  face->click();  // the same again: announced again
  bag->click();
  // The second click on a checked radio changes no state, so a count of 3 needs a signal per click
  // and not per toggle. The assertion stops the test before at(0) to at(2) could index past the
  // end.
  ASSERT_EQ(labels.count(), 3);
  EXPECT_EQ(labels.at(0).at(0).toString(), "人脸");
  EXPECT_EQ(labels.at(1).at(0).toString(), "人脸");
  EXPECT_EQ(labels.at(2).at(0).toString(), "箱包");
  EXPECT_EQ(popup.cid, QString("3"));
  EXPECT_EQ(SettingSubjectFactory::create_setting_subject().get_value("main_body_select_value").toString(), "箱包");
  EXPECT_EQ(QSettings(ini(), QSettings::IniFormat).value("main_body_select_value").toString(), "箱包");
}

TEST_F(SubjectPopupTest, APressOutsideClosesAndIsSwallowedOneInsideIsNot) {
  open_store("");
  PressCounter below;
  below.setGeometry(0, 0, 800, 600);
  below.show();
  WindowMainBodySelect popup(ini(), &below);
  const QRect g(100, 100, 308, 274);
  for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
    // The two columns either side of the right edge: 407 (100 + 308 - 1) is the last one inside,
    // 408 the first one outside.
    for (int x : {g.x() + g.width() - 1, g.x() + g.width()}) {
      SCOPED_TRACE(std::to_string(int(button)) + " at " + std::to_string(x));
      popup.move(g.topLeft());
      popup.show();
      ASSERT_EQ(popup.geometry(), g);
      const bool inside = x < g.x() + g.width();
      const QPoint global(x, g.y() + 10);
      // The press goes to the widget below even where its global point lies over the popup, so the
      // popup can tell inside from outside only by that point. A count of 1 below means the press
      // was let through.
      QMouseEvent press(QEvent::MouseButtonPress, below.mapFromGlobal(global), global, button, button, Qt::NoModifier);
      below.presses = 0;
      QApplication::sendEvent(&below, &press);
      EXPECT_EQ(popup.isVisible(), inside);
      EXPECT_EQ(below.presses, inside ? 1 : 0);
      // An inside press leaves the popup open, so it is hidden here to let each round begin with a
      // fresh show.
      popup.hide();
    }
  }
  // Closed, the popup takes no press any more.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // The point (5, 5) lies outside the popup's last rectangle, which began at (100, 100); an open
  // popup would have swallowed this press.
  below.presses = 0;
  QApplication::sendEvent(&below, &press);
  EXPECT_EQ(below.presses, 1);
}

}  // namespace
}  // namespace pixorant
