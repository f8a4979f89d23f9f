/*
 * Takes one offered version from the click to the launch of the updater. create checks the record
 * and makes the package folder; a click checks address and digest, and start_attempt then either
 * verifies a package already on disk in a pool thread or fetches it with a DownloadThread. Results
 * come back to the window as signals: a match leads to the install prompt, a failure to another
 * attempt until max_attempts is used up. stage_ says where the flow stands, and transfer_id_ sorts
 * out signals of transfers that have been replaced.
 */
#include "ui/dialogs/update_download_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <exception>

#include "core/file_facts.h"
#include "core/logger.h"
#include "core/updater_command.h"

namespace pixorant {

namespace {

const QString kProgressBarStyle = QStringLiteral(
    "QProgressBar {background-color: #FFFFFF; color: #000000; border: 1px solid grey; border-radius: 5px; "
    "text-align: center;}QProgressBar::chunk {background-color: #aa00ff; width: 10px; margin: 0.5px;}");

const QString kLaterStyle = QStringLiteral(
    "\n            QPushButton {\n                background-color: rgb(204, 204, 204); \n"
    "                color: rgb(255, 255, 255);\n                border-radius: 10px;\n            }\n"
    "            QPushButton:pressed {\n                background-color: rgb(150, 150, 150);\n            }\n"
    "        ");

const QString kInstallStyle = QStringLiteral(
    "\n            QPushButton {\n                background-color: rgb(170, 0, 255); \n"
    "                color: rgb(255, 255, 255);\n                border-radius: 10px;\n            }\n"
    "            QPushButton:pressed {\n                background-color: rgb(100, 0, 200);\n            }\n"
    "        ");

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A record entry as text: strings as they are, numbers in their JSON form (2.3).
std::optional<QString> entry_text(const ordered_json& data, const char* key) {
  // The contains test has to come first: indexing a const JSON object with an absent key is
  // undefined. No value means the entry is absent, which callers treat differently from an empty
  // text.
  if (!data.is_object() || !data.contains(key)) return std::nullopt;
  const auto& v = data[key];
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(json_dumps(v));
}

QSpacerItem* bar_spacer() { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); }

}  // namespace

// ---- DownloadThread ----

DownloadThread::DownloadThread(QString url_text, QString path, QString md5, DownloadOptions options)
    : QThread(nullptr), url(std::move(url_text)), file_path(std::move(path)), md5_(std::move(md5)),
      options_(std::move(options)) {}

DownloadThread::~DownloadThread() {
  // Cancelling first keeps the wait short. The wait itself is needed because run() uses this
  // object's members, and destroying a QThread that is still running aborts the program.
  cancel();
  wait();
}

void DownloadThread::update_progress(std::int64_t current, std::int64_t total, int) {
  // Called from the worker thread during the transfer. last_percent_ starts at -1, so a first 0 is
  // reported; blocks that leave the figure at 41, say, are then silent until it becomes 42.
  const int percent = progress_percent(current, total);
  // One report per percent is all a bar can show; a large package has many blocks.
  if (percent == last_percent_) return;
  last_percent_ = percent;
  emit progress_signal(percent);
}

void DownloadThread::run() {
  try {
    // The progress callback returns true every time, so it is not the way to stop a transfer; that
    // goes through cancel_, an atomic because another thread sets it.
    result_ = download_verified_file(
        url.toStdString(), file_path.toStdString(), md5_.toStdString(), options_,
        [this](std::int64_t current, std::int64_t total) {
          update_progress(current, total);
          return true;
        },
        &cancel_);
  } catch (const std::exception& e) {
    // An exception leaving run() would end the program, so it is turned into an ordinary failed
    // result carrying the exception's text.
    result_ = DownloadResult{};
    result_.error = e.what();
  }
  // A digest mismatch is also reported as finished, and the receiver tells the two apart by
  // result().stored. result_ is complete before either signal goes out, so the receiver can read
  // it.
  if (result_.stored || result_.digest_mismatch) {
    emit download_finished_signal();
  } else {
    app_log().warning("update download failed: " + result_.error);
    emit error_msg(QString::fromStdString(result_.error));
  }
}

// ---- UpdateDownloadWindow ----

UpdateDownloadWindow::Made UpdateDownloadWindow::create(const ordered_json& update_data, UpdateServices services,
                                                        QWidget* parent) {
  Made made;
  // Only the two entries the dialog displays are required here. update_zip_path and md5 are
  // checked at the click, so a record without them still shows its notes.
  for (const char* key : {"latest_version", "description"}) {
    if (!entry_text(update_data, key)) {
      made.error = QStringLiteral("版本信息缺少 ") + QString::fromLatin1(key);
      return made;
    }
  }
  if (services.install_folder.isEmpty()) services.install_folder = QDir::currentPath();
  const QString folder = QDir(services.install_folder).absoluteFilePath(qs(kUpdateZipFolder));
  if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
    made.error = QStringLiteral("无法创建文件夹: ") + folder;
    return made;
  }
  // The constructor is private, which rules out make_unique; create is the way in, so a dialog
  // exists only once its record and folder have passed.
  made.dialog.reset(new UpdateDownloadWindow(update_data, std::move(services), parent));
  made.dialog->update_zip_folder = folder;
  return made;
}

UpdateDownloadWindow::UpdateDownloadWindow(ordered_json data, UpdateServices services, QWidget* parent)
    : FramelessDialog(parent), update_data(std::move(data)), services_(std::move(services)) {
  // Empty services get their defaults before any slot is connected, so warn() and start_update can
  // call them without a test.
  if (!services_.warn) services_.warn = qt_warning_sink();
  if (!services_.launcher) services_.launcher = std::make_shared<QtProcessLauncher>();
  setupUi(this);
  fix_frameless();
  // The button shares its name with QWidget::update, hence the qualified access.
  offer_button_ = Ui_Update_download::update;
  make_text();
  connect(Ui_Update_download::update, &QPushButton::clicked, this,
          [this] { guarded("download_update_package", [this] { download_update_package(); }); });
}

UpdateDownloadWindow::~UpdateDownloadWindow() {
  if (download_thread) {
    // Disconnecting comes first so that the error signal of the cancelled run does not reach a
    // window that is being destroyed.
    download_thread->disconnect(this);
    download_thread.reset();  // cancels and waits; a cancelled transfer stores nothing
  }
}

// Slots run their work through here because an exception must not travel through Qt's event loop.
// It is logged under the given name and the flow stops where it was.
void UpdateDownloadWindow::guarded(const char* name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    app_log().error(std::string(name) + ": " + e.what());
  } catch (...) {
    app_log().error(std::string(name) + ": unknown error");
  }
}

void UpdateDownloadWindow::warn(const QString& text) { services_.warn(this, QStringLiteral("警告"), text); }

QString UpdateDownloadWindow::installed_path(const QString& relative) const {
  return QDir(services_.install_folder).absoluteFilePath(relative);
}

void UpdateDownloadWindow::make_text() {
  version->setText(QStringLiteral("Windows客户端 V") + entry_text(update_data, "latest_version").value_or(QString()) +
                   QStringLiteral(" 版本"));
  textEdit->setText(entry_text(update_data, "description").value_or(QString()));
}

QString UpdateDownloadWindow::get_zip_file_path(const QString& zip_url) const {
  // The result stays relative: installed_path makes it absolute for file access, and start_update
  // hands the relative form to the updater.
  const auto name = package_name(zip_url.toStdString());
  if (!name) return {};
  return qs(kUpdateZipFolder) + QLatin1Char('/') + QString::fromStdString(*name);
}

bool UpdateDownloadWindow::is_zip_file_exists(const QString& zip_file_path) const {
  return QFileInfo::exists(installed_path(zip_file_path));
}

void UpdateDownloadWindow::download_update_package() {
  // Once an attempt has begun the stage is no longer Offer and further clicks do nothing. The
  // refusals below return with the stage unchanged, so the button keeps working after them.
  if (stage_ != Stage::Offer) return;
  const auto url = entry_text(update_data, "update_zip_path");
  const auto md5 = entry_text(update_data, "md5");
  const QString path = url ? get_zip_file_path(*url) : QString();
  // The package's address comes from the version service; anything but a checked
  // HTTPS address of a plain file name is refused before any request.
  if (!url || !url->startsWith(QStringLiteral("https://"), Qt::CaseInsensitive) || path.isEmpty()) {
    warn(QStringLiteral("版本信息异常"));
    return;
  }
  // A digest that is not 32 hex digits can never match: no download is worth it.
  if (!md5 || !is_md5_text(md5->toStdString())) {
    warn(QStringLiteral("MD5校验失败"));
    return;
  }
  zip_url_ = *url;
  md5_ = *md5;
  zip_file_path_ = path;
  attempts_ = 0;
  start_attempt();
}

void UpdateDownloadWindow::start_attempt() {
  // A check of a stored file and the download that replaces it share one attempt. With a bad file
  // present and every download failing, attempts_ is 1 for the check and first download, then 2
  // and 3, and then the flow ends in Failed.
  ++attempts_;
  if (!is_zip_file_exists(zip_file_path_)) {
    download_finished = false;
    download_file(zip_url_, zip_file_path_);
    return;
  }
  // A package stored earlier: its digest is read off the GUI thread (it can be large).
  stage_ = Stage::Checking;
  // The pool task works on copies and does not touch the window, which may be closed while a large
  // file is still being read.
  const QString file = installed_path(zip_file_path_);
  const QString expected = md5_;
  stored_check_ = std::make_unique<QFutureWatcher<StoredCheck>>();
  // Connected before setFuture, so that a task that ends quickly cannot finish unnoticed.
  connect(stored_check_.get(), &QFutureWatcher<StoredCheck>::finished, this, [this] {
    guarded("on_stored_checked", [this] { on_stored_checked(stored_check_->result()); });
  });
  stored_check_->setFuture(QtConcurrent::run([file, expected] {
    StoredCheck check;
    std::string error;
    const auto digest = md5_for_file(file.toStdString(), 1048576, &error);
    if (!digest) {
      check.error = QString::fromStdString(error);
      return check;
    }
    check.ok = true;
    check.match = same_md5(*digest, expected.toStdString());
    return check;
  }));
}

void UpdateDownloadWindow::on_stored_checked(const StoredCheck& check) {
  if (check.ok && check.match) {
    prompt_for_update(zip_file_path_);
    return;
  }
  // An unreadable file is reported and left in place, while a mismatching one is removed. Either
  // way the download goes ahead, even if the removal failed.
  if (!check.ok) {
    warn(check.error);
  } else {
    QFile stale(installed_path(zip_file_path_));
    if (!stale.remove()) warn(stale.errorString());
  }
  // The check counts as failed; the download of this attempt replaces the file.
  download_finished = false;
  download_file(zip_url_, zip_file_path_);
}

void UpdateDownloadWindow::clear_layout() {
  while (horizontalLayout_5->count() > 0) {
    QLayoutItem* item = horizontalLayout_5->takeAt(0);
    // Deletion is deferred because this can run inside the click handler of a button it removes.
    // The layout item is separate from its widget and, once taken out, belongs to the caller, so
    // it is deleted here.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
}

void UpdateDownloadWindow::deleteLabel() {
  const int count = verticalLayout->count();
  for (int i = 0; i < count; ++i)
    if (QWidget* w = verticalLayout->itemAt(i)->widget()) w->deleteLater();
}

void UpdateDownloadWindow::download_file(const QString& url, const QString& file_path) {
  stage_ = Stage::Downloading;
  clear_layout();
  // Detaching hides the offer button at once instead of leaving it on screen until the event loop
  // gets to deferred deletions.
  if (offer_button_) offer_button_->setParent(nullptr);
  progress_bar = new QProgressBar(bottom_frame);
  progress_bar->setStyleSheet(kProgressBarStyle);
  progress_bar->setValue(0);
  horizontalLayout_5->addWidget(progress_bar);

  if (download_thread) download_thread->wait();  // the last attempt's run has returned
  download_thread =
      std::make_unique<DownloadThread>(url, installed_path(file_path), md5_, services_.download);
  connect(download_thread.get(), &DownloadThread::progress_signal, progress_bar.data(), &QProgressBar::setValue);
  // A signal of an earlier transfer may still be queued when a later one runs.
  const int id = ++transfer_id_;
  auto current = [this, id] { return id == transfer_id_ && stage_ == Stage::Downloading; };
  connect(download_thread.get(), &DownloadThread::download_finished_signal, this, [this, current] {
    if (current()) guarded("on_download_finished", [this] { on_download_finished(); });
  });
  connect(download_thread.get(), &DownloadThread::error_msg, this, [this, current](const QString& text) {
    if (current()) guarded("on_download_error", [&] { on_download_error(text); });
  });
  // Started last, when all handlers are connected, so that no early signal is lost.
  download_thread->start();
}

void UpdateDownloadWindow::on_download_finished() {
  download_finished = true;
  if (!download_thread) return;
  // The signal is sent from inside run(), so the thread may still be on its way out; after the
  // wait it has ended.
  download_thread->wait();
  if (download_thread->result().stored) {
    prompt_for_update(zip_file_path_);
    return;
  }
  // Not stored at this point means the digest did not match. Clearing the text of an earlier
  // attempt makes a final failure report the MD5 message instead of an old network error.
  last_error_.reset();
  attempt_failed();
}

void UpdateDownloadWindow::on_download_error(const QString& text) {
  download_finished = true;
  if (download_thread) download_thread->wait();
  last_error_ = text;
  attempt_failed();
}

void UpdateDownloadWindow::attempt_failed() {
  // Attempts 1 and 2 lead straight into the next one without a warning. After the third, one
  // warning gives the cause of the last attempt only.
  if (attempts_ < max_attempts) {
    start_attempt();
    return;
  }
  // The last bar stays; the dialog can then only be closed.
  stage_ = Stage::Failed;
  warn(last_error_ ? QStringLiteral("下载失败: ") + *last_error_ : QStringLiteral("MD5校验失败"));
}

void UpdateDownloadWindow::prompt_for_update(const QString& zip_file_path) {
  // Reached from a verified stored file as well as from a fresh download. Leaving Downloading also
  // makes the transfer handlers ignore anything still queued.
  stage_ = Stage::Prompt;
  clear_layout();
  button1 = new QPushButton(QStringLiteral("下次自动安装"), bottom_frame);
  button1->setCursor(Qt::PointingHandCursor);
  connect(button1.data(), &QPushButton::clicked, this, &QDialog::close);
  button1->setStyleSheet(kLaterStyle);
  button2 = new QPushButton(QStringLiteral("立即安装"), bottom_frame);
  button2->setCursor(Qt::PointingHandCursor);
  // The path is copied into the handler, since the parameter is gone by the time of the click; the
  // inner capture by reference is enough because guarded calls it at once.
  connect(button2.data(), &QPushButton::clicked, this,
          [this, zip_file_path] { guarded("start_update", [&] { start_update(zip_file_path); }); });
  button2->setStyleSheet(kInstallStyle);
  button1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  button2->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  horizontal_Spacer_1 = bar_spacer();
  horizontal_Spacer_2 = bar_spacer();
  horizontal_Spacer_3 = bar_spacer();
  // The layout takes ownership of the spacers, so the members are plain pointers and must not be
  // deleted separately.
  horizontalLayout_5->addItem(horizontal_Spacer_1);
  horizontalLayout_5->addWidget(button1);
  horizontalLayout_5->addItem(horizontal_Spacer_2);
  horizontalLayout_5->addWidget(button2);
  horizontalLayout_5->addItem(horizontal_Spacer_3);
}

void UpdateDownloadWindow::start_update(const QString& zip_file_path) {
  std::printf("%s\n", zip_file_path.toUtf8().constData());
  std::fflush(stdout);
  const QString program = QDir(services_.install_folder).absoluteFilePath(qs(kUpdaterProgram));
  const QStringList arguments{qs(kUpdaterTitle), zip_file_path, qs(kMainProgramName), qs(kUpdaterLaunchCode)};
  // When the launch fails the install button stays enabled, so the user can try again; the package
  // remains in its folder.
  if (!services_.launcher->start_detached(program, arguments, services_.install_folder)) {
    warn(QStringLiteral("更新程序未找到"));
    return;
  }
  // One updater at a time: the updater's own lock is the other guard.
  if (button2) button2->setEnabled(false);
}

}  // namespace pixorant
