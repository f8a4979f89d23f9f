/*
 * Drives the update download window, the update window and the about window through clicks, direct
 * calls and mouse events, and checks stages, warnings, files and program starts. A test builds a
 * version record, hands it to an Install that supplies a temporary installation folder and
 * recording services, and gets a dialog back. Download tests click the offer's button and run the
 * event loop until the stage settles; prompt tests skip the transfer and call prompt_for_update
 * directly. The warning sink holds a pointer into the Install's recorder, so the Install has to be
 * declared before the dialog and outlive it.
 */
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <fstream>

#include "core/updater_command.h"
#include "support/package_files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "ui/dialogs/about_window.h"
#include "ui/dialogs/update_download_window.h"
#include "ui/dialogs/update_window.h"
#include "update_dialogs_support.h"

using namespace pixorant;
using namespace pixorant::uitest;
using namespace std::chrono_literals;
using pixorant::testsupport::md5_hex;
using pixorant::testsupport::names_in;
using pixorant::testsupport::read_all;
using pixorant::testsupport::Reply;
using pixorant::testsupport::Seen;
using pixorant::testsupport::TempDir;
using pixorant::testsupport::TestServer;
namespace fs = std::filesystem;
using Stage = UpdateDownloadWindow::Stage;

namespace {

// 200 KB whose byte pattern does not repeat every 256 bytes: byte 0 is 0, while byte 256 is (1792
// + 1) & 0xff = 1. A block that is lost, doubled or written at the wrong offset therefore changes
// the MD5.
const std::string kPackage = [] {
  std::string s(200 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}();

// The four fields the download window reads. Tests that never download pass an empty md5, and
// creation still succeeds, because the digest is only judged once the download is asked for.
ordered_json record(const std::string& url, const std::string& md5) {
  ordered_json d = ordered_json::object();
  d["latest_version"] = "2.3.0";
  d["description"] = "修复了一些问题";
  d["update_zip_path"] = url;
  d["md5"] = md5;
  return d;
}

// One dialog in a temporary installation folder, its warnings and starts recorded.
struct Install {
  // The sink made from this recorder keeps its address, so an Install must stay where it was built
  // for as long as a dialog made from it lives.
  TempDir install{"update-dialog"};
  Recorder recorder;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();

  // Short limits keep the failure cases quick: a transfer that goes silent is given up after 600
  // ms, so three stalled attempts take about 1.8 s. Without a server the CA file keeps its
  // default, which suits tests that make no request.
  UpdateServices services(const TestServer* server) {
    UpdateServices s;
    s.warn = recorder.sink();
    s.launcher = launcher;
    s.install_folder = QString::fromStdString(install.str());
    if (server) s.download.ca_file = server->ca_file();
    s.download.connect = 2000ms;
    s.download.stall = 600ms;
    return s;
  }
  // A failed creation is recorded with its error text but does not stop the test, and the caller
  // then gets a null pointer.
  std::unique_ptr<UpdateDownloadWindow> make(const ordered_json& data, const TestServer* server) {
    auto made = UpdateDownloadWindow::create(data, services(server));
    EXPECT_TRUE(made.dialog) << made.error.toStdString();
    return std::move(made.dialog);
  }
  // Creating a dialog makes this folder, so a test that places a package here has to do so after
  // make().
  fs::path folder() const { return install.path() / "update_zip_folder"; }
};

// Offer does not count as settled: a record refused at the click stays at that stage, and waiting
// on this would then run to the time limit.
bool settled(const UpdateDownloadWindow& d) { return d.stage() == Stage::Prompt || d.stage() == Stage::Failed; }

// Reads the button row from left to right as plain strings, a button by its text, so that one
// comparison checks kind, order and number of entries. Spacers are tested first because their item
// has no widget; an unexpected widget shows as "?" and fails the comparison.
std::vector<std::string> bar_entries(UpdateDownloadWindow& d) {
  std::vector<std::string> out;
  for (int i = 0; i < d.horizontalLayout_5->count(); ++i) {
    QLayoutItem* item = d.horizontalLayout_5->itemAt(i);
    if (item->spacerItem()) out.push_back("spacer");
    else if (auto* b = qobject_cast<QPushButton*>(item->widget())) out.push_back(b->text().toStdString());
    else if (qobject_cast<QProgressBar*>(item->widget())) out.push_back("bar");
    else out.push_back("?");
  }
  return out;
}

// The row as prompt_for_update has to leave it, whatever stood there before: two buttons with a
// spacer before, between and after them.
const std::vector<std::string> kPrompt{"spacer", "下次自动安装", "spacer", "立即安装", "spacer"};

}  // namespace

// ---- the flow from "立即升级" to its end ----

TEST(UpdateDownloadFlow, EndsAsTheServerAndTheStoredFileDecide) {
  // Each case clicks the offer once and states the requests, the final stage, the warning and the
  // stored file that must result. A failing transfer or a wrong digest is tried three times and
  // warned about once; a verified stored package needs no request; a bad digest or an http URL is
  // refused before the first request and leaves the offer standing.
  const std::string right = md5_hex(kPackage);
  std::string upper = right;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto whole = [](const Seen&) { return Reply{200, "OK", kPackage}; };
  // One byte too many, 204801 in all, in an otherwise complete answer: only the digest can tell
  // that it is wrong.
  auto wrong = [](const Seen&) { return Reply{200, "OK", kPackage + "x"}; };
  auto missing = [](const Seen&) { return Reply{404, "Not Found", "no"}; };
  // Announces 204800 bytes and sends 5000, so the client must compare the length received with the
  // length promised.
  auto short_body = [](const Seen&) {
    Reply r{200, "OK", kPackage.substr(0, 5000)};
    r.content_length = static_cast<long long>(kPackage.size());
    return r;
  };
  // Also stops after 5000 of 204800 bytes, but holds the connection open; only the client's 600 ms
  // stall limit ends such an attempt.
  auto stall = [](const Seen&) {
    Reply r{200, "OK", kPackage.substr(0, 5000)};
    r.content_length = static_cast<long long>(kPackage.size());
    r.stall_after_body = true;
    return r;
  };
  struct Case {
    const char* name;
    std::function<Reply(const Seen&)> reply;
    std::optional<std::string> stored;  // a file already in the package folder
    std::string md5;
    bool plain_http = false;
    // Counts the attempts that reached the server: 0 when the stored file already matches or the
    // record is refused, 1 for a good answer, 3 when each attempt fails.
    size_t requests;
    Stage end;
    QString warning;  // the start of the one warning shown; empty for none
    bool file_kept;   // the package file is there afterwards (with the right bytes)
  };
  const Case cases[] = {
      {"verified package stored", whole, kPackage, right, false, 0, Stage::Prompt, "", true},
      {"stale stored file", whole, std::string("old"), right, false, 1, Stage::Prompt, "", true},
      {"wrong bytes", wrong, std::nullopt, right, false, 3, Stage::Failed, "MD5校验失败", false},
      {"404", missing, std::nullopt, right, false, 3, Stage::Failed, "下载失败: ", false},
      {"short body", short_body, std::nullopt, right, false, 3, Stage::Failed, "下载失败: ", false},
      {"stall", stall, std::nullopt, right, false, 3, Stage::Failed, "下载失败: ", false},
      {"upper-case md5", whole, std::nullopt, upper, false, 1, Stage::Prompt, "", true},
      {"md5 not 32 hex digits", whole, std::nullopt, "abc", false, 0, Stage::Offer, "MD5校验失败", false},
      {"http URL", whole, std::nullopt, right, true, 0, Stage::Offer, "版本信息异常", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.reply, !c.plain_http);
    Install setup;
    auto dialog = setup.make(record(server.url("/dl/pkg.zip"), c.md5), &server);
    ASSERT_TRUE(dialog);
    // Written after make(), which creates the folder, and before the click, which is when a stored
    // file is compared with the digest.
    if (c.stored) std::ofstream(setup.folder() / "pkg.zip", std::ios::binary) << *c.stored;
    dialog->show();
    // Started before the click so that work inside the click handler counts too: while the handler
    // blocks, no tick can fire, and the next tick records the gap.
    ProbeTimer probe;
    QElapsedTimer took;
    took.start();
    // The qualified name reaches the form's button; a plain "update" would also find
    // QWidget::update().
    dialog->Ui_Update_download::update->click();
    // Cases that end at Offer are refused within the click, so there is no later stage to wait
    // for.
    if (c.end != Stage::Offer) ASSERT_TRUE(wait_until([&] { return settled(*dialog); }));
    // The condition never holds, so this runs the event loop for the full 50 ms; the false it
    // returns is expected and ignored. A second warning or a late stage change would show up here.
    wait_until([] { return false; }, 50ms);  // lets late signals land, if any
    EXPECT_LT(took.elapsed(), 8000);
    EXPECT_EQ(dialog->stage(), c.end);
    EXPECT_EQ(server.requests(), c.requests);
    if (c.warning.isEmpty()) {
      EXPECT_TRUE(setup.recorder.warnings.empty());
    } else {
      ASSERT_EQ(setup.recorder.warnings.size(), 1u);
      EXPECT_EQ(setup.recorder.warnings[0].title, "警告");
      EXPECT_TRUE(setup.recorder.warnings[0].text.startsWith(c.warning)) << setup.recorder.warnings[0].text.toStdString();
      // The prefix must be followed by a reason; a bare "下载失败: " is not enough.
      if (c.warning == "下载失败: ") EXPECT_GT(setup.recorder.warnings[0].text.size(), c.warning.size());
    }
    if (c.file_kept) {
      EXPECT_EQ(names_in(setup.folder()), std::vector<std::string>{"pkg.zip"});
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 200 KB strings on a
      // mismatch.
      EXPECT_TRUE(read_all(setup.folder() / "pkg.zip") == kPackage);
    } else {
      // Covers partial files as well: after a failure nothing at all may be left in the package
      // folder.
      EXPECT_TRUE(names_in(setup.folder()).empty());
    }
    if (c.end == Stage::Prompt) EXPECT_EQ(bar_entries(*dialog), kPrompt);
    if (c.end == Stage::Failed) EXPECT_EQ(bar_entries(*dialog), std::vector<std::string>{"bar"});  // the last bar stays
    // A stored package that verifies goes straight to the prompt, without a progress bar ever
    // being made.
    if (c.name == std::string("verified package stored")) EXPECT_TRUE(dialog->progress_bar.isNull());
    // The GUI thread never waited on the transfer or the check (a stalled transfer
    // alone holds for 600 ms).
    EXPECT_LT(probe.longest_gap_ms(), 400);
    // Reaching the prompt must not start the updater; that takes a click on its install button.
    EXPECT_TRUE(setup.launcher->starts.empty());
  }
}

// The click itself must replace the offer with a bar at 0, before any event is processed. From
// there the values may only rise, and they must end at exactly 100.
TEST(UpdateDownloadFlow, BarFollowsTheTransfer) {
  TestServer server([](const Seen&) { return Reply{200, "OK", kPackage}; }, true);
  Install setup;
  auto dialog = setup.make(record(server.url("/pkg.zip"), md5_hex(kPackage)), &server);
  dialog->show();
  std::vector<int> values;
  dialog->Ui_Update_download::update->click();
  ASSERT_TRUE(dialog->progress_bar);
  EXPECT_EQ(dialog->progress_bar->value(), 0);
  EXPECT_EQ(dialog->progress_bar->styleSheet(),
            "QProgressBar {background-color: #FFFFFF; color: #000000; border: 1px solid grey; border-radius: 5px; "
            "text-align: center;}QProgressBar::chunk {background-color: #aa00ff; width: 10px; margin: 0.5px;}");
  // Connected while the bar still stands at 0 and before the event loop runs again, so the list
  // holds each change the bar goes through.
  QObject::connect(dialog->progress_bar, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  ASSERT_TRUE(wait_until([&] { return settled(*dialog); }));
  // Stops here when no change was seen, since back() on an empty vector is undefined.
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  // The offer's button went with the first download.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE((dialog->findChildren<QPushButton*>("update").isEmpty()));
}

// Destroys the dialog while its transfer hangs. The destructor has to stop the download within 3
// s, and afterwards neither a partial file nor a warning may appear.
TEST(UpdateDownloadFlow, DialogDestroyedMidDownloadCancelsAndKeepsNoFile) {
  TestServer server(
      [](const Seen&) {
        Reply r{200, "OK", kPackage.substr(0, 5000)};
        r.content_length = static_cast<long long>(kPackage.size());
        r.stall_after_body = true;
        return r;
      },
      true);
  Install setup;
  auto dialog = setup.make(record(server.url("/pkg.zip"), md5_hex(kPackage)), &server);
  dialog->show();
  dialog->hide();  // a hidden dialog goes on
  dialog->Ui_Update_download::update->click();
  // Once the request has arrived, the transfer is known to be under way, so reset() meets an open
  // download and not one that has yet to begin.
  ASSERT_TRUE(wait_until([&] { return server.requests() == 1; }));
  QElapsedTimer took;
  took.start();
  dialog.reset();
  EXPECT_LT(took.elapsed(), 3000);
  // Gives anything still queued 100 ms to reach the recorder or the folder before both are
  // checked; the recorder outlives the dialog, so a late warning would be caught.
  wait_until([] { return false; }, 100ms);
  EXPECT_TRUE(names_in(setup.folder()).empty());
  EXPECT_TRUE(setup.recorder.warnings.empty());
}

// ---- the install prompt ----

TEST(InstallPrompt, FiveEntriesFromTheOfferAndFromABar) {
  // prompt_for_update has to give the same row whether it replaces the offer or a progress bar. It
  // is called directly, so the record's URL is never requested.
  Install setup;
  auto dialog = setup.make(record("https://h.example/pkg.zip", std::string(32, 'a')), nullptr);
  dialog->prompt_for_update("update_zip_folder/pkg.zip");  // from the offer
  EXPECT_EQ(bar_entries(*dialog), kPrompt);
  ASSERT_TRUE(dialog->button1 && dialog->button2);
  EXPECT_EQ(dialog->button1->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(dialog->button2->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(dialog->button1->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(dialog->button2->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  // The exact text matters, down to the space before the line break here, which the other button's
  // style does not have.
  EXPECT_TRUE(dialog->button1->styleSheet().contains("background-color: rgb(204, 204, 204); \n"));
  EXPECT_TRUE(dialog->button2->styleSheet().contains("background-color: rgb(100, 0, 200);\n"));
  ASSERT_TRUE(dialog->horizontal_Spacer_2);
  EXPECT_EQ(dialog->horizontal_Spacer_2->sizeHint(), QSize(40, 20));
  EXPECT_EQ(dialog->horizontal_Spacer_2->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

  // Called only to put a bar into the row; how the transfer ends is of no interest. Cancelling and
  // then waiting makes sure the thread has finished before the row is rebuilt, and since no events
  // are processed in between, none of its queued signals can change the row.
  dialog->download_file("https://127.0.0.1:1/pkg.zip", "update_zip_folder/x.zip");  // a bar
  dialog->download_thread->cancel();
  dialog->download_thread->wait();
  dialog->prompt_for_update("update_zip_folder/pkg.zip");
  EXPECT_EQ(bar_entries(*dialog), kPrompt);
}

TEST(InstallPrompt, LaterHidesTheDialogAndKeepsThePackage) {
  Install setup;
  auto dialog = setup.make(record("https://h.example/pkg.zip", std::string(32, 'a')), nullptr);
  std::ofstream(setup.folder() / "pkg.zip") << "package";
  // Shown first, because a dialog that was never shown is invisible anyway and the check after the
  // click would prove nothing.
  dialog->show();
  dialog->prompt_for_update("update_zip_folder/pkg.zip");
  dialog->button1->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(names_in(setup.folder()), std::vector<std::string>{"pkg.zip"});
  EXPECT_TRUE(setup.launcher->starts.empty());
}

// Starts a real process through the default launcher and reads back what that process saw, which
// covers the argument list and the working folder together.
TEST(InstallPrompt, UpdaterGetsExactlyFourArgumentsInTheInstallation) {
  Install setup;
  // The recorder stands in for the updater, installed under its name.
  const fs::path recorder = fs::read_symlink("/proc/self/exe").parent_path() / "update_argv_recorder";
  // The recorder must have been built next to the test program, which is located through /proc and
  // so only on Linux. The copy has to be in place before the install button is clicked.
  fs::copy_file(recorder, setup.install.path() / "updater");
  UpdateServices services = setup.services(nullptr);
  services.launcher = nullptr;  // the real process start
  auto made = UpdateDownloadWindow::create(record("https://h.example/dl/pkg.zip", std::string(32, 'a')), services);
  ASSERT_TRUE(made.dialog);
  auto& dialog = *made.dialog;
  // The path stays relative to the installation, and the updater receives it in just this form.
  const QString path = dialog.get_zip_file_path("https://h.example/dl/pkg.zip");
  EXPECT_EQ(path, "update_zip_folder/pkg.zip");
  dialog.prompt_for_update(path);
  // The click prints the package path and a line break to standard output. The capture has to be
  // ended before another can begin, so it spans the click alone.
  testing::internal::CaptureStdout();
  dialog.button2->click();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "update_zip_folder/pkg.zip\n");
  const fs::path seen = setup.install.path() / "updater-argv.txt";
  // The updater runs detached, so the click returns before its output file need exist.
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }));
  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The recorder writes the installation folder, the number of arguments and then one argument per
  // line. The folder is compared in canonical form because the temporary path may lead through a
  // symbolic link.
  const std::vector<std::string> want{fs::canonical(setup.install.path()).string(), "4", "Pixorant 安装中...",
                                      "update_zip_folder/pkg.zip", "Lumivane", std::string(kUpdaterLaunchCode)};
  EXPECT_EQ(lines, want);
  // One updater at a time.
  EXPECT_FALSE(dialog.button2->isEnabled());
  EXPECT_TRUE(dialog.button1->isEnabled());
  EXPECT_TRUE(setup.recorder.warnings.empty());
}

// The fresh installation folder holds no updater, so the real launcher fails. The user must then
// be told, and the prompt must stay usable for another try, unlike after a successful start, which
// disables the install button.
TEST(InstallPrompt, MissingUpdaterWarnsAndKeepsBothButtons) {
  Install setup;
  UpdateServices services = setup.services(nullptr);
  services.launcher = nullptr;
  auto made = UpdateDownloadWindow::create(record("https://h.example/pkg.zip", std::string(32, 'a')), services);
  ASSERT_TRUE(made.dialog);
  made.dialog->show();
  made.dialog->prompt_for_update("update_zip_folder/pkg.zip");
  // Captured only to keep the printed path out of the test output; the text is dropped.
  testing::internal::CaptureStdout();
  made.dialog->button2->click();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(setup.recorder.warnings.size(), 1u);
  EXPECT_EQ(setup.recorder.warnings[0].title, "警告");
  EXPECT_EQ(setup.recorder.warnings[0].text, "更新程序未找到");
  EXPECT_EQ(bar_entries(*made.dialog), kPrompt);
  EXPECT_TRUE(made.dialog->button1->isEnabled());
  EXPECT_TRUE(made.dialog->button2->isEnabled());
  EXPECT_TRUE(made.dialog->isVisible());
}

// Uses the recording launcher, so no process runs and the program and folder can be compared as
// they were handed over. The program must be an absolute path, not one looked up relative to the
// current folder.
TEST(InstallPrompt, LauncherIsGivenTheAbsoluteUpdaterInTheInstallation) {
  Install setup;
  auto dialog = setup.make(record("https://h.example/pkg.zip", std::string(32, 'a')), nullptr);
  dialog->prompt_for_update("update_zip_folder/pkg.zip");
  testing::internal::CaptureStdout();
  dialog->button2->click();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(setup.launcher->starts.size(), 1u);
  const auto& s = setup.launcher->starts[0];
  EXPECT_EQ(s.program, QString::fromStdString((setup.install.path() / "updater").string()));
  EXPECT_EQ(s.folder, QString::fromStdString(setup.install.str()));
  EXPECT_EQ(s.arguments.size(), 4);
}

// ---- the dialogs themselves ----

TEST(UpdateDialogs, VersionLines) {
  // The three dialog classes share no accessor for their version label, so each case pairs a
  // factory with a reader that casts to the matching class. Pairing a factory with another
  // dialog's reader would make the static_cast invalid.
  struct Case {
    std::function<std::unique_ptr<QDialog>()> make;
    std::function<QString(QDialog&)> line;
    QString want;
  };
  Install setup;
  auto download = [&](ordered_json v) {
    // The version is captured by value because the factory runs after this call has returned; the
    // Install is captured by reference and outlives the table.
    return [&, v]() -> std::unique_ptr<QDialog> {
      ordered_json d = record("https://h.example/p.zip", "");
      d["latest_version"] = v;
      return UpdateDownloadWindow::create(d, setup.services(nullptr)).dialog;
    };
  };
  auto download_line = [](QDialog& d) { return static_cast<UpdateDownloadWindow&>(d).version->text(); };
  auto latest = [](QString v) { return [v] { return std::unique_ptr<QDialog>(new UpdateWindow(v)); }; };
  auto latest_line = [](QDialog& d) { return static_cast<UpdateWindow&>(d).version->text(); };
  auto about = [](QString v) { return [v] { return std::unique_ptr<QDialog>(new AboutWindow(v)); }; };
  auto about_line = [](QDialog& d) { return static_cast<AboutWindow&>(d).version->text(); };
  // The version is inserted as it comes: a JSON number 2.3 reads "V2.3", an empty text leaves the
  // words around it, and " V1 " is neither trimmed nor spared the extra V, giving "版本号 V V1 ". The
  // update window adds no V and no space before "版本".
  const Case cases[] = {
      {download("2.3.0"), download_line, "Windows客户端 V2.3.0 版本"},
      {download(2.3), download_line, "Windows客户端 V2.3 版本"},
      {download(""), download_line, "Windows客户端 V 版本"},
      {latest("2.2.18"), latest_line, "Windows客户端 2.2.18版本"},
      {latest(""), latest_line, "Windows客户端 版本"},
      {about("2.2.18"), about_line, "版本号 V2.2.18"},
      {about(""), about_line, "版本号 V"},
      {about(" V1 "), about_line, "版本号 V V1 "},
  };
  for (const auto& c : cases) {
    auto dialog = c.make();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(c.line(*dialog), c.want);
  }
}

TEST(UpdateDialogs, FixedSizeAndFrameless) {
  Install setup;
  // The order matters: entries 1 and 2 are later cast to UpdateWindow and AboutWindow by their
  // position.
  std::vector<std::pair<std::unique_ptr<QDialog>, QSize>> dialogs;
  dialogs.emplace_back(UpdateDownloadWindow::create(record("https://h/p.zip", ""), setup.services(nullptr)).dialog,
                       QSize(409, 445));
  dialogs.emplace_back(std::make_unique<UpdateWindow>("2.2.18"), QSize(428, 315));
  dialogs.emplace_back(std::make_unique<AboutWindow>("2.2.18"), QSize(428, 315));
  for (auto& [dialog, size] : dialogs) {
    dialog->show();
    EXPECT_EQ(dialog->size(), size) << dialog->objectName().toStdString();
    EXPECT_EQ(dialog->minimumSize(), size);
    EXPECT_EQ(dialog->maximumSize(), size);
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowTitleHint);
    // With minimum and maximum equal, Qt clamps the request, so 600 by 600 must leave the size as
    // it was.
    dialog->resize(600, 600);
    EXPECT_EQ(dialog->size(), size);
  }
  auto& about = static_cast<AboutWindow&>(*dialogs[2].first);
  EXPECT_EQ(about.pushButton->iconSize(), QSize(20, 20));
  EXPECT_EQ(about.pushButton->styleSheet(), "QPushButton:hover {\nbackground-color: rgb(255, 0, 0);}");
  EXPECT_EQ(about.pushButton->cursor().shape(), Qt::PointingHandCursor);
  about.pushButton->click();
  EXPECT_FALSE(about.isVisible());
  auto& latest = static_cast<UpdateWindow&>(*dialogs[1].first);
  latest.pushButton_2->click();
  EXPECT_FALSE(latest.isVisible());
}

// The notes have to be told apart by content: real markup is rendered, while plain text with a
// stray "<x>" keeps the brackets and its line breaks.
TEST(UpdateDialogs, NotesShowHtmlFormattedAndPlainTextWithItsBreaks) {
  Install setup;
  ordered_json d = record("https://h/p.zip", "");
  d["description"] = "<p><b>新功能</b></p><p>修复</p>";
  auto html = UpdateDownloadWindow::create(d, setup.services(nullptr)).dialog;
  EXPECT_EQ(html->textEdit->toPlainText(), "新功能\n修复");
  EXPECT_TRUE(html->textEdit->document()->firstBlock().begin().fragment().charFormat().fontWeight() >= QFont::Bold);
  d["description"] = "1. 修复 <x>\n2. 提速\n\n3. 结束";
  auto plain = UpdateDownloadWindow::create(d, setup.services(nullptr)).dialog;
  EXPECT_EQ(plain->textEdit->toPlainText(), "1. 修复 <x>\n2. 提速\n\n3. 结束");
  // Three line breaks make four blocks, the empty line being one of them.
  EXPECT_EQ(plain->textEdit->document()->blockCount(), 4);
}

// Clearing takes the entries out at once but deletes the widgets later, which lets a button's own
// click handler clear the row that holds it. Clearing an empty row must do no harm.
TEST(UpdateDialogs, ClearLayoutLeavesNoEntry) {
  Install setup;
  auto dialog = setup.make(record("https://h/p.zip", ""), nullptr);
  QPointer<QPushButton> offer = dialog->Ui_Update_download::update;
  ASSERT_EQ(dialog->horizontalLayout_5->count(), 3);
  dialog->clear_layout();
  EXPECT_EQ(dialog->horizontalLayout_5->count(), 0);
  EXPECT_TRUE(offer);  // deleted once the event loop runs
  // Deferred deletions are named explicitly because plain event processing outside a running
  // exec() leaves them queued.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(offer);
  dialog->clear_layout();
  EXPECT_EQ(dialog->horizontalLayout_5->count(), 0);
}

// Unlike clear_layout, deleteLabel leaves the layout entries alone and only schedules their
// widgets for deletion.
TEST(UpdateDialogs, DeleteLabelDeletesTheContentAndKeepsTheEntries) {
  Install setup;
  auto dialog = setup.make(record("https://h/p.zip", ""), nullptr);
  const int entries = dialog->verticalLayout->count();
  ASSERT_GE(entries, 1);
  std::vector<QPointer<QWidget>> content;
  for (int i = 0; i < entries; ++i)
    if (QWidget* w = dialog->verticalLayout->itemAt(i)->widget()) content.emplace_back(w);
  ASSERT_FALSE(content.empty());
  QPointer<QTextEdit> notes = dialog->textEdit;
  dialog->deleteLabel();
  // Counted before the deletions run, because a layout drops the entry of a widget once that
  // widget is destroyed.
  EXPECT_EQ(dialog->verticalLayout->count(), entries);
  for (const auto& w : content) EXPECT_TRUE(w);  // deleted once the event loop runs
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const auto& w : content) EXPECT_FALSE(w);
  EXPECT_FALSE(notes);  // the whole content went with its frame
}

// A missing text or an unusable package folder must give no dialog but an error, and an error
// about a text names the missing key.
TEST(UpdateDialogs, ConstructionFailsWithoutTextsOrPackageFolder) {
  Install setup;
  for (const char* key : {"latest_version", "description"}) {
    ordered_json d = record("https://h/p.zip", "");
    d.erase(key);
    auto made = UpdateDownloadWindow::create(d, setup.services(nullptr));
    EXPECT_FALSE(made.dialog) << key;
    EXPECT_TRUE(made.error.contains(key)) << made.error.toStdString();
  }
  // The folder is made when missing and left alone when it exists.
  EXPECT_TRUE(UpdateDownloadWindow::create(record("https://h/p.zip", ""), setup.services(nullptr)).dialog);
  EXPECT_TRUE(fs::is_directory(setup.folder()));
  // This file shows that a second creation does not empty or replace the folder.
  std::ofstream(setup.folder() / "keep") << "x";
  EXPECT_TRUE(UpdateDownloadWindow::create(record("https://h/p.zip", ""), setup.services(nullptr)).dialog);
  EXPECT_TRUE(fs::exists(setup.folder() / "keep"));

  // A file where the folder should be, and an installation that cannot be written.
  TempDir blocked("update-dialog");
  std::ofstream(blocked.path() / "update_zip_folder") << "x";
  UpdateServices s = setup.services(nullptr);
  s.install_folder = QString::fromStdString(blocked.str());
  auto made = UpdateDownloadWindow::create(record("https://h/p.zip", ""), s);
  EXPECT_FALSE(made.dialog);
  EXPECT_FALSE(made.error.isEmpty());
  // Root may write regardless of permission bits, so the read-only case would not fail there and
  // is skipped.
  if (::geteuid() != 0) {
    TempDir read_only("update-dialog");
    fs::permissions(read_only.path(), fs::perms::owner_read | fs::perms::owner_exec);
    s.install_folder = QString::fromStdString(read_only.str());
    EXPECT_FALSE(UpdateDownloadWindow::create(record("https://h/p.zip", ""), s).dialog);
  }
}

// Only the last usable part of the URL becomes the file name, so a record cannot choose a place
// outside the folder. An empty result means that the name is refused.
TEST(UpdateDialogs, PackagePathStaysInThePackageFolder) {
  Install setup;
  auto dialog = setup.make(record("https://h/p.zip", ""), nullptr);
  struct Case {
    QString url, want;
  };
  // A trailing slash and a "." part are dropped, so "a/./" gives "a"; a backslash separates like a
  // slash; a query stays in the name. A final ".." or a NUL character gives the empty result.
  const Case cases[] = {
      {"https://h.example/dl/pkg.zip", "update_zip_folder/pkg.zip"},
      {"https://h.example/dl/pkg.zip/", "update_zip_folder/pkg.zip"},
      {"https://h.example/a/./", "update_zip_folder/a"},
      {"https://h.example/pkg.zip?x=1", "update_zip_folder/pkg.zip?x=1"},
      {"https://h.example/dl\\pkg.zip", "update_zip_folder/pkg.zip"},
      {"https://h.example/dl/..", ""},
      {QString("https://h.example/p") + QChar(0) + "kg.zip", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog->get_zip_file_path(c.url), c.want) << c.url.toStdString();
}

// URL scheme and digest are in order here, so the refusal can only come from the name "..", for
// which get_zip_file_path returns an empty path.
TEST(UpdateDialogs, UnusableNameEndsBeforeAnyRequest) {
  TestServer server([](const Seen&) { return Reply{200, "OK", kPackage}; }, true);
  Install setup;
  auto dialog = setup.make(record(server.url("/dl/.."), md5_hex(kPackage)), &server);
  dialog->Ui_Update_download::update->click();
  wait_until([] { return false; }, 100ms);
  EXPECT_EQ(server.requests(), 0u);
  ASSERT_EQ(setup.recorder.warnings.size(), 1u);
  EXPECT_EQ(setup.recorder.warnings[0].text, "版本信息异常");
}

// ---- the frameless drag, the same in all three dialogs ----

namespace {

// Takes a global position and works out the local one from where the widget is now, since the
// dialog moves during a drag. sendEvent delivers at once, so the new position can be checked right
// after, and a press the widget does not accept travels on to its parents.
void send(QWidget* to, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(to->mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(to, &e);
}

}  // namespace

// Each dialog runs through the same cases: a drag begins with a left press on the body, follows
// the pointer, and ends with a button release.
TEST(FramelessDrag, FollowsTheLeftButtonOnly) {
  Install setup;
  std::vector<std::unique_ptr<QDialog>> dialogs;
  dialogs.push_back(UpdateDownloadWindow::create(record("https://h/p.zip", ""), setup.services(nullptr)).dialog);
  dialogs.push_back(std::make_unique<UpdateWindow>("2.2.18"));
  dialogs.push_back(std::make_unique<AboutWindow>("2.2.18"));
  const QPoint start(300, 200);
  struct Case {
    const char* name;
    std::function<void(QDialog&, QWidget* body, QPoint at)> act;
    QPoint moved;  // how far the dialog ends up from `start`
  };
  const Case cases[] = {
      {"moves before any press", [](QDialog& d, QWidget*, QPoint at) {
         // The event claims that the left button is held, yet no press came before it, so the
         // dialog must rely on the press it saw itself.
         send(&d, QEvent::MouseMove, at + QPoint(30, 40), Qt::NoButton, Qt::LeftButton);
       }, {0, 0}},
      {"left drag", [](QDialog& d, QWidget* body, QPoint at) {
         send(body, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
         // Moves are measured from the press and not added up: (10, 5) followed by (37, -21) ends
         // at (37, -21), not at (47, -16). The move after the release changes nothing.
         send(&d, QEvent::MouseMove, at + QPoint(10, 5), Qt::NoButton, Qt::LeftButton);
         send(&d, QEvent::MouseMove, at + QPoint(37, -21), Qt::NoButton, Qt::LeftButton);
         send(&d, QEvent::MouseButtonRelease, at + QPoint(37, -21), Qt::LeftButton, Qt::NoButton);
         send(&d, QEvent::MouseMove, at + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
       }, {37, -21}},
      {"right press", [](QDialog& d, QWidget* body, QPoint at) {
         send(body, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
         send(&d, QEvent::MouseMove, at + QPoint(50, 50), Qt::NoButton, Qt::RightButton);
       }, {0, 0}},
      {"another button's release ends the drag", [](QDialog& d, QWidget* body, QPoint at) {
         send(body, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
         send(&d, QEvent::MouseMove, at + QPoint(5, 6), Qt::NoButton, Qt::LeftButton);
         send(&d, QEvent::MouseButtonPress, at + QPoint(5, 6), Qt::RightButton, Qt::LeftButton | Qt::RightButton);
         // Releasing the right button ends the drag although the left is still held, so the dialog
         // stays at (5, 6) and ignores the move to (80, 80).
         send(&d, QEvent::MouseButtonRelease, at + QPoint(5, 6), Qt::RightButton, Qt::LeftButton);
         send(&d, QEvent::MouseMove, at + QPoint(80, 80), Qt::NoButton, Qt::LeftButton);
       }, {5, 6}},
      {"press on a button", [](QDialog& d, QWidget*, QPoint at) {
         // A button accepts its press, so the dialog never sees one and must not follow the move.
         auto* button = d.findChild<QPushButton*>("pushButton");
         const QPoint on = button->mapToGlobal(button->rect().center());
         send(button, QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
         send(&d, QEvent::MouseMove, on + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
       }, {0, 0}},
  };
  for (auto& dialog : dialogs) {
    dialog->show();
    auto* body = dialog->findChild<QLabel*>("version");
    ASSERT_TRUE(body);
    for (const auto& c : cases) {
      // Put back before each case, and the press point is worked out afterwards because it depends
      // on where the dialog stands.
      dialog->move(start);
      const QPoint at = body->mapToGlobal(body->rect().center());
      c.act(*dialog, body, at);
      EXPECT_EQ(dialog->pos() - start, c.moved) << dialog->objectName().toStdString() << ": " << c.name;
      // Some cases end without a release; this one keeps a drag left open from leaking into the
      // next case.
      send(dialog.get(), QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    // The notes box keeps its presses.
    if (auto* notes = dialog->findChild<QTextEdit*>("textEdit")) {
      dialog->move(start);
      // A text edit receives its mouse events through its viewport, so the press is sent there.
      // Dialogs without a notes box skip this part.
      const QPoint at = notes->viewport()->mapToGlobal(QPoint(20, 20));
      send(notes->viewport(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
      send(dialog.get(), QEvent::MouseMove, at + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
      EXPECT_EQ(dialog->pos(), start);
    }
  }
}
