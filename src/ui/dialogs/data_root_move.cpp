#include "ui/dialogs/data_root_move.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/crash_points.h"
#include "core/file_ops.h"
#include "core/logger.h"
#include "db/conn_pool.h"
#include "ui/dialogs/dialog_seams.h"
#include "ui/dialogs/process_window_move.h"

namespace pixorant {

namespace {

// Absolute, clean, with links resolved where the folder exists.
QString resolved(const QString& folder) {
  const QFileInfo info(folder);
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool is_inside(const QString& folder, const QString& root) {
  return folder == root || folder.startsWith(root.endsWith('/') ? root : root + '/');
}

bool can_write_in(const QString& folder) {
  QByteArray probe = QFile::encodeName(folder + "/.pixorant-write-XXXXXX");
  if (!::mkdtemp(probe.data())) return false;
  ::rmdir(probe.constData());
  return true;
}

// Runs `work` on a thread of its own and waits in a local loop, so the progress
// window keeps painting while files are removed or taken back.
void run_off_gui(const std::function<void()>& work) {
  QEventLoop loop;
  QThread* t = QThread::create(work);
  QObject::connect(t, &QThread::finished, &loop, &QEventLoop::quit);
  t->start();
  loop.exec();
  t->wait();
  delete t;
}

// What is left of a move whose keys were written: its old root, new root and the old
// root's lock file. Empty `left.from` writes none (and removes an earlier one).
struct LeftMarker {
  QString from;
  QString to;
  QString lock;
};

void write_left_marker(QSettings& s, const LeftMarker& left) {
  if (left.from.isEmpty()) {
    s.remove(kLeftRootFrom);
    s.remove(kLeftRootTo);
    s.remove(kLeftRootLock);
    return;
  }
  s.setValue(kLeftRootFrom, left.from);
  s.setValue(kLeftRootTo, left.to);
  s.setValue(kLeftRootLock, left.lock);
}

// The folder keys, the end of the pending pair and the marker of what is left go in
// one write of the file, so a kill finds either the old state or the new one whole.
void write_folders(QSettings& s, const RootFolders& f, const LeftMarker& left = {}) {
  s.setValue("all_data_folder", f.all_data_folder);
  s.setValue("thumbnail_folder", f.thumbnail_folder);
  s.setValue("data_index_folder", f.data_index_folder);
  s.setValue("temp_folder", f.temp_folder);
  s.remove(kPendingRootFrom);
  s.remove(kPendingRootTo);
  write_left_marker(s, left);
  s.sync();
}

namespace fs = std::filesystem;

void remove_left_in(const fs::path& folder, const fs::path& old_root, const fs::path& new_root, LeftSources& out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    out.kept << QString::fromStdString(folder.string() + " (cannot be listed: " + ec.message() + ")");
    return;
  }
  for (const fs::path& p : entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The new root never lies inside the old one, but a link or a later choice
      // might put it there: it is never walked.
      if (resolved(QString::fromStdString(p.string())) == QString::fromStdString(new_root.string())) continue;
      remove_left_in(p, old_root, new_root, out);
      ::rmdir(p.c_str());  // only when it became empty
      continue;
    }
    const fs::path copy = new_root / p.lexically_relative(old_root);
    if (!file_ops::same_content(p, copy)) {
      struct stat cs {};
      out.kept << QString::fromStdString(p.string() + (::lstat(copy.c_str(), &cs) == 0
                                                            ? " (differs from " + copy.string() + ")"
                                                            : " (no copy at " + copy.string() + ")"));
      continue;
    }
    if (::unlink(p.c_str()) != 0) {
      out.kept << QString::fromStdString(p.string() + " (" + std::strerror(errno) + ")");
      continue;
    }
    ++out.removed;
    crash_point("data_move.left_source_removed");
  }
}

// A move that was ended after its keys were written: its marker names the old root,
// whose sources are removed now where their equal stands at the new root.
void finish_left_move(QSettings& s) {
  const LeftMarker left{s.value(kLeftRootFrom).toString(), s.value(kLeftRootTo).toString(),
                        s.value(kLeftRootLock).toString()};
  if (left.from.isEmpty()) return;
  const QString root = s.value("all_data_folder").toString();
  if (left.to.isEmpty() || root.isEmpty() || resolved(root) != resolved(left.to) ||
      resolved(left.from) == resolved(left.to)) {
    app_log().warning("data move: the unfinished move from " + left.from.toStdString() + " to " +
                      left.to.toStdString() + " no longer ends at the stored data root; its sources stay");
  } else if (QFileInfo(left.from).isDir()) {
    if (!left.lock.isEmpty()) ::unlink(QFile::encodeName(left.lock).constData());
    const LeftSources r = remove_left_sources(left.from, left.to);
    app_log().info("data move: finished the move from " + left.from.toStdString() + " to " + left.to.toStdString() +
                   ": removed " + std::to_string(r.removed) + " sources identical at the new root, kept " +
                   std::to_string(r.kept.size()));
    for (const QString& k : r.kept) app_log().warning("data move: kept " + k.toStdString());
  }
  write_left_marker(s, {});
  s.sync();
}

void tell_failure(DialogSeams& seams, const QString& from, const QString& error) {
  app_log().error("data move: failed, the data stays at " + from.toStdString() + ": " + error.toStdString());
  seams.message(nullptr, QStringLiteral("错误"), QStringLiteral("数据搬运失败，数据仍在原目录：") + error);
}

}  // namespace

QString RootChoiceCheck::message() const {
  switch (problem) {
    case Problem::None: return {};
    case Problem::Same: return QStringLiteral("新目录与当前数据目录相同");
    case Problem::Inside: return QStringLiteral("新目录不能位于当前数据目录中");
    case Problem::Clash: return QStringLiteral("新目录中已有同名的文件或文件夹：") + clashing_name;
    case Problem::NotWritable: return QStringLiteral("新目录无法写入");
    case Problem::Missing: return QStringLiteral("新目录不存在");
  }
  return {};
}

RootChoiceCheck check_new_data_root(const QString& old_root, const QString& new_root, bool check_clash) {
  using P = RootChoiceCheck::Problem;
  const QString from = resolved(old_root);
  const QString to = resolved(new_root);
  if (from == to) return {P::Same, {}};
  if (is_inside(to, from)) return {P::Inside, {}};
  if (!QFileInfo(to).isDir()) return {P::Missing, {}};
  if (check_clash) {
    const QDir root(from);
    for (const QString& name : root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
      struct stat st {};
      if (::lstat(QFile::encodeName(to + '/' + name).constData(), &st) == 0) return {P::Clash, name};
    }
  }
  if (!can_write_in(to)) return {P::NotWritable, {}};
  return {};
}

QString reroot_folder(const QString& folder, const QString& old_root, const QString& new_root) {
  if (folder.isEmpty()) return folder;
  const QString f = QDir::cleanPath(QDir(folder).absolutePath());
  const QString root = QDir::cleanPath(QDir(old_root).absolutePath());
  if (!is_inside(f, root)) return folder;
  const QString below = f.mid(root.size());
  return QDir::toNativeSeparators(QDir::cleanPath(new_root + below));
}

RootFolders rerooted(const RootFolders& now, const QString& new_root) {
  return {new_root, reroot_folder(now.thumbnail_folder, now.all_data_folder, new_root),
          reroot_folder(now.data_index_folder, now.all_data_folder, new_root),
          reroot_folder(now.temp_folder, now.all_data_folder, new_root)};
}

LeftSources remove_left_sources(const QString& old_root, const QString& new_root) {
  LeftSources out;
  const fs::path from = resolved(old_root).toStdString();
  const fs::path to = resolved(new_root).toStdString();
  if (from == to) return out;
  remove_left_in(from, from, to, out);
  ::rmdir(from.c_str());
  return out;
}

PendingMoveOutcome run_pending_data_root_move(const QString& settings_file, DialogSeams& seams,
                                              const MoveOptions& options) {
  using K = PendingMoveOutcome::Kind;
  QSettings s(settings_file, QSettings::IniFormat);
  finish_left_move(s);
  const QString from = s.value(kPendingRootFrom).toString();
  const QString to = s.value(kPendingRootTo).toString();
  if (from.isEmpty() && to.isEmpty()) return {};
  auto clear_pending = [&] {
    s.remove(kPendingRootFrom);
    s.remove(kPendingRootTo);
    s.sync();
  };
  const RootFolders now{s.value("all_data_folder").toString(), s.value("thumbnail_folder").toString(),
                        s.value("data_index_folder").toString(), s.value("temp_folder").toString()};
  if (from.isEmpty() || to.isEmpty() || now.all_data_folder.isEmpty() ||
      resolved(from) != resolved(now.all_data_folder)) {
    app_log().warning("data move: the pending move from " + from.toStdString() +
                      " no longer starts at the stored data root; dropped");
    clear_pending();
    return {K::Dropped, {}};
  }

  // Every process that has img.db open holds this lock shared; taken exclusively here
  // it also keeps a job started meanwhile from opening the database under the move.
  MoveOptions move_options = options;
  int lock_fd = -1;
  if (!now.data_index_folder.isEmpty() && QFileInfo(now.data_index_folder).isDir()) {
    const std::string lock_path = inuse_lock_path(now.data_index_folder.toStdString() + "/img.db");
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (lock_fd >= 0) ::close(lock_fd);
      seams.message(nullptr, QStringLiteral("提示"), QStringLiteral("后台任务仍在使用数据，将在下次启动时搬运数据目录"));
      return {K::Busy, {}};
    }
    move_options.leave_out.push_back(lock_path);
  }
  auto release_lock = [&] {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  };

  const RootChoiceCheck check = check_new_data_root(from, to, false);
  if (!check.ok()) {
    clear_pending();
    release_lock();
    const QString error = check.message();
    tell_failure(seams, from, error);
    return {K::Failed, error};
  }

  ProcessWindowMove dialog(from, to, move_options);
  dialog.setWindowModality(Qt::ApplicationModal);
  {
    QEventLoop loop;
    QObject::connect(&dialog, &ProcessWindowMove::move_ended, &loop, &QEventLoop::quit);
    dialog.show();
    loop.exec();
  }
  MoveFilesThread& move = *dialog.move_thread();
  QString error = move.failed() ? move.error() : QString();
  if (error.isEmpty()) {
    const RootFolders next = rerooted(now, to);
    const QString lock_file =
        move_options.leave_out.empty() ? QString() : QString::fromStdString(move_options.leave_out.front().string());
    write_folders(s, next, {from, to, lock_file});
    const QSettings check_file(settings_file, QSettings::IniFormat);
    if (s.status() != QSettings::NoError || check_file.value("all_data_folder").toString() != next.all_data_folder ||
        check_file.value("data_index_folder").toString() != next.data_index_folder ||
        check_file.contains(kPendingRootFrom))
      error = QStringLiteral("设置文件无法写入：") + settings_file;
  }
  if (error.isEmpty()) {
    const std::vector<std::filesystem::path> leave_out = move_options.leave_out;
    crash_point("data_move.keys_written");
    QString left;
    run_off_gui([&move, &leave_out, &left] {
      for (const auto& p : leave_out) ::unlink(p.c_str());
      left = move.remove_sources();
    });
    release_lock();
    if (!left.isEmpty())
      app_log().warning("data move: some sources stay at " + from.toStdString() + ": " + left.toStdString());
    write_left_marker(s, {});
    s.sync();
    dialog.set_title(QStringLiteral("完成"));
    dialog.allow_close();
    dialog.close();
    app_log().info("data move: " + from.toStdString() + " -> " + to.toStdString() + " done");
    return {K::Moved, {}};
  }
  run_off_gui([&move] { move.roll_back(); });
  // The keys were not changed (or their write failed): the data stays at the old root.
  QSettings restore(settings_file, QSettings::IniFormat);
  write_folders(restore, now);
  release_lock();
  dialog.set_title(QStringLiteral("搬运失败"));
  dialog.allow_close();
  dialog.close();
  // Told once the progress window is gone: the box has no parent that could take it
  // along, and it waits for the user before the window starts on the old root.
  tell_failure(seams, from, error);
  return {K::Failed, error};
}

}  // namespace pixorant
