#include "search/index_files.h"

#include <faiss/IndexFlat.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "core/crash_points.h"
#include "core/settings.h"
#include "search/index_changes.h"
#include "search/index_layout.h"
#include "search/index_pair.h"
#include "search/index_record.h"

namespace pixorant {

using idx_t = faiss::Index::idx_t;
using namespace index_io;

namespace {

faiss::IndexFlatCodes* flat_of(faiss::IndexIDMap& index) {
  return dynamic_cast<faiss::IndexFlatCodes*>(index.index);
}

}  // namespace

int index_dimension() { return Settings::instance().EMB_SIZE(); }

IndexPtr new_index(int dim) {
  auto index = std::make_unique<faiss::IndexIDMap>(new faiss::IndexFlatIP(dim));
  index->own_fields = true;
  return index;
}

bool make_index_ip(faiss::IndexIDMap& index, const std::vector<int64_t>& ids,
                   const std::vector<std::vector<float>>& data, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (ids.size() != data.size())
    return fail(std::to_string(ids.size()) + " ids for " + std::to_string(data.size()) + " vectors");
  if (ids.empty()) return true;
  const auto d = static_cast<size_t>(index.d);
  std::vector<float> rows;
  try {
    rows.reserve(data.size() * d);
    for (const auto& v : data) {
      if (v.size() != d)
        return fail("vector of " + std::to_string(v.size()) + " values, expected " + std::to_string(d));
      rows.insert(rows.end(), v.begin(), v.end());
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  faiss::fvec_renorm_L2(d, data.size(), rows.data());
  const idx_t before = index.ntotal;
  try {
    std::vector<idx_t> xids(ids.begin(), ids.end());
    index.add_with_ids(static_cast<idx_t>(ids.size()), rows.data(), xids.data());
    return true;
  } catch (const std::exception& e) {
    truncate_index(index, before);
    return fail(e.what());
  }
}

size_t remove_ids_from_index(faiss::IndexIDMap& index, const std::vector<int64_t>& ids) {
  if (ids.empty() || index.ntotal == 0) return 0;
  std::vector<idx_t> xids(ids.begin(), ids.end());
  faiss::IDSelectorBatch sel(xids.size(), xids.data());
  return index.remove_ids(sel);
}

bool reserve_entries(faiss::IndexIDMap& index, int64_t adding, int64_t expected) {
  auto* flat = flat_of(index);
  if (!flat || adding < 0) return false;
  const auto held = static_cast<size_t>(index.ntotal);
  if (flat->codes.capacity() >= (held + static_cast<size_t>(adding)) * flat->code_size) return true;
  const size_t room = held + static_cast<size_t>(std::max(adding, expected));
  try {
    flat->codes.reserve(room * flat->code_size);
    index.id_map.reserve(room);
    return true;
  } catch (const std::exception&) {
    return false;  // the add then grows as it would have
  }
}

bool truncate_index(faiss::IndexIDMap& index, int64_t ntotal) {
  auto* flat = flat_of(index);
  if (!flat || ntotal < 0 || ntotal > flat->ntotal) return false;
  flat->codes.resize(static_cast<size_t>(ntotal) * flat->code_size);
  flat->ntotal = ntotal;
  index.id_map.resize(static_cast<size_t>(ntotal));
  index.ntotal = ntotal;
  if (auto* two_way = dynamic_cast<faiss::IndexIDMap2*>(&index)) two_way->construct_rev_map();
  return true;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

namespace {

// A whole index file open, checked, and the kept changes that belong to it.
struct OpenPair {
  IndexReadStatus status = IndexReadStatus::Failed;
  std::string why;   // for Damaged and Failed
  FilePtr file;      // the whole file, left at its id list
  FileIdentity identity;
  int64_t entries = 0;
  ChangesRead changes;  // Ok when read; apply only with `apply`
  bool apply = false;
};

// How kept changes stand to the whole file read beside them: to be applied, held by
// it already, or of another version of it (none stand beside a stamped file only
// when they were lost).
enum class Pairing { Apply, Held, Foreign };

Pairing pairing(const FileStamps& file, const ChangesRead& changes) {
  if (changes.status == IndexReadStatus::Missing) return file.own.none() ? Pairing::Held : Pairing::Foreign;
  const IndexStamp& of = changes.changes.stamp;
  if (!file.folded.none() && of == file.folded) return Pairing::Held;
  const bool unstamped_file = file.own.none() && file.folded.none();
  // Changes of the first stored form belong only to a file from before the stamp; a
  // stamped file holds those it folded in (named above), and any other beside it was
  // written or put back after it.
  if (changes.changes.first_form) return unstamped_file ? Pairing::Apply : Pairing::Foreign;
  if (!file.own.none() && of == file.own) return Pairing::Apply;
  // The empty changes a writer puts beside a file from before the stamp before it
  // replaces it (see prepare_index_write).
  if (unstamped_file && of == kUnstampedChanges) return Pairing::Apply;
  return Pairing::Foreign;
}

// Whether the path names the file that was read.
bool still_names(const std::string& path, const FileIdentity& read) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && static_cast<uint64_t>(now.st_dev) == read.device &&
         static_cast<uint64_t>(now.st_ino) == read.inode;
}

// Whether the changes beside `path` are no longer the ones that were read.
bool changes_moved(const std::string& path, const ChangesRead& read) {
  const std::string changes = index_changes_path(path);
  if (read.status == IndexReadStatus::Ok) return !still_names(changes, read.identity);
  struct stat now {};
  return ::stat(changes.c_str(), &now) == 0;
}

enum class Verdict { Current, NotCurrent, Failed };

// Whether the side file of the older program names these changes among its current ones.
bool side_file_names(const SideFileRead& named, const ChangesDigest& digest) {
  return std::find(named.names.digests.begin(), named.names.digests.end(), digest) != named.names.digests.end();
}

// The rule of the older program, for a folder without a database: changes named in
// the side file beside them are current, and so are changes it names nothing of.
Verdict side_file_verdict(const std::string& path, const ChangesRead& changes, std::string* why) {
  if (changes.status != IndexReadStatus::Ok || changes.changes.first_form) return Verdict::Current;
  const SideFileRead named = read_side_file(path);
  if (named.status == IndexReadStatus::Missing) return Verdict::Current;
  if (named.status == IndexReadStatus::Failed) return *why = current_changes_path(path) + ": cannot be read", Verdict::Failed;
  if (named.status != IndexReadStatus::Ok) return Verdict::NotCurrent;
  if (!(named.names.stamp == changes.changes.stamp)) return Verdict::Current;
  return side_file_names(named, changes.digest) ? Verdict::Current : Verdict::NotCurrent;
}

// Whether the pair as read is what the record names current (see index_record.h).
Verdict record_verdict(const std::string& path, const FileStamps& stamps, const ChangesRead& changes,
                       std::string* why) {
  // A file alone without a stamp (a gallery file, or one of the older program) has
  // nothing a record could tell apart.
  if (stamps.own.none() && changes.status == IndexReadStatus::Missing) return Verdict::Current;
  const RecordRead record = read_record(path);
  switch (record.status) {
    case RecordStatus::Failed:
      *why = record.why;
      return Verdict::Failed;
    case RecordStatus::NoDatabase:
      return side_file_verdict(path, changes, why);
    case RecordStatus::Unreadable:
      *why = record.why;
      return Verdict::NotCurrent;
    case RecordStatus::Recorded: {
      const PairState now = state_of(stamps.own, changes);
      if (std::find(record.states.begin(), record.states.end(), now) != record.states.end()) return Verdict::Current;
      *why = index_changes_path(path) + ": the file and its changes are not what was last recorded current";
      return Verdict::NotCurrent;
    }
    case RecordStatus::NotRecorded:
      break;
  }
  // Nothing recorded yet (the first build after the older program): a file without
  // a stamp pairs as it did; a stamped one only when the side file of the older
  // program names exactly these changes of exactly this file.
  if (stamps.own.none()) return Verdict::Current;
  const SideFileRead named = read_side_file(path);
  if (named.status == IndexReadStatus::Failed) return *why = current_changes_path(path) + ": cannot be read", Verdict::Failed;
  if (named.status == IndexReadStatus::Ok && changes.status == IndexReadStatus::Ok && named.names.stamp == stamps.own &&
      side_file_names(named, changes.digest))
    return Verdict::Current;
  *why = index_changes_path(path) + ": nothing records the file and its changes as current";
  return Verdict::NotCurrent;
}

// A writer replaces the whole file (a rename) and its changes one after the other,
// each state in between named current first (see index_record.h). The whole file
// stays open while its changes and the record are read, so it cannot change under
// the reader; when the two do not belong together, or are not what the record
// names, and the files no longer are the ones read, a writer came between, and all
// is read again.
OpenPair open_pair(const std::string& path, int dim, FileStamps* stamps_out = nullptr) {
  constexpr int kAttempts = 20;
  OpenPair p;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    p = OpenPair{};
    p.file.reset(std::fopen(path.c_str(), "rb"));
    if (!p.file) {
      const int err = errno;
      p.status = err == ENOENT || err == ENOTDIR ? IndexReadStatus::Missing : IndexReadStatus::Failed;
      p.why = path + ": " + errno_text(err);
      return p;
    }
    struct stat st {};
    if (::fstat(::fileno(p.file.get()), &st) != 0) {
      p.why = path + ": " + errno_text(errno);
      return p;
    }
    p.status = IndexReadStatus::Damaged;
    if (!S_ISREG(st.st_mode)) return p.why = "not a regular file", std::move(p);
    p.identity = identity_of(st);
    FileStamps stamps;
    if (!check_layout(p.file.get(), static_cast<int64_t>(st.st_size), dim, p.why, &p.entries, &stamps)) return p;
    if (stamps_out) *stamps_out = stamps;
    crash_point("index.read_between_the_files");
    p.changes = read_changes(index_changes_path(path), dim);
    if (p.changes.status == IndexReadStatus::Damaged || p.changes.status == IndexReadStatus::Failed) {
      p.status = p.changes.status;
      p.why = p.changes.why;
      return p;
    }
    const Pairing pair = pairing(stamps, p.changes);
    if (pair != Pairing::Foreign) {
      std::string why;
      const Verdict verdict = record_verdict(path, stamps, p.changes, &why);
      if (verdict == Verdict::Failed) {
        p.status = IndexReadStatus::Failed;
        p.why = why;
        return p;
      }
      if (verdict == Verdict::Current) {
        p.apply = pair == Pairing::Apply && p.changes.status == IndexReadStatus::Ok;
        if (p.changes.status == IndexReadStatus::Ok) {
          p.identity.changes_inode = p.changes.identity.inode;
          p.identity.changes_size = p.changes.identity.size;
          p.identity.changes_mtime_ns = p.changes.identity.mtime_ns;
          p.identity.changes_ctime_ns = p.changes.identity.ctime_ns;
        }
        p.status = IndexReadStatus::Ok;
        return p;
      }
      if (!still_names(path, p.identity) || changes_moved(path, p.changes)) continue;
      p.why = why;
      return p;
    }
    if (still_names(path, p.identity)) {
      p.why = p.changes.status == IndexReadStatus::Missing
                  ? index_changes_path(path) + ": the changes kept beside the file are missing"
                  : index_changes_path(path) + ": the changes belong to another version of the file";
      return p;
    }
  }
  p = OpenPair{};
  p.why = path + ": the file was replaced again and again while it was read";
  return p;
}

}  // namespace

namespace index_io {

PairState state_of(const IndexStamp& own, const ChangesRead& changes) {
  PairState s;
  s.own = own;
  s.has_changes = changes.status == IndexReadStatus::Ok;
  if (s.has_changes) s.changes = changes.digest;
  return s;
}

PairNow read_pair_now(const std::string& path, int dim) {
  PairNow now;
  OpenPair p = open_pair(path, dim, &now.stamps);
  now.status = p.status;
  now.why = p.why;
  now.entries = p.entries;
  now.apply = p.apply;
  now.changes = std::move(p.changes);
  if (now.status == IndexReadStatus::Ok) now.state = state_of(now.stamps.own, now.changes);
  return now;
}

}  // namespace index_io

IndexReadResult read_index_file(const std::string& path, int dim) {
  IndexReadResult res;
  auto damaged = [&](std::string why) {
    res.status = IndexReadStatus::Damaged;
    res.message = kIndexDamagedMessage;
    res.detail = std::move(why);
    res.index.reset();
    return std::move(res);
  };
  auto failed = [&](std::string text) {
    res.status = IndexReadStatus::Failed;
    res.message = std::move(text);
    res.index.reset();
    return std::move(res);
  };
  if (path.empty()) {
    res.status = IndexReadStatus::Missing;
    res.message = kIndexMissingMessage;
    return res;
  }
  OpenPair pair = open_pair(path, dim);
  if (pair.status == IndexReadStatus::Missing) {
    res.status = IndexReadStatus::Missing;
    res.message = kIndexMissingMessage;
    return res;
  }
  if (pair.status == IndexReadStatus::Damaged) return damaged(pair.why);
  if (pair.status != IndexReadStatus::Ok) return failed(pair.why);
  res.identity = pair.identity;
  std::rewind(pair.file.get());

  std::unique_ptr<faiss::Index> raw;
  try {
    faiss::FileIOReader reader(pair.file.get());
    raw.reset(faiss::read_index(&reader));
  } catch (const faiss::FaissException& e) {
    return damaged(e.what());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  auto* idmap = dynamic_cast<faiss::IndexIDMap*>(raw.get());
  if (!idmap || idmap->d != dim || idmap->metric_type != faiss::METRIC_INNER_PRODUCT ||
      !dynamic_cast<faiss::IndexFlatIP*>(idmap->index))
    return damaged("unexpected index type");
  raw.release();
  res.index.reset(idmap);
  if (pair.apply) {
    try {
      apply_changes(*res.index, pair.changes.changes);
    } catch (const std::exception& e) {
      return failed(e.what());
    }
  }
  res.status = IndexReadStatus::Ok;
  return res;
}

IndexIdsResult read_index_ids(const std::string& path, int dim) {
  IndexIdsResult res;
  if (path.empty()) {
    res.status = IndexReadStatus::Missing;
    return res;
  }
  OpenPair pair = open_pair(path, dim);
  if (pair.status != IndexReadStatus::Ok) {
    res.status = pair.status;
    return res;
  }
  try {
    res.ids.resize(static_cast<size_t>(pair.entries));
  } catch (const std::exception&) {
    return res;
  }
  // The layout check left the file at the id list, its last part.
  if (pair.entries > 0 &&
      std::fread(res.ids.data(), sizeof(int64_t), res.ids.size(), pair.file.get()) != res.ids.size()) {
    res.ids.clear();
    return res;
  }
  if (pair.apply) apply_changes(res.ids, pair.changes.changes);
  res.status = IndexReadStatus::Ok;
  return res;
}

std::string index_changes_path(const std::string& path) {
  constexpr std::string_view ext = ".index";
  const bool has_ext = path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
  return (has_ext ? path.substr(0, path.size() - ext.size()) : path) + ".delta.index";
}

std::optional<FileIdentity> index_file_identity(const std::string& path) {
  auto id = file_identity(path);
  if (!id) return id;
  if (const auto changes = file_identity(index_changes_path(path))) {
    id->changes_inode = changes->inode;
    id->changes_size = changes->size;
    id->changes_mtime_ns = changes->mtime_ns;
    id->changes_ctime_ns = changes->ctime_ns;
  }
  return id;
}

std::unordered_map<int64_t, int64_t> entry_counts(const std::vector<int64_t>& entries,
                                                  const std::unordered_set<int64_t>* of) {
  std::unordered_map<int64_t, int64_t> counts;
  for (const auto id : entries)
    if (!of || of->count(id)) ++counts[id];
  return counts;
}

}  // namespace pixorant
