/*
 * Checks the dialog that gathers the options for adding a gallery folder and previews subject
 * detection on a picked picture. The fixture hands it a fake detector, scripted file and message
 * dialogs, and an ini path, so a second dialog in the same test shows what the first one saved.
 * Starting emits the options as JSON, which is compared as a whole or by key. Previews run on the
 * thread pool and come back through the event loop, so their tests wait for both before looking at
 * the label.
 */
#include "ui/dialogs/main_body_window.h"

#include <QImage>
#include <QRadioButton>
#include <QSemaphore>
#include <QSettings>
#include <QTest>
#include <QThreadPool>
#include <QDeadlineTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "fake_dialog_seams.h"
#include "settings/settings_test_util.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;

// Detection that frames the whole picture (as the product detector does when it
// finds nothing), or nothing at all for `no_box_cid`.
struct FakeEngine {
  // Guards the recording of calls made from pool threads. The tests read calls without it, so they
  // do that after settle() has drained the pool.
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> calls;
  // No test uses a category with this id, so by default a box comes back for each call.
  std::string no_box_cid = "none";
  QSemaphore* hold = nullptr;  // the first call waits for it
  std::atomic<bool> held{false};

  SubjectDetectFn fn() {
    // The function captures this, so the engine must outlive any detection still running; as a
    // fixture member it lasts until the test is torn down.
    return [this](const cv::Mat& img, const std::string& cid, bool sub_class) {
      {
        // The lock is released at the end of this block, before the wait below. Held any longer,
        // it would stop a later call from recording itself while the first one is waiting.
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({cid, sub_class});
      }
      // exchange returns the former value, so exactly one call sees false and waits, even if two
      // arrive together.
      if (hold && !held.exchange(true)) hold->acquire();
      QueryCrops out;
      // The order is left, right, top, bottom: an image of 800 by 400 gives "0,800,0,400,0,0", a
      // box along its border. An empty string means no box.
      out.coord = cid == no_box_cid ? std::string()
                                    : "0," + std::to_string(img.cols) + ",0," + std::to_string(img.rows) + ",0,0";
      return out;
    };
  }
};

class AddGalleryTest : public test::StoreTest {
 protected:
  std::shared_ptr<uitest::FakeDialogSeams> seams = std::make_shared<uitest::FakeDialogSeams>();
  FakeEngine engine;
  fs::path galleries;

  // "one" is handed to the dialog as a gallery that already exists and "new" as the folder to add.
  // The nested "sub" is there for the test that picks a folder inside a known gallery.
  void SetUp() override {
    StoreTest::SetUp();
    write_folders_ini();
    manager();
    galleries = root / "galleries";
    fs::create_directories(galleries / "one/sub");
    fs::create_directories(galleries / "new");
  }
  QString path(const fs::path& p) const { return QString::fromStdString(p.string()); }
  std::unique_ptr<mainBodyWindow> open() {
    return std::make_unique<mainBodyWindow>(engine.fn(), path(galleries / "new"), QStringList{path(galleries / "one")},
                                            seams, ini());
  }
  // The parameters the start emits, or null when it emitted nothing.
  ordered_json start(mainBodyWindow& w) {
    ordered_json out;
    QObject::connect(&w, &mainBodyWindow::add_gallery_info, [&](const ordered_json& p) { out = p; });
    w.add_gallery->click();
    return out;
  }
  QRadioButton* radio(mainBodyWindow& w, const char* name) { return w.findChild<QRadioButton*>(name); }
};

TEST_F(AddGalleryTest, EachCategoryGivesTheSevenEntriesInOrder) {
  struct Case {
    const char* radio;
    const char* label;
    const char* cid;
    bool sub_class;
  };
  // Neither the id nor the label is enough alone: the first two cases share id 0 and differ in
  // sub_class, while "所有主体(行业)" and "手机壳" share both id and sub_class and differ only in name.
  const Case cases[] = {{"radioButton_cloth", "服装", "0", false}, {"radioButton_upper", "上衣", "0", true},
                        {"radioButton_other", "人脸", "298", true},   {"radioButton_3", "所有主体(行业)", "-2", true},
                        {"radioButton", "手机壳", "-2", true},         {"radioButton_digital", "数码家电", "22", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = open();
    w->show();
    radio(*w, c.radio)->click();
    const ordered_json p = start(*w);
    const ordered_json expected = {{"cid", c.cid}, {"main_body_name", c.label}, {"sub_class", c.sub_class},
                                   {"main_body", true}, {"color", false},
                                   {"folder", (galleries / "new").string()}, {"scan_or_in", "in"}};
    // ordered_json keeps the order of insertion, so comparing the dumped text checks the order of
    // the keys along with their values.
    EXPECT_EQ(p.dump(), expected.dump());
    EXPECT_FALSE(w->isVisible());
  }
  // Reopened: the last choice is restored and its radio shows it.
  auto again = open();
  EXPECT_TRUE(radio(*again, "radioButton_digital")->isChecked());
  EXPECT_EQ(start(*again)["cid"], "22");
}

TEST_F(AddGalleryTest, TheFirstOpeningHasTheDefaultCategoryChosen) {
  // Nothing saved yet: subject recognition is on, so a category must be chosen too,
  // or the first start could only be refused.
  auto w = open();
  w->show();
  EXPECT_TRUE(w->radioButton_main_body->isChecked());
  EXPECT_TRUE(radio(*w, "radioButton_3")->isChecked());
  const ordered_json p = start(*w);
  EXPECT_EQ(p.value("cid", ""), "-2");
  EXPECT_EQ(p.value("main_body_name", ""), "所有主体(行业)");
  // An empty list of notices shows that the start was accepted without a complaint to the user.
  EXPECT_TRUE(seams->shown.isEmpty());
}

TEST_F(AddGalleryTest, WholePicturesAndTheModeRoundTrip) {
  {
    auto w = open();
    w->show();
    EXPECT_TRUE(w->radioButton_main_body->isChecked());
    radio(*w, "radioButton_bag")->click();
    // Switching to whole pictures unchecks the category as well as disabling its group, and
    // switching back does not bring it back. The start that follows is therefore refused with a
    // notice and emits nothing.
    w->radioButton_no_main_body->click();
    EXPECT_FALSE(radio(*w, "radioButton_bag")->isChecked());
    EXPECT_FALSE(w->groupBox->isEnabled());
    w->radioButton_main_body->click();
    EXPECT_TRUE(start(*w).is_null());  // the cleared choice must be made again
    EXPECT_EQ(seams->shown, QStringList{"提示|请选择主体类别再开始识别"});
    w->radioButton_no_main_body->click();
    const ordered_json p = start(*w);
    // Without a subject the id is "100" and sub_class stays true. The name must be present as
    // null: leaving the key out would change the dumped text.
    EXPECT_EQ(p.dump(), ordered_json({{"cid", "100"}, {"main_body_name", nullptr}, {"sub_class", true},
                                      {"main_body", false}, {"color", false},
                                      {"folder", (galleries / "new").string()}, {"scan_or_in", "in"}})
                            .dump());
  }
  auto w = open();
  EXPECT_TRUE(w->radioButton_no_main_body->isChecked());
  EXPECT_FALSE(w->groupBox->isEnabled());
  // The count keeps the loop below honest, as it would pass without checking anything if no radio
  // were found.
  EXPECT_EQ(w->groupBox->findChildren<QRadioButton*>().size(), 18);
  for (auto* b : w->groupBox->findChildren<QRadioButton*>()) EXPECT_FALSE(b->isChecked()) << b->text().toStdString();
}

TEST_F(AddGalleryTest, ReSelectRefusesRootsGalleriesAndTheirSubFolders) {
  auto w = open();
  struct Case {
    QString answer;
    const char* notice;  // "" for none
  };
  // A null answer stands for a cancelled folder dialog, which brings no notice. In all four cases
  // the folder shown stays as it was.
  const Case cases[] = {{QString(), ""},
                        {"/", "提示|盘符识别困难，请选择文件夹"},
                        {path(galleries / "one"), "提示|选择的文件夹已经存在，或者是某个文件夹的子文件夹，请重新选择"},
                        {path(galleries / "one/sub"), "提示|选择的文件夹已经存在，或者是某个文件夹的子文件夹，请重新选择"}};
  for (const Case& c : cases) {
    seams->shown.clear();
    seams->directories = {c.answer};
    w->re_select_folder();
    EXPECT_EQ(seams->shown.join(""), QString::fromUtf8(c.notice)) << c.answer.toStdString();
    EXPECT_EQ(w->lineEdit->text(), path(galleries / "new"));
  }
  fs::create_directories(galleries / "other");
  seams->directories = {path(galleries / "other")};
  w->re_select_folder();
  EXPECT_EQ(w->lineEdit->text(), path(galleries / "other"));
  // The picker was opened at the folder in use until then, "new", and not at the one it returned.
  EXPECT_EQ(seams->starts.back(), path(galleries / "new"));
}

TEST_F(AddGalleryTest, EscapeEmitsAndSavesNothing) {
  auto w = open();
  w->show();
  radio(*w, "radioButton_bag")->click();
  bool emitted = false;
  QObject::connect(w.get(), &mainBodyWindow::add_gallery_info, [&](const ordered_json&) { emitted = true; });
  QTest::keyClick(w.get(), Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(emitted);
  // A category was clicked before Escape, so this also shows that the click alone does not write
  // the setting.
  EXPECT_FALSE(QSettings(ini(), QSettings::IniFormat).contains("recognition_setting_value"));
}

class PreviewTest : public AddGalleryTest {
 protected:
  fs::path picture;
  void SetUp() override {
    AddGalleryTest::SetUp();
    picture = root / "wide.png";
    // Twice as wide as high, so fitting it into a square preview must leave bands above and below.
    QImage img(800, 400, QImage::Format_RGB888);
    img.fill(QColor(90, 90, 200));
    ASSERT_TRUE(img.save(path(picture)));
    // Has a picture's extension but plain text inside, so it can be picked and then fails to
    // decode.
    write_file(root / "broken.png", "no picture");
  }
  void write_file(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  // Converted to a format with an alpha channel, so that transparency and colour can be read
  // whatever format the pixmap has.
  QImage shown(mainBodyWindow& w) { return w.label->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888); }
  // The pool is drained first, then the event loop runs so that a finished result can reach the
  // window. A held detection must be released before this call, since waitForDone() has no time
  // limit here and would block for good.
  void settle() {
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(20);
  }
};

TEST_F(PreviewTest, AWidePictureShowsFittedBetweenTransparentBandsWithGreenEdges) {
  auto w = open();
  w->show();
  // The category the dialog opens with, cleared: a test needs a category first.
  w->radioButton_no_main_body->click();
  w->radioButton_main_body->click();
  w->select_image->click();
  EXPECT_EQ(seams->shown, QStringList{"提示|请先选择主体类别再测试"});
  // The category is checked before the file dialog is opened, so no filter has been recorded yet.
  EXPECT_TRUE(seams->filters.isEmpty());
  radio(*w, "radioButton_bag")->click();
  seams->files = {path(picture)};
  w->select_image->click();
  ASSERT_EQ(seams->filters.size(), 1);
  EXPECT_TRUE(seams->filters[0].startsWith("图片文件 (*.blp *.psd")) << seams->filters[0].toStdString();
  EXPECT_TRUE(seams->filters[0].endsWith("*.PCX);"));
  settle();
  QImage img = shown(*w);
  ASSERT_EQ(img.size(), QSize(400, 400));
  // Halved to 400 by 200 and centred, the picture covers rows 100 to 299, so rows 99 and 300 are
  // the nearest transparent ones.
  EXPECT_EQ(img.pixelColor(200, 50).alpha(), 0);
  EXPECT_EQ(img.pixelColor(200, 99).alpha(), 0);
  EXPECT_EQ(img.pixelColor(200, 350).alpha(), 0);
  EXPECT_EQ(img.pixelColor(200, 300).alpha(), 0);
  EXPECT_EQ(img.pixelColor(200, 200), QColor(90, 90, 200));
  const QColor edge = img.pixelColor(0, 200);
  // Limits instead of an exact colour leave room for smoothing at the edge. The picture itself has
  // 90 for both red and green, so it would fail both checks.
  EXPECT_GT(edge.green(), 150);
  EXPECT_LT(edge.red(), 80);
  EXPECT_EQ(engine.calls.back(), std::make_pair(std::string("3"), true));
  // Another category re-runs the same picture; "服装" without finer classes.
  radio(*w, "radioButton_cloth")->click();
  settle();
  EXPECT_EQ(engine.calls.back(), std::make_pair(std::string("0"), false));
  // An unreadable file keeps the former preview.
  const qint64 before = w->label->pixmap().cacheKey();
  seams->files = {path(root / "broken.png")};
  w->select_image->click();
  settle();
  // An equal cache key means the label still holds the very same pixmap, not a redrawn one that
  // looks alike.
  EXPECT_EQ(w->label->pixmap().cacheKey(), before);
  // A cancelled pick says so and keeps the picture.
  seams->shown.clear();
  w->select_image->click();
  EXPECT_EQ(seams->shown, QStringList{"提示|请选择图片"});
}

TEST_F(PreviewTest, DetectionRunsOffTheWindowAndTheLaterTrialWins) {
  // Starts with no permits, so the first detection blocks until release(). It is declared before
  // the dialog and so is destroyed after it.
  QSemaphore hold;
  engine.hold = &hold;
  // This is the id of "服装", the later trial's category, so its result has no green frame and can
  // be told from the first.
  engine.no_box_cid = "0";
  auto w = open();
  w->show();
  int shown_count = 0;
  QObject::connect(w.get(), &mainBodyWindow::preview_shown, [&] { ++shown_count; });
  radio(*w, "radioButton_bag")->click();
  seams->files = {path(picture)};
  w->select_image->click();  // the first trial waits inside detection
  bool probe = false;
  // The timer can fire only if the click has returned and the event loop runs while detection is
  // held. Detection on the window's own thread would hang in the click.
  QTimer::singleShot(10, [&] { probe = true; });
  // The window goes on meanwhile; on a busy machine the timer may need a while.
  for (QDeadlineTimer until(5000); !probe && !until.hasExpired();) QTest::qWait(10);
  EXPECT_TRUE(probe);
  radio(*w, "radioButton_cloth")->click();  // the later trial: no boxes
  // Gives the later trial time to get ahead, so that the first one, released next, tends to finish
  // last.
  QTest::qWait(60);
  hold.release();
  settle();
  // Both trials have ended by now, yet one preview was shown: the outdated result was dropped.
  EXPECT_EQ(shown_count, 1);
  const QImage img = shown(*w);
  EXPECT_EQ(img.pixelColor(0, 200), QColor(90, 90, 200));  // no green frame: the later one
}

TEST_F(PreviewTest, AClosedDialogDropsItsResult) {
  QSemaphore hold;
  engine.hold = &hold;
  auto w = open();
  w->show();
  const qint64 before = w->label->pixmap().cacheKey();
  int shown_count = 0;
  QObject::connect(w.get(), &mainBodyWindow::preview_shown, [&] { ++shown_count; });
  radio(*w, "radioButton_bag")->click();
  seams->files = {path(picture)};
  w->select_image->click();
  // Closing hides the dialog but w still owns it, so the detection released next delivers to a
  // living, closed window, and both the pixmap and the count must stay unchanged.
  w->close();
  hold.release();
  settle();
  EXPECT_EQ(w->label->pixmap().cacheKey(), before);
  EXPECT_EQ(shown_count, 0);
}

}  // namespace
}  // namespace pixorant
