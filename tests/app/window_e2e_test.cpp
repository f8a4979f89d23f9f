// The real window on a real X server, used the way a user uses it: a first start on
// a fresh installation and data root, a gallery added through the folder chooser and
// the recognition dialog and scanned, and the gallery deleted from the tree's menu,
// with a screenshot of the whole screen after each step. The test makes no
// application object: the program's own start makes it, and the test drives the
// window from inside the event loop. A launch check starts the installation's
// executable itself and waits for its window.

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplashScreen>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "app/temp_installation.h"
#include "core/settings.h"
#include "db/sqlite_sqlal.h"
#include "jobs/folder_scanner.h"
#include "search/index_files.h"
#include "support/child_processes.h"
#include "support/test_server.h"
#include "settings/setting_change_value.h"
#include "settings/setting_manager.h"
#include "settings/setting_subject.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_images.h"
#include "ui/forms/main_form.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/date_select_frame.h"
#include "ui/widgets/picture_grid/image_list_widget.h"
#include "ui/widgets/picture_grid/image_tree_widget.h"
#include "ui/widgets/picture_grid/image_widget_picture.h"
#include "ui/widgets/qt_image_viewer.h"
#include "ui/widgets/search_param_button.h"
#include "ui/widgets/switch_button.h"

extern char** environ;

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

// What the results page says of results of a gallery still being scanned.
const QString kIncompleteNote = QStringLiteral("(搜索结果不完整，图库扫描完成后请重新搜索)");

// Generous limits: a loaded machine is slow, never wrong.
constexpr int kStartLimitMs = 180'000;
constexpr int kScanLimitMs = 240'000;
constexpr int kDialogLimitMs = 60'000;

fs::path built_installation() { return PIXORANT_E2E_INSTALL_DIR; }
fs::path screenshot_folder() { return PIXORANT_E2E_SHOTS; }

// The first visible widget of class W below `root` whose text is `text`.
template <class W>
W* widget_with_text(QWidget& root, const QString& text) {
  for (W* w : root.findChildren<W*>())
    if (w->text() == text && w->isVisible()) return w;
  return nullptr;
}

// The visible notice (a message box or another dialog) that shows the text `text`;
// the window's own labels do not count.
QWidget* window_showing(const QString& text) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (auto* box = qobject_cast<QMessageBox*>(top)) {
      if (box->text() == text) return top;
    } else if (qobject_cast<QDialog*>(top) && widget_with_text<QLabel>(*top, text)) {
      return top;
    }
  }
  return nullptr;
}

// Runs `answer` on the first application-modal widget of class T, from a timer, so
// that it also answers a dialog that blocks the code that opened it. True once it ran.
template <class T>
std::shared_ptr<bool> answer_when_modal(std::function<void(T&)> answer) {
  auto done = std::make_shared<bool>(false);
  auto* timer = new QTimer(qApp);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDialogLimitMs);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, done, deadline, answer = std::move(answer)] {
    T* modal = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!modal && std::chrono::steady_clock::now() < deadline) return;
    timer->stop();
    timer->deleteLater();
    if (!modal) return;
    *done = true;
    answer(*modal);
  });
  timer->start(50);
  return done;
}

// Qt's folder dialog, once it asks: `folder` typed into its name field and chosen;
// `look` sees the dialog first.
std::shared_ptr<bool> choose_folder_when_asked(const QString& folder, std::function<void(QFileDialog&)> look = {}) {
  return answer_when_modal<QFileDialog>([folder, look = std::move(look)](QFileDialog& dialog) {
    if (look) look(dialog);
    if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(folder);
    dialog.selectFile(folder);
    static_cast<QDialog&>(dialog).accept();  // its "Choose"
  });
}

// Runs `answer` on the first popup (a menu) that opens, from a timer, since a menu
// blocks the code that opened it. A popup that `answer` cannot use is closed.
void answer_popup(std::function<bool(QWidget&)> answer) {
  auto* timer = new QTimer(qApp);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDialogLimitMs);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, answer = std::move(answer)] {
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup && std::chrono::steady_clock::now() < deadline) return;
    timer->stop();
    timer->deleteLater();
    if (popup && !answer(*popup)) popup->close();
  });
  timer->start(50);
}

using pixorant::testsupport::running_children;

// The value beside the caption `caption` in a detail panel below `root` (the other
// label of the caption's row); nullopt while no such row shows.
std::optional<QString> panel_value(QWidget& root, const QString& caption) {
  QLabel* label = widget_with_text<QLabel>(root, caption);
  if (!label || !label->parentWidget()) return std::nullopt;
  for (QLabel* other : label->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    if (other != label) return other->text();
  return std::nullopt;
}

// A left click on `item` of `tree`, where the user sees it.
void click_item(QTreeWidget& tree, QTreeWidgetItem* item) {
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(item).center());
}

// The entries of the start page's range menu.
QStringList range_entries(MainWindow& w) {
  QStringList out;
  if (QMenu* menu = w.ui->category_range->menu())
    for (QAction* a : menu->actions()) out << a->text();
  return out;
}

std::set<int64_t> as_set(const std::vector<int64_t>& ids) { return {ids.begin(), ids.end()}; }

// The records the results grid lists now.
PictureRecords shown_records(const ImageWidgetPictureButton& grid) {
  return grid.image_info_list.value_or(PictureRecords());
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path().string());
  return files;
}

// A user's session with the window, step by step. Each step asserts what the user
// would see; the flow stops at the first step that fails.
class UserSession {
 public:
  UserSession(MainWindow& w, e2e::Screenshots& shots, fs::path gallery, int pictures)
      : w_(w), shots_(shots), gallery_(std::move(gallery)), pictures_(pictures) {}

  void first_start() {
    // The window is up but disabled while the engine loads.
    EXPECT_TRUE(w_.isVisible());
    EXPECT_FALSE(w_.isEnabled());
    if (QTest::qWaitFor([&] { return w_.splash() && w_.splash()->isVisible(); }, kStartLimitMs))
      shots_.take("loading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w_.isEnabled(); }, kStartLimitMs)) << "the window was never enabled";
    // A first start opens the galleries page by itself, with nothing in it.
    (void)QTest::qWaitFor([&] { return !w_.splash() || !w_.splash()->isVisible(); }, kDialogLimitMs);
    EXPECT_EQ(w_.ui->stackedWidget->currentWidget(), w_.ui->picture_tree);
    ImageTreeWidget* tree = GalleryPage::of(w_).image_tree_widget;
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_TRUE(w_.folder_list.isEmpty()) << w_.folder_list.join(' ').toStdString();
    EXPECT_TRUE(range_entries(w_).isEmpty()) << range_entries(w_).join(' ').toStdString();
    shots_.take("first-start");
  }

  // The folder chosen through the chooser, whole-picture recognition chosen in the
  // recognition dialog, which is left open: its "开始识别" is in `*dialog_out`.
  void choose_gallery(QWidget** dialog_out) {
    ImageTreeWidget* tree = GalleryPage::of(w_).image_tree_widget;
    ASSERT_NE(tree, nullptr);
    const QString folder = QString::fromStdString(gallery_.string());
    // The folder chooser, in Chinese like the window (Qt's own texts too): the
    // folder typed into its name field and chosen.
    QStringList chooser_texts;
    auto chosen = choose_folder_when_asked(folder, [&](QFileDialog& dialog) {
      for (const char* name : {"lookInLabel", "fileNameLabel"})
        if (auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(name))) chooser_texts << label->text();
      if (auto* box = dialog.findChild<QDialogButtonBox*>())
        if (QPushButton* cancel = box->button(QDialogButtonBox::Cancel)) chooser_texts << cancel->text();
      shots_.take("folder-chooser");
    });
    auto* add = w_.findChild<QPushButton*>(QStringLiteral("add_picture_main_body"));
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return *chosen; }, kDialogLimitMs)) << "no folder chooser";
    EXPECT_EQ(chooser_texts, (QStringList{"查找范围：", "目录：", "取消"}));

    // The recognition dialog: whole pictures, then start.
    QWidget* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          dialog = QApplication::activeModalWidget();
          return dialog && widget_with_text<QAbstractButton>(*dialog, QStringLiteral("开始识别"));
        },
        kDialogLimitMs))
        << "no recognition dialog";
    auto* whole = widget_with_text<QAbstractButton>(*dialog, QStringLiteral("关闭主体识别(整体识别)"));
    ASSERT_NE(whole, nullptr);
    QTest::mouseClick(whole, Qt::LeftButton);
    EXPECT_TRUE(whole->isChecked());
    *dialog_out = dialog;
  }

  void add_gallery() {
    ImageTreeWidget* tree = GalleryPage::of(w_).image_tree_widget;
    ASSERT_NE(tree, nullptr);
    const QString folder = QString::fromStdString(gallery_.string());
    QWidget* dialog = nullptr;
    choose_gallery(&dialog);
    if (::testing::Test::HasFatalFailure()) return;

    // Every report of the job, as the window receives it.
    ASSERT_NE(w_.add_folder_category_threads, nullptr);
    QObject::connect(w_.add_folder_category_threads, &FolderScanner::add_folder_process, &w_,
                     [this](const ordered_json& info) { reports_.push_back(info); });
    // The progress row as the user sees it, sampled while the scan runs.
    GalleryPage& page = GalleryPage::of(w_);
    ASSERT_NE(page.progressBar, nullptr);
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &w_, [&] {
      if (w_.ui->progress_frame->isVisible()) seen_.push_back({page.title_label1->text(), page.progressBar->value()});
    });
    sampler.start(10);

    QTest::mouseClick(widget_with_text<QAbstractButton>(*dialog, QStringLiteral("开始识别")), Qt::LeftButton);
    // The tree lists the gallery at once.
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->folder_picture, QStringList{folder});

    ASSERT_TRUE(QTest::qWaitFor([&] { return w_.ui->progress_frame->isVisible(); }, kScanLimitMs))
        << "the progress row never showed";
    // A click on the gallery while the scan runs fills the folder panel: the window
    // answers during the job.
    click_item(*tree, tree->topLevelItem(0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel_value(*w_.ui->picture_tree, QStringLiteral("图片总数：")).has_value(); },
                                kDialogLimitMs))
        << "no folder panel during the scan";
    const bool clicked_while_running = w_.ui->progress_frame->isVisible();
    // Mid-way: taken at once, the scan of a few dozen pictures takes seconds.
    (void)QTest::qWaitFor([&] { return page.progressBar->value() > 0; }, kScanLimitMs);
    shots_.take("scan-running", 30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.progressBar->value() == 100; }, kScanLimitMs))
        << "the progress row never reached 100 %";
    shots_.take("scan-done");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w_.ui->progress_frame->isVisible(); }, kScanLimitMs))
        << "the progress row never hid";
    sampler.stop();

    // The bar only climbs within each stage of the job (storing, then the index
    // build, which counts one step more and so starts again just below 100 %).
    ASSERT_FALSE(seen_.empty());
    for (std::size_t i = 1; i < seen_.size(); ++i) {
      if (seen_[i - 1].first != seen_[i].first) continue;
      ASSERT_LE(seen_[i - 1].second, seen_[i].second) << seen_[i].first.toStdString() << " at sample " << i;
    }
    EXPECT_EQ(seen_.back().second, 100);

    // The window's figures of the gallery are those of the job's last report.
    const ordered_json* last = nullptr;
    for (const ordered_json& r : reports_)
      if (r.contains("image_total")) last = &r;
    ASSERT_NE(last, nullptr) << "no report with figures";
    const std::string key = gallery_.string();
    ASSERT_TRUE(w_.gallery_info.contains(key)) << w_.gallery_info.dump();
    const ordered_json& figures = w_.gallery_info[key];
    std::cout << "final report " << last->dump() << "\nthe window's figures " << figures.dump() << std::endl;
    for (const char* field : {"image_total", "inventory_image", "indexed_image", "exception_image"}) {
      ASSERT_TRUE(last->contains(field)) << field;
      EXPECT_EQ(figures.value(field, ordered_json()), (*last)[field]) << field;
    }
    EXPECT_TRUE(clicked_while_running) << "the scan had ended before the click was handled";
    // Clicked again at the end, the panel shows the job's last figures.
    click_item(*tree, tree->topLevelItem(0));
    const std::pair<const char*, const char*> rows[] = {{"图片总数：", "image_total"},
                                                        {"已识别图片：", "inventory_image"},
                                                        {"可搜索图片：", "indexed_image"},
                                                        {"异常图片：", "exception_image"}};
    for (const auto& [caption, field] : rows) {
      const QString expected = QString::number((*last)[field].get<long long>());
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return panel_value(*w_.ui->picture_tree, QString::fromUtf8(caption)) == expected; }, kDialogLimitMs))
          << caption << " shows " << panel_value(*w_.ui->picture_tree, QString::fromUtf8(caption)).value_or("nothing").toStdString()
          << ", the report " << expected.toStdString();
    }
    shots_.take("folder-panel");
    // The range menu offers all galleries and the new one.
    EXPECT_EQ(range_entries(w_), (QStringList{QStringLiteral("全部文件夹"), QStringLiteral("catalog")}));
    // Every picture and the broken file were stored; the broken file as failed.
    EXPECT_EQ(figures.value("image_total", ordered_json()), pictures_ + 1);
    EXPECT_EQ(figures.value("inventory_image", ordered_json()), pictures_ + 1);
    EXPECT_EQ(figures.value("exception_image", ordered_json()), 1);
  }

  // The search start page's choices: the new gallery from the range menu, the
  // subject switch turned off (whole pictures).
  void choose_range_and_whole_pictures() {
    QTest::mouseClick(w_.ui->title_search, Qt::LeftButton);
    ASSERT_EQ(w_.ui->stackedWidget->currentWidget(), w_.ui->search);
    QToolButton* range = w_.ui->category_range;
    // A click on the button's main part, away from its arrow, pops the menu up.
    QTest::mouseClick(range, Qt::LeftButton, {}, QPoint(5, range->height() / 2));
    QMenu* menu = range->menu();
    ASSERT_TRUE(menu && QTest::qWaitFor([&] { return menu->isVisible(); }, kDialogLimitMs)) << "no range menu";
    QAction* entry = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QString::fromStdString(gallery_.filename().string())) entry = a;
    ASSERT_NE(entry, nullptr);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    EXPECT_EQ(w_.setting_subject->get_value(QStringLiteral("selected_search_folder")).toString(),
              QString::fromStdString(gallery_.string()));
    // The switch shows the stored choice; a press turns it off.
    auto* subject_switch = w_.findChild<SwitchButton*>(QStringLiteral("switch_widget_main"));
    ASSERT_NE(subject_switch, nullptr);
    if (w_.setting_subject->get_value(QStringLiteral("switch_state_no")).toBool())
      QTest::mouseClick(subject_switch, Qt::LeftButton);
    EXPECT_FALSE(w_.setting_subject->get_value(QStringLiteral("switch_state_no")).toBool());
    shots_.take("search-choices");
  }

  void search_by_dropped_copy() {
    choose_range_and_whole_pictures();
    if (::testing::Test::HasFatalFailure()) return;
    original_ = gallery_ / "picture_0.jpg";
    const fs::path copy = home() / "Desktop" / "copy of picture_0.jpg";
    e2e::write_dropped_copy(original_, copy);
    SearchSession& session = search_session(w_);
    const int runs = session.generation->load();  // an earlier search's
    ASSERT_TRUE(e2e::drop_file_on(w_, QString::fromStdString(copy.string()))) << "the window refused the drop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.generation->load() > runs && !session.running; }, kScanLimitMs))
        << "the search never ended";
    // The results page, the copy in the query list, the original first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w_.ui->stackedWidget->currentWidget() == w_.ui->show; }, kDialogLimitMs));
    ASSERT_NE(w_.image_show_left, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w_.image_show_left->imageList->count() == 1; }, kDialogLimitMs))
        << w_.image_show_left->imageList->count() << " query pictures";
    ImageWidgetPictureButton* grid = session.grid;
    ASSERT_NE(grid, nullptr);
    // At the default minimum score the unrelated pictures of the gallery stay out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->imageList->count() >= 1; }, kDialogLimitMs)) << "no tiles";
    EXPECT_EQ(ImageListWidget::item_path(grid->imageList->item(0)), QString::fromStdString(original_.string()));
    // A click on the first tile shows its details: a stored picture.
    QListWidget* tiles = grid->imageList;
    QTest::mouseClick(tiles->viewport(), Qt::LeftButton, {}, tiles->visualItemRect(tiles->item(0)).center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel_value(*w_.ui->show, QStringLiteral("类型：")) == QStringLiteral("已入库"); },
                                kDialogLimitMs))
        << "类型： " << panel_value(*w_.ui->show, QStringLiteral("类型：")).value_or("nothing").toStdString();
    shots_.take("results");
  }

  void large_view() {
    ImageWidgetPictureButton* grid = search_session(w_).grid;
    ASSERT_NE(grid, nullptr);
    QListWidget* list = grid->imageList;
    const QRect first = list->visualItemRect(list->item(0));
    // The tile was clicked just before; the second press comes as a double click.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, first.center());
    QtImageViewer* viewer = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (viewer = qobject_cast<QtImageViewer*>(QApplication::activeModalWidget())) != nullptr; },
        kDialogLimitMs))
        << "no large view";
    EXPECT_TRUE(viewer->hasImage());
    EXPECT_EQ(viewer->windowTitle(), QString::fromStdString(original_.filename().string()));
    shots_.take("large-view");
    viewer->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !viewer->isVisible(); }, kDialogLimitMs));
  }

  // The toolbar's minimum score lowered to 1 (the unrelated pictures come in), then
  // raised above the second hit's: each time the search runs again, and the second
  // keeps only hits of at least that score.
  void filter_by_minimum_score() {
    SearchSession& session = search_session(w_);
    ImageWidgetPictureButton* grid = session.grid;
    ASSERT_NE(grid, nullptr);
    auto* bar = qobject_cast<DateSelectFrame*>(grid->date_select_frame);
    ASSERT_NE(bar, nullptr);
    SearchParamButton* param = bar->search_param_button;
    ASSERT_NE(param, nullptr);
    // The button's panel: the minimum typed in, then "确定".
    const auto set_minimum = [&](int minimum) {
      const int run = session.generation->load();
      bool confirmed = false;
      answer_popup([&](QWidget&) {
        TopKWidget* panel = param->top_k_widget();
        if (!panel || !panel->isVisible()) return false;
        panel->similarity_spinbox->setValue(minimum);
        QAbstractButton* ok = widget_with_text<QAbstractButton>(*panel, QStringLiteral("确定"));
        if (!ok) return false;
        QTest::mouseClick(ok, Qt::LeftButton);
        return confirmed = true;
      });
      QTest::mouseClick(param, Qt::LeftButton);
      return QTest::qWaitFor([&] { return confirmed; }, kDialogLimitMs) &&
             QTest::qWaitFor([&] { return session.generation->load() > run && !session.running; }, kDialogLimitMs);
    };
    // The tile clicked before shows its details until the next search.
    ASSERT_TRUE(panel_value(*w_.ui->show, QStringLiteral("类型：")).has_value()) << "no details to begin with";
    ASSERT_TRUE(set_minimum(1)) << "no parameter panel, or the search did not run again";
    // The new search's page shows none of the earlier search's details.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel_value(*w_.ui->show, QStringLiteral("类型：")).has_value(); },
                                kDialogLimitMs))
        << "the details of a picture of the earlier search stayed";
    EXPECT_EQ(w_.ui->image_name_label_2->text(), QString());
    const PictureRecords before = shown_records(*grid);
    ASSERT_GE(before.size(), 2);
    const double second = before[1].value(QStringLiteral("score")).toDouble();
    const int minimum = static_cast<int>(second) + 1;
    ASSERT_LE(minimum, 100);
    ASSERT_TRUE(set_minimum(minimum)) << "no parameter panel, or the search did not run again";
    const PictureRecords after = shown_records(*grid);
    ASSERT_FALSE(after.isEmpty());
    EXPECT_LT(after.size(), before.size());
    for (const QVariantMap& r : after) EXPECT_GE(r.value(QStringLiteral("score")).toDouble(), minimum);
    shots_.take("filtered");
  }

  // "全部导出" into a new empty folder: the files byte for byte, with their times.
  void export_all() {
    ImageWidgetPictureButton* grid = search_session(w_).grid;
    ASSERT_NE(grid, nullptr);
    auto* bar = qobject_cast<DateSelectFrame*>(grid->date_select_frame);
    ASSERT_NE(bar, nullptr);
    const fs::path target = home() / "Desktop" / "exported";
    fs::create_directories(target);
    const QString folder = QString::fromStdString(target.string());
    auto chosen = choose_folder_when_asked(folder);
    QStringList shown;
    for (const QVariantMap& r : shown_records(*grid)) shown << r.value(QStringLiteral("path")).toString();
    QTest::mouseClick(bar->export_all_btn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return *chosen; }, kDialogLimitMs)) << "no folder chooser";
    QPointer<QWidget> notice;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (notice = window_showing(QStringLiteral("图片导出完成"))) != nullptr; },
                                kScanLimitMs))
        << "no 图片导出完成";
    shots_.take("exported");
    close_notice(notice);
    ASSERT_FALSE(shown.isEmpty());
    for (const QString& path : shown) {
      const fs::path source = path.toStdString();
      const fs::path copy = target / source.filename();
      ASSERT_TRUE(fs::exists(copy)) << copy;
      EXPECT_EQ(file_bytes(copy), file_bytes(source)) << copy;
      EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(source)) << copy;
    }
    EXPECT_EQ(files_below(target).size(), static_cast<std::size_t>(shown.size()));
  }

  void delete_gallery() {
    QTest::mouseClick(w_.ui->title_picture, Qt::LeftButton);
    ASSERT_EQ(w_.ui->stackedWidget->currentWidget(), w_.ui->picture_tree);
    ImageTreeWidget* tree = GalleryPage::of(w_).image_tree_widget;
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    const QString folder = QString::fromStdString(gallery_.string());
    const std::string index_file = w_.setting->get_category_index_path(gallery_.string());
    const std::string all_index = w_.setting->get_category_index_path();
    const QString thumbnails = w_.setting_change_value->get_value(QStringLiteral("thumbnail_folder")).toString();
    const IndexIdsResult gallery_ids = read_index_ids(index_file, Settings::instance().EMB_SIZE());
    ASSERT_EQ(gallery_ids.status, IndexReadStatus::Ok) << index_file;
    EXPECT_FALSE(gallery_ids.ids.empty());
    const std::set<int64_t> all_before = as_set(read_index_ids(all_index, Settings::instance().EMB_SIZE()).ids);
    for (int64_t id : gallery_ids.ids) EXPECT_TRUE(all_before.count(id)) << "not in the all-galleries index: " << id;
    ASSERT_TRUE(w_.sql);
    EXPECT_EQ(w_.sql->count_category_data(gallery_.string()), pictures_ + 1);
    EXPECT_FALSE(files_below(thumbnails.toStdString()).empty());

    // The tree's menu on the gallery: "在软件内删除文件夹".
    bool picked = false;
    answer_popup([&](QWidget& popup) {
      auto* menu = qobject_cast<QMenu*>(&popup);
      if (!menu) return false;
      for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("在软件内删除文件夹")) {
          QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
          picked = true;
        }
      return picked;
    });
    // A right click on the item: the menu opens on the context-menu event.
    const QRect item = tree->visualItemRect(tree->topLevelItem(0));
    QContextMenuEvent event(QContextMenuEvent::Mouse, item.center(), tree->viewport()->mapToGlobal(item.center()));
    QApplication::sendEvent(tree->viewport(), &event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picked; }, kDialogLimitMs)) << "no tree menu";

    // The question: Yes unlocks after its countdown.
    QMessageBox* question = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr; },
        kDialogLimitMs))
        << "no deletion question";
    EXPECT_EQ(question->text(), QStringLiteral("您确定要删除吗?"));
    QAbstractButton* yes = question->button(QMessageBox::Yes);
    ASSERT_NE(yes, nullptr);
    EXPECT_FALSE(yes->isEnabled());
    ASSERT_NE(question->button(QMessageBox::No), nullptr);
    EXPECT_EQ(question->button(QMessageBox::No)->text(), QStringLiteral("否(&N)"));
    shots_.take("deletion-question");
    ASSERT_TRUE(QTest::qWaitFor([&] { return yes->isEnabled(); }, kDialogLimitMs));
    QTest::mouseClick(yes, Qt::LeftButton);

    // The progress dialog runs, then the notice.
    QPointer<QWidget> notice;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (notice = window_showing(QStringLiteral("删除成功"))) != nullptr; },
                                kScanLimitMs))
        << "no 删除成功";
    shots_.take("deleted");
    close_notice(notice);

    EXPECT_TRUE(w_.isVisible());
    // No details of the deleted gallery are left with their buttons.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !panel_value(*w_.ui->picture_tree, QStringLiteral("图片总数：")).has_value(); }, kDialogLimitMs));
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_TRUE(tree->folder_picture.isEmpty());
    EXPECT_TRUE(w_.folder_list.isEmpty()) << w_.folder_list.join(' ').toStdString();
    EXPECT_TRUE(range_entries(w_).isEmpty()) << range_entries(w_).join(' ').toStdString();
    // The gallery's record, rows, thumbnails and index file are gone.
    for (const std::string& key : w_.setting->get_category_dict_keys()) EXPECT_NE(key, gallery_.string());
    EXPECT_EQ(w_.sql->count_category_data(gallery_.string()), 0);
    EXPECT_FALSE(fs::exists(index_file)) << index_file;
    EXPECT_TRUE(files_below(thumbnails.toStdString()).empty());
    // The all-galleries index no longer holds the gallery's vectors.
    const IndexIdsResult all_after = read_index_ids(all_index, Settings::instance().EMB_SIZE());
    EXPECT_NE(all_after.status, IndexReadStatus::Damaged);
    const std::set<int64_t> left = as_set(all_after.ids);
    for (int64_t id : gallery_ids.ids) EXPECT_FALSE(left.count(id)) << "still in the all-galleries index: " << id;
  }

  // The import started, and the window closed as soon as the first pictures are
  // stored, as a user closes it during a long first scan.
  void import_and_close_during_the_scan() {
    QWidget* dialog = nullptr;
    choose_gallery(&dialog);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_NE(w_.add_folder_category_threads, nullptr);
    QObject::connect(w_.add_folder_category_threads, &FolderScanner::add_folder_process, &w_,
                     [this](const ordered_json& r) {
                       if (stored_at_close_ < 0 && r.value("sqlite", false) == true &&
                           r.value("processed_items", ordered_json(0)).is_number_integer() &&
                           r["processed_items"].get<long long>() > 0) {
                         stored_at_close_ = r["processed_items"].get<long long>();
                         total_at_close_ = r.value("processed_total_items", ordered_json(0)).get<long long>();
                       }
                     });
    QTest::mouseClick(widget_with_text<QAbstractButton>(*dialog, QStringLiteral("开始识别")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored_at_close_ > 0; }, kScanLimitMs)) << "no picture was stored";
    EXPECT_LT(stored_at_close_, total_at_close_) << "the scan ended before the window was closed";
    shots_.take("closing-during-scan");
    w_.close();
  }

  // While the resumed scan runs: the panel counts as it goes and always says how many
  // pictures are searchable, the bottom bar shows the scan on the search page too, and
  // a search of the gallery says on the status line that the gallery is being scanned
  // and marks its results incomplete.
  void during_the_resume() {
    FolderScanner* scanner = w_.add_folder_category_threads;
    const QString folder = QString::fromStdString(gallery_.string());
    const QString title = QString::fromStdString(gallery_.filename().string());
    const auto figure = [&](const char* caption) {
      return panel_value(*w_.ui->picture_tree, QString::fromUtf8(caption));
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !figure("可搜索图片：").value_or(QString()).isEmpty(); }, kDialogLimitMs))
        << "可搜索 stayed blank";
    // The panel as the user sees it, sampled while the scan runs.
    std::vector<std::array<QString, 4>> samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &w_, [&] {
      if (!scanner->currently_scanning()) return;
      samples.push_back({figure("图片总数：").value_or("?"), figure("已识别图片：").value_or("?"),
                         figure("待识别图片：").value_or("?"), figure("可搜索图片：").value_or("?")});
    });
    sampler.start(50);
    // Until the panel has moved on once: on a loaded machine one batch can take longer
    // than a second to store.
    const auto read_values = [&] {
      std::set<QString> seen;
      for (const auto& sample : samples) seen.insert(sample[1]);
      return seen.size();
    };
    (void)QTest::qWaitFor([&] { return (samples.size() >= 20 && read_values() >= 2) || !scanner->currently_scanning(); },
                          kScanLimitMs);
    sampler.stop();
    ASSERT_TRUE(scanner->currently_scanning()) << "the resumed scan ended before the panel was watched";
    std::set<QString> stored;
    for (const auto& [total, read, pending, searchable] : samples) {
      stored.insert(read);
      EXPECT_FALSE(searchable.isEmpty()) << "可搜索 blank while 已识别 " << read.toStdString();
      EXPECT_EQ(read.toLongLong() + pending.toLongLong(), total.toLongLong())
          << read.toStdString() << " + " << pending.toStdString() << " != " << total.toStdString();
    }
    EXPECT_GE(stored.size(), 2u) << "the panel did not count while the scan ran: 已识别 " << stored.begin()->toStdString();
    EXPECT_FALSE(w_.ui->creditsLabel->text().contains(QStringLiteral("索引不存在")))
        << w_.ui->creditsLabel->text().toStdString();
    shots_.take("resume-panel-counting", 30);

    // The search page: the bottom bar shows the scan.
    choose_range_and_whole_pictures();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(w_.ui->version->isVisible());
    EXPECT_TRUE(w_.ui->version->text().startsWith(title + QStringLiteral(" 识别中 ")))
        << w_.ui->version->text().toStdString();
    const fs::path copy = home() / "Desktop" / "copy during the resume.jpg";
    e2e::write_dropped_copy(gallery_ / "picture_0.jpg", copy);
    SearchSession& session = search_session(w_);
    const int runs = session.generation->load();
    ASSERT_TRUE(scanner->currently_scanning()) << "the resumed scan ended before the search";
    ASSERT_TRUE(e2e::drop_file_on(w_, QString::fromStdString(copy.string()))) << "the window refused the drop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.generation->load() > runs && !session.running; }, kScanLimitMs))
        << "the search never ended";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w_.ui->stackedWidget->currentWidget() == w_.ui->show; }, kDialogLimitMs));
    // The status line names the gallery and how far its scan is.
    const QString status = w_.ui->creditsLabel->text();
    EXPECT_TRUE(status.startsWith(folder + QStringLiteral(": 正在扫描 "))) << status.toStdString();
    EXPECT_TRUE(status.endsWith(QStringLiteral("，搜索结果不完整"))) << status.toStdString();
    // The results page says its results are incomplete.
    ImageWidgetPictureButton* grid = session.grid;
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(grid->processed_image_label);
    EXPECT_EQ(grid->processed_image_label->text(), kIncompleteNote);
    EXPECT_TRUE(grid->processed_image_label->isVisible());
    shots_.take("search-during-the-resume", 30);
    // Back to the start page ("返回"), then to the galleries.
    auto* bar = qobject_cast<DateSelectFrame*>(grid->date_select_frame);
    ASSERT_NE(bar, nullptr);
    QTest::mouseClick(bar->back_btn, Qt::LeftButton);
    EXPECT_EQ(w_.ui->stackedWidget->currentWidget(), w_.ui->search);
    QTest::mouseClick(w_.ui->title_picture, Qt::LeftButton);
  }

  // The next start: the tree lists the gallery, the scan goes on by itself, and once it
  // has ended the panel (clicked while the scan ran) shows the figures of the whole
  // gallery without another click; a search then finds its pictures. With
  // `while_it_runs`, what the user sees during the resume is checked too.
  void next_start_goes_on(long long pictures_on_disk, bool while_it_runs) {
    const std::string key = gallery_.string();
    const auto complete = [&] {
      return json_truthy(w_.setting->get_category_dict(key).value("image_storage_complete", ordered_json()));
    };
    EXPECT_FALSE(complete()) << "the cut-off import was stored as complete";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w_.add_folder_category_threads &&
                                             (w_.add_folder_category_threads->currently_scanning() || complete()); },
                                kScanLimitMs))
        << "the scan did not go on";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w_.isEnabled(); }, kStartLimitMs)) << "the window was never enabled";
    QTest::mouseClick(w_.ui->title_picture, Qt::LeftButton);
    ImageTreeWidget* tree = GalleryPage::of(w_).image_tree_widget;
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    click_item(*tree, tree->topLevelItem(0));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return panel_value(*w_.ui->picture_tree, QStringLiteral("图片总数：")).has_value(); }, kDialogLimitMs));
    const bool clicked_while_running = w_.add_folder_category_threads->currently_scanning();
    std::cout << "the panel at the click, while the scan "
              << (clicked_while_running ? "still ran: 已识别 " : "had ended: 已识别 ")
              << panel_value(*w_.ui->picture_tree, QStringLiteral("已识别图片：")).value_or("?").toStdString() << std::endl;
    shots_.take("next-start-resumed");
    if (while_it_runs) {
      during_the_resume();
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return complete() && !w_.add_folder_category_threads->currently_scanning(); },
                                kScanLimitMs))
        << "the resumed scan never finished";
    // Without another click.
    const auto figure = [&](const char* caption) {
      return panel_value(*w_.ui->picture_tree, QString::fromUtf8(caption)).value_or(QString()).toLongLong();
    };
    const QString all = QString::number(pictures_on_disk);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return panel_value(*w_.ui->picture_tree, QStringLiteral("已识别图片：")) == all; }, kDialogLimitMs))
        << "the panel still shows 已识别 " << figure("已识别图片：") << " of " << pictures_on_disk;
    EXPECT_EQ(figure("图片总数："), pictures_on_disk);
    EXPECT_EQ(figure("待识别图片："), 0);
    EXPECT_EQ(figure("已识别图片：") + figure("待识别图片："), figure("图片总数："));
    // Every stored row's vectors are in the index; searchable are the pictures it holds,
    // all but the one that cannot be read.
    EXPECT_EQ(figure("可搜索图片："), pictures_on_disk - 1);
    EXPECT_EQ(figure("异常图片："), 1);
    EXPECT_FALSE(w_.ui->creditsLabel->text().contains(QStringLiteral("索引不存在")))
        << w_.ui->creditsLabel->text().toStdString();
    shots_.take("next-start-finished");
    ASSERT_TRUE(w_.sql);
    EXPECT_EQ(w_.sql->count_category_data(key), pictures_on_disk);
    search_by_dropped_copy();
    // Searched again once whole, the gallery's results are no longer marked.
    if (ImageWidgetPictureButton* grid = search_session(w_).grid; grid && grid->processed_image_label)
      EXPECT_NE(grid->processed_image_label->text(), kIncompleteNote);
    EXPECT_FALSE(w_.ui->creditsLabel->text().contains(QStringLiteral("搜索结果不完整")))
        << w_.ui->creditsLabel->text().toStdString();
  }

  // The import started with the dialog's own choices, and its scan process killed
  // once it has stored its first pictures; then a rescan stopped with "暂停". After
  // each end the bottom bar no longer shows the job, the gallery stays in the range
  // menu, and the panel says how far its scan got, never that it needs a rescan.
  void kill_the_import_then_pause_a_rescan() {
    ImageTreeWidget* tree = GalleryPage::of(w_).image_tree_widget;
    ASSERT_NE(tree, nullptr);
    const QString title = QString::fromStdString(gallery_.filename().string());
    auto chosen = choose_folder_when_asked(QString::fromStdString(gallery_.string()));
    QTest::mouseClick(w_.findChild<QPushButton*>(QStringLiteral("add_picture_main_body")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return *chosen; }, kDialogLimitMs)) << "no folder chooser";
    QWidget* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          dialog = QApplication::activeModalWidget();
          return dialog && widget_with_text<QAbstractButton>(*dialog, QStringLiteral("开始识别"));
        },
        kDialogLimitMs));
    long long stored = 0;
    QObject::connect(w_.add_folder_category_threads, &FolderScanner::add_folder_process, &w_,
                     [&stored](const ordered_json& r) {
                       if (r.value("sqlite", false) == true && r.value("processed_items", ordered_json(0)).is_number())
                         stored = r["processed_items"].get<long long>();
                     });
    QTest::mouseClick(widget_with_text<QAbstractButton>(*dialog, QStringLiteral("开始识别")), Qt::LeftButton);
    EXPECT_TRUE(range_entries(w_).contains(title)) << range_entries(w_).join(' ').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored > 0; }, kScanLimitMs)) << "no picture was stored";
    shots_.take("kill-before");
    const std::vector<int> scans = running_children("--pixorant-role=scan");
    ASSERT_EQ(scans.size(), 1u);
    ASSERT_EQ(::kill(scans[0], SIGKILL), 0);
    const QString died = QStringLiteral("扫描进程意外结束（信号 SIGKILL），本次扫描未完成");
    QPointer<QWidget> box;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = window_showing(died)) != nullptr; }, kScanLimitMs)) << "no box";
    EXPECT_EQ(w_.ui->version->text(), QString()) << w_.ui->version->text().toStdString();
    shots_.take("killed");
    close_notice(box);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w_.add_folder_category_threads->currently_scanning(); }, kScanLimitMs));
    QTest::qWait(1000);
    EXPECT_EQ(w_.ui->version->text(), QString()) << "the bar outlived its job: " << w_.ui->version->text().toStdString();
    EXPECT_TRUE(range_entries(w_).contains(title)) << range_entries(w_).join(' ').toStdString();
    click_item(*tree, tree->topLevelItem(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel_value(*w_.ui->picture_tree, QStringLiteral("状态：")).has_value(); },
                                kDialogLimitMs))
        << "no state row";
    const QString state = panel_value(*w_.ui->picture_tree, QStringLiteral("状态：")).value_or(QString());
    EXPECT_TRUE(state.startsWith(QStringLiteral("扫描未完成"))) << state.toStdString();
    shots_.take("killed-panel");

    // A rescan ("更新文件夹"), paused once it has stored pictures of its own (its
    // first report counts the pictures stored before as done).
    stored = 0;
    scan_one_folder(w_, QString::fromStdString(gallery_.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored > 0; }, kScanLimitMs)) << "no report";
    const long long at_start = stored;
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored > at_start; }, kScanLimitMs)) << "no picture was stored";
    QPushButton* pause = GalleryPage::of(w_).start_button;
    ASSERT_TRUE(pause && pause->isVisible());
    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_EQ(w_.ui->version->text(), title + QStringLiteral(" 扫描已暂停"));
    shots_.take("paused");
    ASSERT_TRUE(QTest::qWaitFor([&] { return running_children("--pixorant-role=scan").empty(); }, kScanLimitMs));
    QTest::qWait(1000);
    EXPECT_EQ(w_.ui->version->text(), title + QStringLiteral(" 扫描已暂停"));
    EXPECT_TRUE(range_entries(w_).contains(title));
    click_item(*tree, tree->topLevelItem(0));
    // What the paused job stored is searchable once a build of it wrote the gallery's
    // index; a pause that came before the first build (a loaded machine) left none.
    const bool indexed = fs::exists(w_.setting->get_category_index_path(gallery_.string()));
    const QString paused_state =
        indexed ? QStringLiteral("扫描未完成，部分图片可以搜索") : QStringLiteral("扫描未完成，请更新文件夹");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return panel_value(*w_.ui->picture_tree, QStringLiteral("状态：")) == paused_state; }, kDialogLimitMs))
        << panel_value(*w_.ui->picture_tree, QStringLiteral("状态：")).value_or("none").toStdString();
    shots_.take("paused-panel");
  }

  void close_window(fs::path* temp_folder) {
    *temp_folder = w_.setting_change_value->get_value(QStringLiteral("temp_folder")).toString().toStdString();
    w_.close();
    EXPECT_FALSE(w_.isVisible());
    // The job processes end with the window.
    EXPECT_TRUE(QTest::qWaitFor([] { return running_children().empty(); }, kDialogLimitMs))
        << running_children().size() << " processes left";
  }

 private:
  fs::path home() const { return fs::path(QDir::homePath().toStdString()); }

  // Closes a notice the user has read; one that went by itself meanwhile is left.
  static void close_notice(QPointer<QWidget> notice) {
    if (!notice) return;
    if (auto* box = qobject_cast<QMessageBox*>(notice.data())) {
      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    } else {
      notice->close();
    }
  }

  MainWindow& w_;
  e2e::Screenshots& shots_;
  fs::path gallery_;
  int pictures_;
  std::vector<ordered_json> reports_;
  std::vector<std::pair<QString, int>> seen_;  // the row's title and percentage
  fs::path original_;
  long long stored_at_close_ = -1;
  long long total_at_close_ = -1;
};

// The version service's answer: this is the latest version.
testsupport::Reply latest_version_answer(const testsupport::Seen&) {
  testsupport::Reply r;
  r.body = R"({"code":0,"msg":"","status":"latest"})";
  return r;
}

// The program's start as main() runs it, on `installation`; the version check asks
// `version_url`.
int start(const fs::path& installation, StartOptions options, const std::string& version_url) {
  int argc = 1;
  char name[] = "Lumivane";
  char* argv[] = {name, nullptr};
  ProgramSeams seams;
  seams.openers.version.url = [version_url] { return version_url; };
  return run_program(argc, argv, installation, std::move(options), std::move(seams));
}

}  // namespace

// The runs start their scans from the job program, as an installed window does, not
// from the window's own program.
TEST(WindowEndToEnd, TheInstallationRunsItsJobsFromTheJobProgram) {
  e2e::TempInstallation installation(built_installation(), "jobs");
  const std::optional<std::string> engine = program_engine_identity(installation.install() / "Lumivane");
  ASSERT_TRUE(engine.has_value()) << "the installed window holds no engine identity";
  EXPECT_EQ(job_program(installation.install(), "Lumivane", *engine),
            fs::absolute(installation.install()) / kJobProgramFileName);
}

TEST(WindowEndToEnd, FromTheFirstStartToDeletingAGallery) {
  e2e::TempInstallation installation(built_installation());
  e2e::Screenshots shots(screenshot_folder());
  constexpr int kPictures = 40;
  const fs::path gallery = installation.home() / "Pictures" / "catalog";
  e2e::make_gallery(gallery, kPictures);
  ASSERT_FALSE(fs::exists(installation.install() / "Setting.ini"));

  bool splash_shown = false;
  QString splash_text;
  fs::path temp_folder;
  StartOptions options;
  options.on_splash = [&](QSplashScreen& s) {
    splash_shown = s.isVisible();
    splash_text = s.message();
  };
  options.run = [&](MainWindow& w) {
    QTimer::singleShot(0, &w, [&] {
      UserSession session(w, shots, gallery, kPictures);
      [&] {
        session.first_start();
        if (::testing::Test::HasFatalFailure()) return;
        session.add_gallery();
        if (::testing::Test::HasFatalFailure()) return;
        session.search_by_dropped_copy();
        if (!::testing::Test::HasFatalFailure()) session.large_view();
        if (!::testing::Test::HasFatalFailure()) session.filter_by_minimum_score();
        if (!::testing::Test::HasFatalFailure()) session.export_all();
        session.delete_gallery();
      }();
      session.close_window(&temp_folder);
    });
    return QApplication::exec();
  };
  // Nothing leaves the machine: the version service answers "latest" from here.
  testsupport::TestServer version_service(latest_version_answer, false, {}, std::chrono::seconds(900));
  EXPECT_EQ(start(installation.install(), std::move(options), version_service.url("/update")), 0);
  // The start-up's silent check asked it.
  EXPECT_GE(version_service.requests(), 1u);
  EXPECT_TRUE(splash_shown);
  EXPECT_EQ(splash_text, QStringLiteral("加载中..."));
  // Nothing the run made is left in the temporary folder.
  EXPECT_FALSE(temp_folder.empty());
  for (const std::string& f : files_below(temp_folder)) ADD_FAILURE() << "left behind: " << f;
  EXPECT_TRUE(running_children().empty());
  fs::current_path(fs::temp_directory_path());
}

// ---- the launch check: the installation's own executable ----

namespace {

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool file_has(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(text) != std::string::npos;
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

TEST(WindowEndToEnd, TheInstalledProgramShowsItsWindow) {
  e2e::TempInstallation installation(built_installation(), "launch");
  // Nothing leaves the machine: the version check asks a local port nobody serves.
  std::ofstream(installation.install() / "Setting.ini") << "[General]\nservice_host=127.0.0.1:9\n";
  const std::string program = installation.program().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  const auto running = [&] { return ::waitpid(pid, &status, WNOHANG) == 0; };

  const bool shown = wait_until(
      [&] { return !running() || command_output("xwininfo -root -tree").find("\"Pixorant\"") != std::string::npos; },
      kStartLimitMs);
  EXPECT_TRUE(shown && running()) << "no window named Pixorant";
  // The screenshot once the window takes input.
  const fs::path log = installation.install() / "logs" / "mylog.log";
  EXPECT_TRUE(wait_until([&] { return !running() || file_has(log, "start-up complete"); }, kStartLimitMs));
  const fs::path shot = screenshot_folder() / "00-launch.png";
  fs::create_directories(shot.parent_path());
  EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
  std::cout << "screenshot " << shot.string() << std::endl;

  // Ended by its id, as the updater ends it: the window closes and the process exits.
  if (running()) {
    ::kill(pid, SIGTERM);
    if (!wait_until([&] { return !running(); }, kDialogLimitMs)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end on SIGTERM";
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << status;
    }
  }
}

// A first scan cut off by closing the window: what it stored is searchable before the
// next start, and the next start takes the scan up and ends with the whole gallery.
TEST(WindowEndToEnd, AScanCutOffByClosingTheWindowGoesOnAtTheNextStart) {
  e2e::TempInstallation installation(built_installation(), "closed");
  e2e::Screenshots shots(screenshot_folder() / "closed-during-scan");
  const fs::path gallery = installation.home() / "Pictures" / "holiday";
  // PIXORANT_E2E_PICTURES names a folder of real photographs to use instead of the
  // generated pictures (scripts/tuning-pictures makes one); it must hold a JPEG.
  // Enough small pictures that the scan still runs when the window reacts to its
  // first stored picture and closes: 300 took the scan about a second, which it
  // finished before the close reached it. The resume must still run when the next
  // start's window takes input and a search of it has been made.
  int picture_count = 3000;
  bool watch_the_resume = true;
  if (const char* real = std::getenv("PIXORANT_E2E_PICTURES"); real && *real) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(real))
      if (e.is_regular_file()) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    std::stable_partition(found.begin(), found.end(), [](const fs::path& f) { return f.extension() == ".jpg"; });
    fs::create_directories(gallery);
    picture_count = 0;
    for (const fs::path& f : found)
      fs::copy_file(f, gallery / ("picture_" + std::to_string(picture_count++) + f.extension().string()));
    std::ofstream(gallery / "broken_0.jpg") << "not a picture";
    ASSERT_TRUE(fs::exists(gallery / "picture_0.jpg")) << real << " holds no .jpg";
    // A few hundred photographs may be read before the next start's window is up.
    watch_the_resume = picture_count >= 1000;
  } else {
    e2e::make_gallery(gallery, picture_count);
  }
  testsupport::TestServer version_service(latest_version_answer, false, {}, std::chrono::seconds(900));

  StartOptions first;
  first.run = [&](MainWindow& w) {
    QTimer::singleShot(0, &w, [&] {
      UserSession session(w, shots, gallery, picture_count);
      session.first_start();
      if (!::testing::Test::HasFatalFailure()) session.import_and_close_during_the_scan();
      if (w.isVisible()) w.close();
    });
    return QApplication::exec();
  };
  EXPECT_EQ(start(installation.install(), std::move(first), version_service.url("/update")), 0);
  if (::testing::Test::HasFatalFailure()) return;

  // The stopped scan makes what it stored searchable on its own, then ends.
  ASSERT_TRUE(wait_until([] { return running_children().empty(); }, kScanLimitMs)) << "the scan process never ended";
  SettingsManager& store = SettingsManager::instance();
  const std::string index_file = store.get_category_index_path(gallery.string());
  ASSERT_FALSE(index_file.empty());
  EXPECT_TRUE(fs::exists(index_file)) << "the stored pictures are not searchable";
  const IndexIdsResult stored_ids = read_index_ids(index_file, Settings::instance().EMB_SIZE());
  EXPECT_EQ(stored_ids.status, IndexReadStatus::Ok);
  EXPECT_FALSE(stored_ids.ids.empty());
  EXPECT_LT(stored_ids.ids.size(), static_cast<std::size_t>(picture_count));

  StartOptions second;
  second.run = [&](MainWindow& w) {
    QTimer::singleShot(0, &w, [&] {
      UserSession session(w, shots, gallery, picture_count);
      session.next_start_goes_on(picture_count + 1, watch_the_resume);
      w.close();
    });
    return QApplication::exec();
  };
  EXPECT_EQ(start(installation.install(), std::move(second), version_service.url("/update")), 0);
  EXPECT_TRUE(wait_until([] { return running_children().empty(); }, kDialogLimitMs));
  fs::current_path(fs::temp_directory_path());
}

// A scan killed and a scan paused, as a user meets them: PIXORANT_E2E_PICTURES names
// a folder of real photographs (scripts/tuning-pictures), else generated pictures.
TEST(WindowEndToEnd, AKilledScanAndAPausedOneAreSaidSo) {
  e2e::TempInstallation installation(built_installation(), "killed");
  e2e::Screenshots shots(screenshot_folder() / "killed-and-paused");
  const fs::path gallery = installation.home() / "Pictures" / "photos";
  int picture_count = 1500;
  if (const char* real = std::getenv("PIXORANT_E2E_PICTURES"); real && *real) {
    fs::create_directories(gallery);
    picture_count = 0;
    for (const auto& e : fs::directory_iterator(real))
      if (e.is_regular_file())
        fs::copy_file(e.path(), gallery / ("picture_" + std::to_string(picture_count++) + e.path().extension().string()));
  } else {
    e2e::make_gallery(gallery, picture_count);
  }
  testsupport::TestServer version_service(latest_version_answer, false, {}, std::chrono::seconds(900));
  StartOptions options;
  options.run = [&](MainWindow& w) {
    QTimer::singleShot(0, &w, [&] {
      UserSession session(w, shots, gallery, picture_count);
      session.first_start();
      if (!::testing::Test::HasFatalFailure()) session.kill_the_import_then_pause_a_rescan();
      if (w.isVisible()) w.close();
    });
    return QApplication::exec();
  };
  EXPECT_EQ(start(installation.install(), std::move(options), version_service.url("/update")), 0);
  EXPECT_TRUE(wait_until([] { return running_children().empty(); }, kScanLimitMs));
  fs::current_path(fs::temp_directory_path());
}
