/*
 * Drives the updater's window with a real update thread working on a temporary installation, while
 * closing and starting programs is replaced by stubs. Each test writes a package, builds the
 * window with a thread made by the fixture, and runs the Qt event loop until the window ends it
 * with an exit code. The texts, the bar and the recorded starts are then compared.
 */
#include "updater/updater_window.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>

#include "updater/updater_support.h"

using namespace pixorant::updater;
using namespace pixorant::testsupport;

namespace {

class UpdaterWindow : public ::testing::Test {
 protected:
  // QApplication keeps references to argc and argv, so both are static and outlive this call.
  // There can be only one application object per process, so an existing one is reused.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "updater_window_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }

  InstallFixture f;
  QStringList started;

  // The start stub writes into this fixture's started list through the captured this, so the
  // thread must not outlive the fixture. Both stubs report success, leaving the package as the
  // thing that decides the outcome.
  std::unique_ptr<UpdateThread> thread(Pacing pacing = {0, 0}) {
    ProgramControl control;
    control.close = [](const QString&, QString*) { return true; };
    control.start = [this](const QString& program, const QString&) {
      started << program;
      return true;
    };
    return std::make_unique<UpdateThread>(QStringLiteral("update_zip_folder/pkg.zip"), QStringLiteral("Lumivane"),
                                          QString::fromStdString(f.root.string()), pacing, control);
  }

  // Runs the event loop until the window ends it; gives the exit code.
  static int run_until_finished() {
    // Ends a hanging test after 20 seconds with -1, a code that differs from the 0 and 1 the tests
    // expect.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(20000);
    return QCoreApplication::exec();
  }
};

}  // namespace

TEST_F(UpdaterWindow, ShowsTitleStatusAndBarAndSaysDoneAfterASuccess) {
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "new", S_IFREG | 0755}, {"deleted_files.txt", ""}}));
  const QString title = QString::fromUtf8("Pixorant 安装中...");
  MainWindow window(title, thread());
  EXPECT_EQ(window.windowTitle(), title);
  EXPECT_EQ(window.info_bar->text(), QString::fromUtf8("正在安装，请稍候..."));
  EXPECT_EQ(window.progress_bar->minimum(), 0);
  EXPECT_EQ(window.progress_bar->maximum(), 100);
  EXPECT_TRUE(window.isVisible());
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(run_until_finished(), 0);
  EXPECT_EQ(window.info_bar->text(), QString::fromUtf8("更新完成..."));
  EXPECT_EQ(window.progress_bar->value(), 100);
  EXPECT_EQ(started.size(), 1);
}

TEST_F(UpdaterWindow, AFailureStaysOnTheStatusLineAndEndsWithCodeOne) {
  write_file(f.package(), "not a zip");
  MainWindow window(QStringLiteral("t"), thread());
  EXPECT_EQ(run_until_finished(), 1);
  EXPECT_TRUE(window.info_bar->text().contains(QStringLiteral("pkg.zip"))) << window.info_bar->text().toStdString();
  EXPECT_NE(window.info_bar->text(), QString::fromUtf8("更新完成..."));
}

TEST_F(UpdaterWindow, IgnoresCloseWhileTheThreadWorksAndFollowsProgress) {
  ASSERT_TRUE(write_zip(f.package(), {{"x.txt", "x"}, {"deleted_files.txt", ""}}));
  MainWindow window(QStringLiteral("t"), thread({20, 0}));
  // A QCloseEvent starts out accepted, so finding it not accepted shows that the window refused
  // it.
  QCloseEvent close;
  QCoreApplication::sendEvent(&window, &close);
  EXPECT_FALSE(close.isAccepted());
  // The event loop has not run yet, so nothing delivered through it can replace the 37 before it
  // is checked.
  window.update_progress_bar(37);
  EXPECT_EQ(window.progress_bar->value(), 37);
  window.print_error(QStringLiteral("disk full"));
  EXPECT_EQ(window.info_bar->text(), QStringLiteral("disk full"));
  EXPECT_EQ(run_until_finished(), 0);
}
