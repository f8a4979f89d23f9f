#pragma once
// Moving the data root (database, indexes, thumbnails, temporary pictures) to a new
// folder. The settings dialog only records the choice, as a pending pair in
// Setting.ini; the move itself runs at the next start, before anything opens the
// database, and either moves everything (and re-points the four folder settings) or
// leaves the data where it was.

#include <QString>
#include <QStringList>

#include "ui/dialogs/move_files_thread.h"

class QWidget;

namespace pixorant {

class DialogSeams;

// Setting.ini keys of a chosen but not yet made move.
inline constexpr const char* kPendingRootFrom = "data_root_move_from";
inline constexpr const char* kPendingRootTo = "data_root_move_to";
// Setting.ini keys of a move whose keys were written but whose sources may not all be
// gone yet: written together with the new folder keys, removed once the old root's
// sources have been removed. The next start finishes the removal from them.
inline constexpr const char* kLeftRootFrom = "data_root_move_left_from";
inline constexpr const char* kLeftRootTo = "data_root_move_left_to";
inline constexpr const char* kLeftRootLock = "data_root_move_left_lock";

// Why a new data root is refused; the text for the user's notice.
struct RootChoiceCheck {
  enum class Problem { None, Same, Inside, Clash, NotWritable, Missing };
  Problem problem = Problem::None;
  QString clashing_name;
  bool ok() const { return problem == Problem::None; }
  QString message() const;
};

// Refuses the same folder (resolved), a folder inside the old root, a folder that
// already holds one of the old root's top-level names (when `check_clash`), a
// missing folder and one that cannot be written.
RootChoiceCheck check_new_data_root(const QString& old_root, const QString& new_root, bool check_clash = true);

// Where `folder` goes when `old_root` moves to `new_root`: a folder inside the root
// keeps its path below it (root/a/b -> new/a/b), any other folder stays. Native form.
QString reroot_folder(const QString& folder, const QString& old_root, const QString& new_root);

// The four folder settings after the move, in the order all_data_folder,
// thumbnail_folder, data_index_folder, temp_folder.
struct RootFolders {
  QString all_data_folder;
  QString thumbnail_folder;
  QString data_index_folder;
  QString temp_folder;
};
RootFolders rerooted(const RootFolders& now, const QString& new_root);

// What is left at an old root after the keys followed its move.
struct LeftSources {
  int removed = 0;
  QStringList kept;  // the paths that stay, each with why
};

// Removes every file (and link) under `old_root` whose equal stands at the same
// relative place under `new_root`, then the folders that became empty; keeps every
// other one. Never descends into `new_root` nor follows a link.
LeftSources remove_left_sources(const QString& old_root, const QString& new_root);

// What the start's move did.
struct PendingMoveOutcome {
  enum class Kind { Nothing, Moved, Busy, Failed, Dropped };
  Kind kind = Kind::Nothing;
  QString error;
};

// Runs the move recorded in `settings_file`, if any, with its progress window (which
// cannot be closed meanwhile). Call it at start, after the process set-up and before
// anything opens img.db. While another process holds the database (its in-use lock)
// the move stays pending; a pair whose source is no longer the stored root is dropped.
// On success the four keys follow and the sources go; on any failure what was placed
// is taken back, the keys stay and the user is told (a box that waits, shown before
// the window is up). A move that was ended after its keys were written has its
// sources removed here first, those identical at the new root only.
PendingMoveOutcome run_pending_data_root_move(const QString& settings_file, DialogSeams& seams,
                                              const MoveOptions& options = {});

}  // namespace pixorant
