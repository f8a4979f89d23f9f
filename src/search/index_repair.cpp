// The build's repair: the gallery file and the index over all galleries made to
// agree with the gallery's rows and with each other, and what no stored data proves
// dropped (or, for a rebuild, reported).
#include <faiss/IndexIDMap.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/logger.h"
#include "db/sqlite_sqlal.h"
#include "search/index_build_support.h"
#include "search/index_builder.h"

namespace pixorant {

using index_build::add_unchanged;
using index_build::copy_entries;
using index_build::file_gone;

namespace {

// How often each id of `ids` holds each vector in one file.
using HeldVectors = std::map<int64_t, std::map<std::vector<float>, int64_t>>;

HeldVectors held_vectors(const faiss::IndexIDMap& from, const std::unordered_set<int64_t>& ids) {
  HeldVectors held;
  std::vector<float> v(static_cast<size_t>(from.d));
  for (faiss::Index::idx_t i = 0; i < from.ntotal; ++i) {
    const int64_t id = from.id_map[static_cast<size_t>(i)];
    if (!ids.count(id)) continue;
    from.index->reconstruct(i, v.data());
    ++held[id][v];
  }
  return held;
}

// The ids of `ids` whose entries one of the files took from another id: `a` holds a
// vector more often under one id than `b` does, and `b` holds it more often under
// another id than `a` does. One id was written over the other's entry in one of the
// files, and which entry is whose cannot be told. Pictures that are alike (a copy, a
// duplicate file) hold equal vectors under their own ids in both files and are never
// named; nor is a file that only lost an entry. Throws when faiss fails.
std::unordered_set<int64_t> ids_written_over(const faiss::IndexIDMap& a, const faiss::IndexIDMap& b,
                                             const std::unordered_set<int64_t>& ids) {
  HeldVectors in_a = held_vectors(a, ids), in_b = held_vectors(b, ids);
  std::map<std::vector<float>, std::set<int64_t>> more_in_a, more_in_b;
  const auto more = [](const auto& in, const auto& than, int64_t id, auto& into) {
    const auto& other = than.count(id) ? than.at(id) : std::map<std::vector<float>, int64_t>{};
    if (!in.count(id)) return;
    for (const auto& [v, n] : in.at(id))
      if (const auto it = other.find(v); it == other.end() || it->second < n) into[v].insert(id);
  };
  for (const auto id : ids) {
    more(in_a, in_b, id, more_in_a);
    more(in_b, in_a, id, more_in_b);
  }
  std::unordered_set<int64_t> out;
  for (const auto& [v, under_a] : more_in_a)
    if (const auto it = more_in_b.find(v); it != more_in_b.end()) {
      out.insert(under_a.begin(), under_a.end());
      out.insert(it->second.begin(), it->second.end());
    }
  return out;
}

// For each id of `ids`: every distinct vector that `a` or `b` holds under it, as many
// times as the file holding it more often does. False with `error` when faiss fails.
// Only where one file holds every entry the other holds of the id (the other lost
// some) is that the repair; where each holds a vector the other lacks, nothing shows
// which is the row's, and the id goes into `unsettled` with no entries given.
bool union_of_entries(const faiss::IndexIDMap& a, const faiss::IndexIDMap& b, const std::unordered_set<int64_t>& ids,
                      std::vector<int64_t>& out_ids, std::vector<std::vector<float>>& out_vectors,
                      std::unordered_set<int64_t>& unsettled, std::string* error) {
  try {
    HeldVectors in_a = held_vectors(a, ids), in_b = held_vectors(b, ids);
    const auto holds_all_of = [](const std::map<std::vector<float>, int64_t>& big,
                                 const std::map<std::vector<float>, int64_t>& small) {
      return std::all_of(small.begin(), small.end(), [&](const auto& e) {
        const auto it = big.find(e.first);
        return it != big.end() && it->second >= e.second;
      });
    };
    for (const auto id : std::set<int64_t>(ids.begin(), ids.end())) {
      if (!holds_all_of(in_a[id], in_b[id]) && !holds_all_of(in_b[id], in_a[id])) {
        unsettled.insert(id);
        continue;
      }
      std::map<std::vector<float>, int64_t> merged = in_a[id];
      for (const auto& [v, n] : in_b[id]) merged[v] = std::max(merged[v], n);
      for (const auto& [v, n] : merged)
        for (int64_t k = 0; k < n; ++k) {
          out_ids.push_back(id);
          out_vectors.push_back(v);
        }
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace

int64_t IndexBuilder::reconcile(faiss::IndexIDMap& index, const std::unordered_set<int64_t>& row_ids,
                                std::string* error) {
  int64_t changed = 0;
  // Ids that name no row of the gallery: entries of rows deleted while their index
  // files were not written, or ids a damaged file holds in place of the right ones.
  std::unordered_set<int64_t> stale;
  for (const auto id : index.id_map)
    if (!row_ids.count(id)) stale.insert(id);
  // In the file over all galleries, only the ids of no row at all are this build's to
  // remove: the others are other galleries' pictures.
  std::unordered_set<int64_t> foreign;
  for (const auto id : all_.ids())
    if (!row_ids.count(id)) foreign.insert(id);
  std::vector<int64_t> ghosts;
  if (!stale.empty() || !foreign.empty()) {
    const QueryResult q = sql.select_all_ids();
    if (!q.flag) {
      if (error) *error = "select_all_ids: " + q.error_msg;
      return -1;
    }
    std::unordered_set<int64_t> anywhere;
    anywhere.reserve(q.res.size());
    for (const Row& row : q.res)
      if (const auto id = row.empty() ? std::nullopt : db_int(row[0])) anywhere.insert(*id);
    for (const auto id : stale)
      if (!anywhere.count(id)) ghosts.push_back(id);
    for (const auto id : foreign)
      if (!stale.count(id) && !anywhere.count(id)) ghosts.push_back(id);
  }
  if (!stale.empty()) {
    const auto removed =
        static_cast<int64_t>(remove_ids_from_index(index, std::vector<int64_t>(stale.begin(), stale.end())));
    changed += removed;
    app_log().warning(index_path + ": removed " + std::to_string(removed) + " entries under " +
                      std::to_string(stale.size()) + " ids that name no picture of the gallery");
  }
  if (!ghosts.empty()) {
    const auto before = static_cast<int64_t>(all_.ids().size());
    all_.remove(ghosts);
    const auto removed = before - static_cast<int64_t>(all_.ids().size());
    changed += removed;
    if (removed > 0)
      app_log().warning(all_index_path + ": removed " + std::to_string(removed) + " entries under " +
                        std::to_string(ghosts.size()) + " ids that name no picture");
  }
  // A picture is indexed only when both files hold it. Entries the gallery file lacks
  // come back from the other file (the rows' own vectors were cleared once both files
  // held them): a lost gallery file, or ids of it that damage changed.
  // Each step's counts go with it: in a large gallery every map costs about 40 bytes
  // a picture.
  std::unordered_set<int64_t> unsettled, lacking;
  {
    const auto in_all_before = entry_counts(all_.ids(), &row_ids);
    const auto in_gallery_before = entry_counts(index.id_map, &row_ids);
    // But first, what the two files contradict each other on: an id written over
    // another's entry shows only while the other lacks it (see ids_written_over); what
    // is left of those ids is settled with what no file proves.
    {
      std::unordered_set<int64_t> uneven;
      for (const auto& [id, n] : in_gallery_before)
        if (const auto it = in_all_before.find(id); it == in_all_before.end() || it->second != n) uneven.insert(id);
      for (const auto& [id, n] : in_all_before)
        if (!in_gallery_before.count(id)) uneven.insert(id);
      if (uneven.size() >= 2) {
        const faiss::IndexIDMap* all = all_.whole(error);
        if (!all) return -1;
        try {
          unsettled = ids_written_over(index, *all, uneven);
        } catch (const std::exception& e) {
          if (error) *error = e.what();
          return -1;
        }
      }
    }
    for (const auto& [id, n] : in_all_before)
      if (!in_gallery_before.count(id) && !unsettled.count(id)) lacking.insert(id);
  }
  if (!lacking.empty()) {
    const faiss::IndexIDMap* all = all_.whole(error);
    if (!all) return -1;
    const int64_t before = index.ntotal;
    if (!copy_entries(*all, lacking, index, error)) return -1;
    changed += index.ntotal - before;
    app_log().warning(index_path + (gallery_file_missing_ ? " was missing; " : ": ") + "the entries of " +
                      std::to_string(lacking.size()) + " pictures (" + std::to_string(index.ntotal - before) +
                      " entries) came back from " + all_index_path);
  }
  // Then both files must hold the same entries of each of the gallery's rows. Where
  // they differ, one of them lost an entry (damage, or a build killed between the two
  // files): both get every vector either file holds of the row.
  std::unordered_set<int64_t> differ;
  {
    const auto in_gallery = entry_counts(index.id_map, &row_ids);
    const auto in_all = entry_counts(all_.ids(), &row_ids);
    for (const auto& [id, n] : in_gallery)
      if (auto it = in_all.find(id); (it == in_all.end() || it->second != n) && !unsettled.count(id)) differ.insert(id);
  }
  if (!differ.empty()) {
    const faiss::IndexIDMap* all = all_.whole(error);
    if (!all) return -1;
    std::vector<int64_t> ids;
    std::vector<std::vector<float>> vectors;
    if (!union_of_entries(index, *all, differ, ids, vectors, unsettled, error)) return -1;
    const std::vector<int64_t> gone(differ.begin(), differ.end());
    changed += static_cast<int64_t>(remove_ids_from_index(index, gone));
    const auto held = static_cast<int64_t>(all->ntotal);
    all_.remove(gone);
    changed += held - static_cast<int64_t>(all->ntotal);
    if (!add_unchanged(index, ids, vectors, error) || !all_.add_unchanged(ids, vectors, error)) return -1;
    changed += 2 * static_cast<int64_t>(ids.size());
    const auto settled = std::count_if(differ.begin(), differ.end(), [&](int64_t id) { return !unsettled.count(id); });
    app_log().warning(all_index_path + " and " + index_path + " held the entries of " + std::to_string(settled) +
                      " pictures differently; both now hold them all");
  }
  const int64_t dropped = settle_unproven(index, row_ids, std::move(unsettled), error);
  if (dropped < 0) return -1;
  return changed + dropped;
}

std::string IndexBuilder::rescan_needed_text(const std::string& gallery, size_t pictures) {
  return "图库 " + gallery + " 的索引文件已损坏，" + std::to_string(pictures) +
         " 张图片的索引无法从已存数据修复，请点击“更新文件夹”重新扫描该图库";
}

int64_t IndexBuilder::settle_unproven(faiss::IndexIDMap& index, const std::unordered_set<int64_t>& row_ids,
                                      std::unordered_set<int64_t> unproven, std::string* error) {
  // A readable picture whose vectors went once both files held them, and neither holds
  // an entry of it now: only reading it again gives it back.
  std::unordered_set<int64_t> without_entries(row_ids.begin(), row_ids.end());
  for (const auto id : index.id_map) without_entries.erase(id);
  // Rows whose vectors this build read from their own stored text are proven.
  std::erase_if(without_entries, [&](int64_t id) { return all_.changes(id); });
  if (!without_entries.empty()) {
    const QueryResult q = sql.select_stored_state(category);
    if (!q.flag) {
      if (error) *error = "select_stored_state: " + q.error_msg;
      return -1;
    }
    for (const Row& row : q.res) {
      if (row.size() < 4) continue;
      const auto id = db_int(row[0]);
      const bool failed_read = !db_text(row[2]).value_or("").empty();
      const bool has_text = db_int(row[3]).value_or(0) != 0;
      // Emptied by a build because it did not read: the next rescan reads the picture.
      const bool to_read_again = row.size() > 4 && db_int(row[4]).value_or(0) != 0;
      // Pictures that could not be read have no entries, and a stored text that
      // cannot be read is logged where it is met.
      if (id && without_entries.count(*id) && !failed_read && !has_text && !to_read_again &&
          !file_gone(db_text(row[1])))
        unproven.insert(*id);
    }
  }
  if (unproven.empty()) return 0;
  std::vector<int64_t> ids(unproven.begin(), unproven.end());
  std::sort(ids.begin(), ids.end());
  std::string listed;
  for (size_t i = 0; i < ids.size() && i < 20; ++i) listed += (i ? ", " : "") + std::to_string(ids[i]);
  app_log().warning(index_path + ": the entries of " + std::to_string(ids.size()) +
                    " pictures cannot be proven to be theirs (" + listed + (ids.size() > 20 ? ", ..." : "") + ")");
  if (rebuild_) {
    fail(rescan_needed_text(category, ids.size()));
    return -1;
  }
  const auto held = static_cast<int64_t>(all_.ids().size());
  const auto removed = static_cast<int64_t>(remove_ids_from_index(index, ids));
  all_.remove(ids);
  return removed + held - static_cast<int64_t>(all_.ids().size());
}

}  // namespace pixorant
