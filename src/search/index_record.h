#pragma once
// The record of what is current for an index file and the changes kept beside it:
// which states of the pair the last write left (see PairState), kept in the
// database of the data index folder ("img.db", table index_current_table, one row
// per file name) and not in the folder's files, so that putting back a copy of the
// index files (a backup, a sync, a copy from another data root) cannot put back
// what names them current as well. A pair in a state the record does not name reads
// damaged, and the next build makes it again.
//
// A write names the states it passes through before its first rename (with the
// state before it, which readers may still be reading) and then its last state
// alone, so that a reader meets only named states, and a kill between any two steps
// leaves the files in a state that is named. Every write of a pair writes the
// record, whole writes too, so a pair made again reads whole after its build.
//
// Before this record, the names were kept in a side file beside the changes,
// "<name>.delta.current.index"; it is read only for a pair the database names
// nothing of yet (the first build after an upgrade), and goes at the next write.

#include <optional>
#include <string>
#include <vector>

#include "search/index_types.h"

namespace pixorant::index_io {

enum class RecordStatus {
  NoDatabase,   // the folder has no database: nothing can be recorded (the program keeps one in every data folder)
  Recorded,     // the database names `states`
  NotRecorded,  // the database names nothing of this file
  Unreadable,   // the database holds a record of this file that does not read: it names nothing
  Failed,       // the database cannot be opened or read now (no access, busy, ...): try again
};

struct RecordRead {
  RecordStatus status = RecordStatus::Failed;
  std::vector<PairState> states;  // when Recorded
  std::string why;                // when Unreadable or Failed
};

// The database whose record names the states of the index file at `index_path`.
std::string record_database_path(const std::string& index_path);

RecordRead read_record(const std::string& index_path);

// Stores `states` as what is current for the file at `index_path` (replacing what
// was named). True without a database (nothing to record in); false with `error` set
// when it cannot be stored.
bool write_record(const std::string& index_path, const std::vector<PairState>& states, std::string* error);

// The side file of the older program: the stamp of a whole file and the digests of
// its changes that it named current. "PXCURR01", the stamp (two uint64), the count
// of names (uint64), each a changes digest, and the SHA-256 of every byte before it.
struct SideFileNames {
  IndexStamp stamp;
  std::vector<ChangesDigest> digests;
};
std::string current_changes_path(const std::string& index_path);
struct SideFileRead {
  IndexReadStatus status = IndexReadStatus::Failed;
  SideFileNames names;
};
SideFileRead read_side_file(const std::string& index_path);
// Writes the side file as the older program did (tests make an older installation
// with it); false with `error` set.
bool write_side_file(const SideFileNames& names, const std::string& index_path, std::string* error);

}  // namespace pixorant::index_io
