#pragma once
// The stored form of the changes kept beside an index file ("<name>.delta.index",
// see index_changes_path): which ids they settle and those ids' entries now.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/index_files.h"
#include "search/index_layout.h"

namespace pixorant::index_io {

// The SHA-256 that ends a stored form of changes: what tells one write of them from
// another.
using ChangesDigest = std::array<unsigned char, 32>;

struct Changes {
  // The whole file they belong to. Changes of the first stored form carry none: theirs
  // is made from their content (see first_form), so that a whole file can name the
  // ones it folded in.
  IndexStamp stamp;
  bool first_form = false;
  std::vector<int64_t> settled;
  std::vector<int64_t> ids;
  std::vector<float> vectors;  // ids.size() rows of the width
};

struct ChangesRead {
  IndexReadStatus status = IndexReadStatus::Failed;
  Changes changes;
  std::string why;
  FileIdentity identity;  // of the changes file, when Ok
  ChangesDigest digest{};  // of the stored form, when Ok
};

// Missing without a file; Damaged when it is not whole or not of `dim`. Reads the
// stored form written before the stamp as well.
ChangesRead read_changes(const std::string& path, int dim);

// The stamp of the kept changes at `path` from their header alone: nullopt with
// `exists` false when there is no file, nullopt with `exists` true when its header
// does not read.
std::optional<IndexStamp> read_changes_stamp(const std::string& path, bool* exists);

// Writes the changes, stamped, to a new temporary file beside `path` (flushed to
// disk); its name, or "" with `error` set. `digest`, when given, gets theirs.
std::string write_changes_temp(const Changes& c, const std::string& path, int dim, std::string* error,
                               ChangesDigest* digest = nullptr);

// Which writes of the changes beside a whole file are current: a copy of older
// changes of the same file put back (a backup, a sync) names the same file and reads
// whole, so every write of changes is named in this small file beside them,
// "<name>.delta.current.index", put in place around each write of the changes alone:
// first naming the changes there and the new ones, then the new ones only. A reader
// or a crash between the steps meets changes that are named; a copy of older ones is
// named no longer. A whole write does not touch it: the new whole file's stamp is one
// this file does not name, so it names nothing of that file until changes are
// written beside it.
struct CurrentChanges {
  IndexStamp stamp;  // of the whole file the named changes belong to
  std::vector<ChangesDigest> digests;
};
std::string current_changes_path(const std::string& index_path);
struct CurrentChangesRead {
  IndexReadStatus status = IndexReadStatus::Failed;
  CurrentChanges current;
};
CurrentChangesRead read_current_changes(const std::string& index_path);
// Writes `current` to a new temporary file beside its place; its name, or "" with
// `error` set.
std::string write_current_temp(const CurrentChanges& current, const std::string& index_path, std::string* error);
// Whether changes read beside `index_path` are current by what is named there: none
// named for their file (nothing written since that file, or since before the names
// were kept) counts as current; a name file that does not read does not.
bool changes_are_current(const std::string& index_path, const ChangesRead& changes);

// The entries of a file's settled ids give way to the changes' entries.
void apply_changes(faiss::IndexIDMap& index, const Changes& c);
void apply_changes(std::vector<int64_t>& ids, const Changes& c);

// Appends to `c` the entries the parts take whose id is in `ids`, in the parts'
// order; false when an index is not over a flat index.
bool append_entries(const IndexParts& parts, const std::unordered_set<int64_t>& ids, Changes& c);

}  // namespace pixorant::index_io
