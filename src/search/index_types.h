#pragma once
// The types the index file modules share: below index_layout, index_changes,
// index_record and index_files, which all include this header and not each other
// upwards.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include <faiss/IndexIDMap.h>

namespace pixorant {

using IndexPtr = std::unique_ptr<faiss::IndexIDMap>;

// What identifies one version of a file: replaced files (rename) get a new inode,
// rewritten ones a new size or modification time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // a file written over in place keeping its size and time
  // Of the changes kept beside an index file (see index_changes_path); all 0 without.
  uint64_t changes_inode = 0;
  int64_t changes_size = 0;
  int64_t changes_mtime_ns = 0;
  int64_t changes_ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class IndexReadStatus { Ok, Missing, Damaged, Failed };

// The entries a write takes from one index: all of them, only those of `ids`, or
// all but those; an index file's state can be written from several such parts
// without first copying them into one index. Every index is over a flat index.
struct IndexPart {
  const faiss::IndexIDMap* index = nullptr;
  const std::unordered_set<int64_t>* ids = nullptr;  // null: every entry
  bool only = true;                                   // with `ids`: theirs only, else all but theirs
  bool takes(int64_t id) const { return !ids || (ids->count(id) != 0) == only; }
};
using IndexParts = std::vector<IndexPart>;

namespace index_io {

// Which version of a whole index file a set of kept changes belongs to. A whole
// file written with changes kept beside it carries its own stamp and the stamp of
// the changes that stood beside it when it was written (which it holds already), in
// the four spare 64-bit fields of faiss's two headers (faiss writes 1 << 20 there
// and reads past them), so its faiss layout is unchanged.
struct IndexStamp {
  uint64_t high = 0, low = 0;
  bool none() const { return high == 0 && low == 0; }
  bool operator==(const IndexStamp&) const = default;
};

// The SHA-256 that ends a stored form of changes: what tells one write of them from
// another.
using ChangesDigest = std::array<unsigned char, 32>;

// One state of an index file and the changes beside it, as the record of what is
// current names it (see index_record.h): the whole file's own stamp and the digest
// of the changes beside it, when there are any.
struct PairState {
  IndexStamp own;
  bool has_changes = false;
  ChangesDigest changes{};
  bool operator==(const PairState&) const = default;
};

}  // namespace index_io

}  // namespace pixorant
