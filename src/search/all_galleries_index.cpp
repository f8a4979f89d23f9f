#include "search/all_galleries_index.h"

#include <faiss/IndexIDMap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/logger.h"
#include "search/index_build_support.h"
#include "settings/setting_manager.h"

namespace pixorant {

namespace fs = std::filesystem;
using index_build::aside_name;
using index_build::copy_entries;
using index_build::log_unusable;

AllGalleriesIndex::AllGalleriesIndex(std::string path, int dim) : path_(std::move(path)), dim_(dim) {}

bool AllGalleriesIndex::open(std::string* error) {
  file_.reset();
  ids_only_.clear();
  merged_ = false;
  touched_.clear();
  gallery_ = nullptr;
  changed_ids();
  // A file that is whole by its layout is read whole only when its vectors are needed;
  // a missing or damaged one is made again now, as the build always did.
  IndexIdsResult read = read_index_ids(path_, dim_);
  if (read.status == IndexReadStatus::Ok) {
    ids_only_ = std::move(read.ids);
    return true;
  }
  return read_file(error);
}

bool AllGalleriesIndex::read_file(std::string* error) {
  if (file_) return true;
  file_ = load(error);
  if (!file_) return false;
  ids_only_ = {};
  changed_ids();
  return true;
}

IndexPtr AllGalleriesIndex::load(std::string* error) {
  auto all_read = read_index_file(path_, dim_);
  if (all_read.ok()) return std::move(all_read.index);
  std::string why;
  if (all_read.status == IndexReadStatus::Missing) {
    // Only the union of the gallery files: a lost one is made again from them, or
    // every gallery's pictures but this one's would go unsearchable over all galleries.
    IndexPtr all = union_of_gallery_files(&why);
    if (!all) {
      app_log().error(path_ + ": cannot be made from the gallery index files: " + why);
      if (error) *error = why;
      return nullptr;
    }
    if (all->ntotal > 0) remade_ = true;
    return all;
  }
  log_unusable(path_, all_read);
  if (all_read.status == IndexReadStatus::Damaged) {
    // The file over all galleries is only the union of the gallery files, so it can be
    // made again from them; otherwise every gallery's build would stop here for good.
    notice_ = all_read.message;
    IndexPtr all = rebuild(&why);
    if (all) return all;
    app_log().error(path_ + ": cannot be rebuilt from the gallery index files: " + why);
  }
  if (error) *error = all_read.message;
  return nullptr;
}

bool AllGalleriesIndex::take_from_gallery(const faiss::IndexIDMap& gallery, const std::vector<int64_t>& ids,
                                          std::string* error) {
  gallery_ = &gallery;
  touched_.insert(ids.begin(), ids.end());
  changed_ids();
  if (!merged_) return true;
  // Read whole for a repair already: the entries go in as the gallery has them now.
  remove_ids_from_index(*file_, ids);
  return copy_entries(gallery, std::unordered_set<int64_t>(ids.begin(), ids.end()), *file_, error);
}

void AllGalleriesIndex::remove(const std::vector<int64_t>& ids) {
  touched_.insert(ids.begin(), ids.end());
  changed_ids();
  if (merged_) remove_ids_from_index(*file_, ids);
}

bool AllGalleriesIndex::add_unchanged(const std::vector<int64_t>& ids, const std::vector<std::vector<float>>& vectors,
                                      std::string* error) {
  if (!whole(error)) return false;
  touched_.insert(ids.begin(), ids.end());
  changed_ids();
  return index_build::add_unchanged(*file_, ids, vectors, error);
}

const faiss::IndexIDMap* AllGalleriesIndex::whole(std::string* error) {
  if (merged_) return file_.get();
  if (!read_file(error)) return nullptr;
  // What this build gave the file so far: its own entries of those ids give way.
  remove_ids_from_index(*file_, std::vector<int64_t>(touched_.begin(), touched_.end()));
  if (gallery_ && !copy_entries(*gallery_, touched_, *file_, error)) return nullptr;
  merged_ = true;
  changed_ids();
  return file_.get();
}

IndexParts AllGalleriesIndex::parts() const {
  if (merged_) return {{file_.get()}};
  IndexParts out;
  if (file_) out.push_back({file_.get(), &touched_, false});
  if (gallery_) out.push_back({gallery_, &touched_, true});
  return out;
}

const std::vector<int64_t>& AllGalleriesIndex::ids() const {
  if (merged_) return file_->id_map;
  if (!ids_stale_) return ids_;
  ids_.clear();
  const std::vector<int64_t>& own = file_ ? file_->id_map : ids_only_;
  for (const int64_t id : own)
    if (!touched_.count(id)) ids_.push_back(id);
  if (gallery_)
    for (const int64_t id : gallery_->id_map)
      if (touched_.count(id)) ids_.push_back(id);
  ids_stale_ = false;
  return ids_;
}

IndexPtr AllGalleriesIndex::union_of_gallery_files(std::string* error) {
  auto fail = [&](std::string text) -> IndexPtr {
    if (error) *error = std::move(text);
    return nullptr;
  };
  const fs::path all_file(path_);
  const fs::path folder = all_file.parent_path().empty() ? fs::path(".") : all_file.parent_path();
  std::vector<fs::path> gallery_files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string id = p.stem().string();
    // Only "<id>.index" of a gallery's id: temporary files, kept-aside files and the
    // all-galleries file itself are left out.
    if (p.extension() != ".index" || id == "0" || !is_plain_index_id(id) || p.filename() == all_file.filename())
      continue;
    gallery_files.push_back(p);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(folder.string() + ": " + ec.message());
  std::sort(gallery_files.begin(), gallery_files.end());

  IndexPtr all = new_index(dim_);
  size_t galleries = 0;
  for (const fs::path& p : gallery_files) {
    auto read = read_index_file(p.string(), dim_);
    if (read.status == IndexReadStatus::Missing) continue;  // deleted with its gallery meanwhile
    if (read.status == IndexReadStatus::Damaged) {
      // That gallery's own build reports it; its entries cannot be recovered here.
      app_log().warning(p.string() + ": " + read.message + " (" + read.detail + "), left out of " + path_);
      continue;
    }
    // Any other failure may pass (no memory, a busy drive): better to stop than to
    // put in place a union that silently lacks a gallery.
    if (!read.ok()) return fail(p.string() + ": " + read.message);
    const faiss::IndexIDMap& g = *read.index;
    if (g.ntotal == 0) continue;
    try {
      std::vector<float> rows(static_cast<size_t>(g.ntotal) * static_cast<size_t>(dim_));
      // The stored vectors are unit length already; they go in unchanged.
      g.index->reconstruct_n(0, g.ntotal, rows.data());
      all->add_with_ids(g.ntotal, rows.data(), g.id_map.data());
    } catch (const std::exception& e) {
      return fail(p.string() + ": " + e.what());
    }
    ++galleries;
  }
  app_log().info(path_ + ": the union of " + std::to_string(galleries) + " gallery index files holds " +
                 std::to_string(all->ntotal) + " entries");
  return all;
}

IndexPtr AllGalleriesIndex::rebuild(std::string* error) {
  auto fail = [&](std::string text) -> IndexPtr {
    if (error) *error = std::move(text);
    return nullptr;
  };
  IndexPtr all = union_of_gallery_files(error);
  if (!all) return nullptr;
  // Keep the damaged file (nothing is deleted), then put the rebuilt one in its place.
  std::string why;
  auto write = prepare_index_write(*all, path_, {}, true, &why);
  if (!write) return fail(why);
  const auto aside_found = aside_name(path_);
  if (!aside_found) {
    discard_index_write(*write);
    return fail("no free name to keep " + path_ + " aside");
  }
  const std::string& aside = *aside_found;
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    discard_index_write(*write);
    return fail(aside + ": " + std::strerror(err));
  }
  if (!commit_index_write(*write, &why)) {
    std::rename(aside.c_str(), path_.c_str());  // back as it was
    return fail(why);
  }
  app_log().warning(path_ + " rebuilt from the gallery index files (" + std::to_string(all->ntotal) +
                    " entries); the damaged file is kept as " + aside);
  index_build::drop_older_asides(path_, aside);
  return all;
}

std::optional<PreparedIndexWrite> AllGalleriesIndex::prepare_write(std::string* error) {
  if (!file_) {
    // Only what this build gave: kept beside the file while few, else the file is read.
    bool whole_needed = false;
    auto write = prepare_index_changes(parts(), path_, touched_, &whole_needed, error);
    if (write || !whole_needed) return write;
    if (!read_file(error)) return std::nullopt;
  }
  return prepare_index_write(parts(), path_, touched_, remade_, error);
}

}  // namespace pixorant
