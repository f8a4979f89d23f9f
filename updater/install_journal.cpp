/*
 * Keeps a synced text log of an install and undoes an install that stopped half-way. A running
 * install writes through InstallJournal: the header, the backup line, a D, F or R line for each
 * change, then the over line. read_journal turns those lines back into flags and entries.
 * recover_interrupted_install chooses by the flags: with a backup and no over line it passes the
 * entries to restore_backup, otherwise it only tidies. Whichever way it goes, the journal file is
 * deleted last, after the folders it accounts for.
 */
#include "updater/install_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLockFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/crash_points.h"
#include "updater/package.h"

namespace pixorant::updater {

namespace {

// read_journal compares the whole first line with this text, so changing it makes journals already
// on a disk unreadable, and their recovery ends as Failed.
constexpr std::string_view kHeader = "pixorant install journal 1";
constexpr std::string_view kBackupLine = "backup complete";
constexpr std::string_view kOverLine = "over";

// A path on one line: the bytes that would end or split a line, and the escape byte
// itself, as %XX.
std::string encode(const std::string& path) {
  // "a%b" becomes "a%25b" and a newline becomes "%0A": the high four bits give the first digit,
  // the low four the second.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '\n' || c == '\r') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes upper-case digits only, as encode writes them; -1 makes decode refuse the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // A digit missing at the end counts as -1, so "a%2" is refused. "%0A" gives 0 * 16 + 10, a
    // newline.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A journal line names a path below the installation: relative, and no step of it
// goes up (a rollback would otherwise delete or restore files outside it).
bool inside_installation(const std::string& rel) {
  if (rel.empty()) return false;
  const fs::path p(rel);
  // With an absolute path, root / p would drop root and give p alone.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Looks at the steps, not at where they lead: "a/../b" is refused too, although it would stay
  // inside.
  return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// Syncing a file does not cover its name in the folder, so creating or deleting the journal needs
// this as well. The errno of fsync is saved first because close may change it.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", folder, errno);
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) throw_errno("sync", folder, err);
}

void write_synced(int fd, const std::string& line, const fs::path& path) {
  write_all(fd, line.data(), line.size(), path);
  if (::fsync(fd) != 0) throw_errno("sync", path, errno);
}

// Appends one line to an existing journal (a recovery that ends an install).
void append_line(const fs::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path, errno);
  try {
    write_synced(fd, std::string(line) + "\n", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The copies that FileOps writes beside a target before renaming them over it; an
// updater ended during a copy leaves one.
void remove_half_copies(const fs::path& target) {
  // For the target "bin/app" this matches names in bin that begin with ".app.updating-", whatever
  // follows.
  const std::string prefix = "." + target.filename().string() + ".updating-";
  std::error_code ec;
  // A folder that is missing or cannot be listed ends the loop without an error: the journal line
  // comes before the change, so the folder may not hold the file yet.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) ::unlink(it->path().c_str());
  }
}

// Removes the updater's folders and the journal of an install that is over.
std::vector<std::string> tidy_up(const fs::path& root, FileOps& ops) {
  std::vector<std::string> failures;
  ops.stage = Stage::Cleanup;
  // A folder that cannot be removed does not stop the others from being tried, but it keeps the
  // journal, so a later run still finds it.
  for (std::string_view name : {kTempDir, kNewBackupDir, kBackupDir}) {
    try {
      ops.remove_tree(root / name);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  }
  if (failures.empty()) {
    try {
      ops.remove_file(root / kJournalFile);
      sync_folder(root);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  }
  return failures;
}

}  // namespace

InstallJournal::InstallJournal(const fs::path& root, FileOps& ops) : path_(root / kJournalFile), ops_(ops) {
  fd_ = ops_.create_file(path_);
  // The destructor does not run when a constructor throws, so the catch block closes and deletes
  // the file itself.
  try {
    write_synced(fd_, std::string(kHeader) + "\n", path_);
    sync_folder(root);
  } catch (...) {
    ::close(fd_);
    ::unlink(path_.c_str());
    throw;
  }
}

InstallJournal::~InstallJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void InstallJournal::write_line(const std::string& line) { write_synced(fd_, line + "\n", path_); }

// From this line on, recovery rolls back instead of tidying, so it must be written after the
// backup is whole and before the first change.
void InstallJournal::backup_done() { write_line(std::string(kBackupLine)); }

// Writes for example "R bin/app" for a replaced file. The entry joins entries_ only after the line
// is synced; when this throws, the change must not be made.
void InstallJournal::add(JournalEntry::Kind kind, const fs::path& rel) {
  const char tag = kind == JournalEntry::CreatedDir ? 'D' : kind == JournalEntry::CreatedFile ? 'F' : 'R';
  write_line(std::string(1, tag) + " " + encode(rel.string()));
  entries_.push_back({kind, rel});
}

void InstallJournal::mark_over() { write_line(std::string(kOverLine)); }

void InstallJournal::remove() {
  // Setting fd_ to -1 keeps the destructor from closing the descriptor a second time. No line can
  // be written after this.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ops_.remove_file(path_);
  sync_folder(path_.parent_path());
}

JournalRead read_journal(const fs::path& root) {
  JournalRead r;
  const fs::path path = root / kJournalFile;
  struct stat st {};
  // lstat does not follow a link, so a link in the journal's place is reported as an error and not
  // read.
  if (::lstat(path.c_str(), &st) != 0) return r;
  r.found = true;
  if (!S_ISREG(st.st_mode)) {
    r.error = path.string() + " is no file";
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit and is caught here.
  if (!in.good() && !in.eof()) {
    r.error = "cannot read " + path.string();
    return r;
  }
  // Only whole lines count: a line cut off by the end of the updater was never
  // followed by its change.
  std::size_t at = 0;
  // A journal without a single whole line, not even the header, comes back as found with no backup
  // and no error, so recovery only tidies.
  bool first = true;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text.data() + at, end - at);
    if (first) {
      first = false;
      if (line != kHeader) {
        r.error = path.string() + " is no install journal of this updater";
        return r;
      }
      continue;
    }
    if (line == kBackupLine) {
      r.backup = true;
    } else if (line == kOverLine) {
      r.over = true;
    } else if (line.size() > 2 && line[1] == ' ' && (line[0] == 'D' || line[0] == 'F' || line[0] == 'R')) {
      std::string rel;
      // The path is checked after decoding, since the decoded form is what gets joined to root.
      if (!decode(line.substr(2), &rel) || !inside_installation(rel)) {
        r.error = path.string() + " holds a damaged line";
        return r;
      }
      r.entries.push_back({line[0] == 'D'   ? JournalEntry::CreatedDir
                           : line[0] == 'F' ? JournalEntry::CreatedFile
                                            : JournalEntry::Replaced,
                           fs::path(rel)});
    } else {
      r.error = path.string() + " holds a damaged line";
      return r;
    }
  }
  return r;
}

Recovery recover_interrupted_install(const fs::path& root_in, FileOps& ops) {
  Recovery r;
  std::error_code ec;
  const fs::path root = fs::canonical(root_in, ec);
  if (ec) return r;
  const JournalRead j = read_journal(root);
  if (!j.found) return r;
  if (!j.error.empty()) {
    r.kind = Recovery::Kind::Failed;
    r.messages.push_back(j.error);
    return r;
  }
  if (j.over || !j.backup) {
    // Over, or ended before its first change: only the updater's folders are left.
    r.messages = tidy_up(root, ops);
    r.kind = r.messages.empty() ? Recovery::Kind::Tidied : Recovery::Kind::Failed;
    return r;
  }
  ops.stage = Stage::Rollback;
  // Folder entries are skipped because half copies are named after files.
  for (const JournalEntry& e : j.entries)
    if (e.kind != JournalEntry::CreatedDir) remove_half_copies(root / e.rel);
  std::vector<std::string> failures = restore_backup(root, j.entries, ops);
  if (!failures.empty()) {
    // No over line is written here, so the journal still asks for a rollback and the backup is
    // still there for it.
    r.kind = Recovery::Kind::Failed;
    r.messages = std::move(failures);
    return r;
  }
  try {
    // Must come before tidy_up, which deletes the backup: a journal with a backup line and no over
    // line would send the next run to restore from a folder that is gone.
    append_line(root / kJournalFile, kOverLine);
  } catch (const std::exception& e) {
    r.kind = Recovery::Kind::Failed;
    r.messages.push_back(e.what());
    return r;
  }
  r.messages = tidy_up(root, ops);
  // The installation is as it was before; a folder that stays is only a leftover.
  r.kind = Recovery::Kind::RolledBack;
  // The count goes in front of whatever tidy_up could not remove.
  r.messages.insert(r.messages.begin(), std::to_string(j.entries.size()) + " changes undone");
  return r;
}

Recovery recover_interrupted_install_at_start(const fs::path& root) {
  struct stat st {};
  // An ordinary start ends here without touching the lock. recover_interrupted_install reads the
  // journal again under the lock, so one that an updater removed in between gives Nothing.
  if (::lstat((root / kJournalFile).c_str(), &st) != 0) return {};
  QLockFile lock(QString::fromStdString((root / kLockFile).string()));
  // A wait of 0 returns at once, so the program's start is not held up. The lock is released when
  // this function returns, after the recovery.
  if (!lock.tryLock(0)) {
    Recovery r;
    r.kind = Recovery::Kind::Busy;
    r.messages.push_back("an updater runs in " + root.string());
    return r;
  }
  FileOps ops;
  return recover_interrupted_install(root, ops);
}

// Joins the parts with "; ", as in "an interrupted update was rolled back; 3 changes undone".
std::string recovery_line(const Recovery& r) {
  std::string head;
  switch (r.kind) {
    case Recovery::Kind::Nothing: return {};
    case Recovery::Kind::Tidied: head = "an earlier update left nothing to undo; its folders were removed"; break;
    case Recovery::Kind::RolledBack: head = "an interrupted update was rolled back"; break;
    case Recovery::Kind::Failed: head = "an interrupted update could not be rolled back, its journal and backup stay"; break;
    case Recovery::Kind::Busy: head = "an interrupted update is left to the updater that runs"; break;
  }
  for (const auto& m : r.messages) head += "; " + m;
  return head;
}

}  // namespace pixorant::updater
