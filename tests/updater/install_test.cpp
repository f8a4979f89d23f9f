/*
 * Runs an update install against throwaway installations and compares the tree on disk before and
 * after. A test writes a package into a fixture, sends it through preflight and apply_update by
 * way of install(), then checks the outcome, the reported progress and a snapshot of the folder.
 * Failures come from FileOps subclasses whose before() throws at a chosen stage and operation,
 * which makes the rollback, backup and cleanup paths reachable on purpose. Further tests call the
 * backup, restore and journal functions directly.
 */
#include "updater/install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "updater/backup.h"
#include "updater/install_journal.h"
#include "updater/updater_support.h"

using namespace pixorant::updater;
using namespace pixorant::testsupport;

namespace {

// Fails the k-th operation `op` of stage `stage` (k counts from 1), and counts what
// each stage did.
class FailingOps : public FileOps {
 public:
  FailingOps(Stage s, Op o, int k) : stage_(s), op_(o), k_(k) {}
  FailingOps() = default;
  std::map<Stage, int> calls;

 protected:
  void before(Stage s, Op o, const fs::path& path) override {
    // Counted ahead of the check, so an operation that is made to fail is in the count too.
    ++calls[s];
    // The short-circuit order matters: seen_ moves only when stage and operation both match. With
    // Copy, CopyFile and 4, three copies pass and the fourth throws; a fifth would pass again,
    // because the test is for equality.
    if (k_ > 0 && s == stage_ && o == op_ && ++seen_ == k_)
      throw std::runtime_error("injected failure at " + path.string());
  }

 private:
  Stage stage_ = Stage::Backup;
  Op op_ = Op::MakeDir;
  // Zero switches the failure off, so a default-constructed object only counts and the stage and
  // operation above are not consulted.
  int k_ = 0;
  int seen_ = 0;
};

struct Installed {
  InstallResult result;
  std::vector<int> progress;
};

// Checks the package and applies it, collecting the progress steps. If preflight refuses, the test
// is marked failed and a default result comes back.
Installed install(InstallFixture& f, FileOps& ops) {
  Installed out;
  auto checked = preflight(f.root, f.package(), 1ull << 40);
  // EXPECT and a plain return, because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(checked.ok) << checked.error;
  if (!checked.ok) return out;
  // The callback gets a half-open range of steps and records each as i + 1: a call with 11 and 15
  // gives 12, 13, 14, 15.
  out.result = apply_update(checked.plan, ops, [&](int s, int e) {
    for (int i = s; i < e; ++i) out.progress.push_back(i + 1);
  });
  return out;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a path that does not exist yields mode 0 and fails the comparison. lstat
  // reads a link itself, not its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Drops the file type and keeps the permission bits with set-user, set-group and sticky.
  return st.st_mode & 07777;
}

const std::string kChinese = "\xE5\x9B\xBE\xE7\x89\x87/\xE8\xAF\xB4\xE6\x98\x8E.txt";  // 图片/说明.txt

}  // namespace

TEST(ApplyUpdate, InstallsMembersByTheirCleanedNames) {
  InstallFixture f;
  // The first four names would land outside the root if used as they are; they must lose drive,
  // leading slash and parent steps, so "C:/w/z" becomes w/z. Only the deleted_files.txt at the top
  // is a delete list: the one in docs/ neither removes readme.txt nor gets installed. The empty
  // folder is not made, and gone.txt is absent at the end because the list names it as well.
  ASSERT_TRUE(write_zip(f.package(), {{"../x", "x"},
                                      {"/abs/y", "y"},
                                      {"C:/w/z", "z"},
                                      {"a\\..\\..\\b", "b"},
                                      {"docs/deleted_files.txt", "readme.txt\n"},
                                      {"empty/", "", S_IFDIR | 0755, true},
                                      {kChinese, "chinese"},
                                      {"lib/core.so", "new core"},
                                      {"gone.txt", "listed too"},
                                      {"deleted_files.txt", "gone.txt\ntool.sh\nnot-there.txt\n"}}));
  // Starts from the state before the install and applies only the intended differences, so a
  // change to another file shows up as a mismatch.
  Snapshot expected = snapshot(f.root);
  expected.erase("tool.sh");
  expected["x"] = "f 644 x";
  expected["abs"] = "d 755";
  expected["abs/y"] = "f 644 y";
  expected["w"] = "d 755";
  expected["w/z"] = "f 644 z";
  expected["b"] = "f 644 b";
  expected["\xE5\x9B\xBE\xE7\x89\x87"] = "d 755";
  expected[kChinese] = "f 644 chinese";
  expected["lib/core.so"] = "f 644 new core";
  FileOps ops;
  auto got = install(f, ops);
  EXPECT_EQ(got.result.outcome, InstallOutcome::Installed) << got.result.error;
  // Listing not-there.txt, which does not exist, must not raise a warning.
  EXPECT_TRUE(got.result.warnings.empty());
  EXPECT_EQ(snapshot(f.root), expected);
  // 12 to 100 is 89 values, less the four gaps. A gap arises where one range ends at 15 and the
  // next starts at 16: the steps recorded are 15, then 17.
  EXPECT_EQ(got.progress.size(), 85u);  // 12..100 without 16, 31, 81, 91
  EXPECT_EQ(got.progress.front(), 12);
  EXPECT_EQ(got.progress.back(), 100);
}

TEST(ApplyUpdate, ModesComeFromTheMemberThenTheReplacedFile) {
  struct Case {
    const char* name;
    std::optional<unsigned> attributes;
    unsigned expected;
  };
  // Member modes are not copied bit by bit: an execute bit gives 0755, otherwise 0644. So 0710 and
  // 0700 widen to 0755, and 0600 becomes 0644.
  const Case cases[] = {
      {"new-tool", S_IFREG | 0755, 0755},
      {"new-exec-group", S_IFREG | 0710, 0755},
      {"tool.sh", std::nullopt, 0755},     // no attributes over an executable
      {"readme.txt", S_IFREG | 0700, 0755},
      {"new-plain", std::nullopt, 0644},
      {"new-private", S_IFREG | 0600, 0644},
      {"Lumivane", S_IFREG | 0644, 0755},  // the program stays a program
  };
  InstallFixture f;
  std::vector<ZipMember> members;
  for (const auto& c : cases) members.push_back({c.name, "content", c.attributes});
  // An empty delete list is valid and removes nothing.
  members.push_back({"deleted_files.txt", ""});
  ASSERT_TRUE(write_zip(f.package(), members));
  FileOps ops;
  ASSERT_EQ(install(f, ops).result.outcome, InstallOutcome::Installed);
  for (const auto& c : cases) EXPECT_EQ(mode_of(f.root / c.name), c.expected) << c.name;
}

namespace {

// A package that overwrites, creates nested folders, replaces the link "current" by a
// file, writes into data/ and deletes files in and out of data/.
void write_busy_package(const InstallFixture& f) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "new program", S_IFREG | 0755},
                                      {"lib/core.so", "new core"},
                                      {"newdir/sub/a.txt", "a"},
                                      {"newdir/b.txt", "b"},
                                      {"current", "no longer a link"},
                                      {"data/settings.ini", "new settings"},
                                      {kChinese, "chinese"},
                                      {"deleted_files.txt", "readme.txt\ndata/user.db\nlib/data\n"}}));
}

}  // namespace

TEST(ApplyUpdate, AFailureAfterTheBackupPutsEverythingBack) {
  struct Case {
    Stage stage;
    Op op;
    int k;
  };
  // The counts match the busy package: it has seven members besides the delete list, so CopyFile 7
  // fails on the last copy, and three listed paths, so RemoveFile 3 fails on the last deletion.
  const Case cases[] = {
      {Stage::Clear, Op::RemoveTree, 1},  {Stage::Extract, Op::MakeDir, 1},  {Stage::Extract, Op::CreateFile, 1},
      {Stage::Extract, Op::CreateFile, 5}, {Stage::Copy, Op::CopyFile, 1},  {Stage::Copy, Op::CopyFile, 4},
      {Stage::Copy, Op::CopyFile, 7},      {Stage::Copy, Op::MakeDir, 2},   {Stage::Delete, Op::RemoveFile, 1},
      {Stage::Delete, Op::RemoveFile, 3},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(stage_name(c.stage)) + " #" + std::to_string(static_cast<int>(c.op)) + "/" +
                             std::to_string(c.k);
    // A new fixture for each case, so that leftovers of one rollback cannot affect the next.
    InstallFixture f;
    write_busy_package(f);
    const Snapshot before = snapshot(f.root);
    FailingOps ops(c.stage, c.op, c.k);
    auto got = install(f, ops);
    EXPECT_EQ(got.result.outcome, InstallOutcome::RolledBack) << what;
    EXPECT_NE(got.result.error.find("injected failure"), std::string::npos) << what << ": " << got.result.error;
    EXPECT_EQ(snapshot(f.root), before) << what;
    // The backup test below shows entries named data being left out, yet this package deletes
    // data/user.db and overwrites data/settings.ini. Both must still come back.
    EXPECT_EQ(read_file(f.root / "data" / "user.db"), "the user's pictures") << what;
    EXPECT_EQ(read_file(f.root / "data" / "settings.ini"), "old settings") << what;
    EXPECT_TRUE(fs::is_symlink(f.root / "current")) << what;
  }
}

TEST(ApplyUpdate, ADamagedMemberFailsAfterTheBackupAndIsRolledBack) {
  InstallFixture f;
  ASSERT_TRUE(write_zip(f.package(), {{"lib/core.so", "new core"},
                                      {"big.bin", "DAMAGE-ME-PLEASE-0123456789", S_IFREG | 0644, false, true},
                                      {"deleted_files.txt", "readme.txt\n"}}));
  // Done after the package is written. install() still expects preflight to accept it, so the
  // damage has to surface during the install itself.
  ASSERT_TRUE(damage_file(f.package(), "DAMAGE-ME"));
  const Snapshot before = snapshot(f.root);
  FileOps ops;
  auto got = install(f, ops);
  EXPECT_EQ(got.result.outcome, InstallOutcome::RolledBack);
  EXPECT_EQ(snapshot(f.root), before);
  // Steps up to 15 were reported before the damaged member was met, and none after it.
  EXPECT_EQ(got.progress.back(), 15);
}

TEST(ApplyUpdate, AFailingBackupChangesNothingAndRestoresNothing) {
  const std::pair<Op, int> cases[] = {
      {Op::MakeDir, 1}, {Op::CopyFile, 1}, {Op::CopyFile, 4}, {Op::CopyLink, 1}, {Op::CreateFile, 1}, {Op::Rename, 1}};
  for (const auto& [op, k] : cases) {
    InstallFixture f;
    write_busy_package(f);
    // An earlier complete backup stays until a new one is complete.
    write_file(f.root / "backup_" / "old.txt", "earlier backup");
    const Snapshot before = snapshot(f.root);
    FailingOps ops(Stage::Backup, op, k);
    auto got = install(f, ops);
    EXPECT_EQ(got.result.outcome, InstallOutcome::Unchanged);
    // Indexing the map creates a zero for a stage that never ran, so this says no rollback
    // operation was even attempted.
    EXPECT_EQ(ops.calls[Stage::Rollback], 0);
    EXPECT_EQ(snapshot(f.root), before);
    EXPECT_TRUE(got.progress.empty());
  }
}

TEST(ApplyUpdate, AFolderThatCannotBeRemovedAfterwardsLeavesTheInstallStanding) {
  InstallFixture f;
  write_busy_package(f);
  FileOps plain;
  // A second, undisturbed install of the same package gives the tree to compare with.
  InstallFixture reference;
  write_busy_package(reference);
  ASSERT_EQ(install(reference, plain).result.outcome, InstallOutcome::Installed);

  FailingOps ops(Stage::Cleanup, Op::RemoveTree, 2);  // the backup
  auto got = install(f, ops);
  EXPECT_EQ(got.result.outcome, InstallOutcome::Installed);
  ASSERT_EQ(got.result.warnings.size(), 1u);
  EXPECT_EQ(ops.calls[Stage::Rollback], 0);
  EXPECT_TRUE(fs::exists(f.root / "backup_"));
  // The journal stays, saying the install is over, so that the next start removes
  // the backup instead of undoing anything.
  const JournalRead journal = read_journal(fs::canonical(f.root));
  EXPECT_TRUE(journal.found && journal.over && journal.error.empty());
  // The two fixtures differ only in where their outside folder lies.
  const std::vector<std::string> own{"backup_", "out", "update_zip_folder", std::string(kJournalFile)};
  EXPECT_EQ(snapshot(f.root, own), snapshot(reference.root, own));
  EXPECT_EQ(read_file(f.root / "Lumivane"), "new program");
  EXPECT_FALSE(fs::exists(f.root / "readme.txt"));
  EXPECT_EQ(got.progress.back(), 100);
  EXPECT_EQ(recover_interrupted_install(f.root, plain).kind, Recovery::Kind::Tidied);
  EXPECT_FALSE(fs::exists(f.root / "backup_"));
  EXPECT_FALSE(fs::exists(f.root / std::string(kJournalFile)));
  // Compared again, since tidying up must not touch the installed files.
  EXPECT_EQ(snapshot(f.root, own), snapshot(reference.root, own));
}

// The name data is matched at any depth and for files as well as folders, but by exact case, so
// assets/Data is kept. tools stays as an empty folder once its only entry is skipped. Links are
// stored as links, even a dangling one, and the earlier backup is replaced rather than merged.
TEST(BackupSoftware, LeavesOutEveryEntryNamedDataAndItsOwnFolders) {
  TempDir dir("backup-table");
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "readme.txt", "r");
  write_file(root / "data" / "db", "user");
  write_file(root / "lib" / "core.dll", "c", 0755);
  write_file(root / "lib" / "data" / "x", "x");
  write_file(root / "tools" / "data", "file named data");
  write_file(root / "assets" / "Data" / "pic.png", "p");
  write_file(root / "temp_update" / "stray", "s");
  write_file(root / "backup_" / "earlier.txt", "an earlier backup");
  fs::create_symlink("lib/core.dll", root / "link");
  fs::create_symlink("/nonexistent/target", root / "dangling");
  FileOps ops;
  backup_software(root, {}, ops);
  EXPECT_TRUE(backup_complete(root));
  const Snapshot got = snapshot(root / "backup_", {"backup_"});
  const Snapshot expected{
      {"readme.txt", "f 644 r"},        {"lib", "d 755"},          {"lib/core.dll", "f 755 c"},
      {"tools", "d 755"},               {"assets", "d 755"},        {"assets/Data", "d 755"},
      {"assets/Data/pic.png", "f 644 p"}, {"link", "l lib/core.dll"}, {"dangling", "l /nonexistent/target"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs::exists(root / "backup_.new"));
}

TEST(IgnoreFolder, NamesDataExactly) {
  EXPECT_EQ(ignore_folder(".", {"data", "lib"}), std::vector<std::string>{"data"});
  EXPECT_TRUE(ignore_folder(".", {"Data", "lib"}).empty());
  EXPECT_TRUE(ignore_folder(".", {}).empty());
}

// The folder backup_ exists but is not marked complete. Acting on this journal would overwrite
// readme.txt with "incomplete" and remove lib/core.so. The refusal counts as one failure, not one
// for each of the two entries.
TEST(RestoreBackup, WithoutACompleteBackupChangesNothing) {
  InstallFixture f;
  write_file(f.root / "backup_" / "readme.txt", "incomplete");
  const Snapshot before = snapshot(f.root);
  FileOps ops;
  const Journal journal{{JournalEntry::Replaced, "readme.txt"}, {JournalEntry::CreatedFile, "lib/core.so"}};
  auto failures = restore_backup(fs::canonical(f.root), journal, ops);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(snapshot(f.root), before);
}

TEST(ApplyUpdate, AFailedRollbackKeepsTheBackupAndSaysSo) {
  InstallFixture f;
  write_busy_package(f);
  struct Ops : FileOps {
    void before(Stage s, Op o, const fs::path& p) override {
      // Unlike FailingOps, this throws each time: the first deletion starts the rollback, and then
      // the copies that should restore files fail too.
      if ((s == Stage::Delete && o == Op::RemoveFile) || (s == Stage::Rollback && o == Op::CopyFile))
        throw std::runtime_error("injected failure at " + p.string());
    }
  } ops;
  auto got = install(f, ops);
  EXPECT_EQ(got.result.outcome, InstallOutcome::RollbackFailed);
  EXPECT_FALSE(got.result.warnings.empty());
  // The backup must survive, being the remaining way to get the old files back.
  EXPECT_TRUE(backup_complete(fs::canonical(f.root)));
  EXPECT_NE(failure_text(got.result).find("rollback failed"), std::string::npos);
}

TEST(ReadJournal, RefusesEveryLineThatLeavesTheInstallation) {
  struct Case {
    const char* line;
    bool damaged;
  };
  // Two dots are refused as a whole path part, not inside a name, so lib/a..b passes while lib/..
  // does not. Escapes are decoded before the check: %2E%2E is "..".
  const Case cases[] = {
      {"F lib/core.so", false},        {"R readme.txt", false},        {"D lib/a..b", false},
      {"F /etc/hostname", true},       {"F ../outside/victim.txt", true}, {"R lib/../../victim", true},
      {"D ..", true},                  {"F lib/..", true},             {"R %2E%2E/victim.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir("journal-lines");
    const fs::path root = fs::canonical(dir.path());
    write_file(root / std::string(kJournalFile),
               std::string("pixorant install journal 1\nbackup complete\n") + c.line + "\n");
    const JournalRead read = read_journal(root);
    EXPECT_TRUE(read.found);
    EXPECT_EQ(!read.error.empty(), c.damaged) << read.error;
    // A damaged line leaves no entry behind that a later recovery could act on.
    EXPECT_EQ(read.entries.size(), c.damaged ? 0u : 1u);
  }
}
