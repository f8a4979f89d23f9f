// Shows the start page and the results page of two main windows on one 1920 x 1080
// screen: a range picked on the results toolbar shows on the start page's range
// button, and the toolbar's date menu is open. Saves a screenshot of the whole screen,
// to look at them under a real X server:
//
//   xvfb-run -s "-screen 0 1920x1080x24" build/tests/ui_search_filters_showcase shot.png
//
// It works in a temporary folder of its own (settings file, data home, key file).
#include <QApplication>
#include <QMainWindow>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QCursor>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "pixorant_resources.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "ui/forms/dark_theme.h"
#include "ui/forms/main_form.h"
#include "ui/widgets/add_date_button.h"
#include "ui/widgets/category_button_main.h"
#include "ui/widgets/category_button_sub.h"
#include "ui/widgets/date_select_frame.h"
#include "ui/widgets/range_chooser_window.h"

namespace {

struct FormWindow {
  QMainWindow window;
  Ui_MainWindow ui;
  FormWindow() { ui.setupUi(&window); }
};

struct FormRangeWindow : pixorant::RangeChooserWindow {
  FormWindow form;
  QToolButton* category_range_button() const override { return form.ui.category_range; }
  QWidget* range_menu_parent() const override { return const_cast<QMainWindow*>(&form.window); }
};

void place(FormWindow& form, QWidget* page, QRect where) {
  form.ui.styleSheet->setStyleSheet(QString::fromUtf8(pixorant::DARK_CSS));
  form.window.setWindowFlags(Qt::FramelessWindowHint);
  form.ui.stackedWidget->setCurrentWidget(page);
  form.window.resize(where.size());
  form.window.move(where.topLeft());
  form.window.show();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  pixorant::init_resources();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("search_filters.png");
  const QString out_path = QDir::current().absoluteFilePath(out);

  QTemporaryDir work;
  QDir::setCurrent(work.path());
  setenv("XDG_DATA_HOME", qPrintable(work.filePath("xdg")), 1);
  pixorant::Settings::set_key_file((work.path() + "/keys.ini").toStdString());
  pixorant::SettingsManager::instance(work.filePath("Setting.ini"));
  auto& store = pixorant::SettingSubjectFactory::create_setting_subject();
  store.set_value("folder_list", QStringList{"全部文件夹", "/home/user/图片/猫咪", "/home/user/图片/旅行.2023"});

  FormRangeWindow start_page;
  pixorant::CategoryButtonMain chooser(start_page);
  place(start_page.form, start_page.form.ui.search, QRect(0, 0, 1000, 560));

  FormWindow results;
  auto* bar = new pixorant::DateSelectFrame(results.ui.datetime_show_frame, true);
  place(results, results.ui.show, QRect(695, 298, 1225, 782));
  bar->category_button_sub->range_menu()->actions().at(1)->trigger();

  // "used": the range button's menu opened with the pointer on the button, an entry
  // chosen away from it and the pointer left there, as after one use.
  const bool used = argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("used");
  QTimer::singleShot(300, [&] {
    if (used) {
      pixorant::CategoryButtonSub* range = bar->category_button_sub;
      QCursor::setPos(range->mapToGlobal(range->rect().center()));
      QTimer::singleShot(200, [range] {
        QMenu* menu = range->range_menu();
        QTimer::singleShot(300, [menu] {
          QCursor::setPos(menu->mapToGlobal(menu->actionGeometry(menu->actions().at(2)).center()));
          QTimer::singleShot(200, [menu] { menu->actions().at(2)->trigger(); menu->hide(); });
        });
        range->showMenu();
      });
      return;
    }
    pixorant::AddDateButton* date = bar->add_date_button;
    date->date_menu()->popup(date->mapToGlobal(QPoint(0, date->height())));
  });
  QTimer::singleShot(used ? 2500 : 900, [&] {
    const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(out_path);
    std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(out_path));
    app.exit(saved ? 0 : 1);
  });
  return app.exec();
}
