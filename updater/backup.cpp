#include "updater/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/crash_points.h"
#include "updater/package.h"

namespace pixorant::updater {

namespace {

// Inside the backup, the name of the backup folder itself never occurs as an entry of
// the installation's copy, so the updater keeps its own things under it.
constexpr const char* kOwnArea = "backup_";
constexpr const char* kCompleteMark = "complete";
constexpr const char* kKeptArea = "kept";

fs::path backup_source(const fs::path& backup, const fs::path& rel) {
  return has_data_component(rel) ? backup / kOwnArea / kKeptArea / rel : backup / rel;
}

void set_times_like(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies one entry (file, link or folder tree) from `from` to the new path `to`.
void copy_entry(const fs::path& from, const fs::path& to, bool top, FileOps& ops);

void copy_tree(const fs::path& from, const fs::path& to, bool top, FileOps& ops) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(from, ec)) names.push_back(e.path().filename().string());
  if (ec) throw_errno("list", from, ec.value());
  const auto skipped = ignore_folder(from, names);
  for (const auto& name : names) {
    if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    if (top && is_updater_own_name(name)) continue;
    copy_entry(from / name, to / name, false, ops);
  }
}

void copy_entry(const fs::path& from, const fs::path& to, bool top, FileOps& ops) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw_errno("stat", from, errno);
  if (S_ISLNK(st.st_mode)) {
    ops.copy_link(from, to);
  } else if (S_ISREG(st.st_mode)) {
    ops.copy_file(from, to, st.st_mode & 07777, true);
  } else if (S_ISDIR(st.st_mode)) {
    ops.make_dir(to, 0700);
    copy_tree(from, to, top, ops);
    ::chmod(to.c_str(), st.st_mode & 07777);
    set_times_like(from, to);
  }
  // Sockets, pipes and devices are no part of an installation.
}

void make_parents(const fs::path& base, const fs::path& rel, FileOps& ops) {
  fs::path dir = base;
  for (const auto& part : rel) {
    dir /= part;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) continue;
    ops.make_dir(dir);
  }
}

}  // namespace

std::vector<std::string> ignore_folder(const fs::path&, const std::vector<std::string>& filenames) {
  const std::vector<std::string> folders_to_ignore{"data"};
  std::vector<std::string> out;
  for (const auto& name : folders_to_ignore)
    if (std::find(filenames.begin(), filenames.end(), name) != filenames.end()) out.push_back(name);
  return out;
}

void backup_software(const fs::path& root, const std::vector<fs::path>& keep, FileOps& ops) {
  const fs::path fresh = root / kNewBackupDir;
  const fs::path backup = root / kBackupDir;
  ops.remove_tree(fresh);  // left by an updater that did not finish
  try {
    ops.make_dir(fresh, 0700);
    copy_tree(root, fresh, true, ops);
    ops.make_dir(fresh / kOwnArea, 0700);
    ops.make_dir(fresh / kOwnArea / kKeptArea, 0700);
    for (const auto& rel : keep) {
      make_parents(fresh / kOwnArea / kKeptArea, rel.parent_path(), ops);
      copy_entry(root / rel, fresh / kOwnArea / kKeptArea / rel, false, ops);
    }
    ::close(ops.create_file(fresh / kOwnArea / kCompleteMark));
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0) {
      ops.rename(fresh, backup);
      return;
    }
    // One atomic swap: there is always one complete backup.
    ops.exchange(fresh, backup);
  } catch (...) {
    try {
      ops.remove_tree(fresh);
    } catch (...) {
    }
    throw;
  }
  try {
    ops.remove_tree(fresh);  // now the earlier backup
  } catch (...) {
    // Left for the next update to remove; the new backup is complete.
  }
}

bool backup_complete(const fs::path& root) {
  struct stat st {};
  return ::lstat((root / kBackupDir / kOwnArea / kCompleteMark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> restore_backup(const fs::path& root, const Journal& journal, FileOps& ops) {
  if (!backup_complete(root)) return {"no complete backup in " + (root / kBackupDir).string()};
  const fs::path backup = root / kBackupDir;
  std::vector<std::string> failures;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    const fs::path target = root / it->rel;
    try {
      switch (it->kind) {
        case JournalEntry::CreatedDir:
          ops.remove_dir(target);
          break;
        case JournalEntry::CreatedFile:
          ops.remove_file(target);
          break;
        case JournalEntry::Replaced: {
          const fs::path source = backup_source(backup, it->rel);
          struct stat st {};
          if (::lstat(source.c_str(), &st) != 0) {
            // Not in the backup: the update itself made it before replacing it.
            ops.remove_file(target);
          } else if (S_ISLNK(st.st_mode)) {
            ops.copy_link(source, target);
          } else {
            ops.copy_file(source, target, st.st_mode & 07777, true);
          }
          break;
        }
      }
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
    crash_point("update.entry_restored");
  }
  return failures;
}

}  // namespace pixorant::updater
