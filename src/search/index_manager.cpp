#include "search/index_manager.h"

#include <cstdio>
#include <unordered_set>

#include "core/logger.h"
#include "search/search_settings.h"

namespace pixorant {

IndexManager::IndexManager()
    : IndexManager(category_index_path(std::nullopt),
                   [](const std::string& category) { return category_index_path(category); }) {}

IndexManager::IndexManager(std::string all_index_path, GalleryPathFn gallery_path)
    : all_index_path_(std::move(all_index_path)), gallery_path_(std::move(gallery_path)) {}

IndexManager::~IndexManager() = default;

bool IndexManager::load_into(Slot& slot, const std::string& path, std::string* error) {
  if (error) error->clear();
  // A new load drops unsaved changes.
  slot.removed.clear();
  // Files are replaced whole by rename, so reading needs no lock; no folder or no
  // file is the plain "nothing to edit" answer.
  auto read = read_index_file(path, index_dimension());
  if (!read.ok()) {
    if (read.status != IndexReadStatus::Missing) {
      if (error) *error = read.message;
      app_log().error(path + ": " + read.message + (read.detail.empty() ? "" : " (" + read.detail + ")"));
    }
    return false;
  }
  slot.index = std::move(read.index);
  slot.path = path;
  return true;
}

void IndexManager::remove_from(Slot& slot, const std::vector<int64_t>& ids) {
  if (!slot.index) return;
  remove_ids_from_index(*slot.index, ids);
  slot.removed.insert(slot.removed.end(), ids.begin(), ids.end());
}

bool IndexManager::save_from(Slot& slot, std::string* error) {
  if (error) error->clear();
  if (!slot.index) {
    if (error) *error = "no index loaded";
    return false;
  }
  // The writers' lock is held only for this read-change-write, never between calls:
  // a manager that loaded and is never saved must not hold up every build while it
  // lives. Others may have written the file since the load, so start again from the
  // file as it is now and take out what was removed since.
  IndexWriteLock lock(index_folder_of(slot.path));
  if (!lock.locked()) {
    if (error) *error = lock.error();
    app_log().error("index lock: " + lock.error());
    return false;
  }
  auto read = read_index_file(slot.path, index_dimension());
  if (!read.ok()) {
    // A file deleted meanwhile stays deleted.
    if (error) *error = read.message;
    app_log().error(slot.path + ": " + read.message);
    return false;
  }
  slot.index = std::move(read.index);
  remove_ids_from_index(*slot.index, slot.removed);
  // Only the removed ids are written (kept beside a large file until they grow).
  std::string why;
  auto write = prepare_index_write(*slot.index, slot.path,
                                   std::unordered_set<int64_t>(slot.removed.begin(), slot.removed.end()), false, &why);
  const bool ok = write && commit_index_write(*write, &why);
  if (ok) {
    std::fprintf(stderr, "路径：%s, index数量：%lld\n", slot.path.c_str(),
                 static_cast<long long>(slot.index->ntotal));
    slot.removed.clear();
  } else {
    if (error) *error = why;
    app_log().error("save index " + slot.path + ": " + why);
  }
  return ok;
}

bool IndexManager::load_all_index(std::string* error) { return load_into(all_, all_index_path_, error); }

void IndexManager::remove_all(const std::vector<int64_t>& ids) { remove_from(all_, ids); }

bool IndexManager::save_all_index(std::string* error) { return save_from(all_, error); }

bool IndexManager::load_index(const std::string& category, std::string* error) {
  index_path_ = gallery_path_ ? gallery_path_(category) : std::string();
  if (index_path_->empty()) {
    if (error) error->clear();
    gallery_.removed.clear();
    return false;
  }
  return load_into(gallery_, *index_path_, error);
}

void IndexManager::remove(const std::vector<int64_t>& ids) { remove_from(gallery_, ids); }

bool IndexManager::save_index(std::string* error) { return save_from(gallery_, error); }

}  // namespace pixorant
