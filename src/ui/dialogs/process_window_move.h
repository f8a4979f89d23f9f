#pragma once
// The progress window of a data-root move: starts the move when shown, follows the
// count of placed files and cannot be closed while the move runs (the data is only
// whole again once the move is kept or taken back).

#include <QDialog>

#include <memory>

#include "ui/dialogs/move_files_thread.h"
#include "ui/forms/progress_form.h"

namespace pixorant {

class ProcessWindowMove : public QDialog, public Ui_Progress {
  Q_OBJECT
 public:
  ProcessWindowMove(QString src_folder, QString dst_folder, MoveOptions options = {}, QWidget* parent = nullptr);
  ~ProcessWindowMove() override;

  // Shows the window, titles it "文件搬运中..." and starts the move.
  void show();
  void set_title(const QString& title);
  void set_max_value(int max_value);
  void update_value(int count, int max_count);
  // The running move; null before show().
  MoveFilesThread* move_thread() const { return move_thread_.get(); }
  // Lets the window be closed again (after the move has been kept or taken back).
  void allow_close() { closable_ = true; }

  const QString src_folder;
  const QString dst_folder;

 signals:
  // The move's finished(1).
  void move_ended();

 public slots:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _on_task_finished();

  MoveOptions options_;
  std::unique_ptr<MoveFilesThread> move_thread_;
  bool closable_ = false;
};

}  // namespace pixorant
