/*
 * Runs the pending data-root move against real folder trees and settings files and checks what is
 * left on disk, in the settings, in the log and on screen. The fixture builds an old root, writes
 * a settings file that names it plus a from/to pair, and each test then calls
 * run_pending_data_root_move and compares snapshots taken before and after. Crash cases run the
 * same call in a separate host process, so that a SIGKILL ends the host and not the test. The
 * tests at the end exercise the parts below it on their own: the check of a chosen folder, the
 * copying thread and its progress window.
 */
#include "ui/dialogs/data_root_move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlcipher/sqlite3.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include "core/file_ops.h"
#include "core/logger.h"
#include "core/settings.h"
#include "db/conn_pool.h"
#include "fake_dialog_seams.h"
#include "support/temp_dir.h"
#include "ui/dialogs/dialog_seams.h"
#include "ui/dialogs/move_files_thread.h"
#include "ui/dialogs/process_window_move.h"

namespace pixorant {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first and replaces any earlier content. The stream is a
// temporary, so the bytes are flushed and the file closed when the statement ends.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The
// snapshot of a file with mode 0 relies on this: its content is empty both before and after.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Everything a user would miss: kind, bytes or link target, mode and time, by path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders, and lstat below describes a link itself, so
  // nothing outside the root enters the snapshot.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    // This file beside the database may be present on one side of a comparison only, so it is left
    // out.
    if (p.filename() == "img.db.inuse") continue;
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // st_mode holds the kind of entry as well as its permission bits. Times are recorded for files
    // only: a folder's time changes whenever an entry is added to or removed from it, so comparing
    // it would fail after a correct move.
    std::string facts = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) facts += "link " + fs::read_symlink(p).string();
    else if (S_ISDIR(st.st_mode)) facts += "folder";
    else facts += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " + read_file(p);
    // Keys are relative to the root, which is what lets a snapshot of the old root be compared
    // directly with one of the new root.
    out[p.lexically_relative(root).string()] = facts;
  }
  return out;
}

// Gives -1 when the database cannot be opened or the query fails, so an expected count fails in
// either case and is not mistaken for an empty table.
int count_records(const fs::path& db) {
  ConnPool pool(db.string(), 1);
  if (!pool.ok()) return -1;
  sqlite3* c = pool.get_connection();
  int n = -1;
  // COUNT(*) yields exactly one row, so the callback runs once. It returns 0 because any other
  // value makes sqlite3_exec abort.
  sqlite3_exec(
      c, "SELECT COUNT(*) FROM pictures", [](void* out, int, char** v, char**) {
        *static_cast<int*>(out) = std::atoi(v[0]);
        return 0;
      },
      &n, nullptr);
  pool.release_connection(c);
  return n;
}

class DataRootMoveTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in order of declaration.
  testsupport::TempDir dir{"root-move"};
  fs::path old_root = dir.path() / "old";
  fs::path new_root = dir.path() / "new";
  fs::path outside = dir.path() / "outside.txt";
  uitest::FakeDialogSeams seams;

  // The key file is set before a test touches any settings, and the new root starts out existing
  // and empty, which several tests check again after a move that placed nothing.
  void SetUp() override {
    Settings::set_key_file(dir.path() / "keys.ini");
    fs::create_directories(new_root);
  }
  // Not constant, because one test puts its settings in a folder of their own that it can make
  // unwritable. It has to be changed before write_ini, since ini() is worked out on every call.
  fs::path ini_dir = dir.path();
  QString ini() const { return q(ini_dir / "Setting.ini"); }

  // A data root as the program leaves it: the database with records, an index,
  // thumbnails in nested folders, empty folders, a hidden file and an outward link.
  void make_root() {
    fs::create_directories(old_root / "data_index_folder");
    {
      // The inner block closes the pool before the root is used. A pool still open on this
      // database makes the move report Busy.
      ConnPool pool((old_root / "data_index_folder/img.db").string(), 1);
      // A failed ASSERT here leaves make_root only; the calling test carries on with an incomplete
      // root.
      ASSERT_TRUE(pool.ok()) << pool.open_error();
      sqlite3* c = pool.get_connection();
      ASSERT_EQ(sqlite3_exec(c,
                             "CREATE TABLE pictures(id INTEGER, path TEXT);"
                             "INSERT INTO pictures VALUES (1,'a'),(2,'b'),(3,'c');",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      pool.release_connection(c);
    }
    write_file(old_root / "data_index_folder/0.index", std::string(5000, '\x7f'));
    write_file(old_root / "thumbnail_folder/ab/cd/t1.jpg", "thumb one");
    // The mode 0604 set next is unlike what a new file normally gets, so a copy that loses the
    // mode shows up in the snapshot.
    write_file(old_root / "thumbnail_folder/ab/t2.jpg", std::string(70000, 'x'));
    ::chmod((old_root / "thumbnail_folder/ab/t2.jpg").c_str(), 0604);
    // The first entry is the access time, the second the modification time. Only the second is
    // compared: the snapshot records it as "1600000000.7", so a copy that keeps whole seconds but
    // drops the nanoseconds is noticed.
    const struct timespec times[2] = {{1500000000, 5}, {1600000000, 7}};
    ::utimensat(AT_FDCWD, (old_root / "thumbnail_folder/ab/cd/t1.jpg").c_str(), times, 0);
    fs::create_directories(old_root / "temp_folder");
    // Folders without any file in them would be lost by a move that only carried files over.
    fs::create_directories(old_root / "empty/deeper");
    write_file(old_root / ".hidden", "hidden");
    write_file(outside, "not ours");
    fs::create_symlink(outside, old_root / "link");
  }

  // The pair is passed in separately from all_data_folder, which is always the fixture's old root,
  // so that a test can write a pair that does not match it. The values reach the file at the
  // latest when the QSettings object goes out of scope.
  void write_ini(const fs::path& from, const fs::path& to) {
    QSettings s(ini(), QSettings::IniFormat);
    s.setValue("all_data_folder", q(old_root));
    s.setValue("thumbnail_folder", q(old_root / "thumbnail_folder"));
    s.setValue("data_index_folder", q(old_root / "data_index_folder"));
    s.setValue("temp_folder", q(dir.path() / "elsewhere_temp"));  // outside the root: stays
    s.setValue(kPendingRootFrom, q(from));
    s.setValue(kPendingRootTo, q(to));
  }

  // Opens the settings file for each question and keeps no object across a move. A missing key
  // gives an empty string.
  QString key(const char* name) const { return QSettings(ini(), QSettings::IniFormat).value(name).toString(); }
  bool pending() const { return QSettings(ini(), QSettings::IniFormat).contains(kPendingRootFrom); }

  // Checks that the root is as before, that the settings still point to it and that its database
  // still opens with all three records. The tree is compared first, before count_records opens the
  // database inside it.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(snapshot(old_root), before);
    EXPECT_EQ(key("all_data_folder"), q(old_root));
    EXPECT_EQ(key("data_index_folder"), q(old_root / "data_index_folder"));
    EXPECT_EQ(count_records(old_root / "data_index_folder/img.db"), 3);
  }
};

// The reverse of expect_untouched: the whole tree stands at the target, the old root is gone, the
// keys inside the root follow it and both keys of the pair are removed. The temp folder lies
// outside the root, so its key must keep its value.
void expect_moved(const fs::path& old_root, const fs::path& target, const std::map<std::string, std::string>& before,
                  const QString& ini, const fs::path& temp_elsewhere) {
  EXPECT_EQ(snapshot(target), before);
  EXPECT_FALSE(fs::exists(old_root));
  // The link must arrive as a link. Had it been followed, a copy of the outside file would stand
  // here.
  EXPECT_TRUE(fs::is_symlink(target / "link"));
  QSettings s(ini, QSettings::IniFormat);
  EXPECT_EQ(s.value("all_data_folder").toString(), q(target));
  EXPECT_EQ(s.value("thumbnail_folder").toString(), q(target / "thumbnail_folder"));
  EXPECT_EQ(s.value("data_index_folder").toString(), q(target / "data_index_folder"));
  EXPECT_EQ(s.value("temp_folder").toString(), q(temp_elsewhere));
  EXPECT_FALSE(s.contains(kPendingRootFrom));
  EXPECT_FALSE(s.contains(kPendingRootTo));
  EXPECT_EQ(count_records(target / "data_index_folder/img.db"), 3);
}

TEST_F(DataRootMoveTest, MovesARealRootOnOneFileSystemAndThroughTheCopyPath) {
  struct Case {
    const char* name;
    bool force_copy;
    bool dev_shm;
  };
  for (const Case& c : {Case{"same file system", false, false}, Case{"copy path", true, false},
                        Case{"another file system", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::path target = new_root;
    std::unique_ptr<testsupport::TempDir> shm;
    if (c.dev_shm) {
      struct stat a {}, b {};
      // Equal st_dev values mean one file system, so this case would only repeat the first one. It
      // is also passed over where /dev/shm is missing or not writable.
      if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
          ::access("/dev/shm", W_OK) != 0)
        continue;
      // The process id keeps test runs going on at the same time out of each other's folder; a
      // leftover from an earlier process with the same id is removed first.
      const fs::path where = "/dev/shm/pixorant-move-" + std::to_string(::getpid());
      fs::remove_all(where);
      fs::create_directories(where);
      target = where;
    }
    make_root();
    const auto before = snapshot(old_root);
    write_ini(old_root, target);
    const PendingMoveOutcome r = run_pending_data_root_move(ini(), seams, {c.force_copy});
    EXPECT_EQ(r.kind, PendingMoveOutcome::Kind::Moved) << r.error.toStdString();
    expect_moved(old_root, target, before, ini(), dir.path() / "elsewhere_temp");
    EXPECT_TRUE(seams.shown.isEmpty()) << seams.shown.join(";").toStdString();
    EXPECT_TRUE(fs::exists(outside));
    // Each case needs an empty target and a fresh root. The old root needs no removal here, as a
    // successful move has taken it away.
    fs::remove_all(target);
    fs::create_directories(new_root);
    fs::remove(outside);
  }
}

TEST_F(DataRootMoveTest, AClashOrAnUnreadableFileRollsEverythingBack) {
  struct Case {
    const char* name;
    bool clash;  // else an unreadable file on the copy path
  };
  for (const Case& c : {Case{"clash", true}, Case{"unreadable", false}}) {
    SCOPED_TRACE(c.name);
    // Root can read a file whatever its mode is, so taking the permissions away would not make the
    // copy fail.
    if (!c.clash && ::geteuid() == 0) continue;
    make_root();
    if (c.clash) write_file(new_root / "thumbnail_folder/ab/t2.jpg", "someone else's");
    else ::chmod((old_root / "thumbnail_folder/ab/cd/t1.jpg").c_str(), 0);
    // Taken after the clash or the mode change was set up, so that the rollback is measured
    // against the state the move really started from.
    const auto before = snapshot(old_root);
    write_ini(old_root, new_root);
    seams.shown.clear();
    // The unreadable case forces the copy path, because placing a file by a hard link or a rename
    // does not read its bytes and would not run into the missing permission.
    const PendingMoveOutcome r = run_pending_data_root_move(ini(), seams, {!c.clash});
    EXPECT_EQ(r.kind, PendingMoveOutcome::Kind::Failed);
    EXPECT_EQ(snapshot(old_root), before);
    ::chmod((old_root / "thumbnail_folder/ab/cd/t1.jpg").c_str(), 0644);
    // The mode was just changed back, so `before` no longer applies and a new snapshot is passed.
    // What this call adds is the check of the keys and of the records, which had to wait until
    // here.
    expect_untouched(snapshot(old_root));
    // A failed move is not tried again at the next start, unlike one that found the data busy.
    EXPECT_FALSE(pending());
    // Has to be an ASSERT, since the next line reads the first element.
    ASSERT_EQ(seams.shown.size(), 1);
    EXPECT_TRUE(seams.shown[0].startsWith("错误|数据搬运失败，数据仍在原目录：")) << seams.shown[0].toStdString();
    // Only what was there before stays at the destination.
    if (c.clash) {
      EXPECT_EQ(read_file(new_root / "thumbnail_folder/ab/t2.jpg"), "someone else's");
      // The three entries are thumbnail_folder, thumbnail_folder/ab and the clashing file itself:
      // no other folder or file made by the move may remain.
      EXPECT_EQ(snapshot(new_root).size(), 3u);
    } else {
      EXPECT_TRUE(fs::is_empty(new_root));
    }
    fs::remove_all(old_root);
    fs::remove_all(new_root);
    fs::create_directories(new_root);
    fs::remove(outside);
  }
}

TEST_F(DataRootMoveTest, AHeldLockMovesNothingAndKeepsTheMovePending) {
  make_root();
  const auto before = snapshot(old_root);
  write_ini(old_root, new_root);
  {
    // A rebuild in another process has the database open.
    ConnPool busy((old_root / "data_index_folder/img.db").string(), 1);
    // The call is made while `busy` is alive. Leaving the block closes the pool, which is what
    // allows the second call below to move.
    const PendingMoveOutcome r = run_pending_data_root_move(ini(), seams);
    EXPECT_EQ(r.kind, PendingMoveOutcome::Kind::Busy);
  }
  EXPECT_EQ(snapshot(old_root), before);
  EXPECT_TRUE(fs::is_empty(new_root));
  // The pair has to survive a busy start, as it is the only thing that makes the next start try
  // again.
  EXPECT_TRUE(pending());
  EXPECT_EQ(seams.shown, QStringList{"提示|后台任务仍在使用数据，将在下次启动时搬运数据目录"});
  // Free again: the next start moves.
  EXPECT_EQ(run_pending_data_root_move(ini(), seams).kind, PendingMoveOutcome::Kind::Moved);
  expect_moved(old_root, new_root, before, ini(), dir.path() / "elsewhere_temp");
}

TEST_F(DataRootMoveTest, AnInterruptedMoveResumes) {
  make_root();
  const auto before = snapshot(old_root);
  // What a move cut off by a power loss leaves: one file placed, one half copy.
  write_file(new_root / "thumbnail_folder/ab/t2.jpg", read_file(old_root / "thumbnail_folder/ab/t2.jpg"));
  ::chmod((new_root / "thumbnail_folder/ab/t2.jpg").c_str(), 0604);
  // A half copy carries a temporary name beside its final one, so it is never taken for the
  // finished file. The resumed move has to clear it away, which is checked below.
  write_file(new_root / "thumbnail_folder/ab/.t2.jpg.pixorant-tmp-abc123", "half");
  write_ini(old_root, new_root);
  const PendingMoveOutcome r = run_pending_data_root_move(ini(), seams);
  // The file already placed has the same bytes as its source and so does not count as a clash, in
  // contrast to the test with someone else's file at the same path.
  ASSERT_EQ(r.kind, PendingMoveOutcome::Kind::Moved) << r.error.toStdString();
  EXPECT_FALSE(fs::exists(new_root / "thumbnail_folder/ab/.t2.jpg.pixorant-tmp-abc123"));
  auto after = snapshot(new_root);
  auto expected = before;
  // The placed file is the earlier run's copy: same bytes and mode, its own time.
  after.erase("thumbnail_folder/ab/t2.jpg");
  expected.erase("thumbnail_folder/ab/t2.jpg");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(read_file(new_root / "thumbnail_folder/ab/t2.jpg"), std::string(70000, 'x'));
  EXPECT_FALSE(fs::exists(old_root));
}

TEST_F(DataRootMoveTest, APairThatNoLongerStartsAtTheRootIsDropped) {
  make_root();
  const auto before = snapshot(old_root);
  // The pair starts at a folder other than all_data_folder, so it no longer describes the current
  // root and must not be carried out.
  write_ini(dir.path() / "somewhere_else", new_root);
  EXPECT_EQ(run_pending_data_root_move(ini(), seams).kind, PendingMoveOutcome::Kind::Dropped);
  expect_untouched(before);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(fs::is_empty(new_root));
  // No pair at all: nothing happens.
  EXPECT_EQ(run_pending_data_root_move(ini(), seams).kind, PendingMoveOutcome::Kind::Nothing);
}

// Every line of the log file written while `body` ran.
template <typename Body>
std::string logged_while(const fs::path& log_file, Body body) {
  // The body returns nothing, so callers hand results out through a captured variable. The flush
  // must come before the file is read, or lines still held in memory would be missing from the
  // result.
  Logger(log_file.string(), false, true);
  body();
  app_log().flush();
  Logger(log_file.string(), false, false);
  return read_file(log_file);
}

// The modal message boxes that came up, "title|text" each, closed as a user would.
class ModalBoxCatcher {
 public:
  // A modal box blocks the code that opened it but runs its own event loop, in which this timer
  // still fires. So the box can be read and closed while the move under test waits for it. The
  // catcher must exist before that call.
  ModalBoxCatcher() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // Null when no modal widget is up or when it is not a message box; the tick then does
      // nothing.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen << box->windowTitle() + "|" + box->text();
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start();
  }
  QStringList seen;

 private:
  QTimer timer_;
};

// Takes the right to write in a folder and its file away (as root through the
// immutable flag, which root obeys too); false where this system allows neither.
bool set_unwritable(const fs::path& path, bool on) {
  // Folders keep their read and search bits (0555), so the files in them can still be reached.
  // Switching off gives 0755 to files and folders alike, not the mode they had before.
  if (::geteuid() != 0) return ::chmod(path.c_str(), on ? (fs::is_directory(path) ? 0555 : 0444) : 0755) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first and only the immutable bit is changed, so other flags of the
  // file stay as they are.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(DataRootMoveTest, AFailedMoveIsToldInARealBoxThatWaitsForTheUser) {
  struct Case {
    const char* name;
    bool settings_unwritable;  // else a different file stands at the new root
    const char* reason;        // the start of what follows the box's fixed words
  };
  const Case cases[] = {
      {"a clash at the new root", false, "a different file stands at "},
      {"a settings file that cannot be written", true, "设置文件无法写入："},
  };
  const auto desktop = desktop_dialog_seams();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this folder is made unwritable; the roots, the key file and the log lie elsewhere and
    // stay usable.
    ini_dir = dir.path() / "conf";
    fs::create_directories(ini_dir);
    make_root();
    if (!c.settings_unwritable) write_file(new_root / "thumbnail_folder/ab/t2.jpg", "someone else's");
    const auto before = snapshot(old_root);
    write_ini(old_root, new_root);
    if (c.settings_unwritable) {
      const fs::path probe = ini_dir / "probe";
      // The probe tests the effect and not just the return codes: if a file can still be created
      // in the folder, the case would prove nothing. Both locks are then undone before the skip,
      // because a locked folder could not be cleaned up.
      if (!set_unwritable(ini_dir / "Setting.ini", true) || !set_unwritable(ini_dir, true) ||
          std::ofstream(probe).good()) {
        set_unwritable(ini_dir, false);
        set_unwritable(ini_dir / "Setting.ini", false);
        fs::remove(probe);
        GTEST_SKIP() << "this system lets every folder be written";
      }
    }
    ModalBoxCatcher boxes;
    PendingMoveOutcome r;
    const std::string log = logged_while(dir.path() / "move.log", [&] { r = run_pending_data_root_move(ini(), *desktop); });
    // Unlocked directly after the move, before any ASSERT can leave the test with an immutable
    // file behind it.
    if (c.settings_unwritable) {
      set_unwritable(ini_dir, false);
      set_unwritable(ini_dir / "Setting.ini", false);
    }
    EXPECT_EQ(r.kind, PendingMoveOutcome::Kind::Failed);
    EXPECT_TRUE(r.error.startsWith(QString::fromUtf8(c.reason))) << r.error.toStdString();
    // Seen and answered while the start waited, not after it went on.
    ASSERT_EQ(boxes.seen.size(), 1) << boxes.seen.join(";").toStdString();
    // The box shows fixed words followed by the same error text that the outcome carries, and the
    // log line below must contain it too.
    EXPECT_EQ(boxes.seen[0], "错误|数据搬运失败，数据仍在原目录：" + r.error);
    EXPECT_NE(log.find("data move: failed, the data stays at " + old_root.string() + ": " + r.error.toStdString()),
              std::string::npos)
        << log;
    EXPECT_EQ(snapshot(old_root), before);
    EXPECT_EQ(key("all_data_folder"), q(old_root));
    EXPECT_EQ(count_records(old_root / "data_index_folder/img.db"), 3);
    fs::remove_all(old_root);
    fs::remove_all(new_root);
    fs::create_directories(new_root);
    fs::remove(outside);
  }
}

// The files (and links) under a root, as relative paths.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  // The link test comes first because is_directory follows links and would drop a link to a
  // folder. Sorting is needed since the order of the walk is unspecified.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_symlink() || !it->is_directory()) out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Once the keys name the new root, a move that was killed is not repeated; the next start only
// removes the old files whose copies are identical. The cases kill one or two starts in a row,
// then let one run through and check that it leaves no marker keys and loses no bytes.
TEST_F(DataRootMoveTest, AMoveKilledAfterItsKeysWereWrittenIsFinishedAtTheNextStart) {
  struct Case {
    const char* name;
    std::vector<const char*> kills;  // crash points of the starts that are killed, in turn
    bool change_a_copy;              // a copy at the new root differs before the last start
  };
  const Case cases[] = {
      {"killed just after the keys", {"data_move.keys_written"}, false},
      {"killed while the sources went", {"data_move.source_removed:3"}, false},
      {"killed again while the next start removed them", {"data_move.keys_written", "data_move.left_source_removed:2"},
       false},
      {"a copy that differs is kept", {"data_move.keys_written"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_root();
    const auto before = snapshot(old_root);
    const std::vector<std::string> files = files_under(old_root);
    write_ini(old_root, new_root);
    for (const char* point : c.kills) {
      QProcess host;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      // The host installs its crash switch from this variable. The rest of the environment is
      // passed on unchanged.
      env.insert("PIXORANT_CRASH_AT", point);
      host.setProcessEnvironment(env);
      host.start(DATA_MOVE_CRASH_HOST, {ini(), q(dir.path() / "keys.ini")});
      ASSERT_TRUE(host.waitForFinished(60000));
      // A normal exit would mean that the named point was never reached, and everything checked
      // below would then prove nothing.
      ASSERT_EQ(host.exitStatus(), QProcess::CrashExit) << point << " " << host.readAllStandardError().toStdString();
      // The keys went to the new root with the marker; the old root is not gone.
      EXPECT_EQ(key("all_data_folder"), q(new_root));
      EXPECT_FALSE(pending());
      EXPECT_TRUE(fs::exists(old_root));
    }
    if (c.change_a_copy) {
      // A new file in its place (the move placed a hard link, which an edit in place
      // would change at both roots).
      fs::remove(new_root / "thumbnail_folder/ab/t2.jpg");
      write_file(new_root / "thumbnail_folder/ab/t2.jpg", "changed at the new root");
    }
    // Listed before the last start, because the number of files that start reports as removed is
    // worked out from it.
    const std::vector<std::string> left = files_under(old_root);
    PendingMoveOutcome r;
    const std::string log = logged_while(dir.path() / "start.log", [&] { r = run_pending_data_root_move(ini(), seams); });
    // Clearing up after an earlier move is not reported as a move: the kind stays Nothing and no
    // box comes up, so only the log tells of it.
    EXPECT_EQ(r.kind, PendingMoveOutcome::Kind::Nothing);
    EXPECT_TRUE(seams.shown.isEmpty());
    const QSettings s(ini(), QSettings::IniFormat);
    EXPECT_FALSE(s.contains(kLeftRootFrom));
    EXPECT_FALSE(s.contains(kLeftRootTo));
    EXPECT_FALSE(s.contains(kLeftRootLock));
    auto at_new = snapshot(new_root);
    auto expected = before;
    if (c.change_a_copy) {
      at_new.erase("thumbnail_folder/ab/t2.jpg");
      expected.erase("thumbnail_folder/ab/t2.jpg");
      // Never removed: it is the one copy of those bytes.
      EXPECT_EQ(files_under(old_root), std::vector<std::string>{"thumbnail_folder/ab/t2.jpg"});
      EXPECT_EQ(read_file(old_root / "thumbnail_folder/ab/t2.jpg"), std::string(70000, 'x'));
      EXPECT_NE(log.find("data move: kept " + (old_root / "thumbnail_folder/ab/t2.jpg").string() + " (differs from " +
                         (new_root / "thumbnail_folder/ab/t2.jpg").string() + ")"),
                std::string::npos)
          << log;
    } else {
      EXPECT_FALSE(fs::exists(old_root));
    }
    EXPECT_EQ(at_new, expected);
    EXPECT_EQ(count_records(new_root / "data_index_folder/img.db"), 3);
    // The differing file is kept and the img.db.inuse file is not counted as a source. With the
    // six files of make_root and that extra file left, this gives 7 - 0 - 1 = 6, or 7 - 1 - 1 = 5
    // when a copy was changed.
    const std::size_t removed = left.size() - (c.change_a_copy ? 1 : 0) -
                                (std::find(left.begin(), left.end(), "data_index_folder/img.db.inuse") != left.end());
    EXPECT_NE(log.find("data move: finished the move from " + old_root.string() + " to " + new_root.string() +
                       ": removed " + std::to_string(removed) + " sources identical at the new root, kept " +
                       (c.change_a_copy ? "1" : "0")),
              std::string::npos)
        << log;
    // The one extra allowed is img.db.inuse, which may have appeared after the first listing.
    EXPECT_LE(left.size(), files.size() + 1);
    // A start after that has nothing left to do.
    EXPECT_EQ(run_pending_data_root_move(ini(), seams).kind, PendingMoveOutcome::Kind::Nothing);
    fs::remove_all(old_root);
    fs::remove_all(new_root);
    fs::create_directories(new_root);
    fs::remove(outside);
    // The next case starts without any key from this one, in particular without the keys that mark
    // a left root.
    fs::remove(dir.path() / "Setting.ini");
  }
}

TEST(RootChoice, RefusalsAndReRooting) {
  testsupport::TempDir dir("root-choice");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "inner");
  // Gives the root a top-level name that the "clash" folder also has. That folder's
  // thumbnail_folder is empty, so the shared name alone is enough for a refusal.
  write_file(root / "thumbnail_folder/x", "x");
  fs::create_directories(dir.path() / "clash/thumbnail_folder");
  fs::create_directories(dir.path() / "free");
  // A second path to the same folder: comparing the path texts would not recognise it as the
  // current root.
  fs::create_symlink(root, dir.path() / "alias");
  using P = RootChoiceCheck::Problem;
  struct Case {
    fs::path choice;
    P problem;
    const char* message;
  };
  const Case cases[] = {
      {root, P::Same, "新目录与当前数据目录相同"},
      {dir.path() / "alias", P::Same, "新目录与当前数据目录相同"},
      {root / "inner", P::Inside, "新目录不能位于当前数据目录中"},
      {dir.path() / "clash", P::Clash, "新目录中已有同名的文件或文件夹：thumbnail_folder"},
      {dir.path() / "free", P::None, ""},
  };
  for (const Case& c : cases) {
    const RootChoiceCheck r = check_new_data_root(q(root), q(c.choice));
    EXPECT_EQ(r.problem, c.problem) << c.choice;
    EXPECT_EQ(r.message(), QString::fromUtf8(c.message)) << c.choice;
  }
  // Permission bits do not hold root back, so this refusal can only be seen as another user. The
  // rights are given back afterwards so that the folder can be removed.
  if (::geteuid() != 0) {
    fs::permissions(dir.path() / "free", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check_new_data_root(q(root), q(dir.path() / "free")).message(), "新目录无法写入");
    fs::permissions(dir.path() / "free", fs::perms::owner_all);
  }
  struct Reroot {
    const char* folder;
    const char* expected;
  };
  // Folders under the old root keep their relative part, and a closing slash is dropped.
  // "/d/rootx/a" begins with the same letters as "/d/root" but is a different folder, so it stays,
  // as do paths elsewhere and the empty one.
  for (const Reroot& c : {Reroot{"/d/root/thumbnail_folder", "/n/thumbnail_folder"}, Reroot{"/d/root/a/b", "/n/a/b"},
                          Reroot{"/d/root/a/b/", "/n/a/b"}, Reroot{"/d/root", "/n"}, Reroot{"/d/rootx/a", "/d/rootx/a"},
                          Reroot{"/elsewhere/thumbs", "/elsewhere/thumbs"}, Reroot{"", ""}})
    EXPECT_EQ(reroot_folder(c.folder, "/d/root", "/n"), QString(c.expected)) << c.folder;
}

TEST(MoveFilesThread, PoolSizes) {
  // From three processors up the pool takes half, rounded down: 3 gives 1, 5 gives 2, 16 gives 8.
  // One and two processors are used in full.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 2}, {8, 4}, {16, 8}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(MoveFilesThread::pool_size(processors), threads) << processors;
    // The thread is never started, so the paths need not exist; the size is already set by the
    // constructor.
    MoveFilesThread t("/nonexistent-a", "/nonexistent-b", {false, {}, processors});
    EXPECT_EQ(t.threadpool().maxThreadCount(), threads) << processors;
  }
}

TEST(MoveFilesThread, EmptyTreesAndFastJobsFinishOnce) {
  struct Case {
    const char* name;
    int files;
  };
  for (const Case& c : {Case{"only empty folders", 0}, Case{"many small files", 300}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("move-thread");
    const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
    fs::create_directories(src / "a/b/c");
    fs::create_directories(src / "d");
    fs::create_directories(dst);
    // Files after the empty folders, in many folders, so jobs end while the walk runs.
    for (int i = 0; i < c.files; ++i) write_file(src / ("f" + std::to_string(i % 7)) / std::to_string(i), "x");
    MoveFilesThread t(q(src), q(dst));
    // The signal is overloaded, so the variant that carries the result has to be picked
    // explicitly.
    QSignalSpy ended(&t, qOverload<int>(&MoveFilesThread::finished));
    QSignalSpy values(&t, &MoveFilesThread::valueChanged);
    t.start();
    ASSERT_TRUE(ended.wait(20000));
    // Keeps the event loop running a little longer, so that a second end signal from a late job
    // would still be counted.
    QTest::qWait(50);  // nothing further arrives
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(ended.at(0).at(0).toInt(), 1);
    // One signal for each file and none for folders, so the tree of empty folders ends with 0 of 0
    // and must still report success.
    EXPECT_EQ(values.count(), c.files);
    EXPECT_EQ(t.count(), c.files);
    EXPECT_EQ(t.max_count(), c.files);
    EXPECT_FALSE(t.failed());
    EXPECT_TRUE(fs::is_directory(dst / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dst / "d"));
    // The sources are removed by this separate call, after the thread has ended. An empty list
    // means that nothing had to be left behind.
    EXPECT_TRUE(t.remove_sources().isEmpty());
    EXPECT_FALSE(fs::exists(src));
  }
}

TEST(MoveFilesThread, SpecialFilesFailAndTheDestinationInsideIsNotWalked) {
  testsupport::TempDir dir("move-thread");
  const fs::path src = dir.path() / "src";
  write_file(src / "a.txt", "a");
  fs::create_directories(src / "inner_dst");
  // A pipe is neither a file, a folder nor a link, and opening it to read could block for ever, so
  // it has to count as a failure.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  // The destination lies inside the source. If the walk entered it, the folder would be placed
  // within itself, which is checked below.
  MoveFilesThread t(q(src), q(src / "inner_dst"));
  QSignalSpy ended(&t, qOverload<int>(&MoveFilesThread::finished));
  t.start();
  ASSERT_TRUE(ended.wait(20000));
  EXPECT_TRUE(t.failed());
  EXPECT_FALSE(fs::exists(src / "inner_dst/inner_dst"));
  // The thread reports its end after a failure too, and does not undo anything until this call.
  // Afterwards the destination is empty and the source file is readable at its old place.
  t.roll_back();
  EXPECT_TRUE(fs::is_empty(src / "inner_dst"));
  EXPECT_EQ(read_file(src / "a.txt"), "a");
}

TEST(ProcessWindowMove, TitlesAndNoClosingWhileTheMoveIsOpen) {
  testsupport::TempDir dir("move-window");
  write_file(dir.path() / "src/a/f.txt", "f");
  fs::create_directories(dir.path() / "dst");
  ProcessWindowMove w(q(dir.path() / "src"), q(dir.path() / "dst"));
  EXPECT_EQ(w.windowTitle(), "进度");
  EXPECT_EQ(w.size(), QSize(400, 116));
  EXPECT_EQ(w.progressBar->value(), 0);
  // Set up before show(), because showing the window is what starts the move.
  QSignalSpy ended(&w, &ProcessWindowMove::move_ended);
  w.show();
  EXPECT_EQ(w.windowTitle(), "文件搬运中...");
  ASSERT_TRUE(ended.wait(20000));
  EXPECT_EQ(w.progressBar->value(), 1);
  EXPECT_EQ(w.progressBar->maximum(), 1);
  // Until its owner has kept or taken back the move, neither Esc nor close ends it.
  QTest::keyClick(&w, Qt::Key_Escape);
  w.close();
  EXPECT_TRUE(w.isVisible());
  // From here on the window closes normally. Closing it does not undo the move, as the last check
  // shows.
  w.allow_close();
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(read_file(dir.path() / "dst/a/f.txt"), "f");
}

}  // namespace
}  // namespace pixorant
