#pragma once
// The stored form of the changes kept beside an index file ("<name>.delta.index",
// see index_changes_path): which ids they settle and those ids' entries now.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/index_layout.h"
#include "search/index_types.h"

namespace pixorant::index_io {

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

// The SHA-256 of `bytes`; false when it cannot be had.
bool digest_of(const std::string& bytes, ChangesDigest& out);

// The entries of a file's settled ids give way to the changes' entries.
void apply_changes(faiss::IndexIDMap& index, const Changes& c);
void apply_changes(std::vector<int64_t>& ids, const Changes& c);

// Appends to `c` the entries the parts take whose id is in `ids`, in the parts'
// order; false when an index is not over a flat index.
bool append_entries(const IndexParts& parts, const std::unordered_set<int64_t>& ids, Changes& c);

}  // namespace pixorant::index_io
