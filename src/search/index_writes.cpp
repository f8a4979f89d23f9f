// Writing an index file: the whole file, or only the changes kept beside it while
// they stay small, each through a temporary file renamed into place.
#include "search/index_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/crash_points.h"
#include "search/index_changes.h"
#include "search/index_layout.h"

namespace pixorant {

using namespace index_io;

namespace {

// What stands beside a whole file, and whether changes can go on being kept there:
// the file is whole and stamped, and the changes beside it are its own (carried on
// into the next ones) or ones it holds already (carried no further).
struct KeptBeside {
  std::optional<OwnLayout> own;
  ChangesRead kept;
  bool usable = false;
  bool carry = false;
};

KeptBeside kept_beside(const std::string& path, int dim) {
  KeptBeside k;
  k.own = own_layout(path, dim);
  k.kept = read_changes(index_changes_path(path), dim);
  if (!k.own || k.own->stamps.own.none() || k.kept.status != IndexReadStatus::Ok) return k;
  const IndexStamp& of = k.kept.changes.stamp;
  // Older changes put back read damaged (see changes_are_current): never carried on.
  if (of == k.own->stamps.own && !k.kept.changes.first_form) k.usable = k.carry = changes_are_current(path, k.kept);
  else if (!k.own->stamps.folded.none() && of == k.own->stamps.folded) k.usable = true;
  return k;
}

// Writes the state of `parts` with `stamps` to a new temporary file beside `path`
// (flushed to disk); its name, or "" with `error` set.
std::string write_stamped_temp(const IndexParts& parts, int dim, const std::string& path, const FileStamps& stamps,
                               std::string* error) {
  return write_temp_file(path, [&](FILE* f) { return write_index_parts(f, parts, dim, stamps); }, error);
}

// The whole file, stamped anew, and the changes around it, so that each pair a
// reader can meet while they are put in place belongs together (see read_index_file).
bool prepare_whole(const IndexParts& state, int dim, PreparedIndexWrite& w, std::string* error) {
  const std::string changes_path = index_changes_path(w.path);
  bool exists = false;
  const std::optional<IndexStamp> beside = read_changes_stamp(changes_path, &exists);
  const auto own = own_layout(w.path, dim);
  FileStamps stamps{new_stamp(), {}};
  const auto changes_temp = [&](const IndexStamp& of) {
    Changes none;
    none.stamp = of;
    return write_changes_temp(none, changes_path, dim, error);
  };
  if (beside) {
    // The changes beside the file stay until the new file is in place, which holds
    // them; then the new file's own (none yet) take their place.
    stamps.folded = *beside;
    w.changes_after = changes_temp(stamps.own);
    if (w.changes_after.empty()) return false;
  } else if (!exists && (!own || own->stamps.own.none())) {
    // A file without kept changes reads whole alone; a stamped one would not, so empty
    // changes it holds already go beside the old file first.
    stamps.folded = kUnstampedChanges;
    w.changes_before = changes_temp(kUnstampedChanges);
    w.changes_after = changes_temp(stamps.own);
    if (w.changes_before.empty() || w.changes_after.empty()) return discard_index_write(w), false;
  } else {
    // Changes that do not read, or none beside a stamped file: the pair reads damaged
    // already, and the new file's changes may take their place first.
    w.changes_before = changes_temp(stamps.own);
    if (w.changes_before.empty()) return false;
  }
  w.whole_temp = write_stamped_temp(state, dim, w.path, stamps, error);
  if (w.whole_temp.empty()) return discard_index_write(w), false;
  return true;
}

// Renames a temporary file over `target`; false with `error` set.
bool put_in_place(std::string& temp, const std::string& target, std::string* error) {
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    if (error) *error = target + ": " + errno_text(errno);
    return false;
  }
  temp.clear();
  sync_folder_of(target);
  return true;
}

// The changes alone, and the names that make them current around them (see
// changes_are_current): `kept` are the changes beside the file now.
bool prepare_changes(const Changes& c, int dim, const ChangesRead& kept, PreparedIndexWrite& w, std::string* error) {
  ChangesDigest digest{};
  w.changes_before = write_changes_temp(c, index_changes_path(w.path), dim, error, &digest);
  if (w.changes_before.empty()) return false;
  CurrentChanges named{c.stamp, {}};
  if (kept.status == IndexReadStatus::Ok && kept.changes.stamp == c.stamp) named.digests.push_back(kept.digest);
  named.digests.push_back(digest);
  w.current_before = write_current_temp(named, w.path, error);
  named.digests = {digest};
  if (!w.current_before.empty()) w.current_after = write_current_temp(named, w.path, error);
  if (w.current_after.empty()) return discard_index_write(w), false;
  return true;
}

int dim_of(const IndexParts& parts) { return parts.empty() ? index_dimension() : parts.front().index->d; }

}  // namespace

std::optional<PreparedIndexWrite> prepare_index_write(const faiss::IndexIDMap& index, const std::string& path,
                                                      const std::unordered_set<int64_t>& changed, bool whole,
                                                      std::string* error) {
  return prepare_index_write(IndexParts{{&index}}, path, changed, whole, error);
}

std::optional<PreparedIndexWrite> prepare_index_write(const IndexParts& state, const std::string& path,
                                                      const std::unordered_set<int64_t>& changed, bool whole,
                                                      std::string* error) {
  PreparedIndexWrite w;
  w.path = path;
  const int dim = dim_of(state);
  if (!whole) {
    KeptBeside k = kept_beside(path, dim);
    if (k.usable) {
      // The new changes settle what the kept ones settled and what changed since, with
      // the entries those ids have now.
      std::unordered_set<int64_t> settled(changed.begin(), changed.end());
      if (k.carry) settled.insert(k.kept.changes.settled.begin(), k.kept.changes.settled.end());
      // Counted first: the entries of a large change are not copied only to be dropped.
      int64_t entries = 0;
      for (const IndexPart& part : state)
        entries += std::count_if(part.index->id_map.begin(), part.index->id_map.end(),
                                 [&](int64_t id) { return settled.count(id) != 0 && part.takes(id); });
      if ((static_cast<int64_t>(settled.size()) + entries) * kIndexChangesShare <= k.own->entries) {
        Changes c;
        c.stamp = k.own->stamps.own;
        c.settled.assign(settled.begin(), settled.end());
        std::sort(c.settled.begin(), c.settled.end());
        if (!append_entries(state, settled, c)) {
          if (error) *error = path + ": not a flat index";
          return std::nullopt;
        }
        if (!prepare_changes(c, dim, k.kept, w, error)) return std::nullopt;
        return w;
      }
    }
  }
  if (!prepare_whole(state, dim, w, error)) return std::nullopt;
  return w;
}

std::optional<PreparedIndexWrite> prepare_index_changes(const faiss::IndexIDMap& entries, const std::string& path,
                                                        const std::unordered_set<int64_t>& changed, bool* whole_needed,
                                                        std::string* error) {
  return prepare_index_changes(IndexParts{{&entries}}, path, changed, whole_needed, error);
}

std::optional<PreparedIndexWrite> prepare_index_changes(const IndexParts& entries, const std::string& path,
                                                        const std::unordered_set<int64_t>& changed, bool* whole_needed,
                                                        std::string* error) {
  *whole_needed = false;
  const int dim = dim_of(entries);
  KeptBeside k = kept_beside(path, dim);
  if (!k.usable) {
    *whole_needed = true;
    return std::nullopt;
  }
  std::unordered_set<int64_t> settled(changed.begin(), changed.end());
  Changes c;
  c.stamp = k.own->stamps.own;
  if (k.carry) {
    settled.insert(k.kept.changes.settled.begin(), k.kept.changes.settled.end());
    // What the kept changes give the ids that did not change since.
    for (size_t i = 0; i < k.kept.changes.ids.size(); ++i) {
      if (changed.count(k.kept.changes.ids[i])) continue;
      c.ids.push_back(k.kept.changes.ids[i]);
      const float* v = k.kept.changes.vectors.data() + i * static_cast<size_t>(dim);
      c.vectors.insert(c.vectors.end(), v, v + dim);
    }
  }
  c.settled.assign(settled.begin(), settled.end());
  std::sort(c.settled.begin(), c.settled.end());
  if (!append_entries(entries, changed, c)) {
    if (error) *error = path + ": not a flat index";
    return std::nullopt;
  }
  if (static_cast<int64_t>(c.settled.size() + c.ids.size()) * kIndexChangesShare > k.own->entries) {
    *whole_needed = true;
    return std::nullopt;
  }
  PreparedIndexWrite w;
  w.path = path;
  if (!prepare_changes(c, dim, k.kept, w, error)) return std::nullopt;
  return w;
}

bool commit_index_write(PreparedIndexWrite& w, std::string* error) {
  const std::string changes_path = index_changes_path(w.path);
  const auto fail = [&] {
    discard_index_write(w);
    return false;
  };
  const std::string current_path = current_changes_path(w.path);
  if (!w.current_before.empty() && !put_in_place(w.current_before, current_path, error)) return fail();
  if (!w.changes_before.empty()) {
    if (!put_in_place(w.changes_before, changes_path, error)) return fail();
    crash_point("index.changes_kept");
  }
  if (!w.whole_temp.empty()) {
    if (!put_in_place(w.whole_temp, w.path, error)) return fail();
    crash_point("index.whole_file_in_place");
  }
  if (!w.changes_after.empty()) {
    if (!put_in_place(w.changes_after, changes_path, error)) return fail();
    crash_point("index.changes_kept");
  }
  // The older changes are named no longer. Should this step fail, the write is still
  // done: both stay named until the next write of changes.
  if (!w.current_after.empty() && !put_in_place(w.current_after, current_path, nullptr)) discard_index_write(w);
  return true;
}

void discard_index_write(PreparedIndexWrite& w) {
  for (std::string* temp : {&w.current_before, &w.changes_before, &w.whole_temp, &w.changes_after, &w.current_after}) {
    discard_index_temp(*temp);
    temp->clear();
  }
}

std::string write_index_temp(const faiss::IndexIDMap& index, const std::string& path, std::string* error) {
  // Whatever changes stand beside the file now, the new one holds them (it is written
  // with the writers' lock held from the read on), so they may stay until it is in
  // place and then go (commit_index_temp).
  bool exists = false;
  const auto beside = path.empty() ? std::nullopt : read_changes_stamp(index_changes_path(path), &exists);
  return write_stamped_temp(IndexParts{{&index}}, index.d, path, FileStamps{{}, beside.value_or(IndexStamp{})}, error);
}

bool commit_index_temp(const std::string& temp, const std::string& path, std::string* error) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (error) *error = path + ": " + errno_text(err);
    return false;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  sync_folder_of(path);
  // The whole file holds what changes were kept beside it.
  if (::unlink(index_changes_path(path).c_str()) == 0) sync_folder_of(path);
  return true;
}

void discard_index_temp(const std::string& temp) {
  if (!temp.empty()) ::unlink(temp.c_str());
}

bool write_index_file(const faiss::IndexIDMap& index, const std::string& path, std::string* error) {
  const std::string tmp = write_index_temp(index, path, error);
  return !tmp.empty() && commit_index_temp(tmp, path, error);
}

}  // namespace pixorant
