// The subject choosers of the start and results pages on the main form's buttons and
// switches, with a fake subject pop-up that acts as the real one does.
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ui/search_filters_support.h"
#include "ui/widgets/main_body_select_button_main.h"
#include "ui/widgets/switch_button.h"

namespace pixorant::uitest {
namespace {

// A click on a category: the label into the store, then main_body_label.
class FakePopup : public MainBodySelectPopup {
 public:
  void click(const QString& label) {
    // Stored before the signal goes out, so a slot that reads main_body_select_value during the
    // emit already finds the new label.
    SettingSubjectFactory::create_setting_subject().set_value("main_body_select_value", label);
    emit main_body_label(label);
  }
};

class SubjectChooserTest : public FilterTest {
 protected:
  // The choosers go before the base fixture is torn down. The case loop also calls this by hand,
  // before any chooser exists, and resetting an empty pointer does nothing.
  void TearDown() override {
    main_page.reset();
    results_page.reset();
    FilterTest::TearDown();
  }
  // Each pop-up made is recorded in creation order. The lambda captures the fixture, so it must
  // not be called after the fixture is gone.
  MainBodySelectPopupFactory factory() {
    return [this] {
      auto* popup = new FakePopup;
      popups.push_back(popup);
      return popup;
    };
  }
  // Both choosers share one form and one store but have their own button and switch, so a test can
  // act on one page and watch the other follow.
  void make_both() {
    store();
    main_page = std::make_unique<MainBodySelectButtonMain>(&form.window, form.ui.main_body_button_main,
                                                           form.ui.switch_widget_main, factory());
    results_page = std::make_unique<MainBodySelectButtonMain>(&form.window, form.ui.main_body_button_sub,
                                                              form.ui.switch_widget_sub, factory());
  }
  // Presses a switch and answers the state it reported.
  static bool press(SwitchButton* sw) {
    // A spy records only what is emitted after its construction, so it comes before the click.
    // With no signal the count check fails and false is returned, without indexing an empty list.
    QSignalSpy spy(sw, &SwitchButton::state_flag);
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 1);
    return spy.isEmpty() ? false : spy.at(0).at(0).toBool();
  }

  // Declared before the choosers, so it is destroyed after them; they are built on its window,
  // buttons and switches.
  FormWindow form;
  // QPointer turns null when its pop-up is deleted, while the entry keeps its index, so popups[0]
  // stays the first one made.
  std::vector<QPointer<FakePopup>> popups;
  std::unique_ptr<MainBodySelectButtonMain> main_page, results_page;
};

struct SubjectCase {
  const char* name;
  std::optional<bool> stored_switch;  // nullopt: not in Setting.ini
  QString category;
  QString text;
  bool enabled;
};

// An off switch wins over a stored category: with 鞋靴 stored, on gives 主体：鞋靴 and off gives 已关闭主体识别
// on a disabled button.
TEST_F(SubjectChooserTest, ButtonFollowsTheStoredSwitchAndCategory) {
  const std::vector<SubjectCase> cases = {
      {"on, nothing stored", std::nullopt, "", "请选择主体识别类别", true},
      {"on, no category", true, "", "请选择主体识别类别", true},
      {"on, a category", true, "鞋靴", "主体：鞋靴", true},
      {"on, all subjects", std::nullopt, "所有主体(行业)", "主体：所有主体", true},
      {"off (read back as text)", false, "鞋靴", "已关闭主体识别", false},
      {"off, no category", false, "", "已关闭主体识别", false},
  };
  for (const SubjectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeats the fixture's cycle for each row, since gtest runs it only once per test. The form
    // is a plain member and carries over.
    TearDown();
    SetUp();
    std::vector<std::pair<QString, QVariant>> entries;
    if (c.stored_switch) entries.push_back({"switch_state_no", *c.stored_switch});
    // An empty category leaves the key out instead of storing an empty string; a row with neither
    // key writes no file.
    if (!c.category.isEmpty()) entries.push_back({"main_body_select_value", c.category});
    if (!entries.empty()) write_ini_elsewhere(entries);
    make_both();
    for (QToolButton* button : {form.ui.main_body_button_main, form.ui.main_body_button_sub}) {
      EXPECT_EQ(button->text(), c.text);
      EXPECT_EQ(button->isEnabled(), c.enabled);
    }
    // The switch shows the stored state: a press reports the other one.
    EXPECT_EQ(press(form.ui.switch_widget_sub), !c.stored_switch.value_or(true));
  }
}

TEST_F(SubjectChooserTest, TogglingOnePageMovesTheOther) {
  write_ini_elsewhere({{"main_body_select_value", QString("鞋靴")}});
  make_both();
  QSignalSpy main_spy(main_page.get(), &MainBodySelectButtonMain::start_search);
  QSignalSpy results_spy(results_page.get(), &MainBodySelectButtonMain::start_search);

  EXPECT_FALSE(press(form.ui.switch_widget_main));
  for (QToolButton* button : {form.ui.main_body_button_main, form.ui.main_body_button_sub}) {
    EXPECT_EQ(button->text(), QString("已关闭主体识别"));
    EXPECT_FALSE(button->isEnabled());
  }
  EXPECT_FALSE(setting_switch(file_value("switch_state_no")));
  EXPECT_EQ(store().get_value("switch_state_no"), QVariant(false));
  // Only the chooser whose switch was pressed asks for a search; the other page follows silently,
  // so one toggle does not search twice.
  ASSERT_EQ(main_spy.count(), 1);
  EXPECT_EQ(main_spy.at(0).at(0).toInt(), 1);
  EXPECT_EQ(results_spy.count(), 0);

  // The results page's switch moved to off: pressing it turns both back on.
  EXPECT_TRUE(press(form.ui.switch_widget_sub));
  for (QToolButton* button : {form.ui.main_body_button_main, form.ui.main_body_button_sub}) {
    EXPECT_EQ(button->text(), QString("主体：鞋靴"));
    EXPECT_TRUE(button->isEnabled());
  }
  EXPECT_TRUE(setting_switch(file_value("switch_state_no")));
  EXPECT_EQ(results_spy.count(), 1);
  EXPECT_EQ(main_spy.count(), 1);
  EXPECT_FALSE(press(form.ui.switch_widget_main));  // and the start page's shows on
}

TEST_F(SubjectChooserTest, ACategoryFromThePopupReachesBothPagesThenAsksForASearch) {
  make_both();
  form.show_at(QSize(1225, 782), form.ui.tabWidget_15Page1);
  QSignalSpy results_spy(results_page.get(), &MainBodySelectButtonMain::start_search);
  QStringList seen_at_signal;
  // Samples the store and both buttons inside the emit, so an update arriving only after the
  // signal would show up as a mismatch.
  QObject::connect(results_page.get(), &MainBodySelectButtonMain::start_search, [&] {
    seen_at_signal = {store().get_value("main_body_select_value").toString(), form.ui.main_body_button_main->text(),
                      form.ui.main_body_button_sub->text()};
  });

  results_page->show_main_body_select_window();
  ASSERT_EQ(popups.size(), 1u);
  FakePopup* popup = popups[0];
  EXPECT_TRUE(popup->isVisible());  // shown without waiting for it
  QToolButton* button = form.ui.main_body_button_sub;
  EXPECT_EQ(popup->pos(), button->mapToGlobal(button->rect().bottomLeft()));

  popup->click("鞋靴");
  // After a pick the text ends in two blanks, unlike the text set at construction.
  EXPECT_EQ(seen_at_signal, (QStringList{"鞋靴", "主体：鞋靴  ", "主体：鞋靴  "}));
  EXPECT_EQ(results_spy.count(), 1);
  EXPECT_EQ(file_value("main_body_select_value"), QVariant(QString("鞋靴")));

  popup->click("所有主体(行业)");
  // The button drops the (行业) suffix, while the store keeps the full label.
  EXPECT_EQ(form.ui.main_body_button_main->text(), QString("主体：所有主体  "));
  EXPECT_EQ(form.ui.main_body_button_sub->text(), QString("主体：所有主体  "));
  EXPECT_EQ(store().get_value("main_body_select_value"), QVariant(QString("所有主体(行业)")));

  // The category already chosen: nothing changes, the search still runs again.
  Recorder watch;
  // Registered after the second click, so the recorder can only see what the repeated pick causes.
  store().register_observer("main_body_select_value", &watch);
  popup->click("所有主体(行业)");
  EXPECT_TRUE(watch.seen.empty());
  // One search per click: 鞋靴, 所有主体(行业), and the same again.
  EXPECT_EQ(results_spy.count(), 3);

  popup->close();
  run_deferred_deletes();
  EXPECT_TRUE(popups[0].isNull());  // deleted once closed
}

TEST_F(SubjectChooserTest, PopupsComeAndGoSafely) {
  make_both();
  main_page->show_main_body_select_window();
  main_page->show_main_body_select_window();  // the first one closes
  ASSERT_EQ(popups.size(), 2u);
  run_deferred_deletes();
  EXPECT_TRUE(popups[0].isNull());
  ASSERT_FALSE(popups[1].isNull());
  main_page.reset();  // an open pop-up goes with its chooser
  run_deferred_deletes();
  EXPECT_TRUE(popups[1].isNull());

  // No pop-up registered and none given: nothing opens.
  MainBodySelectButtonMain plain(&form.window, form.ui.main_body_button_main, form.ui.switch_widget_main);
  // This chooser was built without a factory. It gives no pop-up now but one after the shared
  // factory is set, so that factory is looked up at opening, not at construction.
  plain.show_main_body_select_window();
  EXPECT_EQ(plain.popup(), nullptr);
  set_main_body_select_popup_factory(factory());
  plain.show_main_body_select_window();
  EXPECT_NE(plain.popup(), nullptr);
  // The shared factory outlives the test and its lambda points at this fixture, so it is emptied
  // here.
  set_main_body_select_popup_factory({});
}

}  // namespace
}  // namespace pixorant::uitest
