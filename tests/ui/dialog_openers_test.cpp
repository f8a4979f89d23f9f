// The main window's dialog openers: what each makes, holds and shows, the camera's
// snapshots searched one by one, dialogs that are replaced while shown, and a second
// offer of a new version meeting the dialog of the first.

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "dialog_openers_support.h"
#include "support/test_server.h"
#include "ui/forms/main_form.h"

namespace pixorant {
namespace {

using namespace uitest;
using testsupport::Reply;
using testsupport::Seen;
using testsupport::TestServer;
using namespace std::chrono_literals;

// Drives the main window's dialog openers and checks which dialog is held afterwards, whether it
// is visible, modal and parentless, and when an older one is deleted. Offers of a new version are
// built as JSON and passed to open_update_download, snapshots are watched through the fixture's
// recorded search, and the last test runs a real event loop. Dialogs that may be deleted are
// watched with QPointer, which turns null when the object goes. A test that needs other seams or
// another window calls build() again, which replaces the window and clears the recorded boxes and
// searches.
ordered_json offer(const std::string& version, const std::string& zip_url = "https://dl.example/p/pkg.zip") {
  ordered_json d = ordered_json::object();
  d["latest_version"] = version;
  d["description"] = "修复若干问题";
  d["update_zip_path"] = zip_url;
  d["md5"] = "0123456789abcdef0123456789abcdef";
  return d;
}

// Compares the full text of the QLabels at any depth below the dialog, so a label that merely
// contains the wanted text does not count.
bool shows_text(QWidget& dialog, const QString& text) {
  for (auto* label : dialog.findChildren<QLabel*>())
    if (label->text() == text) return true;
  return false;
}

using OpenersTest = OpenersWindow;

TEST_F(OpenersTest, EachOpenerHoldsAndShowsItsDialogWithoutAParent) {
  // held is a function and not a pointer, because the dialog exists only after open has run.
  struct Case {
    const char* name;
    std::function<void()> open;
    std::function<QDialog*()> held;
    bool modal;
  };
  DialogOpeners& d = openers();
  const Case cases[] = {
      {"settings", [&] { window->functions.open_setting_window(*window); }, [&] { return d.settings_window.get(); }, true},
      {"about", [&] { window->functions.open_about(*window); }, [&] { return d.about_window.get(); }, true},
      {"latest", [&] { open_latest_update(*window); }, [&] { return d.update_window.get(); }, true},
      {"new version", [&] { open_update_download(*window, offer("2.3.0")); },
       [&] { return d.update_download_window.get(); }, true},
      {"camera", [&] { window->functions.open_camera_window(*window); }, [&] { return d.camera_window.get(); }, false},
      {"face", [&] { window->functions.open_face_window(*window); }, [&] { return d.face_detect_window.get(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    QDialog* dialog = c.held();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // Without a parent, Qt does not delete the dialog along with another widget; its life rests
    // with the smart pointer that holds it.
    EXPECT_EQ(dialog->parent(), nullptr);
    EXPECT_EQ(dialog->windowModality(), c.modal ? Qt::ApplicationModal : Qt::NonModal);
    // Hidden before the next case, so that an application modal dialog does not block the ones
    // opened after it.
    dialog->hide();
  }
  EXPECT_TRUE(shows_text(*d.about_window, QStringLiteral("版本号 V2.2.18")));
  EXPECT_TRUE(shows_text(*d.update_window, QStringLiteral("Windows客户端 2.2.18版本")));
  EXPECT_EQ(d.update_download_window->update_data, offer("2.3.0"));
  EXPECT_TRUE(sink->boxes.empty());
}

TEST_F(OpenersTest, TheToolsPageTilesReachTheOpeners) {
  // The presses go to the frames themselves, because the way from tile to opener is what is
  // checked here.
  QTest::mousePress(window->ui->face_frame, Qt::LeftButton);
  QTest::mousePress(window->ui->camera_frame, Qt::LeftButton);
  EXPECT_NE(openers().face_detect_window, nullptr);
  EXPECT_NE(openers().camera_window, nullptr);
}

TEST_F(OpenersTest, EverySnapshotStartsOneSearchOfThatOneFile) {
  window->functions.open_camera_window(*window);
  // This reference is good only until the camera is opened again below; from then on the test asks
  // openers() for the window.
  CameraWindow& camera = *openers().camera_window;
  camera.take_snapshot();  // not open yet: no picture, no search
  EXPECT_TRUE(searches.empty());
  camera.open_camera();
  camera.take_snapshot();
  ASSERT_EQ(searches.size(), 1u);
  camera.take_snapshot();
  ASSERT_EQ(searches.size(), 2u);
  // One file at position 0 in each record means that a later search does not carry the earlier
  // snapshots along.
  for (const auto& s : searches) {
    ASSERT_EQ(s.files.size(), 1);
    EXPECT_EQ(s.position, 0);
    EXPECT_TRUE(s.files[0].endsWith(".jpg"));
  }
  // Two snapshots in quick succession must not share a file name, or the second would overwrite
  // the picture of the first search.
  EXPECT_NE(searches[0].files, searches[1].files);
  // A dialog opened again searches once per snapshot too: the old one's link went with it.
  camera.hide();
  window->functions.open_camera_window(*window);
  openers().camera_window->open_camera();
  openers().camera_window->take_snapshot();
  // Two searches from the first dialog plus one from the second; a doubled link would make it 4.
  EXPECT_EQ(searches.size(), 3u);
}

TEST_F(OpenersTest, SnapshotsGoOnceTheSearchNoLongerHoldsThem) {
  window->functions.open_camera_window(*window);
  CameraWindow& camera = *openers().camera_window;
  camera.open_camera();
  camera.take_snapshot();
  camera.take_snapshot();
  ASSERT_EQ(searches.size(), 2u);
  const QString first = searches[0].files[0], second = searches[1].files[0];
  // The second search put its own file into all_files, so nothing holds the first file any longer
  // and it is deleted, while the second is the current one and stays.
  EXPECT_FALSE(QFileInfo::exists(first));
  EXPECT_TRUE(QFileInfo::exists(second));
  // A snapshot whose search did not take it (a check refused it) is not kept.
  search_takes_files = false;
  camera.take_snapshot();
  EXPECT_FALSE(QFileInfo::exists(searches[2].files[0]));
  EXPECT_TRUE(QFileInfo::exists(second));
  // Destroying the window ends the last hold on a snapshot, so the second file goes as well.
  window.reset();
  EXPECT_FALSE(QFileInfo::exists(second));
}

TEST_F(OpenersTest, AShownCameraOrFaceDialogStaysUntilClosedWhenReplaced) {
  struct Case {
    const char* name;
    std::function<void()> open;
    std::function<QDialog*()> held;
  };
  const Case cases[] = {
      {"face", [&] { window->functions.open_face_window(*window); },
       [&] { return openers().face_detect_window.get(); }},
      {"camera", [&] { window->functions.open_camera_window(*window); },
       [&] { return openers().camera_window.get(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    // Read before the second open, as the holder points to the new dialog from then on.
    QPointer<QDialog> first = c.held();
    c.open();
    QPointer<QDialog> second = c.held();
    ASSERT_TRUE(first);
    // The first dialog is known to be alive here, so different addresses prove two objects. After
    // a deletion an address could be used again.
    EXPECT_NE(first.data(), second.data());
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    first->close();
    // Awaited and not checked at once, since a deletion that is put off needs the event loop to
    // run after the close.
    EXPECT_TRUE(wait_until([&] { return first.isNull(); }, 2s));
    EXPECT_TRUE(second);
    // One that was closed before goes at once when it is replaced.
    second->close();
    c.open();
    EXPECT_TRUE(second.isNull());
    c.held()->close();
  }
}

TEST_F(OpenersTest, ASecondOfferRaisesTheShownDialog) {
  open_update_download(*window, offer("2.3.0"));
  QPointer<UpdateDownloadWindow> first = openers().update_download_window.get();
  open_update_download(*window, offer("2.4.0"));
  EXPECT_EQ(openers().update_download_window.get(), first.data());
  // The shown dialog keeps the data of 2.3.0; the 2.4.0 offer changes nothing in it.
  EXPECT_EQ(first->update_data, offer("2.3.0"));
  EXPECT_TRUE(first->isVisible());
  // Closed before it fetched anything: the next offer has a dialog of its own.
  first->close();
  open_update_download(*window, offer("2.4.0"));
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(openers().update_download_window->update_data, offer("2.4.0"));
}

TEST_F(OpenersTest, AnOfferDuringAHiddenDownloadShowsThatDownloadAgain) {
  TestServer server(
      [](const Seen&) {
        // Sends 4000 of 100000 announced bytes and then holds back the rest, so the download stays
        // in progress while the test hides its dialog and makes the second offer.
        Reply r{200, "OK", std::string(4000, 'x')};
        r.content_length = 100000;
        r.stall_after_body = true;
        return r;
      },
      true);
  OpenerSeams seams;
  // The seam holds server by reference, so the window built with it must be gone before server
  // leaves scope.
  seams.update = [this, &server] {
    UpdateServices s;
    s.warn = update_warnings.sink();
    s.launcher = std::make_shared<RecordingLauncher>();
    s.install_folder = QString::fromStdString(install.str());
    s.download.ca_file = server.ca_file();
    s.download.stall = 5000ms;
    return s;
  };
  build(std::move(seams));
  open_update_download(*window, offer("2.3.0", server.url("/pkg.zip")));
  QPointer<UpdateDownloadWindow> first = openers().update_download_window.get();
  first->download_update_package();
  // Waits until the request has arrived, so that the hide comes in the middle of a transfer and
  // not before it.
  ASSERT_TRUE(wait_until([&] { return server.requests() == 1; }, 5s));
  EXPECT_EQ(first->stage(), UpdateDownloadWindow::Stage::Downloading);
  first->hide();
  open_update_download(*window, offer("2.4.0", server.url("/other.zip")));
  ASSERT_TRUE(first);
  EXPECT_EQ(openers().update_download_window.get(), first.data());
  EXPECT_TRUE(first->isVisible());
  // Still one request: the second offer neither starts the download again nor fetches /other.zip.
  EXPECT_EQ(server.requests(), 1u);
  window.reset();  // the download is cancelled with its dialog
  EXPECT_TRUE(first.isNull());
}

TEST_F(OpenersTest, ANewVersionDialogThatCannotBeBuiltWarnsAndKeepsTheOldOne) {
  open_update_download(*window, offer("2.3.0"));
  QPointer<UpdateDownloadWindow> first = openers().update_download_window.get();
  first->close();
  ordered_json no_notes = offer("2.4.0");
  no_notes.erase("description");
  open_update_download(*window, no_notes);
  // A failure must leave the holder as it was. If it were emptied before the new dialog is built,
  // the closed 2.3.0 dialog would be lost with nothing in its place.
  EXPECT_EQ(openers().update_download_window.get(), first.data());
  ASSERT_EQ(sink->boxes.size(), 1u);
  EXPECT_EQ(sink->boxes[0].title, QStringLiteral("警告"));
  EXPECT_EQ(sink->boxes[0].text, QStringLiteral("版本信息缺少 description"));
}

// Closing the main window ends the program, whichever tool window is open beside it:
// the event loop returns, as it does when none is open, and takes the tool along.
TEST_F(OpenersTest, ClosingTheMainWindowEndsTheProgramWithAToolWindowOpen) {
  struct Case {
    const char* name;
    std::function<QDialog*()> open;  // opens the tool window; none for none
  };
  const Case cases[] = {
      {"no tool window", [] { return nullptr; }},
      {"the face tool",
       [&]() -> QDialog* {
         window->functions.open_face_window(*window);
         return openers().face_detect_window.get();
       }},
      {"the camera, previewing",
       [&]() -> QDialog* {
         window->functions.open_camera_window(*window);
         openers().camera_window->open_camera();
         return openers().camera_window.get();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a window of its own, as the one before was closed and destroyed.
    build(OpenerSeams{});
    ASSERT_TRUE(window->isVisible());
    QPointer<QDialog> tool = c.open();
    // The first case opens nothing, so tool is null there and the checks on it are skipped.
    if (tool) ASSERT_TRUE(tool->isVisible());
    // The user closes the main window once the loop runs; a loop still running 5 s
    // later is the program left running.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    bool still_running = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
      still_running = true;
      // Makes exec() return 7 and not 0, so a program that goes on fails the checks below and does
      // not block the test run.
      QCoreApplication::exit(7);
    });
    limit.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(still_running) << "the program went on with its main window closed";
    EXPECT_FALSE(window->isVisible());
    // A tool that was deleted by the close passes too: the QPointer is then null and the check is
    // skipped.
    if (tool) EXPECT_FALSE(tool->isVisible());
    // Closed, not only left behind: the preview stopped.
    if (openers().camera_window) EXPECT_FALSE(openers().camera_window->camera_running());
    window.reset();
  }
}

}  // namespace
}  // namespace pixorant
