#pragma once
// What the search filter tests share: a settings store on a Setting.ini of the test's
// own, an observer that records what the store announces, the main form behind the
// range chooser's window interface, and the fixed clock of the date filters.

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QSettings>
#include <QString>
#include <QToolButton>
#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

#include "core/local_clock.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "settings/settings_test_util.h"
#include "ui/widgets/range_chooser_window.h"
#include "ui/main_form_support.h"

namespace pixorant::uitest {

using test::Recorder;

// The main window form seen through the range chooser's window interface.
struct FormRangeWindow : RangeChooserWindow {
  FormWindow form;
  QToolButton* category_range_button() const override { return form.ui.category_range; }
  QWidget* range_menu_parent() const override { return const_cast<QMainWindow*>(&form.window); }
};

// Runs the deletions that objects asked for with deleteLater.
inline void run_deferred_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class FilterTest : public test::StoreTest {
 protected:
  void TearDown() override {
    set_local_clock_for_testing({});
    run_deferred_deletes();
    test::StoreTest::TearDown();
  }
  SettingSubject& store() {
    manager();
    return SettingSubjectFactory::create_setting_subject();
  }
  // The key as Setting.ini holds it now (invalid when the file has no such key).
  QVariant file_value(const QString& key) const {
    QSettings file(ini(), QSettings::IniFormat);
    return file.value(key);
  }
  void fix_clock(const QDateTime& now) {
    set_local_clock_for_testing([now] { return now; });
  }
};

}  // namespace pixorant::uitest

// Texts in failure messages as text, not as arrays of code units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
