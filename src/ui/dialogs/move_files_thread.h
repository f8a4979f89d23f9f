#pragma once
// The move of a whole folder tree (the data root) to another folder, file by file
// on a pool of its own while a thread walks the tree. Nothing at the destination is
// ever replaced and no source is removed while the move runs: each file is placed
// beside its source (a hard link, or a checked copy between two file systems), so an
// interrupted or failed move leaves the old tree whole. After the end (finished(1))
// the owner either keeps the move, remove_sources(), or takes it back, roll_back().

#include <QString>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace pixorant {

struct MoveOptions {
  // Copy even on one file system (tests of the path between two file systems).
  bool force_copy = false;
  // Files that stay where they are (the database's in-use lock file).
  std::vector<std::filesystem::path> leave_out;
  // Logical processors the pool is sized for; 0 for the machine's.
  int processors = 0;
};

class MoveFilesThread : public QThread {
  Q_OBJECT
 public:
  // Lives in the creating thread (the GUI thread), where the job count is kept.
  MoveFilesThread(QString src_folder, QString dst_folder, MoveOptions options = {}, QObject* parent = nullptr);
  // Waits for the walk and for every job handed out.
  ~MoveFilesThread() override;

  // Above two processors half of them (remainder dropped), else all of them.
  static int pool_size(int processors);

  const QString src_folder;
  const QString dst_folder;
  int count() const { return count_; }
  int max_count() const { return max_count_.load(); }
  QThreadPool& threadpool() { return threadpool_; }

  // After finished(1): whether any file, folder or listing failed, and the first error.
  bool failed() const { return failed_.load(); }
  QString error() const;

  // After finished(1) of a move that did not fail: removes every source whose file
  // stands at its destination, then the visited source folders that are empty.
  // Answers the first removal that failed (the data is safe at the new place).
  QString remove_sources();
  // After finished(1): removes what this move placed and the folders it made; the
  // sources are untouched.
  void roll_back();

 signals:
  // Once per move: the walk is over and every job handed out has completed.
  void finished(int done);
  void valueChanged(int count, int max_count);

 protected:
  void run() override;

 private:
  struct Placed {
    std::filesystem::path src;
    std::filesystem::path dst;
    bool ours;  // false: an equal file stood there already (a move that resumes)
  };

  void scan_folder(const std::filesystem::path& folder);
  void process_file(const std::filesystem::path& image_path);
  void image_process(const std::filesystem::path& src_file);
  void complete();
  void walk_over();
  void fail(const std::string& error);
  bool make_mirror(const std::filesystem::path& folder);
  std::filesystem::path mirror_of(const std::filesystem::path& p) const;

  const std::filesystem::path src_;
  const std::filesystem::path dst_;
  const MoveOptions options_;
  QThreadPool threadpool_;
  int count_ = 0;
  std::atomic<int> max_count_{0};
  bool walk_done_ = false;
  bool ended_ = false;
  std::atomic<bool> failed_{false};
  mutable std::mutex lock_;  // guards error_ and placed_
  std::string error_;
  std::vector<Placed> placed_;
  // Walk thread only until the end.
  std::vector<std::filesystem::path> created_folders_;
  std::vector<std::filesystem::path> visited_folders_;
  dev_t dst_dev_ = 0;
  ino_t dst_ino_ = 0;
};

}  // namespace pixorant
