/*
 * Moves a folder tree in two phases: a walk thread mirrors the folders and hands each file to a
 * thread pool, whose jobs place it at the destination. Job completions and the end of the walk are
 * queued to the thread this object lives in, where the counters are kept and finished(1) is
 * emitted once both agree. The first failure stops the walk and turns the remaining jobs into
 * no-ops, yet they are still counted. Only after finished(1) may the owner call remove_sources()
 * or roll_back().
 */
#include "ui/dialogs/move_files_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "core/crash_points.h"
#include "core/file_ops.h"
#include "core/logger.h"
#include "core/worker.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {
// Absolute and without "." or a trailing separator, so relative paths come out right.
fs::path plain_folder(const QString& folder) {
  // "/data/pics/" normalizes with its trailing separator, which leaves an empty filename, and
  // parent_path() then gives "/data/pics". The root "/" has no relative part and is kept.
  fs::path p = fs::absolute(fs::path(folder.toStdString())).lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

std::string errno_text(const std::string& what, const fs::path& p, int code) {
  return what + " " + p.string() + ": " + std::strerror(code);
}
}  // namespace

// src_ and dst_ are built from the public strings, so src_folder and dst_folder must stay declared
// before them.
MoveFilesThread::MoveFilesThread(QString src, QString dst, MoveOptions options, QObject* parent)
    : QThread(parent),
      src_folder(std::move(src)),
      dst_folder(std::move(dst)),
      src_(plain_folder(src_folder)),
      dst_(plain_folder(dst_folder)),
      options_(std::move(options)) {
  const int n = options_.processors > 0 ? options_.processors : QThread::idealThreadCount();
  threadpool_.setMaxThreadCount(pool_size(n));
  std::printf("Multithreading with maximum %d threads\n", threadpool_.maxThreadCount());
  std::fflush(stdout);
}

// The walk must end first because it feeds the pool. The pool is drained here since jobs use lock_
// and placed_, which are declared after threadpool_ and so are destroyed before it.
MoveFilesThread::~MoveFilesThread() {
  wait();
  threadpool_.waitForDone();
}

// 8 processors give 4 threads, 5 give 2, 3 give 1, while 2 stay 2; zero or a negative number gives
// 1.
int MoveFilesThread::pool_size(int processors) {
  const int n = std::max(1, processors);
  return n > 2 ? n / 2 : n;
}

QString MoveFilesThread::error() const {
  std::lock_guard<std::mutex> g(lock_);
  return QString::fromStdString(error_);
}

// Called from the walk and from pool jobs. The text is stored before the flag is raised, so
// whoever sees failed() finds an error; later errors are only logged.
void MoveFilesThread::fail(const std::string& error) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (error_.empty()) error_ = error;
  }
  failed_.store(true);
  app_log().error("data move: " + error);
}

// With /old moving to /new, /old/a/b.png becomes /new/a/b.png.
fs::path MoveFilesThread::mirror_of(const fs::path& p) const { return dst_ / p.lexically_relative(src_); }

void MoveFilesThread::run() {
  try {
    struct stat st {};
    // stat follows links, so the destination may be a link to a folder; the lstat below refuses a
    // source that is itself a link.
    if (::stat(dst_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fail(errno_text("the destination is no folder:", dst_, errno ? errno : ENOTDIR));
    } else {
      dst_dev_ = st.st_dev;
      dst_ino_ = st.st_ino;
      struct stat sst {};
      if (::lstat(src_.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode))
        fail(errno_text("the source is no folder:", src_, errno ? errno : ENOTDIR));
      else if (make_mirror(src_))
        scan_folder(src_);
    }
  } catch (const std::exception& e) {
    fail(std::string("the walk failed: ") + e.what());
  } catch (...) {
    fail("the walk failed");
  }
  // Queued after the last hand-over, so it reaches the GUI thread in its turn.
  QMetaObject::invokeMethod(this, [this] { walk_over(); }, Qt::QueuedConnection);
}

// Runs before the folder's files are handed out, so their jobs find it in place. Only folders made
// here are recorded, so roll_back() leaves those that existed before.
bool MoveFilesThread::make_mirror(const fs::path& folder) {
  const fs::path mirror = mirror_of(folder).lexically_normal();
  struct stat st {};
  if (::lstat(mirror.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      fail("a file stands where a folder goes: " + mirror.string());
      return false;
    }
    // Temporary copies left by a move that was cut off go; they are ours by name.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mirror, ec))
      if (file_ops::is_temporary_name(e.path().filename().string()) && e.is_regular_file(ec))
        fs::remove(e.path(), ec);
    return true;
  }
  if (::mkdir(mirror.c_str(), 0777) != 0) {
    fail(errno_text("cannot make the folder", mirror, errno));
    return false;
  }
  created_folders_.push_back(mirror);
  return true;
}

// Records a folder before its subfolders, an order remove_sources() relies on. Links are not
// followed: a link to a folder is handed over like a file.
void MoveFilesThread::scan_folder(const fs::path& folder) {
  visited_folders_.push_back(folder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    fail("cannot list " + folder.string() + ": " + ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (failed_.load()) return;
    const fs::path p = it->path();
    // Compared as whole paths, so an entry must be spelled as the walk builds it, starting from
    // src_.
    if (std::find(options_.leave_out.begin(), options_.leave_out.end(), p) != options_.leave_out.end()) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      fail(errno_text("cannot read", p, errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev == dst_dev_ && st.st_ino == dst_ino_) continue;  // the destination itself
      if (!make_mirror(p)) return;
      scan_folder(p);
    } else {
      // Raised before the hand-over, so the count shown cannot pass the maximum.
      max_count_.fetch_add(1);
      process_file(p);
    }
  }
  // A failed increment turns the iterator into the end one, so the loop alone would take a partial
  // listing for a full one.
  if (ec) fail("cannot list " + folder.string() + ": " + ec.message());
}

void MoveFilesThread::process_file(const fs::path& image_path) {
  try {
    auto* worker = new Worker([this, image_path] {
      image_process(image_path);
      return QVariant();
    });
    // Queued to this object's thread, so count_, walk_done_ and ended_ need no lock.
    connect(worker->worker_signals, &WorkerSignals::finished, this, &MoveFilesThread::complete,
            Qt::QueuedConnection);
    threadpool_.start(worker);
  } catch (const std::exception& e) {
    fail("cannot hand over " + image_path.string() + ": " + e.what());
    // Counted all the same, or the move would never end.
    QMetaObject::invokeMethod(this, [this] { complete(); }, Qt::QueuedConnection);
  }
}

void MoveFilesThread::image_process(const fs::path& src_file) {
  if (failed_.load()) return;  // after a failure no file is placed any more
  const fs::path dst_file = mirror_of(src_file);
  struct stat st {};
  if (::lstat(dst_file.c_str(), &st) == 0) {
    // An equal file counts as placed but not as ours: its source may be removed, while roll_back()
    // leaves the file alone.
    if (file_ops::same_content(src_file, dst_file)) {
      std::lock_guard<std::mutex> g(lock_);
      placed_.push_back({src_file, dst_file, false});
      return;
    }
    fail("a different file stands at " + dst_file.string());
    return;
  }
  const file_ops::FileOpResult r = file_ops::place_file_no_replace(src_file, dst_file, {options_.force_copy});
  if (!r) {
    fail(r.error);
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  placed_.push_back({src_file, dst_file, true});
}

// With three files and the walk's end arriving after the second completion, the third one emits
// finished(1).
void MoveFilesThread::complete() {
  ++count_;
  emit valueChanged(count_, max_count_.load());
  if (walk_done_ && !ended_ && count_ >= max_count_.load()) {
    ended_ = true;
    emit finished(1);
  }
}

// Ends the move itself when all jobs completed earlier, or when there were no files and both
// counts are 0.
void MoveFilesThread::walk_over() {
  walk_done_ = true;
  if (!ended_ && count_ >= max_count_.load()) {
    ended_ = true;
    emit finished(1);
  }
}

QString MoveFilesThread::remove_sources() {
  std::vector<Placed> placed;
  {
    std::lock_guard<std::mutex> g(lock_);
    placed = placed_;
  }
  std::string first_error;
  for (const Placed& p : placed) {
    // Only a source whose equal stands at the destination goes.
    if (!file_ops::same_content(p.src, p.dst)) {
      if (first_error.empty()) first_error = "not removed, the destination differs: " + p.src.string();
      continue;
    }
    if (::unlink(p.src.c_str()) != 0) {
      if (first_error.empty()) first_error = errno_text("cannot remove", p.src, errno);
      continue;
    }
    crash_point("data_move.source_removed");
  }
  // Children come before parents in reverse order. rmdir refuses a folder that still holds
  // something, so left-out files keep their folders.
  for (auto it = visited_folders_.rbegin(); it != visited_folders_.rend(); ++it) ::rmdir(it->c_str());
  if (!first_error.empty()) app_log().error("data move: " + first_error);
  return QString::fromStdString(first_error);
}

// Files go before folders, since rmdir only takes empty ones; a file that cannot be removed is
// logged and the rest continue.
void MoveFilesThread::roll_back() {
  std::vector<Placed> placed;
  {
    std::lock_guard<std::mutex> g(lock_);
    placed = placed_;
  }
  for (const Placed& p : placed)
    if (p.ours && ::unlink(p.dst.c_str()) != 0)
      app_log().error("data move: " + errno_text("cannot take back", p.dst, errno));
  for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace pixorant
