#pragma once
// The vector index files: one faiss IndexIDMap over an IndexFlatIP of 512 per
// gallery, and "0.index" over all galleries, in faiss's own serialisation.
//
// Reading checks the file's structure and dimension before faiss allocates
// anything (a damaged file must not ask for gigabytes); writing goes to a temporary
// file in the same folder that is renamed into place, so a reader never meets half
// a file; the writers of one data index folder take turns through a lock file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <faiss/IndexIDMap.h>

#include "search/index_types.h"

namespace pixorant {

// Texts shown to the user for an index file that cannot be used.
inline constexpr const char* kIndexDamagedMessage = "索引文件损坏，请联系客服解决";
inline constexpr const char* kIndexMissingMessage = "索引不存在";

// The vector width of every index file (EMB_SIZE).
int index_dimension();

// A new, empty IndexIDMap over an IndexFlatIP of `dim`.
IndexPtr new_index(int dim);

// Adds one entry per (id, vector) pair, each vector scaled to unit length first; the
// caller's lists stay unchanged. Either every pair is added or none (a failed add
// leaves the index as it was). False with `error` set when the lists differ in
// length, a vector is not `index.d` wide, or faiss fails.
bool make_index_ip(faiss::IndexIDMap& index, const std::vector<int64_t>& ids,
                   const std::vector<std::vector<float>>& data, std::string* error = nullptr);

// Removes every entry whose id is in `ids` (all entries of an id); ids the index does
// not hold are passed over. Answers the number of entries removed.
size_t remove_ids_from_index(faiss::IndexIDMap& index, const std::vector<int64_t>& ids);

// Before adding `adding` entries: when they do not fit in the room the index has,
// makes room for `expected` (at least `adding`) at once, so that a build that adds a
// large gallery batch by batch grows the index's storage once instead of doubling it
// (each doubling briefly holds the old storage beside the new). Only room changes;
// false when the index is not over a flat index or the room cannot be had.
bool reserve_entries(faiss::IndexIDMap& index, int64_t adding, int64_t expected);

// Drops the entries from position `ntotal` on, so a batch added last can be taken
// back exactly. False when the index is not over a flat index.
bool truncate_index(faiss::IndexIDMap& index, int64_t ntotal);

// How many entries each id has among the entry ids `entries` (only the ids of `of`
// when given).
std::unordered_map<int64_t, int64_t> entry_counts(const std::vector<int64_t>& entries,
                                                  const std::unordered_set<int64_t>* of = nullptr);

// The identity of the file at `path`; nullopt when there is none (or it cannot be read).
std::optional<FileIdentity> file_identity(const std::string& path);
// The same for an index file together with the changes kept beside it.
std::optional<FileIdentity> index_file_identity(const std::string& path);

struct IndexReadResult {
  IndexReadStatus status = IndexReadStatus::Failed;
  IndexPtr index;           // set when Ok
  std::string message;      // kIndexMissingMessage, kIndexDamagedMessage or the error's text
  std::string detail;       // why a file counts as damaged (for the log)
  FileIdentity identity;    // of the file that was read, when Ok
  bool ok() const { return status == IndexReadStatus::Ok; }
};

// Reads the index file at `path`. Missing: no file. Damaged: not an IndexIDMap over
// an IndexFlatIP of `dim` with consistent sizes, or faiss's reader refused it.
// Failed: any other error (the file cannot be opened, out of memory).
IndexReadResult read_index_file(const std::string& path, int dim);

// The ids of the entries of an index file, in file order, read without its vectors
// (the layout is checked as by read_index_file). Status as there; ids only when Ok.
struct IndexIdsResult {
  IndexReadStatus status = IndexReadStatus::Failed;
  std::vector<int64_t> ids;
};
IndexIdsResult read_index_ids(const std::string& path, int dim);

// The changes kept beside an index file, "<name>.delta.index": the ids whose entries
// they settle and those ids' entries now. A build that changes a few pictures of a
// large file (the one over all galleries) writes only them; the whole file is written
// again once they grow past a share of it. Reading a file applies its changes (the
// file's entries of a settled id give way to the changes' entries of it), so every
// reader sees one whole state. A whole file written to keep changes beside it carries
// a stamp that its changes name, and always has changes beside it (none at first).
// Which file and changes are current is recorded in the folder's database (see
// index_record.h): a pair that is not what was last recorded (changes lost, left from
// another version of the file, a copy of older ones put back, or a file put back
// with its changes) reads damaged, and a reader that meets it while a writer
// replaces the files reads them again.
std::string index_changes_path(const std::string& path);
// Changes (settled ids and their entries) are kept beside a file while they stay
// under this share of its entries: one quarter.
inline constexpr int64_t kIndexChangesShare = 4;

// A write of an index file whose temporary files are written, to be put in place
// later with commit_index_write (or dropped with discard_index_write).
struct PreparedIndexWrite {
  std::string path;
  // Recorded current before the first rename: the state of the files now (when it
  // reads whole) and every state the write passes through; then the last alone.
  std::vector<index_io::PairState> record_before;
  std::vector<index_io::PairState> record_after;
  std::string changes_before;  // changes put in place first, when any
  std::string whole_temp;      // the whole file, when it is written whole
  std::string changes_after;   // changes put in place after the whole file, when any
};

// Prepares writing `index`, the file's state as read and then changed in the entries
// of the `changed` ids only: as the file's kept changes while the file is there and
// the changes stay small beside it, else (or with `whole`) as the whole file. Call with
// the writers' lock held from the read on. Nullopt with `error` set on failure.
std::optional<PreparedIndexWrite> prepare_index_write(const faiss::IndexIDMap& index, const std::string& path,
                                                      const std::unordered_set<int64_t>& changed, bool whole,
                                                      std::string* error = nullptr);
// The same for the state the parts make together.
std::optional<PreparedIndexWrite> prepare_index_write(const IndexParts& state, const std::string& path,
                                                      const std::unordered_set<int64_t>& changed, bool whole,
                                                      std::string* error = nullptr);
// The same as changes alone, without the file's own entries: `entries` holds the
// entries now of the `changed` ids (others in it are passed over), and the kept
// changes give what they settled before. Nullopt with `whole_needed` set when the
// changes cannot be kept beside the file (it is missing or not whole, the kept
// changes do not read, or they would grow past their share): the caller then reads
// the file and writes it with prepare_index_write. Nullopt with `error` set on failure.
std::optional<PreparedIndexWrite> prepare_index_changes(const faiss::IndexIDMap& entries, const std::string& path,
                                                        const std::unordered_set<int64_t>& changed, bool* whole_needed,
                                                        std::string* error = nullptr);
std::optional<PreparedIndexWrite> prepare_index_changes(const IndexParts& entries, const std::string& path,
                                                        const std::unordered_set<int64_t>& changed, bool* whole_needed,
                                                        std::string* error = nullptr);
// Puts a prepared write in place: records its states current, renames its files into
// place, then records its last state alone. A whole file comes in before the changes
// beside the old one go: it holds them, and names them as held, so that a crash
// between the two leaves the same state either way. False with `error` set (the
// temporaries go).
bool commit_index_write(PreparedIndexWrite& write, std::string* error = nullptr);
void discard_index_write(PreparedIndexWrite& write);

// Writes `index` to `path` through a temporary file in the same folder, flushed to
// disk and renamed over `path`. False with `error` set on failure; the old file is
// then unchanged and no temporary file is left behind.
bool write_index_file(const faiss::IndexIDMap& index, const std::string& path, std::string* error = nullptr);

// The two halves of write_index_file, so that several files can be written first and
// put in place together: a failure while writing then changes none of them.
// Writes `index` to a new temporary file beside `path` (flushed to disk) and answers
// its name, or the empty text with `error` set.
std::string write_index_temp(const faiss::IndexIDMap& index, const std::string& path, std::string* error = nullptr);
// Renames the temporary file over `path` (removing it on failure), then removes the
// changes kept beside `path`: the whole file holds them (and names them as held until
// they are gone). A file written so keeps no changes by stamp; where a record names
// states of the file (see index_record.h), it then names the file alone.
bool commit_index_temp(const std::string& temp, const std::string& path, std::string* error = nullptr);
// Removes a temporary file that is not going to be committed.
void discard_index_temp(const std::string& temp);

// The lock file of a data index folder, which writers of its index files hold around
// each read-change-write.
std::string index_lock_path(const std::string& index_folder);
// The folder of an index file's path text.
std::string index_folder_of(const std::string& index_path);

// Holds the writers' lock of one data index folder for its lifetime (blocking until
// it is free). The lock is tied to the open file, so the system frees it when the
// holder's process ends in any way; two holders in one process also exclude each other.
class IndexWriteLock {
 public:
  explicit IndexWriteLock(const std::string& index_folder);
  ~IndexWriteLock();
  IndexWriteLock(const IndexWriteLock&) = delete;
  IndexWriteLock& operator=(const IndexWriteLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  void unlock();

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace pixorant
