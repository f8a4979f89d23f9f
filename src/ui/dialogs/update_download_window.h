#pragma once
// The new-version dialog: the offered version and its notes, then "立即升级" fetches the
// package into "update_zip_folder" over checked HTTPS under a progress bar (at most 3
// attempts), and a package whose MD5 matches is offered to the updater.
// Nothing that failed its digest check is ever stored or handed on.

#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

#include "core/download.h"
#include "core/text_forms.h"
#include "ui/dialogs/dialog_services.h"
#include "ui/dialogs/frameless_dialog.h"
#include "ui/forms/update_download_form.h"

class QProgressBar;
class QPushButton;
class QSpacerItem;

namespace pixorant {

// One transfer of the package into its file (see download_verified_file).
class DownloadThread : public QThread {
  Q_OBJECT

 public:
  DownloadThread(QString url, QString file_path, QString md5, DownloadOptions options = {});
  ~DownloadThread() override;  // cancels and waits

  // Emits progress_signal with the percentage, when it changed since the last report.
  void update_progress(std::int64_t current, std::int64_t total, int width = 80);
  // Asks the transfer to end soon; it then ends with error_msg.
  void cancel() { cancel_ = true; }
  // Complete once either signal has been emitted.
  const DownloadResult& result() const { return result_; }

  const QString url;
  const QString file_path;

 signals:
  void progress_signal(int percent);
  // The body came whole; result() says whether it matched and was stored.
  void download_finished_signal();
  // The transfer failed; nothing was stored.
  void error_msg(const QString& text);

 protected:
  void run() override;

 private:
  QString md5_;
  DownloadOptions options_;
  std::atomic<bool> cancel_{false};
  int last_percent_ = -1;
  DownloadResult result_;
};

struct UpdateServices {
  WarningSink warn;                           // empty: Qt's warning box
  std::shared_ptr<ProcessLauncher> launcher;  // null: QProcess
  DownloadOptions download;                   // CA file and time limits
  QString install_folder;                     // empty: the working folder, which is the installation
};

class UpdateDownloadWindow : public FramelessDialog, public Ui_Update_download {
  Q_OBJECT

 public:
  enum class Stage { Offer, Checking, Downloading, Prompt, Failed };

  struct Made {
    std::unique_ptr<UpdateDownloadWindow> dialog;  // null when it could not be built
    QString error;
  };
  // The dialog for the version record `update_data` (latest_version, description,
  // update_zip_path, md5). Fails without `latest_version` or `description`, or when the
  // package folder cannot be made.
  static Made create(const ordered_json& update_data, UpdateServices services = {}, QWidget* parent = nullptr);
  // A running download is cancelled and waited for; its file is not kept.
  ~UpdateDownloadWindow() override;

  void make_text();
  // The slot of "立即升级": the whole flow, which goes on through the signals of
  // the check and the transfer.
  void download_update_package();
  // "update_zip_folder/<name>", relative to the installation folder; empty when the URL
  // names no usable file.
  QString get_zip_file_path(const QString& zip_url) const;
  bool is_zip_file_exists(const QString& zip_file_path) const;
  // Takes every entry out of the bottom bar; its widgets are deleted later.
  void clear_layout();
  // Deletes, later, every widget of the dialog's top-level layout (the frame that
  // carries the whole content); the layout keeps its entries.
  void deleteLabel();
  void download_file(const QString& url, const QString& file_path);
  void on_download_finished();
  void prompt_for_update(const QString& zip_file_path);
  void start_update(const QString& zip_file_path);

  Stage stage() const { return stage_; }
  // The absolute path of a path relative to the installation folder.
  QString installed_path(const QString& relative) const;

  const ordered_json update_data;
  QString update_zip_folder;  // absolute
  bool download_finished = false;
  QPointer<QProgressBar> progress_bar;
  std::unique_ptr<DownloadThread> download_thread;
  QPointer<QPushButton> button1;
  QPointer<QPushButton> button2;
  QSpacerItem* horizontal_Spacer_1 = nullptr;
  QSpacerItem* horizontal_Spacer_2 = nullptr;
  QSpacerItem* horizontal_Spacer_3 = nullptr;

  static constexpr int max_attempts = 3;

 private:
  UpdateDownloadWindow(ordered_json update_data, UpdateServices services, QWidget* parent);

  struct StoredCheck {
    bool ok = false;  // the stored file's digest was computed
    bool match = false;
    QString error;
  };
  void start_attempt();
  void on_stored_checked(const StoredCheck& check);
  void on_download_error(const QString& text);
  void attempt_failed();
  void warn(const QString& text);
  void guarded(const char* name, const std::function<void()>& fn);

  UpdateServices services_;
  QPointer<QPushButton> offer_button_;  // the form's "立即升级", until it is deleted
  Stage stage_ = Stage::Offer;
  int attempts_ = 0;
  int transfer_id_ = 0;
  QString zip_url_;
  QString md5_;
  QString zip_file_path_;
  std::optional<QString> last_error_;  // unset: the last attempt's file did not match
  std::unique_ptr<QFutureWatcher<StoredCheck>> stored_check_;
};

}  // namespace pixorant
