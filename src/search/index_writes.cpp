// Writing an index file: the whole file, or only the changes kept beside it while
// they stay small, each through a temporary file renamed into place.
#include "search/index_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/crash_points.h"
#include "core/logger.h"
#include "search/index_changes.h"
#include "search/index_layout.h"
#include "search/index_pair.h"
#include "search/index_record.h"

namespace pixorant {

using namespace index_io;

namespace {

// What stands beside a whole file, and whether changes can go on being kept there:
// the pair reads whole, the file is stamped, and the changes beside it are its own
// (carried on into the next ones) or ones it holds already (carried no further).
struct KeptBeside {
  PairNow now;
  bool usable = false;
  bool carry = false;
};

KeptBeside kept_beside(const std::string& path, int dim) {
  KeptBeside k;
  k.now = read_pair_now(path, dim);
  if (k.now.status != IndexReadStatus::Ok || k.now.stamps.own.none() || k.now.changes.status != IndexReadStatus::Ok)
    return k;
  k.usable = true;
  k.carry = k.now.apply;
  return k;
}

// Writes the state of `parts` with `stamps` to a new temporary file beside `path`
// (flushed to disk); its name, or "" with `error` set.
std::string write_stamped_temp(const IndexParts& parts, int dim, const std::string& path, const FileStamps& stamps,
                               std::string* error) {
  return write_temp_file(path, [&](FILE* f) { return write_index_parts(f, parts, dim, stamps); }, error);
}

// The whole file, stamped anew, and the changes around it, so that each pair a
// reader can meet while they are put in place belongs together (see read_index_file),
// with each of those states to be recorded current.
bool prepare_whole(const IndexParts& state, int dim, PreparedIndexWrite& w, std::string* error) {
  const std::string changes_path = index_changes_path(w.path);
  bool exists = false;
  const std::optional<IndexStamp> beside = read_changes_stamp(changes_path, &exists);
  const PairNow now = read_pair_now(w.path, dim);
  const auto own = own_layout(w.path, dim);
  FileStamps stamps{new_stamp(), {}};
  ChangesDigest before_digest{}, after_digest{};
  const auto changes_temp = [&](const IndexStamp& of, ChangesDigest* digest) {
    Changes none;
    none.stamp = of;
    return write_changes_temp(none, changes_path, dim, error, digest);
  };
  if (beside) {
    // The changes beside the file stay until the new file is in place, which holds
    // them; then the new file's own (none yet) take their place.
    stamps.folded = *beside;
    w.changes_after = changes_temp(stamps.own, &after_digest);
    if (w.changes_after.empty()) return false;
  } else if (!exists && (!own || own->stamps.own.none())) {
    // A file without kept changes reads whole alone; a stamped one would not, so empty
    // changes it holds already go beside the old file first.
    stamps.folded = kUnstampedChanges;
    w.changes_before = changes_temp(kUnstampedChanges, &before_digest);
    w.changes_after = changes_temp(stamps.own, &after_digest);
    if (w.changes_before.empty() || w.changes_after.empty()) return discard_index_write(w), false;
  } else {
    // Changes that do not read, or none beside a stamped file: the pair reads damaged
    // already, and the new file's changes may take their place first.
    w.changes_before = changes_temp(stamps.own, &before_digest);
    if (w.changes_before.empty()) return false;
  }
  w.whole_temp = write_stamped_temp(state, dim, w.path, stamps, error);
  if (w.whole_temp.empty()) return discard_index_write(w), false;
  // The states in the order of commit_index_write's steps.
  if (now.status == IndexReadStatus::Ok) w.record_before.push_back(now.state);
  PairState step;
  if (!w.changes_before.empty()) {
    step = {own ? own->stamps.own : IndexStamp{}, true, before_digest};
    w.record_before.push_back(step);
    step.own = stamps.own;
  } else {
    const ChangesRead kept = read_changes(changes_path, dim);
    step = state_of(stamps.own, kept);
  }
  w.record_before.push_back(step);
  if (!w.changes_after.empty()) {
    step = {stamps.own, true, after_digest};
    w.record_before.push_back(step);
  }
  w.record_after = {step};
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

// The changes alone, and the states to record current around them: `kept` is the
// pair as it reads now.
bool prepare_changes(const Changes& c, int dim, const PairNow& kept, PreparedIndexWrite& w, std::string* error) {
  ChangesDigest digest{};
  w.changes_before = write_changes_temp(c, index_changes_path(w.path), dim, error, &digest);
  if (w.changes_before.empty()) return false;
  const PairState after{c.stamp, true, digest};
  w.record_before = {kept.state, after};
  w.record_after = {after};
  return true;
}

// Records the last state of a write alone, then the side file of the older program
// goes (the record names the file now). A failure is logged: the states before stay
// named until the next write.
void finish_record(const std::string& path, const std::vector<PairState>& after) {
  std::string why;
  if (!write_record(path, after, &why)) {
    app_log().warning(why);
    return;
  }
  if (::unlink(current_changes_path(path).c_str()) == 0) sync_folder_of(path);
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
      if (k.carry) settled.insert(k.now.changes.changes.settled.begin(), k.now.changes.changes.settled.end());
      // Counted first: the entries of a large change are not copied only to be dropped.
      int64_t entries = 0;
      for (const IndexPart& part : state)
        entries += std::count_if(part.index->id_map.begin(), part.index->id_map.end(),
                                 [&](int64_t id) { return settled.count(id) != 0 && part.takes(id); });
      if ((static_cast<int64_t>(settled.size()) + entries) * kIndexChangesShare <= k.now.entries) {
        Changes c;
        c.stamp = k.now.stamps.own;
        c.settled.assign(settled.begin(), settled.end());
        std::sort(c.settled.begin(), c.settled.end());
        if (!append_entries(state, settled, c)) {
          if (error) *error = path + ": not a flat index";
          return std::nullopt;
        }
        if (!prepare_changes(c, dim, k.now, w, error)) return std::nullopt;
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
  c.stamp = k.now.stamps.own;
  const Changes& kept = k.now.changes.changes;
  if (k.carry) {
    settled.insert(kept.settled.begin(), kept.settled.end());
    // What the kept changes give the ids that did not change since.
    for (size_t i = 0; i < kept.ids.size(); ++i) {
      if (changed.count(kept.ids[i])) continue;
      c.ids.push_back(kept.ids[i]);
      const float* v = kept.vectors.data() + i * static_cast<size_t>(dim);
      c.vectors.insert(c.vectors.end(), v, v + dim);
    }
  }
  c.settled.assign(settled.begin(), settled.end());
  std::sort(c.settled.begin(), c.settled.end());
  if (!append_entries(entries, changed, c)) {
    if (error) *error = path + ": not a flat index";
    return std::nullopt;
  }
  if (static_cast<int64_t>(c.settled.size() + c.ids.size()) * kIndexChangesShare > k.now.entries) {
    *whole_needed = true;
    return std::nullopt;
  }
  PreparedIndexWrite w;
  w.path = path;
  if (!prepare_changes(c, dim, k.now, w, error)) return std::nullopt;
  return w;
}

bool commit_index_write(PreparedIndexWrite& w, std::string* error) {
  const std::string changes_path = index_changes_path(w.path);
  const auto fail = [&] {
    discard_index_write(w);
    return false;
  };
  if (!w.record_before.empty()) {
    if (!write_record(w.path, w.record_before, error)) return fail();
    crash_point("index.record_named");
  }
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
  // The states before are named no longer. Should this step fail, the write is still
  // done: they stay named until the next write.
  if (!w.record_after.empty()) finish_record(w.path, w.record_after);
  return true;
}

void discard_index_write(PreparedIndexWrite& w) {
  for (std::string* temp : {&w.changes_before, &w.whole_temp, &w.changes_after}) {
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
  const auto fail = [&](std::string text) {
    ::unlink(temp.c_str());
    if (error) *error = std::move(text);
    return false;
  };
  // Where states of this file are recorded (it kept changes by stamp once), the file
  // alone is recorded once it stands so, and the states on the way before.
  const RecordRead record = read_record(path);
  if (record.status == RecordStatus::Failed) return fail(record.why);
  std::vector<PairState> before;
  const bool recorded = record.status == RecordStatus::Recorded || record.status == RecordStatus::Unreadable;
  if (recorded) {
    const int dim = index_dimension();
    const PairNow now = read_pair_now(path, dim);
    if (now.status == IndexReadStatus::Ok) before.push_back(now.state);
    before.push_back(state_of({}, read_changes(index_changes_path(path), dim)));
    before.push_back(PairState{});
    std::string why;
    if (!write_record(path, before, &why)) return fail(why);
    crash_point("index.record_named");
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(path + ": " + errno_text(err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  sync_folder_of(path);
  crash_point("index.whole_file_in_place");
  // The whole file holds what changes were kept beside it.
  if (::unlink(index_changes_path(path).c_str()) == 0) sync_folder_of(path);
  if (recorded) finish_record(path, {PairState{}});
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
