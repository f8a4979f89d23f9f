#pragma once
// The journal of an install, on disk in the installation: it begins before the backup,
// and every change is written (and synced) before it is made, so an updater ended
// half-way (a kill, a power cut) leaves the list of what to undo. The next updater and
// the next start of the program roll such an install back from it, before anything
// else, with the backup that was complete before the first change.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "updater/backup.h"
#include "updater/file_ops.h"
#include "updater/package.h"

namespace pixorant::updater {

class InstallJournal {
 public:
  // Begins the journal of an install of `root` (canonical), as a new file, synced
  // together with its folder. Throws when it cannot be written.
  InstallJournal(const fs::path& root, FileOps& ops);
  ~InstallJournal();
  InstallJournal(const InstallJournal&) = delete;
  InstallJournal& operator=(const InstallJournal&) = delete;

  // The backup is complete: from now on the install changes the installation.
  void backup_done();
  // Records the change that comes next; it is on the disk when this returns.
  void add(JournalEntry::Kind kind, const fs::path& rel);
  // The install stands, or was rolled back whole: nothing is to be undone any more,
  // only the updater's folders are to be removed.
  void mark_over();
  // Removes the journal once the install is over and tidied.
  void remove();

  const Journal& entries() const { return entries_; }

 private:
  void write_line(const std::string& line);

  fs::path path_;
  FileOps& ops_;
  int fd_ = -1;
  Journal entries_;
};

// A journal found on the disk.
struct JournalRead {
  bool found = false;
  bool backup = false;  // the backup was complete, changes may have been made
  bool over = false;    // marked over: only the tidying was left
  Journal entries;
  std::string error;  // a journal that cannot be read
};
JournalRead read_journal(const fs::path& root);

struct Recovery {
  enum class Kind {
    Nothing,     // no interrupted install
    Tidied,      // an install that was over: the updater's leftover folders went
    RolledBack,  // the interrupted install was undone; the installation is as before
    Failed,      // the rollback could not be completed; the journal and backup stay
    Busy,        // an updater runs in this installation
  };
  Kind kind = Kind::Nothing;
  std::vector<std::string> messages;  // what was done or what failed
};

// Rolls back the install that the journal of `root` describes, or only removes the
// updater's leftover folders when no install is to be undone. The caller holds the
// updater's lock.
Recovery recover_interrupted_install(const fs::path& root, FileOps& ops);

// The same for a start of the main program: takes the updater's lock first (Busy
// while an updater holds it).
Recovery recover_interrupted_install_at_start(const fs::path& root);

// One line for a log or the updater's output; empty for Nothing.
std::string recovery_line(const Recovery& r);

}  // namespace pixorant::updater
