/*
 * Runs the face tool's window: it checks the chosen folders, collects the input folder's pictures
 * on a pool thread, then hands the list to a FaceDetectionThread. Control passes from start_rec to
 * walk_done to the worker's finished signal, all handled on the GUI thread. The flags
 * start_pending_, walking_ and running_ mark these stages and keep a second start out. A model
 * check begins in the constructor, and a start requested before it answers is held and repeated
 * afterwards.
 */
#include "ui/dialogs/face_detect_window.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMouseEvent>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <set>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "ui/dialogs/dialog_guard.h"
#include "core/settings.h"
#include "ui/dialogs/dialog_seams.h"

namespace pixorant {

namespace {

// Lower-cased text after the last dot: "a.b.JPG" gives "jpg", while "photo", "photo." and ".jpg"
// give an empty string.
std::string picture_ending(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ending = name.substr(dot + 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ending;
}

bool is_picture_name(const std::string& name) {
  const std::string ending = picture_ending(name);
  if (ending.empty()) return false;
  const auto& allowed = Settings::ALLOWED_IMAGE_FORMATS_END_WITH;
  return std::find(allowed.begin(), allowed.end(), ending) != allowed.end();
}

// The folder itself, or a folder inside it (both made absolute, links resolved).
bool is_same_or_inside(const QString& folder, const QString& maybe_inside) {
  // With the error code, a path that cannot be resolved comes back empty instead of throwing, and
  // the answer is then false.
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(folder.toStdString(), ec);
  if (a.empty()) return false;
  const auto b = std::filesystem::weakly_canonical(maybe_inside.toStdString(), ec);
  auto ai = a.begin();
  auto bi = b.begin();
  // Compares whole components, not characters: /pics contains /pics/out but not /pics2. The empty
  // component left by a trailing slash ends the comparison, so /pics/ behaves like /pics.
  for (; ai != a.end() && !ai->empty(); ++ai, ++bi) {
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

// Walks depth-first with its own stack instead of recursion. An exception ends the whole walk, but
// the pictures found up to then are still returned next to the error text.
QStringList walk_pictures(const QString& folder, const std::function<void(int)>& found, std::string* error) {
  namespace fs = std::filesystem;
  QStringList pictures;
  std::set<std::pair<dev_t, ino_t>> walked;
  std::vector<fs::path> stack{fs::path(folder.toStdString())};
  try {
    while (!stack.empty()) {
      const fs::path current = stack.back();
      stack.pop_back();
      struct stat st {};
      // is_directory follows links, so a link to a parent folder would otherwise be walked
      // forever. Device and inode identify a folder whatever path led to it, and a second visit is
      // skipped.
      if (::stat(current.c_str(), &st) == 0 && !walked.insert({st.st_dev, st.st_ino}).second) continue;
      for (const fs::directory_entry& entry : fs::directory_iterator(current)) {
        // With an error code, an entry whose type cannot be read counts as no folder and is judged
        // by its name, instead of ending the walk.
        std::error_code ec;
        if (entry.is_directory(ec)) {
          stack.push_back(entry.path());
        } else if (is_picture_name(entry.path().filename().string())) {
          pictures.push_back(QString::fromStdString(entry.path().string()));
        }
        if (found) found(static_cast<int>(pictures.size()));
      }
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return pictures;
}

QString FaceDetectWindow::default_model_text() {
  return QStringLiteral("当前人脸检测模型为默认模型，无法识别人脸，请先安装人脸检测模型");
}

FaceDetectWindow::FaceDetectWindow(QWidget* parent, Seams seams) : QDialog(parent), seams_(std::move(seams)) {
  setupUi(this);
  setFixedSize(size());
  progressBar->hide();
  // Seams the caller left empty get the installed implementation, so later code can call all three
  // without testing them.
  if (!seams_.dialogs) seams_.dialogs = desktop_dialog_seams();
  if (!seams_.finder) seams_.finder = installed_face_finder();
  if (!seams_.model_is_default) seams_.model_is_default = [] { return installed_face_model_is_default(); };
  connect(input_button, &QPushButton::clicked, this, [this] { select_input_output_folder(true); });
  connect(output_button, &QPushButton::clicked, this, [this] { select_input_output_folder(false); });
  connect(start_button, &QPushButton::clicked, this, [this] { start_rec(); });

  count_timer_ = new QTimer(this);
  count_timer_->setInterval(100);
  connect(count_timer_, &QTimer::timeout, this, [this] { show_count(); });

  auto* watcher = new QFutureWatcher<bool>(this);
  connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
    dialog_guarded("face tool model check", [&] {
      model_checked_ = true;
      model_is_default_ = watcher->future().result();
      if (model_is_default_) label->setText(default_model_text());
    });
    watcher->deleteLater();
    // Repeats the start that start_rec held back. The flag has to be cleared first, because
    // start_rec returns at once while it is set.
    if (start_pending_) {
      start_pending_ = false;
      start_button->setEnabled(true);
      start_rec();
    }
  });
  // The task gets its own copy of the function and never touches the window, which may be
  // destroyed before the check ends.
  auto check = seams_.model_is_default;
  watcher->setFuture(QtConcurrent::run([check] {
    try {
      return check();
    } catch (...) {
      // A check that throws counts as "not the default model", so it does not block a start.
      return false;
    }
  }));
}

FaceDetectWindow::~FaceDetectWindow() = default;

void FaceDetectWindow::select_input_output_folder(bool is_input_folder) {
  dialog_guarded("face tool folder choice", [&] {
    const QString chosen = seams_.dialogs->existing_directory(this, QStringLiteral("选择文件夹"), QDir::homePath());
    (is_input_folder ? input_lineEdit : output_lineEdit)->setText(chosen);
    std::cout << "选择的文件夹：" << chosen.toStdString() << ", 是否是输入文件夹：" << (is_input_folder ? "True" : "False")
              << std::endl;
  });
}

// Reads walking_, so callers update that flag first: during the walk the button is disabled but
// the bar stays hidden, and only detection shows it.
void FaceDetectWindow::set_busy(bool busy) {
  start_button->setEnabled(!busy);
  progressBar->setVisible(busy && !walking_);
}

void FaceDetectWindow::show_count() {
  if (walk_count_) label->setText(QStringLiteral("已发现 %1 张图片").arg(walk_count_->load()));
}

void FaceDetectWindow::start_rec() {
  dialog_guarded("face tool start", [&] {
    if (walking_ || running_ || start_pending_) return;
    label->setText(QStringLiteral("开始识别..."));
    const QString input_folder = input_lineEdit->text();
    const QString output_folder = output_lineEdit->text();
    if (input_folder.isEmpty()) return label->setText(QStringLiteral("请选择输入文件夹"));
    if (output_folder.isEmpty()) return label->setText(QStringLiteral("请选择输出文件夹"));
    if (!QFileInfo(output_folder).isDir()) return label->setText(QStringLiteral("输出文件夹不存在"));
    // Choosing the input folder itself as output is refused here as well.
    if (is_same_or_inside(input_folder, output_folder))
      return label->setText(QStringLiteral("输出文件夹不能位于输入文件夹中"));
    if (!model_checked_) {
      // Decided once the model check answers, so the default model never starts a run.
      start_pending_ = true;
      start_button->setEnabled(false);
      return;
    }
    if (model_is_default_) return label->setText(default_model_text());

    // Set before the task starts, so another click during the walk returns at the top of
    // start_rec.
    walking_ = true;
    output_folder_ = output_folder;
    set_busy(true);
    // Atomic because the pool thread stores the count while the timer reads it on the GUI thread.
    walk_count_ = std::make_shared<std::atomic<int>>(0);
    count_timer_->start();
    // The task shares ownership of the counter, which keeps it alive if the window is closed and
    // destroyed during the walk.
    auto count = walk_count_;
    using Walked = std::pair<QStringList, QString>;
    auto* watcher = new QFutureWatcher<Walked>(this);
    connect(watcher, &QFutureWatcher<Walked>::finished, this, [this, watcher] {
      const Walked walked = watcher->future().result();
      watcher->deleteLater();
      walk_done(walked.first, walked.second);
    });
    watcher->setFuture(QtConcurrent::run([input_folder, count]() -> Walked {
      std::string error;
      QStringList found = walk_pictures(input_folder, [&](int n) { count->store(n); }, &error);
      return {std::move(found), QString::fromStdString(error)};
    }));
  });
}

void FaceDetectWindow::walk_done(const QStringList& image_paths, const QString& error) {
  dialog_guarded("face tool walk", [&] {
    walking_ = false;
    count_timer_->stop();
    // The timer may lag the walk by up to 100 ms, so the final count is shown once more. This must
    // precede the reset, since show_count does nothing without a counter.
    show_count();
    walk_count_.reset();
    if (!error.isEmpty()) label->setText(QStringLiteral("错误：") + error);
    if (image_paths.isEmpty()) {
      set_busy(false);
      return label->setText(QStringLiteral("文件夹中找不到图片，请重新选择"));
    }
    // The radio buttons are read only now, so a choice made or changed while the walk ran still
    // counts.
    if (!copy_radio->isChecked() && !move_radio->isChecked()) {
      set_busy(false);
      return label->setText(QStringLiteral("请选择复制或者移动文件"));
    }
    const bool move_files = move_radio->isChecked();
    running_ = true;
    set_busy(true);
    auto* worker = new FaceDetectionThread(image_paths, move_files, output_folder_, seams_.finder);
    face_detection_thread_ = worker;
    connect(worker, &FaceDetectionThread::progress_updated, this, &FaceDetectWindow::update_progress);
    connect(worker, &FaceDetectionThread::progress_label, this, &FaceDetectWindow::update_progress_label);
    // Tied to the thread's end rather than to a progress value, so the button comes back even when
    // run() returns early.
    connect(worker, &QThread::finished, this, [this] {
      // Cleared before run_ended is emitted, so a listener that starts the next run from that
      // signal is not turned away.
      running_ = false;
      set_busy(false);
      emit run_ended();
    });
    worker->start();
  });
}

void FaceDetectWindow::update_progress(int value) {
  dialog_guarded("face tool progress", [&] { progressBar->setValue(value); });
}

void FaceDetectWindow::update_progress_label(const QString& value) {
  dialog_guarded("face tool status", [&] { label->setText(value); });
}

void FaceDetectWindow::mousePressEvent(QMouseEvent* event) { drag_.press(*this, event); }
void FaceDetectWindow::mouseMoveEvent(QMouseEvent* event) { drag_.move(*this, event); }
void FaceDetectWindow::mouseReleaseEvent(QMouseEvent*) { drag_.release(); }

}  // namespace pixorant
