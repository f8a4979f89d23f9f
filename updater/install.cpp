#include "updater/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/crash_points.h"
#include "core/updater_command.h"
#include "updater/backup.h"
#include "updater/install_journal.h"

namespace pixorant::updater {

namespace {

// Creates the missing folders of `rel_dir` under `root`, journalling each.
void make_parents(const fs::path& root, const fs::path& rel_dir, InstallJournal& journal, FileOps& ops) {
  fs::path rel;
  for (const auto& part : rel_dir) {
    rel /= part;
    struct stat st {};
    if (::lstat((root / rel).c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw_errno("make folder", root / rel, ENOTDIR);
      continue;
    }
    journal.add(JournalEntry::CreatedDir, rel);
    ops.make_dir(root / rel);
  }
}

class Installer {
 public:
  Installer(const Plan& plan, FileOps& ops, InstallJournal& journal)
      : plan_(plan), ops_(ops), journal_(journal), temp_(plan.root / kTempDir) {
    for (const auto& m : plan.files) modes_[m.name] = m.mode;
  }

  // Copies the extracted files into the installation, a folder's own files before
  // those of its subfolders.
  void copy_folder(const fs::path& dir) {
    std::vector<fs::path> files, folders;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto st = e.symlink_status(ec);
      if (fs::is_directory(st)) folders.push_back(e.path());
      else if (fs::is_regular_file(st)) files.push_back(e.path());
    }
    if (ec) throw_errno("list", dir, ec.value());
    for (const auto& f : files)
      if (f.filename() != kDeletedFilesList) copy_file(f);
    for (const auto& d : folders) copy_folder(d);
  }

  void delete_listed() {
    std::string error;
    for (const auto& rel : plan_.deletions) {
      auto target = resolve_in_installation(plan_.root, rel, &error);
      if (!target) throw std::runtime_error(error);
      struct stat st {};
      const fs::path path = plan_.root / *target;
      if (::lstat(path.c_str(), &st) != 0) continue;  // not there: nothing to delete
      if (S_ISDIR(st.st_mode)) throw_errno("delete", path, EISDIR);
      journal_.add(JournalEntry::Replaced, *target);
      ops_.remove_file(path);
      crash_point("update.file_deleted");
    }
  }

 private:
  void copy_file(const fs::path& extracted) {
    const fs::path rel = extracted.lexically_relative(temp_);
    std::string error;
    auto target = resolve_in_installation(plan_.root, rel, &error);
    if (!target) throw std::runtime_error(error);
    make_parents(plan_.root, target->parent_path(), journal_, ops_);
    const fs::path path = plan_.root / *target;
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw_errno("replace", path, EISDIR);
    mode_t mode = 0644;
    auto m = modes_.find(rel.generic_string());
    if (m != modes_.end() && m->second) mode = *m->second;
    else if (exists && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    // The program that is started again afterwards must stay a program.
    if (*target == fs::path(kMainProgramName)) mode |= 0111;
    journal_.add(exists ? JournalEntry::Replaced : JournalEntry::CreatedFile, *target);
    ops_.copy_file(extracted, path, mode, true);
    crash_point("update.file_copied");
  }

  const Plan& plan_;
  FileOps& ops_;
  InstallJournal& journal_;
  fs::path temp_;
  std::map<std::string, std::optional<mode_t>> modes_;
};

// Runs one tidying step; a failure becomes a warning.
void tidy(FileOps& ops, const fs::path& dir, std::vector<std::string>& warnings) {
  try {
    ops.remove_tree(dir);
  } catch (const std::exception& e) {
    warnings.push_back(e.what());
  }
}

// Removes the journal of an install that is over; a failure leaves it for the next
// start, which then only tidies.
void tidy_journal(InstallJournal& journal, std::vector<std::string>& warnings) {
  try {
    journal.remove();
  } catch (const std::exception& e) {
    warnings.push_back(e.what());
  }
}

}  // namespace

InstallResult apply_update(const Plan& plan, FileOps& ops, const RunTime& run_time) {
  InstallResult result;
  const fs::path temp = plan.root / kTempDir;
  const fs::path backup = plan.root / kBackupDir;
  // The journal begins before the backup and says when the backup is complete, so
  // that whoever finds it after a kill knows whether anything is to be undone.
  std::unique_ptr<InstallJournal> journal;
  try {
    ops.stage = Stage::Backup;
    journal = std::make_unique<InstallJournal>(plan.root, ops);
    crash_point("update.journal_begun");
    backup_software(plan.root, plan.keep, ops);
    journal->backup_done();
    crash_point("update.backup_made");
  } catch (const std::exception& e) {
    result.outcome = InstallOutcome::Unchanged;
    result.error = e.what();
    if (journal) {
      try {
        journal->remove();
      } catch (const std::exception& w) {
        result.warnings.push_back(w.what());
      }
    }
    return result;
  }
  try {
    Installer installer(plan, ops, *journal);
    ops.stage = Stage::Clear;
    ops.remove_tree(temp);
    run_time(11, 15);
    ops.stage = Stage::Extract;
    extract_package(plan, temp, ops);
    crash_point("update.extracted");
    run_time(16, 30);
    ops.stage = Stage::Copy;
    installer.copy_folder(temp);
    run_time(31, 80);
    ops.stage = Stage::Delete;
    installer.delete_listed();
    run_time(81, 90);
    journal->mark_over();
    crash_point("update.over_marked");
  } catch (const std::exception& e) {
    result.error = e.what();
    ops.stage = Stage::Rollback;
    auto failures = restore_backup(plan.root, journal->entries(), ops);
    if (!failures.empty()) {
      // What could not be put back is still in the backup, which must stay, and so
      // does the journal: the next start tries the rollback again.
      result.outcome = InstallOutcome::RollbackFailed;
      result.warnings = std::move(failures);
      return result;
    }
    result.outcome = InstallOutcome::RolledBack;
    try {
      journal->mark_over();
    } catch (const std::exception& w) {
      result.warnings.push_back(w.what());
      return result;  // the journal leads the next start through the same rollback
    }
    tidy(ops, temp, result.warnings);
    tidy(ops, backup, result.warnings);
    if (result.warnings.empty()) tidy_journal(*journal, result.warnings);
    return result;
  }
  // The package stands: a folder that cannot be removed now is reported, not undone.
  result.outcome = InstallOutcome::Installed;
  ops.stage = Stage::Cleanup;
  tidy(ops, temp, result.warnings);
  run_time(91, 100);
  tidy(ops, backup, result.warnings);
  if (result.warnings.empty()) tidy_journal(*journal, result.warnings);
  return result;
}

std::string failure_text(const InstallResult& result) {
  std::string text = result.error;
  if (result.outcome == InstallOutcome::RollbackFailed) {
    text += "\nrollback failed:";
    for (const auto& w : result.warnings) text += "\n" + w;
  }
  return text;
}

}  // namespace pixorant::updater
